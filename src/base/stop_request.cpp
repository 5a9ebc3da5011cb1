// The stop request's flag and handler; see stop_request.h.
#include "base/stop_request.h"

#include <signal.h>

namespace pinpub {

namespace {

// The handler and the program's loop share this flag; nothing here clears it, so a stop request
// stays in force.
std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set in a signal handler");

extern "C" void request_stop(int)
{
    g_stop.store(true);
}

}  // namespace

const std::atomic<bool>& install_stop_request()
{
    struct sigaction action {};
    action.sa_handler = request_stop;
    // Either signal may interrupt the other's handler: both only store true.
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    return g_stop;
}

}  // namespace pinpub
