// How the board plays one rotary-dial digit on two input lines, and the timed level changes
// that follow from it, with the bounce of the contacts when asked for. A plan is plain data;
// validate() rejects plans the board cannot play. The same plan, seed included, gives the same
// changes every time.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/bounce.h"

namespace pinpub::sim {

struct DialPlan {
    // One level change at a time offset from the start of the digit.
    using Step = LevelStep;

    int pulses = 1;  // 1..9 for digits 1..9, 10 for digit 0; more for tests
    int dial_line = 23;  // 1 while the dial is off its rest position
    int pulse_line = 24;  // 1 during the break part of each pulse
    double rate = 10.0;  // pulses per second
    double break_ratio = 0.6;  // part of each pulse period during which the pulse line is 1
    std::chrono::milliseconds before{100};  // dial line up -> first pulse
    std::chrono::milliseconds after{100};  // end of last pulse -> dial line down
    Bounce bounce;  // of the pulse contact, and the time of every bounce
    int dial_bounce = 0;  // bounces of the dial contact after each change
    std::uint64_t seed = 1;  // of the bounce times

    static constexpr int kMaxPulses = 1000;

    // The plan for a dialled digit: 1..9 give that many pulses, 0 gives ten.
    static DialPlan for_digit(int digit);

    // Throws std::invalid_argument naming the first bad field.
    void validate() const;

    // Dial line up, pulse line up/down per pulse, dial line down, each change followed by its
    // bounce; sorted by time. Played from rest (both lines at 0).
    std::vector<Step> steps() const;
    // The same from the lines' present levels, as a hand on a dial whose contacts were left
    // off rest: a line at 1 is first brought back to 0, and the digit follows `before` later,
    // so that no pulse is lost to a pulse line that is already up.
    std::vector<Step> steps_from(int dial_level, int pulse_level) const;

    // Time from the dial line going up to it going down again.
    std::chrono::microseconds duration() const;
    // Time until the last change, the dial line's last bounce included.
    std::chrono::microseconds playing_time() const;

    // The options of the ctl "dial" command that reproduce this plan.
    std::string options() const;
};

}  // namespace pinpub::sim
