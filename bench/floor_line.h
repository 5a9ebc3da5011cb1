// A GPIO line as the floor programs use it: exported, an input reporting both edges, its
// value file open for POLLPRI. Nothing else of the daemon's line handling; and the floors'
// stop, SIGTERM or SIGINT taken through a signalfd.
#pragma once

#include <cstddef>

#include "sim/fd.h"

namespace bench {

struct FloorLine {
    int pin;
    pinpub::sim::Fd fd;
};

// Exports and configures line `pin` and opens its value file; throws when it cannot.
FloorLine open_floor_line(int pin);

// Reads the line's value file from its start and rewinds it; writes its notification text
// ("17:1") into `text` and returns its length, 0 when the read gave nothing.
size_t read_floor_text(const FloorLine& line, char (&text)[16]);

// Blocks SIGTERM and SIGINT on the calling thread (a thread started later inherits that) and
// returns a signalfd that reports them, for the floor's poll; throws when it cannot.
pinpub::sim::Fd stop_signals();

}  // namespace bench
