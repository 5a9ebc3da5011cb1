// Edge reports of sysfs value files, with the retirement of dead files and the retry of
// failed reads.
#include "watch/sysfs_edges.h"

#include <algorithm>
#include <cerrno>

namespace pinpub {

namespace {

constexpr int kPollTimeoutMs = 8000;
// How soon a line whose read failed is read again. A failed read takes the file's edge
// report with it, so without a new edge nothing else would read the line again, and its
// subscribers would keep a level it may no longer have.
constexpr std::chrono::milliseconds kRetryInterval{1000};

}  // namespace

SysfsEdges::SysfsEdges(std::vector<Gpio>& lines)
{
    for (auto& line : lines) {
        watched_.push_back(WatchedLine{&line});
    }
}

void SysfsEdges::read_all(const std::function<void(Gpio&)>& after)
{
    for (const WatchedLine& watched : watched_) {
        watched.line->update();
        after(*watched.line);
    }
    // A line whose reading here failed is read again as soon as one that failed in the loop.
    if (any_unsettled()) {
        retry_at_ = Clock::now() + kRetryInterval;
    }
}

void SysfsEdges::retire(WatchedLine& watched)
{
    log_gone(*watched.line);
    watched.retired = true;
}

bool SysfsEdges::unsettled(const WatchedLine& watched)
{
    const int error = watched.line->read_error;
    return !watched.retired && error != 0 && error != ENODEV;
}

bool SysfsEdges::any_unsettled() const
{
    return std::any_of(watched_.begin(), watched_.end(), unsettled);
}

bool SysfsEdges::wait(int stop_fd)
{
    int timeout_ms = kPollTimeoutMs;
    if (retry_at_ != kNoRetry) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(retry_at_ - Clock::now()).count();
        timeout_ms = static_cast<int>(std::clamp<decltype(left)>(left, 0, kPollTimeoutMs));
    }
    poll_set_.clear();
    for (const WatchedLine& watched : watched_) {
        poll_set_.push_back(pollfd{watched.retired ? -1 : watched.line->fd, POLLPRI | POLLERR, 0});
    }
    poll_set_.push_back(pollfd{stop_fd, POLLIN, 0});
    const bool go_on = poll_until_stop(poll_set_, timeout_ms);
    for (std::size_t i = 0; i < watched_.size(); ++i) {
        watched_[i].revents = poll_set_[i].revents;
    }
    return go_on;
}

bool SysfsEdges::take_reports(const std::function<bool(Gpio&)>& report)
{
    const bool retry_now = retry_at_ != kNoRetry && Clock::now() >= retry_at_;
    for (WatchedLine& watched : watched_) {
        const short revents = watched.revents;
        if (!(revents & POLLPRI)) {
            // An error without an edge report is not how a value file reports: the file is
            // no longer served (the board went away). It would report so on every poll.
            if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
                retire(watched);
                continue;
            }
            if (!(retry_now && unsettled(watched))) {
                continue;
            }
        }
        Gpio& line = *watched.line;
        line.update();
        // A timed retry that failed again has nothing new to say: sent, its old level would
        // look like an edge to the subscribers. An edge report always sends.
        if (!(revents & POLLPRI) && line.read_error != 0) {
            continue;
        }
        if (!report(line)) {
            return false;
        }
        // A value file that has gone reports an edge on every poll, and every read of it
        // fails: refreshed once, with its last level sent, it is watched no more.
        if (line.read_error == ENODEV) {
            retire(watched);
        }
    }

    if (!any_unsettled()) {
        retry_at_ = kNoRetry;
    } else if (retry_at_ == kNoRetry || retry_now) {
        retry_at_ = Clock::now() + kRetryInterval;
    }
    return true;
}

}  // namespace pinpub
