// Blocks the daemon's stop signals (SIGHUP, SIGINT, SIGTERM, SIGCHLD) on the calling thread
// while it lives. A thread created meanwhile inherits the mask, so that the daemon's own
// threads (the watcher, the memory guard) never take a stop signal and it always reaches the
// main thread, whose wait it interrupts.
#pragma once

#include <signal.h>

namespace pinpub {

class StopSignalsBlocked {
public:
    StopSignalsBlocked();
    ~StopSignalsBlocked();
    StopSignalsBlocked(const StopSignalsBlocked&) = delete;
    StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;

private:
    sigset_t saved_;
};

}  // namespace pinpub
