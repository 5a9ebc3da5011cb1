// What the hub knows of a flood of subscription messages, and what it does about one. Under
// a flood from many peers, libzmq copies every subscription into the public socket's list as
// it comes, faster than any hub empties it; so once a second brings more subscription
// messages than a board's subscribers ever send, or more than may be logged, the socket
// passes on only subscriptions to prefixes no peer holds yet, until a second after the last
// message that showed the flood (the others still take effect for their peer inside libzmq).
// And a step that a flood kept busy for all its time, or any step while the repeats are left
// out (each look at the socket still has libzmq take in all that waits), has the public
// socket sit out a short pause, so that the flooding peers wait and the rest of the daemon
// runs. Pure: every time is passed in.
#pragma once

#include <chrono>
#include <cstddef>

namespace pinpub {

class FloodGuard {
public:
    using Clock = std::chrono::steady_clock;

    // A thousand subscribers connecting at once send a thousand.
    static constexpr std::size_t kFloodMessagesPerSecond = 2000;
    static constexpr auto kRepeatsLeftOutFor = std::chrono::seconds(1);
    // How long one step may take subscription messages, and how long the public socket then
    // sits out: under a flood the hub so takes at most about half of a core.
    static constexpr auto kTimePerStep = std::chrono::milliseconds(2);
    static constexpr auto kPause = std::chrono::milliseconds(2);

    // Counts a subscription message taken at `now`; `lines_held_back` when the log's budget
    // of subscription lines is spent. True when this message begins a flood: from now on the
    // repeats are to be left out (ZMQ_XPUB_VERBOSE off) and the flood said once.
    bool count(Clock::time_point now, bool lines_held_back);

    // True while the public socket sits out, at `now`.
    bool paused(Clock::time_point now) const { return now < paused_until_; }
    Clock::time_point paused_until() const { return paused_until_; }

    // After a step's subscriptions: true when the public socket is to sit out a pause from
    // now on. `ran_out` when taking them used all of the step's time, `was_paused` when the
    // step began in a pause.
    bool pauses_after(bool ran_out, bool was_paused) const { return ran_out || (!was_paused && !passing_repeats_); }
    void pause_from(Clock::time_point now) { paused_until_ = now + kPause; }

    // True once at `now` when the repeats left out are to be passed on again (ZMQ_XPUB_VERBOSE on).
    bool ends(Clock::time_point now);

    bool passing_repeats() const { return passing_repeats_; }

private:
    // The subscription messages taken since `second_began`, a second at most ago.
    Clock::time_point second_began_{};
    std::size_t taken_this_second_ = 0;
    // Until then only subscriptions to new prefixes are passed on.
    Clock::time_point repeats_left_out_until_{};
    bool passing_repeats_ = true;
    Clock::time_point paused_until_{};
};

}  // namespace pinpub
