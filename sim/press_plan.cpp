// How the board plays one press of a button; see press_plan.h.
#include "sim/press_plan.h"

#include <random>
#include <sstream>
#include <stdexcept>

namespace pinpub::sim {

void PressPlan::validate() const
{
    if (line < 0) {
        throw std::invalid_argument("line numbers are not negative");
    }
    if (hold.count() < 1 || hold.count() > 60000) {
        throw std::invalid_argument("--hold must be 1..60000 ms");
    }
    bounce.validate("--bounce");
    // The bounce range is compared with the hold only when bounces are asked for, so a 1 ms hold
    // without bounce passes whatever the range.
    if (bounce.count > 0 && bounce.longest() >= hold) {
        throw std::invalid_argument("--bounce-ms must stay below --hold");
    }
}

std::vector<LevelStep> PressPlan::steps() const
{
    std::vector<LevelStep> result;
    // Press and release share one generator, so swapping the two calls could change what a seed
    // plays.
    std::mt19937_64 random(seed);
    bounce.add(result, std::chrono::microseconds(0), line, 1, bounce.count, random);
    bounce.add(result, hold, line, 0, bounce.count, random);
    return result;
}

std::chrono::microseconds PressPlan::playing_time() const
{
    return steps().back().at;
}

// Without bounces the range and seed change nothing and are left out: the default plan gives "17
// --hold 100".
std::string PressPlan::options() const
{
    std::ostringstream out;
    out << line << " --hold " << hold.count();
    if (bounce.count > 0) {
        out << " --bounce " << bounce.count << " --bounce-ms " << bounce.range() << " --seed " << seed;
    }
    return out.str();
}

}  // namespace pinpub::sim
