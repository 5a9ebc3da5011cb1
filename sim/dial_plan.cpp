// How the board plays one rotary-dial digit; see dial_plan.h.
#include "sim/dial_plan.h"

#include <cmath>
#include <iomanip>
#include <sstream>
#include <stdexcept>

namespace pinpub::sim {

namespace {

std::chrono::microseconds micros(double seconds) {
    return std::chrono::microseconds(static_cast<long long>(std::llround(seconds * 1e6)));
}

}  // namespace

DialPlan DialPlan::for_digit(int digit) {
    if (digit < 0 || digit > 9) {
        throw std::invalid_argument("a dial digit is 0..9, got " + std::to_string(digit));
    }
    DialPlan plan;
    plan.pulses = digit == 0 ? 10 : digit;
    return plan;
}

void DialPlan::validate() const {
    if (pulses < 1 || pulses > kMaxPulses) {
        throw std::invalid_argument("pulses must be 1.." + std::to_string(kMaxPulses));
    }
    if (dial_line < 0 || pulse_line < 0) {
        throw std::invalid_argument("line numbers are not negative");
    }
    if (dial_line == pulse_line) {
        throw std::invalid_argument("dial line and pulse line must differ");
    }
    if (!std::isfinite(rate) || rate <= 0.0 || rate > 1000.0) {
        throw std::invalid_argument("rate must be above 0 and at most 1000 pulses per second");
    }
    if (!std::isfinite(break_ratio) || break_ratio <= 0.0 || break_ratio >= 1.0) {
        throw std::invalid_argument("break ratio must be between 0 and 1 (exclusive)");
    }
    if (before.count() < 0 || after.count() < 0 || before.count() > 60000 || after.count() > 60000) {
        throw std::invalid_argument("before/after pauses must be 0..60000 ms");
    }
}

std::vector<DialPlan::Step> DialPlan::steps() const {
    std::vector<Step> result;
    result.reserve(static_cast<std::size_t>(pulses) * 2 + 2);
    const std::chrono::microseconds start = before;
    result.push_back({std::chrono::microseconds(0), dial_line, 1});
    for (int i = 0; i < pulses; ++i) {
        result.push_back({start + micros(i / rate), pulse_line, 1});
        result.push_back({start + micros((i + break_ratio) / rate), pulse_line, 0});
    }
    result.push_back({duration(), dial_line, 0});
    return result;
}

std::chrono::microseconds DialPlan::duration() const {
    return std::chrono::microseconds(before) + micros(pulses / rate) + std::chrono::microseconds(after);
}

std::string DialPlan::options() const {
    std::ostringstream out;
    // 15 significant digits reproduce any rate or ratio a person types, without noise digits.
    out << std::setprecision(15) << "--pulses " << pulses << " --dial-line " << dial_line << " --pulse-line " << pulse_line
        << " --rate " << rate << " --break-ratio " << break_ratio << " --before " << before.count()
        << " --after " << after.count();
    return out.str();
}

}  // namespace pinpub::sim
