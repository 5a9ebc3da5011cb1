// Owning wrapper for a file descriptor: move-only, closes the descriptor exactly once.
#pragma once

#include <string_view>

namespace pinpub::sim {

// Writes all of `data` to the stream socket `fd`, retrying after EINTR and never raising
// SIGPIPE. False, with errno set, when the peer has gone or the send fails.
bool send_all(int fd, std::string_view data);

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    ~Fd();

    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }

    // Gives up ownership without closing.
    int release() noexcept;
    // Closes the current descriptor (if any) and takes ownership of fd.
    void reset(int fd = -1) noexcept;

private:
    int fd_ = -1;
};

}  // namespace pinpub::sim
