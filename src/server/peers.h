// The public socket's connected peers, as its monitor reports them: the remote address of
// each connection by its descriptor, from its accept to its disconnect. The address is read
// at the accept, since the connection may be gone by its disconnect.
#pragma once

#include <map>
#include <string>

namespace pinpub {

class Peers {
public:
    void accepted(int fd);
    // The address of the connection that left, "(address unknown)" when none was known.
    std::string left(int fd);

private:
    std::map<int, std::string> addresses_;
};

// The remote address of a connection's descriptor, "127.0.0.1:54321" or "[::1]:54321";
// empty when it is no connected socket (any more).
std::string peer_address(int fd);

}  // namespace pinpub
