// The bounce filter of one dial contact.
#include "watch/settle_filter.h"

#include <utility>

namespace pinpub {

SettleFilter::SettleFilter(std::function<void(int)> handler, Clock::duration settle)
    : handler_(std::move(handler)), settle_(settle)
{
}

void SettleFilter::start(int level)
{
    handed_ = level;
    level_ = level;
}

void SettleFilter::change(int level, Clock::time_point at)
{
    // Handed on first, with its own time, so that the change below counts.
    catch_up(at);
    if (level != handed_ && handed_at_ + settle_ <= at) {
        hand_on(level, at);
    }
    level_ = level;
    level_at_ = at;
}

void SettleFilter::catch_up(Clock::time_point at)
{
    // The contact held a level that was never handed on, for the settle time or longer: that
    // was no bounce.
    if (level_ != handed_ && level_at_ + settle_ <= at) {
        hand_on(level_, level_at_);
    }
}

void SettleFilter::hand_on(int level, Clock::time_point at)
{
    handed_ = level;
    handed_at_ = at;
    handler_(level);
}

}  // namespace pinpub
