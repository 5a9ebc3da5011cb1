// A GPIO line as the floor programs use it: exported, an input reporting both edges, its
// value file open for POLLPRI. Nothing else of the daemon's line handling.
#pragma once

#include "sim/fd.h"

namespace bench {

struct FloorLine {
    int pin;
    pinpub::sim::Fd fd;
};

// Exports and configures line `pin` and opens its value file; throws when it cannot.
FloorLine open_floor_line(int pin);

}  // namespace bench
