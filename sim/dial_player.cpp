// Plays a dial plan through a BoardControl; see dial_player.h.
#include "sim/dial_player.h"

#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <exception>
#include <functional>
#include <thread>

namespace pinpub::sim {

namespace {

using Clock = std::chrono::steady_clock;

// Sets each step at its time; `wait_until` sleeps until a time point and returns false when
// the playing is to end.
void run(const BoardControl& board, const DialPlan& plan, const std::function<bool(Clock::time_point)>& wait_until)
{
    plan.validate();
    const auto steps = plan.steps_from(board.get(plan.dial_line), board.get(plan.pulse_line));
    const Clock::time_point start = Clock::now();
    for (const DialPlan::Step& step : steps) {
        if (!wait_until(start + step.at)) {
            return;
        }
        board.set(step.line, step.level);
    }
}

// Runs the calling thread under the lowest real-time priority while it lives, where it may
// (root), and as before elsewhere. A bounce lasts 1 to 3 ms on the plan, as on a real
// contact, whatever else runs: in a small emulated guest each change wakes the daemon under
// test, which took the player's CPU for up to 13 ms a change and stretched a bounce past the
// settle time into a pulse of its own. It sleeps between its changes, so it starves nothing.
class RealTime {
public:
    RealTime()
    {
        raised_ = pthread_getschedparam(pthread_self(), &policy_, &before_) == 0;
        sched_param fifo{};
        fifo.sched_priority = sched_get_priority_min(SCHED_FIFO);
        raised_ = raised_ && pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo) == 0;
    }
    ~RealTime()
    {
        if (raised_) {
            pthread_setschedparam(pthread_self(), policy_, &before_);
        }
    }
    RealTime(const RealTime&) = delete;
    RealTime& operator=(const RealTime&) = delete;

private:
    bool raised_ = false;
    int policy_ = SCHED_OTHER;
    sched_param before_{};
};

}  // namespace

void DialPlayer::play(const BoardControl& board, const DialPlan& plan)
{
    const RealTime real_time;
    run(board, plan, [](Clock::time_point moment) {
        std::this_thread::sleep_until(moment);
        return true;
    });
}

DialPlayer::DialPlayer(const BoardControl& board, DialPlan plan)
{
    plan.validate();
    thread_ = std::thread([this, &board, plan] {
        try {
            run(board, plan, [this](Clock::time_point moment) {
                std::unique_lock lock(mutex_);
                return !wake_.wait_until(lock, moment, [this] { return stopping_; });
            });
        } catch (const std::exception& error) {
            const std::lock_guard lock(mutex_);
            failure_ = error.what();
        }
    });
}

DialPlayer::~DialPlayer()
{
    stop();
}

std::string DialPlayer::stop()
{
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
    const std::lock_guard lock(mutex_);
    return failure_;
}

}  // namespace pinpub::sim
