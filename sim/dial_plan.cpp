// How the board plays one rotary-dial digit; see dial_plan.h.
#include "sim/dial_plan.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <random>
#include <sstream>
#include <stdexcept>

namespace pinpub::sim {

namespace {

// Turns a rotary-dial digit into a time-ordered list of level changes on two lines: the dial line
// is 1 while the dial is off rest, and the pulse line goes to 1 and back to 0 once per pulse.
// validate() checks the ranges that the timing arithmetic relies on. steps() builds the sequence
// from rest, steps_from() puts lines that are not at rest back to 0 first, and options() writes
// the plan as the text of a dial request. The bounces come from a generator seeded afresh in each
// steps() call, so repeated calls on one plan agree.
std::chrono::microseconds micros(double seconds)
{
    return std::chrono::microseconds(static_cast<long long>(std::llround(seconds * 1e6)));
}

}  // namespace

DialPlan DialPlan::for_digit(int digit)
{
    if (digit < 0 || digit > 9) {
        throw std::invalid_argument("a dial digit is 0..9, got " + std::to_string(digit));
    }
    DialPlan plan;
    // Digit 0 is dialled as ten pulses; the other digits are their own count.
    plan.pulses = digit == 0 ? 10 : digit;
    return plan;
}

void DialPlan::validate() const
{
    if (pulses < 1 || pulses > kMaxPulses) {
        throw std::invalid_argument("pulses must be 1.." + std::to_string(kMaxPulses));
    }
    if (dial_line < 0 || pulse_line < 0) {
        throw std::invalid_argument("line numbers are not negative");
    }
    if (dial_line == pulse_line) {
        throw std::invalid_argument("dial line and pulse line must differ");
    }
    // Must come before the bounce checks, which divide by the rate. A NaN would slip through the
    // two comparisons, so isfinite() is needed.
    if (!std::isfinite(rate) || rate <= 0.0 || rate > 1000.0) {
        throw std::invalid_argument("rate must be above 0 and at most 1000 pulses per second");
    }
    if (!std::isfinite(break_ratio) || break_ratio <= 0.0 || break_ratio >= 1.0) {
        throw std::invalid_argument("break ratio must be between 0 and 1 (exclusive)");
    }
    if (before.count() < 0 || after.count() < 0 || before.count() > 60000 || after.count() > 60000) {
        throw std::invalid_argument("before/after pauses must be 0..60000 ms");
    }
    bounce.validate("--bounce");
    // A copy with the dial's own count lets the same check name the other option; both contacts
    // share the bounce time.
    Bounce dial{bounce};
    dial.count = dial_bounce;
    dial.validate("--dial-bounce");
    // A bounce ends before its contact's next change, as on a real dial.
    const double shortest_ms = std::min(break_ratio, 1.0 - break_ratio) / rate * 1000.0;
    if (bounce.count > 0 && bounce.high_ms >= shortest_ms) {
        std::ostringstream message;
        message << "--bounce-ms must stay below the shortest level of the pulse line, " << std::setprecision(3)
                << shortest_ms << " ms at this rate and break ratio";
        throw std::invalid_argument(message.str());
    }
    if (dial_bounce > 0 && bounce.longest() >= duration()) {
        throw std::invalid_argument("--bounce-ms must stay below the time the dial is off rest");
    }
}

std::vector<DialPlan::Step> DialPlan::steps() const
{
    std::vector<Step> result;
    // A change with n bounces takes 1 + 2n steps. Three pulses with 2 bounces and a dial bounce of
    // 1 need 3 * 2 * 5 + 2 + 4 = 36.
    result.reserve(static_cast<std::size_t>(pulses) * 2 * (1 + 2 * static_cast<std::size_t>(bounce.count)) + 2 +
                   4 * static_cast<std::size_t>(dial_bounce));
    std::mt19937_64 random(seed);
    const std::chrono::microseconds start = before;
    // The order of these add() calls fixes which draws each change gets; reordering them would
    // change what a given seed plays.
    bounce.add(result, std::chrono::microseconds(0), dial_line, 1, dial_bounce, random);
    for (int i = 0; i < pulses; ++i) {
        // Each time is worked out from the start, so rounding does not build up. At rate 10 and
        // ratio 0.6, pulse i = 2 rises 200 ms after the pause and falls at 260 ms.
        bounce.add(result, start + micros(i / rate), pulse_line, 1, bounce.count, random);
        bounce.add(result, start + micros((i + break_ratio) / rate), pulse_line, 0, bounce.count, random);
    }
    bounce.add(result, duration(), dial_line, 0, dial_bounce, random);
    // A burst of one line may reach past a change of the other; equal times keep their order.
    std::stable_sort(result.begin(), result.end(), [](const Step& a, const Step& b) { return a.at < b.at; });
    return result;
}

std::vector<DialPlan::Step> DialPlan::steps_from(int dial_level, int pulse_level) const
{
    std::vector<Step> result;
    if (dial_level != 0) {
        result.push_back({std::chrono::microseconds(0), dial_line, 0});
    }
    if (pulse_level != 0) {
        result.push_back({std::chrono::microseconds(0), pulse_line, 0});
    }
    // With a reset step in front, the whole plan moves back by the before pause, so the lines rest
    // first. With before at 500 ms, the dial leaves rest at 500 ms and the first pulse comes at
    // 1000 ms.
    const std::chrono::microseconds shift = result.empty() ? std::chrono::microseconds(0) : before;
    for (Step step : steps()) {
        step.at += shift;
        result.push_back(step);
    }
    return result;
}

std::chrono::microseconds DialPlan::playing_time() const
{
    const std::vector<Step> all = steps();
    // The list is sorted and always holds the two dial changes, so back() exists and is the latest
    // step, final bounce included.
    return all.back().at;
}

std::chrono::microseconds DialPlan::duration() const
{
    // The moment the dial returns to rest, without its bounce: 500 ms before, 3 pulses at rate 10
    // and 200 ms after give 1000 ms.
    return std::chrono::microseconds(before) + micros(pulses / rate) + std::chrono::microseconds(after);
}

std::string DialPlan::options() const
{
    std::ostringstream out;
    // 15 significant digits reproduce any rate or ratio a person types, without noise digits.
    out << std::setprecision(15) << "--pulses " << pulses << " --dial-line " << dial_line << " --pulse-line "
        << pulse_line << " --rate " << rate << " --break-ratio " << break_ratio << " --before " << before.count()
        << " --after " << after.count();
    // Without bounces the range and the seed have no effect on the steps, so they are left out.
    if (bounce.count > 0 || dial_bounce > 0) {
        out << " --bounce " << bounce.count << " --dial-bounce " << dial_bounce << " --bounce-ms " << bounce.range()
            << " --seed " << seed;
    }
    return out.str();
}

}  // namespace pinpub::sim
