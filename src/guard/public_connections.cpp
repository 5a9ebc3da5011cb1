// The public port's connections from /proc/self/fd, getsockname, getpeername and TCP_INFO.
#include "guard/public_connections.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace pinpub {

namespace {

// Lets a unique_ptr own the DIR, so the directory is closed on each way out of the scan, an
// exception from push_back included.
struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

// The port comes back in host byte order, ready to compare with the caller's number. A failed
// getsockname or another family, such as a Unix socket, gives 0, which matches no real port, so
// the caller passes over that descriptor.
unsigned local_port(int fd)
{
    sockaddr_storage local{};
    socklen_t size = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
        return 0;
    }
    if (local.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port);
    }
    if (local.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6&>(local).sin6_port);
    }
    return 0;
}

// Writes the descriptor and the size before asking the kernel, so `connection` means something
// only when this returns true.
bool peer_of(int fd, PublicConnection& connection)
{
    connection.fd = fd;
    connection.peer_size = sizeof connection.peer;
    return getpeername(fd, reinterpret_cast<sockaddr*>(&connection.peer), &connection.peer_size) == 0;
}

}  // namespace

std::string address_text(const sockaddr_storage& address, bool with_port)
{
    char host[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        inet_ntop(AF_INET, &in.sin_addr, host, sizeof host);
        return with_port ? std::string(host) + ":" + std::to_string(ntohs(in.sin_port)) : host;
    }
    if (address.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
        return with_port ? "[" + std::string(host) + "]:" + std::to_string(ntohs(in6.sin6_port)) : host;
    }
    return "";
}

bool PublicConnection::same(const PublicConnection& other) const
{
    // Comparing the sizes first keeps memcmp within the bytes the kernel filled in for both.
    // bytes_received is left out because it grows between two looks at one connection.
    return fd == other.fd && peer_size == other.peer_size && std::memcmp(&peer, &other.peer, peer_size) == 0;
}

std::vector<PublicConnection> public_connections(unsigned port)
{
    std::vector<PublicConnection> found;
    const std::unique_ptr<DIR, DirCloser> dir(opendir("/proc/self/fd"));
    if (!dir) {
        return found;
    }
    // The scan's own directory descriptor shows up in the listing too, and it goes away with
    // `dir`.
    const int own_fd = dirfd(dir.get());
    while (const dirent* entry = readdir(dir.get())) {
        char* end = nullptr;
        const long number = std::strtol(entry->d_name, &end, 10);
        // "." and ".." hold no digits, so strtol stops at the first character and they are
        // skipped.
        if (end == entry->d_name || *end != '\0' || number == own_fd) {
            continue;
        }
        const int fd = static_cast<int>(number);
        struct stat status {};
        PublicConnection connection;
        // The listening socket has no peer.
        if (fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode) || local_port(fd) != port ||
            !peer_of(fd, connection)) {
            continue;
        }
        tcp_info info{};
        // getsockopt overwrites this with the length it really filled in, which the check below
        // relies on, so it starts at the full size for each descriptor.
        socklen_t size = sizeof info;
        // A kernel older than the byte counts gives a shorter record: such a connection is
        // left alone.
        if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
            size < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
            continue;
        }
        connection.bytes_received = info.tcpi_bytes_received;
        found.push_back(connection);
    }
    return found;
}

bool shed(const PublicConnection& connection, unsigned port)
{
    // `connection` is a copy from an earlier scan, so the port and peer are asked for anew from
    // the descriptor.
    PublicConnection now;
    if (local_port(connection.fd) != port || !peer_of(connection.fd, now) || !now.same(connection)) {
        return false;
    }
    // shutdown leaves the descriptor open for libzmq to close; a close here would free the number
    // for reuse while libzmq still holds it.
    return shutdown(connection.fd, SHUT_RDWR) == 0;
}

}  // namespace pinpub
