// The addresses of the public socket's peers.
#include "server/peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace pinpub {

void Peers::accepted(int fd)
{
    addresses_[fd] = peer_address(fd);
}

std::string Peers::left(int fd)
{
    const auto found = addresses_.find(fd);
    std::string address = "(address unknown)";
    if (found != addresses_.end()) {
        if (!found->second.empty()) {
            address = found->second;
        }
        addresses_.erase(found);
    }
    return address;
}

std::string peer_address(int fd)
{
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return "";
    }
    char host[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        inet_ntop(AF_INET, &in.sin_addr, host, sizeof host);
        return std::string(host) + ":" + std::to_string(ntohs(in.sin_port));
    }
    if (address.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
        return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6.sin6_port));
    }
    return "";
}

}  // namespace pinpub
