// Reports of the lines' sysfs value files: one poll entry per value file, and an edge report
// (POLLPRI) of a file is one report of its line, refreshed by reading the file again. A line
// whose value file has gone (unexported, its chip or board removed) is refreshed at most once
// more and then taken out of the poll with one log line, so the file's endless reports cannot
// make the watcher spin. A line whose read failed otherwise (at the start too) is read again
// about every second until a read succeeds.
#pragma once

#include <poll.h>

#include <chrono>
#include <map>
#include <vector>

#include "edge_source.h"
#include "gpio.h"

class SysfsEdges : public EdgeSource {
public:
    // `lines` are open and stay where they are until the watcher has returned.
    explicit SysfsEdges(std::vector<Gpio>& lines);

    void read_all(const std::function<void(Gpio&)>& after) override;
    bool wait(int stop_fd) override;
    bool take_reports(const std::function<bool(Gpio&)>& report) override;

private:
    using Clock = std::chrono::steady_clock;

    bool unsettled(size_t i) const;
    bool any_unsettled() const;

    std::vector<Gpio>& lines_;
    // One entry per line, in the order of `lines`, and one last entry for the stop request.
    std::vector<pollfd> poll_set_;
    std::map<int, Gpio*> by_fd_;
    // While a line is unsettled: when such lines are read again, edge or not.
    static constexpr Clock::time_point no_retry = Clock::time_point::max();
    Clock::time_point retry_at_ = no_retry;
};
