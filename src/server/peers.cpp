// The addresses of the public socket's peers.
#include "server/peers.h"

#include <sys/socket.h>

#include "guard/public_connections.h"

namespace pinpub {

void Peers::accepted(int fd)
{
    // Overwrites what an earlier connection with the same descriptor number may have left, since
    // the system reuses numbers.
    addresses_[fd] = peer_address(fd);
}

std::string Peers::left(int fd)
{
    const auto found = addresses_.find(fd);
    std::string address = "(address unknown)";
    if (found != addresses_.end()) {
        // An empty text means that peer_address() failed at the accept; it is reported like a
        // missing entry.
        if (!found->second.empty()) {
            address = found->second;
        }
        addresses_.erase(found);
    }
    return address;
}

std::string peer_address(int fd)
{
    // Large enough for an IPv4 or an IPv6 address.
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return "";
    }
    return address_text(address, true);
}

}  // namespace pinpub
