// The flood guard's counts and pauses.
#include "server/flood_guard.h"

namespace pinpub {

bool FloodGuard::count(Clock::time_point now, bool lines_held_back)
{
    if (now - second_began_ >= std::chrono::seconds(1)) {
        second_began_ = now;
        taken_this_second_ = 0;
    }
    ++taken_this_second_;
    // The 2000th message within a second still passes; the 2001st shows a flood.
    if (taken_this_second_ <= kFloodMessagesPerSecond && !lines_held_back) {
        return false;
    }
    // Later messages over the limit push the end back again, though only the first returns true.
    repeats_left_out_until_ = now + kRepeatsLeftOutFor;
    if (!passing_repeats_) {
        return false;
    }
    passing_repeats_ = false;
    return true;
}

bool FloodGuard::ends(Clock::time_point now)
{
    if (passing_repeats_ || now < repeats_left_out_until_) {
        return false;
    }
    // Setting this back makes the answer true once per flood.
    passing_repeats_ = true;
    return true;
}

}  // namespace pinpub
