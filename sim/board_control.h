// What the tests drive a GPIO board through: the input levels of its lines, dialled digits,
// the faults a board can show, and the board's own view of its lines. Two boards implement
// it: the simulated board's control channel (BoardClient) and a real kernel's gpio-sim chips
// (GpioSimBoard). Lines are the board's pin numbers, the offsets on its main chip.
// A board that cannot produce something (the kernel cannot fail a read or keep a journal of
// writes) throws std::logic_error saying so; it never pretends.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "sim/dial_plan.h"

namespace pinpub::sim {

class BoardControl {
public:
    virtual ~BoardControl() = default;

    // The input level of a line, exported or not.
    void set(int line, int level) const { set({{line, level}}); }
    // Several (line, level) changes, applied in order; the simulated board applies them at
    // one instant, a kernel one after the other.
    virtual void set(const std::vector<std::pair<int, int>>& levels) const = 0;
    // The level the line's value file shows.
    virtual int get(int line) const = 0;
    // Plays the digit's timed sequence (sim/dial_plan.h) and returns once it has been played.
    void dial(int digit) const { dial(DialPlan::for_digit(digit)); }
    virtual void dial(const DialPlan& plan) const = 0;
    // Reads of the line's value file fail with EIO.
    virtual void fail(int line, bool on) const = 0;
    // Exports of the line fail with EBUSY: the line is held by someone else.
    virtual void refuse(int line, bool on) const = 0;
    // The main chip goes away (true), as an adapter unplugged or its driver unbound (on the
    // simulated board, which is one adapter, all its chips go): its exports end as by an
    // unexport and its lines cannot be exported; false brings it back, with nothing exported
    // and the levels it had. reset() brings it back too.
    virtual void unplug(bool gone) const = 0;
    // One entry per write that reached the board: `path "bytes" result`.
    virtual std::vector<std::string> journal() const = 0;
    virtual void clear_journal() const = 0;
    // No line exported, levels 0, faults off, journal empty.
    virtual void reset() const = 0;
    // The number of the line in /sys/class/gpio (export, gpioN folders).
    virtual int line_number(int line) const = 0;
    // What this board is, for messages: "simulated board" or "kernel gpio-sim board".
    virtual std::string kind() const = 0;
};

// The board the tests of this process drive, made on first use from $PINPUB_TEST_BOARD:
// "simulated" (or unset) for the simulated board's control channel at $PINPUB_BOARD,
// "kernel" for the real kernel's gpio-sim chips. Anything else throws std::invalid_argument.
const BoardControl& board_control();

}  // namespace pinpub::sim
