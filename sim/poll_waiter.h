// A poller the kernel has asked the board to wake: owns one libfuse poll handle,
// which is destroyed exactly once, and wakes the poller at most once.
#pragma once

struct fuse_pollhandle;

namespace pinpub::sim {

class PollWaiter {
public:
    PollWaiter() = default;
    explicit PollWaiter(fuse_pollhandle* handle) noexcept : handle_(handle) {}
    ~PollWaiter();

    PollWaiter(PollWaiter&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
    PollWaiter& operator=(PollWaiter&& other) noexcept;
    PollWaiter(const PollWaiter&) = delete;
    PollWaiter& operator=(const PollWaiter&) = delete;

    explicit operator bool() const noexcept { return handle_ != nullptr; }

    // Tells the kernel to wake the poller (it then polls again) and lets go of the handle.
    void notify() noexcept;

private:
    fuse_pollhandle* handle_ = nullptr;
};

}  // namespace pinpub::sim
