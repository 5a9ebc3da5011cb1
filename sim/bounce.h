// How a contact of the simulated board bounces: after each change it goes back to its old
// level and to the new one again `count` times before it stays, all within a bounce time
// drawn anew for each change from low_ms..high_ms, at random moments within it; the last
// change comes at its end. The draws come from a seeded generator the caller passes in, so a
// plan played with the same seed bounces the same way every time, on every machine.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace pinpub::sim {

struct LevelStep {
    std::chrono::microseconds at;  // from the start of the plan
    int line;
    int level;
};

struct Bounce {
    int count = 0;  // returns to the old level after each change; 0: a clean contact
    double low_ms = 0.3;
    double high_ms = 3.0;

    static constexpr int kMaxCount = 20;
    static constexpr double kMaxMs = 1000.0;

    // Throws std::invalid_argument naming `option` when the count or the range is bad.
    void validate(const std::string& option) const;

    // Parses "LOW..HIGH" or a single time in ms into low_ms and high_ms; throws
    // std::invalid_argument on anything else. Checked by validate().
    void parse_range(const std::string& text);
    // The range as parse_range() takes it.
    std::string range() const;

    // The longest time a change's bounce can take.
    std::chrono::microseconds longest() const;

    // Appends the change of `line` to `level` at `at`, then its `bounces` bounces (none for
    // 0) with this bounce time. The old level is the other one of 0 and 1.
    void add(std::vector<LevelStep>& steps, std::chrono::microseconds at, int line, int level, int bounces,
             std::mt19937_64& random) const;
};

}  // namespace pinpub::sim
