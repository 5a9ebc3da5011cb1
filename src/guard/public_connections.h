// The connections of the public port, found from the process's own descriptors rather than
// from libzmq's monitor events: those wait for the hub's thread, which may be inside a long
// libzmq call just when a connection must go. For each: its descriptor, its peer's address
// and the bytes the kernel has received on it (TCP_INFO), which tell a flooding peer from a
// subscriber (a subscriber sends a few hundred bytes in all).
//
// A descriptor belongs to libzmq and may be closed and reused at any moment, so shed() checks
// right before its shutdown(2) that the descriptor is still a connection of the port to the
// same peer address and port; a connection cut so ends in libzmq as if its peer had closed it.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pinpub {

// "127.0.0.1:54321" or "[::1]:54321" (`with_port`), else "127.0.0.1" or "::1" as ZAP gives a
// peer's address; empty for a family other than IPv4 and IPv6.
std::string address_text(const sockaddr_storage& address, bool with_port);

struct PublicConnection {
    int fd = -1;
    sockaddr_storage peer{};
    socklen_t peer_size = 0;
    std::uint64_t bytes_received = 0;

    std::string address() const { return address_text(peer, true); }
    std::string host() const { return address_text(peer, false); }
    // The same descriptor, still to the same peer address and port.
    bool same(const PublicConnection& other) const;
};

// Every connected TCP socket of this process whose local port is `port`.
std::vector<PublicConnection> public_connections(unsigned port);

// Shuts `connection` down for both directions, when its descriptor is still a connection of
// `port` to the same peer; false (and nothing done) otherwise.
bool shed(const PublicConnection& connection, unsigned port);

}  // namespace pinpub
