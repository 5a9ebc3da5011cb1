// Reports of the lines' sysfs value files: one poll entry per value file, and an edge report
// (POLLPRI) of a file is one report of its line, refreshed by reading the file again. A line
// whose value file has gone (unexported, its chip or board removed) is refreshed at most once
// more and then taken out of the poll with one log line, so the file's endless reports cannot
// make the watcher spin. A line whose read failed otherwise (at the start too) is read again
// about every second until a read succeeds.
#pragma once

#include <poll.h>

#include <chrono>
#include <vector>

#include "gpio/gpio.h"
#include "watch/edge_source.h"

namespace pinpub {

class SysfsEdges : public EdgeSource {
public:
    // `lines` are open and stay where they are until the watcher has returned.
    explicit SysfsEdges(std::vector<Gpio>& lines);

    void read_all(const std::function<void(Gpio&)>& after) override;
    bool wait(int stop_fd) override;
    bool take_reports(const std::function<bool(Gpio&)>& report) override;

private:
    using Clock = std::chrono::steady_clock;

    // What the watcher keeps of one line: the line, whether it is still watched, and what
    // the last poll reported of its value file.
    struct WatchedLine {
        Gpio* line;
        // Its value file has gone (unexported, its chip or board removed): left out of every
        // poll from then on, so that the file's endless reports cannot make the watcher spin.
        bool retired = false;
        short revents = 0;
    };

    // Logs the line as gone and watches it no more.
    static void retire(WatchedLine& watched);
    // Its last read failed for a reason that may pass (not a file that has gone), and it is
    // still watched.
    static bool unsettled(const WatchedLine& watched);
    bool any_unsettled() const;

    // One per line, in the order of the lines.
    std::vector<WatchedLine> watched_;
    // The entries of the last poll: one per watched line, in the same order (a retired line's
    // with a negative descriptor, which poll(2) passes over), then the stop request's.
    std::vector<pollfd> poll_set_;
    // While a line is unsettled: when such lines are read again, edge or not.
    static constexpr Clock::time_point kNoRetry = Clock::time_point::max();
    Clock::time_point retry_at_ = kNoRetry;
};

}  // namespace pinpub
