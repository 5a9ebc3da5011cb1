// The stop request of a client program (pinpub-sub, pinpub-mqtt): SIGINT and SIGTERM set one
// process-wide flag, which the program's loop reads after each wait. The handler only stores
// to a lock-free atomic; it is installed without SA_RESTART, so a signal also ends a waiting
// poll with EINTR. libzmq blocks every signal in its own threads, so the main thread takes it.
// The daemon has its own, specified handler (src/app).
#pragma once

#include <atomic>

namespace pinpub {

// Installs the handler for SIGINT and SIGTERM; returns the flag it sets.
const std::atomic<bool>& install_stop_request();

}  // namespace pinpub
