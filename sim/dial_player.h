// Plays a dial plan's timed level changes (sim/dial_plan.h) through a BoardControl, from the
// client's side: for boards that cannot play a plan themselves (a kernel's gpio-sim chips),
// and for a stream of edges that a test ends when it wants. Each change is set at its time
// from the start; a late set (a slow machine) is made at once, so the sequence and the
// levels stay the plan's.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "sim/board_control.h"
#include "sim/dial_plan.h"

namespace pinpub::sim {

class DialPlayer {
public:
    // Plays `plan` on the calling thread, at real-time priority where it may, and returns
    // once it has been played. Throws
    // std::invalid_argument for a plan validate() rejects, and what the board throws.
    static void play(const BoardControl& board, const DialPlan& plan);

    // Starts playing `plan` on a thread of its own.
    DialPlayer(const BoardControl& board, DialPlan plan);
    // Stops the playing, like stop().
    ~DialPlayer();
    DialPlayer(const DialPlayer&) = delete;
    DialPlayer& operator=(const DialPlayer&) = delete;

    // Ends the playing before its next change (or after its last) and waits for the thread.
    // Returns the message of what failed, empty when nothing did.
    std::string stop();

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;  // guarded by mutex_, as is failure_
    std::string failure_;
    std::thread thread_;
};

}  // namespace pinpub::sim
