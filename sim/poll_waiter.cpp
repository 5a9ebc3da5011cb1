// A poller the kernel has asked the board to wake; see poll_waiter.h.
#define FUSE_USE_VERSION 31
#include "sim/poll_waiter.h"

#include <fuse.h>

namespace pinpub::sim {

PollWaiter::~PollWaiter()
{
    if (handle_ != nullptr) {
        fuse_pollhandle_destroy(handle_);
    }
}

PollWaiter& PollWaiter::operator=(PollWaiter&& other) noexcept
{
    if (this != &other) {
        if (handle_ != nullptr) {
            fuse_pollhandle_destroy(handle_);
        }
        handle_ = other.handle_;
        other.handle_ = nullptr;
    }
    return *this;
}

void PollWaiter::notify() noexcept
{
    if (handle_ != nullptr) {
        // A poller that has gone away in the meantime is simply not found by the kernel.
        fuse_notify_poll(handle_);
        fuse_pollhandle_destroy(handle_);
        handle_ = nullptr;
    }
}

}  // namespace pinpub::sim
