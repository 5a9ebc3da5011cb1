// The preparation of an output for signal context, and its write that never waits.
#include "log/unblocked_output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace pinpub {

UnblockedOutput::UnblockedOutput(int fd) : fd_(fd)
{
    struct stat info {};
    if (fstat(fd, &info) != 0 || S_ISREG(info.st_mode)) {
        return;
    }
    if (S_ISSOCK(info.st_mode)) {
        kind_ = Kind::Socket;
        return;
    }
    // O_NOCTTY: a daemon must not gain a controlling terminal this way.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    private_fd_ = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    kind_ = private_fd_ >= 0 ? Kind::Private : Kind::Polled;
}

UnblockedOutput::~UnblockedOutput()
{
    if (private_fd_ >= 0) {
        close(private_fd_);
    }
}

void UnblockedOutput::write(const char* text, size_t size) const noexcept
{
    const int saved_errno = errno;
    ssize_t written = 0;
    switch (kind_) {
    case Kind::Plain: written = ::write(fd_, text, size); break;
    case Kind::Socket: written = send(fd_, text, size, MSG_DONTWAIT | MSG_NOSIGNAL); break;
    case Kind::Private: written = ::write(private_fd_, text, size); break;
    case Kind::Polled: {
        pollfd item{fd_, POLLOUT, 0};
        if (poll(&item, 1, 0) == 1 && (item.revents & POLLOUT) != 0) {
            written = ::write(fd_, text, size);
        }
        break;
    }
    }
    // Nothing useful can be done in signal context about text the output did not take.
    static_cast<void>(written);
    errno = saved_errno;
}

}  // namespace pinpub
