// The stop signals blocked for the life of a scope; see stop_signals_blocked.h.
#include "base/stop_signals_blocked.h"

#include <pthread.h>

#include <initializer_list>

namespace pinpub {

StopSignalsBlocked::StopSignalsBlocked()
{
    sigset_t stops;
    sigemptyset(&stops);
    for (const int number : {SIGHUP, SIGINT, SIGTERM, SIGCHLD}) {
        sigaddset(&stops, number);
    }
    pthread_sigmask(SIG_BLOCK, &stops, &saved_);
}

StopSignalsBlocked::~StopSignalsBlocked()
{
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

}  // namespace pinpub
