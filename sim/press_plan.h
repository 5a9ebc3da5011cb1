// How the board plays one press of a button on one input line: the line goes to 1, is held,
// and goes back to 0, each change followed by the contact's bounce when asked for. A plan is
// plain data; validate() rejects plans the board cannot play. The same plan, seed included,
// gives the same changes every time.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/bounce.h"

namespace pinpub::sim {

struct PressPlan {
    int line = 17;
    std::chrono::milliseconds hold{100};  // from the press to the release
    Bounce bounce;
    std::uint64_t seed = 1;  // of the bounce times

    // Throws std::invalid_argument naming the first bad field.
    void validate() const;

    // The press and the release, each followed by its bounce; sorted by time.
    std::vector<LevelStep> steps() const;

    // Time until the last change, the release's bounce included.
    std::chrono::microseconds playing_time() const;

    // The words of the ctl "press" command that reproduce this plan, after "press".
    std::string options() const;
};

}  // namespace pinpub::sim
