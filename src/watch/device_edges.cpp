// Edge events of a character-device line request as the watcher's reports.
#include "watch/device_edges.h"

#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>

#include "log/log.h"

namespace pinpub {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPollTimeoutMs = 8000;

// steady_clock is CLOCK_MONOTONIC on Linux, the clock of the events' time stamps.
Clock::time_point monotonic(uint64_t ns)
{
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
}

}  // namespace

template <typename Call>
std::optional<std::invoke_result_t<Call>> DeviceEdges::unless_chip_gone(Call call)
{
    try {
        return call();
    } catch (const std::system_error& e) {
        if (e.code().value() != ENODEV) {
            throw;
        }
        retire();
        return std::nullopt;
    }
}

DeviceEdges::DeviceEdges(std::vector<Gpio>& lines, LineRequest request)
    : lines_(lines), request_(std::move(request)), poll_set_{pollfd{request_.fd(), POLLIN, 0}}
{
}

void DeviceEdges::open_lines(const std::function<void(const Gpio&)>& before)
{
    read_levels(before, nullptr);
}

void DeviceEdges::read_all(const std::function<void(Gpio&)>& after)
{
    read_levels(nullptr, after);
}

void DeviceEdges::read_levels(const std::function<void(const Gpio&)>& before, const std::function<void(Gpio&)>& after)
{
    const Clock::time_point at = Clock::now();
    const uint64_t bits = request_.values();
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        Gpio& line = lines_[i];
        if (before) {
            before(line);
        }
        line.take_level(static_cast<int>((bits >> i) & 1), at);
        if (after) {
            after(line);
        }
    }
}

bool DeviceEdges::wait(int stop_fd)
{
    poll_set_.resize(1);
    poll_set_.push_back(pollfd{stop_fd, POLLIN, 0});
    return poll_until_stop(poll_set_, kPollTimeoutMs);
}

bool DeviceEdges::take_reports(const std::function<bool(Gpio&)>& report)
{
    return take_events(report) && (!gone_unreported_ || report_gone(report));
}

bool DeviceEdges::take_events(const std::function<bool(Gpio&)>& report)
{
    const short revents = poll_set_[0].revents;
    if (!(revents & POLLIN)) {
        // A request whose chip has gone reports an error, and no events, on every poll.
        if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
            retire();
        }
        return true;
    }
    const uint32_t numbered_before = last_seqno_;
    std::size_t count = read_batch();
    if (uint64_t lost = take_seqnos(count)) {
        // Numbers given out beyond the events that came: either the kernel dropped the oldest
        // events of its full queue, or its interrupt thread, late for a burst, took several
        // edges in one run and queued one event for them (with the level it read then). Only
        // the first is a loss, and then the queue still holds all it can: the events left
        // are taken to tell the two apart.
        lost += take_rest(count);
        if (count >= kQueueSize) {
            // This read and what is left in the queue are older than the reading below, which
            // holds their effect: they are passed over, their losses counted.
            lost += drain();
            log_begin(*L::log.dest, "lost ")
                << lost << (lost == 1 ? " GPIO event" : " GPIO events") << ": the kernel's queue of " << kQueueSize
                << " was full; every line read again" << std::endl;
            return catch_up(report);
        }
        // Nothing was dropped: every event the kernel queued is reported, in order, and the
        // last one of each line holds its level after the burst. The edges it merged are
        // gone, which a dial's count of pulses may show. Counted over all events taken, so
        // that two events sharing a number on either side of a read's end count as they are.
        const uint32_t numbered = last_seqno_ - numbered_before;
        lost = numbered > count ? numbered - count : 0;
        log_begin(*L::log.dest, lost) << (lost == 1 ? " GPIO edge" : " GPIO edges")
                                      << " merged by the kernel: its interrupt thread was late for them" << std::endl;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const gpio_v2_line_event& event = i < events_.size() ? events_[i] : rest_[i - events_.size()];
        Gpio* line = line_at(event.offset);
        if (line == nullptr ||
            (event.id != GPIO_V2_LINE_EVENT_RISING_EDGE && event.id != GPIO_V2_LINE_EVENT_FALLING_EDGE)) {
            continue;
        }
        line->take_level(event.id == GPIO_V2_LINE_EVENT_RISING_EDGE ? 1 : 0, monotonic(event.timestamp_ns));
        if (!report(*line)) {
            return false;
        }
    }
    return true;
}

std::size_t DeviceEdges::read_batch()
{
    if (poll_set_[0].fd < 0) {
        return 0;
    }
    return unless_chip_gone([this] { return request_.read_events(events_.data(), events_.size()); }).value_or(0);
}

uint64_t DeviceEdges::take_seqnos(std::size_t count)
{
    return take_seqnos(events_.data(), count);
}

uint64_t DeviceEdges::take_seqnos(const gpio_v2_line_event* events, std::size_t count)
{
    // The kernel numbers the request's edges 1, 2, ... as they come; the events it dropped
    // from its full queue are the numbers it gave out beyond the events that arrived. Only
    // that sum says it: an edge that comes while the one before it is being queued can make
    // two events share a number and skip the next, so a gap alone is no loss. Unsigned and
    // signed 32-bit differences also hold across the numbers' wrap.
    uint32_t newest = last_seqno_;
    for (std::size_t i = 0; i < count; ++i) {
        if (static_cast<int32_t>(events[i].seqno - newest) > 0) {
            newest = events[i].seqno;
        }
    }
    const uint32_t numbered = newest - last_seqno_;
    last_seqno_ = newest;
    return numbered > count ? numbered - count : 0;
}

uint64_t DeviceEdges::take_rest(std::size_t& count)
{
    // The whole batch was read, so more may be queued: up to a full queue in all, so that a
    // queue that was full shows as `count` reaching kQueueSize.
    rest_.clear();
    if (count < events_.size() || poll_set_[0].fd < 0) {
        return 0;
    }
    rest_.resize(kQueueSize - count);
    std::size_t taken = 0;
    while (taken < rest_.size()) {
        const std::size_t got = unless_chip_gone([&] {
                                    return request_.read_events(rest_.data() + taken, rest_.size() - taken);
                                }).value_or(0);
        if (got == 0) {
            break;
        }
        taken += got;
    }
    rest_.resize(taken);
    count += taken;
    return take_seqnos(rest_.data(), taken);
}

uint64_t DeviceEdges::drain()
{
    // At most a queue's worth: under a storm the queue refills as fast as it is read, and
    // what comes after that is newer than anything lost.
    uint64_t lost = 0;
    for (std::size_t taken = 0; taken < kQueueSize;) {
        const std::size_t count = read_batch();
        if (count == 0) {
            break;
        }
        lost += take_seqnos(count);
        taken += count;
    }
    return lost;
}

bool DeviceEdges::catch_up(const std::function<bool(Gpio&)>& report)
{
    if (poll_set_[0].fd < 0) {
        return true;
    }
    const Clock::time_point at = Clock::now();
    const std::optional<uint64_t> read = unless_chip_gone([this] { return request_.values(); });
    if (!read) {
        return true;
    }
    const uint64_t bits = *read;
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        Gpio& line = lines_[i];
        const int level = static_cast<int>((bits >> i) & 1);
        if (line.level == level) {
            continue;
        }
        line.take_level(level, at);
        if (!report(line)) {
            return false;
        }
    }
    return true;
}

void DeviceEdges::retire()
{
    if (poll_set_[0].fd < 0) {
        return;
    }
    // poll(2) passes over an entry with a negative descriptor.
    poll_set_[0].fd = -1;
    gone_unreported_ = true;
}

bool DeviceEdges::report_gone(const std::function<bool(Gpio&)>& report)
{
    gone_unreported_ = false;
    // Each line once more with the level it had last, as the sysfs path sends a line whose
    // value file has gone: a subscriber that hears nothing more of a line knows its last level.
    for (Gpio& line : lines_) {
        if (!report(line)) {
            return false;
        }
        log_gone(line);
    }
    return true;
}

Gpio* DeviceEdges::line_at(uint32_t offset)
{
    const auto& offsets = request_.offsets();
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        if (offsets[i] == offset) {
            return &lines_[i];
        }
    }
    return nullptr;
}

}  // namespace pinpub
