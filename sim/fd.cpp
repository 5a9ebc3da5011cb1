// Owning wrapper for a file descriptor: move-only, closes the descriptor exactly once.
#include "sim/fd.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace pinpub::sim {

bool send_all(int fd, std::string_view data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

Fd::~Fd() { reset(); }

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        reset(other.release());
    }
    return *this;
}

int Fd::release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void Fd::reset(int fd) noexcept {
    if (fd_ >= 0) {
        // close() releases the descriptor even when it reports EINTR, so it is never retried.
        ::close(fd_);
    }
    fd_ = fd;
}

}  // namespace pinpub::sim
