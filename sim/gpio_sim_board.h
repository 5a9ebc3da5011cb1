// The board on a real kernel: its main GPIO chip is a gpio-sim chip whose lines are named
// GPIO0, GPIO1, ... as a Raspberry Pi names them (found through sysfs and the chip's
// character device). A level is a pull-up or pull-down of the simulated line, which raises
// the edge interrupt the kernel's sysfs GPIO code reports; get() reads the simulated line's
// value; a dial is played by this client (sim/dial_player.h); a line held by another user
// is a hogged line, made through the chip's configfs folder. The kernel cannot fail a read
// or keep a journal of writes: fail(), journal() and clear_journal() throw std::logic_error.
// All members are safe to call from any thread.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sim/board_control.h"

namespace pinpub::sim {

class GpioSimBoard : public BoardControl {
public:
    // Finds the main chip; throws std::runtime_error naming what it found when there is none.
    GpioSimBoard();

    using BoardControl::set;
    // One line after the other: the kernel has no way to change several at one instant.
    void set(const std::vector<std::pair<int, int>>& levels) const override;
    int get(int line) const override;
    using BoardControl::dial;
    void dial(const DialPlan& plan) const override;
    void fail(int line, bool on) const override;
    // Hogs the line (on) or gives up this client's hog of it (off). A hog can be made only
    // while the chip is down, so the chip goes down and up again: its exports end and its
    // levels are set again as they were. A hog of the board's own layout is left alone.
    void refuse(int line, bool on) const override;
    // The chip's configfs `live` 0 (gone) or 1; up again, it is found anew and its lines get
    // the pulls they had.
    void unplug(bool gone) const override;
    std::vector<std::string> journal() const override;
    void clear_journal() const override;
    // Unexports every line of the chip, ends this client's hogs, makes every free line an
    // input and pulls every line down.
    void reset() const override;
    int line_number(int line) const override;
    std::string kind() const override { return "kernel gpio-sim board"; }

    // The consumer name of the hogs this client makes.
    static constexpr const char* kHogName = "pinpub-test-hog";

private:
    struct Chip {
        std::string sim;  // /sys/devices/platform/gpio-sim.J/gpiochipK: sim_gpioN folders
        std::string config;  // its configfs folder, /sys/kernel/config/gpio-sim/NAME
        int base = -1;  // its first number in /sys/class/gpio
        int ngpio = 0;
    };

    static Chip find_chip();
    Chip chip() const;
    std::string line_folder(const Chip& chip, int line) const;
    // Takes the chip down, keeping its lines' pulls; brings it up again with them and finds
    // it anew. Both with mutex_ held.
    void take_down() const;
    void bring_up() const;
    // Takes the chip down, runs `change` on its configfs folder, brings it up again with the
    // levels it had, and finds it anew.
    template <typename Change>
    void rebuild(Change change) const;

    mutable std::mutex mutex_;
    mutable Chip chip_;  // guarded by mutex_
    mutable std::vector<std::string> pulls_;  // guarded by mutex_: the levels of a chip taken down
    mutable bool unplugged_ = false;  // guarded by mutex_
};

}  // namespace pinpub::sim
