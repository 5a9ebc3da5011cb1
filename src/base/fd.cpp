// The descriptor owner's close.
#include "base/fd.h"

#include <unistd.h>

namespace pinpub {

Fd::~Fd()
{
    reset();
}

Fd& Fd::operator=(Fd&& other) noexcept
{
    if (this != &other) {
        reset(other.release());
    }
    return *this;
}

int Fd::release() noexcept
{
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

void Fd::reset(int fd) noexcept
{
    if (fd_ >= 0) {
        // close() releases the descriptor even when it reports EINTR, so it is never retried.
        ::close(fd_);
    }
    fd_ = fd;
}

}  // namespace pinpub
