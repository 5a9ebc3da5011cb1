// The token bucket behind a bounded kind of log line; see line_budget.h.
#include "server/line_budget.h"

#include <algorithm>

namespace pinpub {

namespace {
constexpr auto kSummaryPeriod = std::chrono::seconds(1);
}

LineBudget::LineBudget(double burst, double per_second)
    : burst_(burst), per_second_(per_second), tokens_(burst), filled_at_(Clock::now())
{
}

bool LineBudget::take(Clock::time_point now)
{
    const std::chrono::duration<double> passed = now - filled_at_;
    // A `now` that is not later than the last refill adds nothing and leaves filled_at_ alone, so
    // no stretch of time is credited twice.
    if (passed.count() > 0) {
        // Fractions of a token are kept: at 1 per second, 0 tokens become 2.5 after 2.5 s, enough
        // for two lines with 0.5 left over.
        tokens_ = std::min(burst_, tokens_ + passed.count() * per_second_);
        filled_at_ = now;
    }
    if (tokens_ >= 1) {
        tokens_ -= 1;
        return true;
    }
    hold_back(now);
    return false;
}

void LineBudget::hold_back(Clock::time_point now)
{
    // Later lines leave the time alone, so a steady flood cannot keep putting off its summary.
    if (held_back_ == 0) {
        first_held_back_ = now;
    }
    ++held_back_;
}

std::size_t LineBudget::due(Clock::time_point now)
{
    if (held_back_ == 0 || now - first_held_back_ < kSummaryPeriod) {
        return 0;
    }
    const std::size_t count = held_back_;
    held_back_ = 0;
    return count;
}

std::optional<LineBudget::Clock::duration> LineBudget::until_due(Clock::time_point now) const
{
    if (held_back_ == 0) {
        return std::nullopt;
    }
    // An overdue count gives zero, not a negative wait.
    return std::max(Clock::duration::zero(), first_held_back_ + kSummaryPeriod - now);
}

}  // namespace pinpub
