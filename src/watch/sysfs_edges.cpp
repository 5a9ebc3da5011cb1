// Edge reports of sysfs value files, with the retirement of dead files and the retry of
// failed reads.
#include "sysfs_edges.h"

#include <algorithm>
#include <cerrno>

#include "log.h"

namespace {

constexpr int poll_timeout_ms = 8000;
// How soon a line whose read failed is read again. A failed read takes the file's edge
// report with it, so without a new edge nothing else would read the line again, and its
// subscribers would keep a level it may no longer have.
constexpr std::chrono::milliseconds retry_interval{1000};

// Takes a line whose value file is dead out of the poll, once and for good, so that the
// file's endless reports cannot make the loop spin, flood the log or the subscribers.
// poll(2) passes over an entry with a negative descriptor.
void retire(pollfd& entry, const Gpio& line)
{
    log_begin(*L::log.dest, line.pin) << " is gone: no longer watched" << std::endl;
    entry.fd = -1;
}

}  // namespace

SysfsEdges::SysfsEdges(std::vector<Gpio>& lines) : lines_(lines)
{
    for (auto& line : lines_) {
        poll_set_.push_back(pollfd{line.fd, POLLPRI | POLLERR, 0});
        by_fd_[line.fd] = &line;
    }
}

void SysfsEdges::read_all(const std::function<void(Gpio&)>& after)
{
    for (auto& line : lines_) {
        line.update();
        after(line);
    }
    // A line whose reading here failed is read again as soon as one that failed in the loop.
    if (any_unsettled()) {
        retry_at_ = Clock::now() + retry_interval;
    }
}

bool SysfsEdges::any_unsettled() const
{
    for (size_t i = 0; i < lines_.size(); ++i) {
        if (unsettled(i)) {
            return true;
        }
    }
    return false;
}

// Line `i` (its poll entry is entry `i`, in the order of the lines): its last read failed for
// a reason that may pass (not a file that has gone), and it is still watched.
bool SysfsEdges::unsettled(size_t i) const
{
    const int error = lines_[i].read_error;
    return poll_set_[i].fd >= 0 && error != 0 && error != ENODEV;
}

bool SysfsEdges::wait(int stop_fd)
{
    int timeout_ms = poll_timeout_ms;
    if (retry_at_ != no_retry) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(retry_at_ - Clock::now()).count();
        timeout_ms = static_cast<int>(std::clamp<decltype(left)>(left, 0, poll_timeout_ms));
    }
    poll_set_.resize(lines_.size());
    poll_set_.push_back(pollfd{stop_fd, POLLIN, 0});
    return poll_until_stop(poll_set_, timeout_ms);
}

bool SysfsEdges::take_reports(const std::function<bool(Gpio&)>& report)
{
    const size_t line_entries = lines_.size();
    const bool retry_now = retry_at_ != no_retry && Clock::now() >= retry_at_;
    for (size_t i = 0; i < line_entries; ++i) {
        pollfd& entry = poll_set_[i];
        if (!(entry.revents & POLLPRI)) {
            // An error without an edge report is not how a value file reports: the file is
            // no longer served (the board went away). It would report so on every poll, so
            // it is watched no more.
            if (entry.revents & (POLLERR | POLLHUP | POLLNVAL)) {
                retire(entry, *by_fd_.at(entry.fd));
                continue;
            }
            if (!(retry_now && unsettled(i))) {
                continue;
            }
        }
        Gpio& line = *by_fd_.at(entry.fd);
        line.update();
        // A timed retry that failed again has nothing new to say: sent, its old level would
        // look like an edge to the subscribers. An edge report always sends.
        if (!(entry.revents & POLLPRI) && line.read_error != 0) {
            continue;
        }
        if (!report(line)) {
            return false;
        }
        // A value file that has gone reports an edge on every poll, and every read of it
        // fails: refreshed once, with its last level sent, it is watched no more.
        if (line.read_error == ENODEV) {
            retire(entry, line);
        }
    }

    if (!any_unsettled()) {
        retry_at_ = no_retry;
    } else if (retry_at_ == no_retry || retry_now) {
        retry_at_ = Clock::now() + retry_interval;
    }
    return true;
}
