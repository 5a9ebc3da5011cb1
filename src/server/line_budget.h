// A bound on how many log lines of one kind a flood from the network can cause. Up to `burst`
// lines may be written at once; after that one more each 1/`per_second` s. Lines beyond the
// budget are held back and counted, and a second after the first of them the count is due
// for one summary line. Normal use stays inside the burst, so it is logged line by line.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

namespace pinpub {

class LineBudget {
public:
    using Clock = std::chrono::steady_clock;

    LineBudget(double burst, double per_second);

    // True when one more line may be written at `now`; otherwise it is counted as held back.
    bool take(Clock::time_point now);
    // Counts one line held back without asking the budget (e.g. a message that is ignored).
    void hold_back(Clock::time_point now);
    // The count of lines held back, once a second has passed since the first of them (the
    // count then starts again from 0); 0 before that or when none was held back.
    std::size_t due(Clock::time_point now);
    // How long until due() returns a count; nothing when no line is held back.
    std::optional<Clock::duration> until_due(Clock::time_point now) const;

private:
    double burst_;
    double per_second_;
    double tokens_;
    Clock::time_point filled_at_;
    std::size_t held_back_ = 0;
    Clock::time_point first_held_back_;
};

}  // namespace pinpub
