// A GPIO line as the floor programs use it: exported, an input reporting both edges, its
// value file open for POLLPRI. Nothing else of the daemon's line handling; and the floors'
// stop, SIGTERM or SIGINT taken through a signalfd.
#pragma once

#include "sim/fd.h"

namespace bench {

struct FloorLine {
    int pin;
    pinpub::sim::Fd fd;
};

// Exports and configures line `pin` and opens its value file; throws when it cannot.
FloorLine open_floor_line(int pin);

// Blocks SIGTERM and SIGINT on the calling thread (a thread started later inherits that) and
// returns a signalfd that reports them, for the floor's poll; throws when it cannot.
pinpub::sim::Fd stop_signals();

}  // namespace bench
