// Stands between one contact of the rotary dial and the decoder's handler for it, and hands
// on only the changes that are not contact bounce. Every mechanical contact bounces for a few
// milliseconds after it makes or breaks: it changes to its new level, back, and again, before
// it stays. A change that follows the last change handed on by less than the settle time is
// such a bounce and is held back. A burst of bounce ends at the level its first change set,
// so the handler still knows the contact's level when the burst is over. Should a burst end
// at the other level after all (a change held back was a real one: read late on a busy
// machine, or a new turn of the dial begun right after the last one ended), that level is
// handed on by the next catch_up() or change() that comes once it has held for the settle
// time: the handler never misses a level the contact kept. The time of each change is given
// by the caller, so the filter needs no clock.
#pragma once

#include <chrono>
#include <functional>

namespace pinpub {

class SettleFilter {
public:
    using Clock = std::chrono::steady_clock;

    // A real dial makes 10 +- 1 pulses a second and breaks for 58-64 % of each, so neither
    // level of its pulse contact lasts less than about 30 ms (the make at 11 pulses a second
    // and 64 %); its contacts bounce for up to about 5 ms. Twice that bounce, and a third of
    // the shortest level: a change read up to 20 ms late still counts.
    static constexpr std::chrono::milliseconds kSettleTime{10};

    explicit SettleFilter(std::function<void(int)> handler, Clock::duration settle = kSettleTime);

    // The contact's level before its first change, which the handler knows already.
    void start(int level);

    // One change of the contact to `level`, taken at `at`; calls the handler for the levels
    // that are to be handed on, in order.
    void change(int level, Clock::time_point at);

    // Hands on the level the contact kept after a change that was held back, once it has
    // held for the settle time by `at`. The owner calls it when something else happens at
    // `at` (the other contact changes), so that the handler learns the level before that.
    void catch_up(Clock::time_point at);

private:
    void hand_on(int level, Clock::time_point at);

    std::function<void(int)> handler_;
    Clock::duration settle_;
    // The level last handed on (or started with), and when.
    int handed_ = -1;
    Clock::time_point handed_at_ = Clock::time_point::min();
    // The contact's level after its last change, and when that change came.
    int level_ = -1;
    Clock::time_point level_at_ = Clock::time_point::min();
};

}  // namespace pinpub
