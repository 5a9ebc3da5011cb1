// A whole send on a stream socket.
#include "sim/fd.h"

#include <sys/socket.h>

#include <cerrno>

#include "base/retry.h"

namespace pinpub::sim {

bool send_all(int fd, std::string_view data)
{
    std::size_t sent = 0;
    // A stream socket may take only part of the data, so each round sends from `sent` onwards;
    // empty data returns true without a call.
    while (sent < data.size()) {
        const ssize_t n =
            pinpub::retry_on_eintr([&] { return ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL); });
        if (n < 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace pinpub::sim
