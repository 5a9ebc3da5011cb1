// Reports of a line request on the GPIO character device: the kernel queues every edge of
// the requested lines as an event with the line's new level, a time stamp and a sequence
// number, so no edge between two turns of the watcher is lost. Each event is one report of
// its line, refreshed with the event's level at the event's time. The kernel numbers edges,
// not events: late for a fast burst, its interrupt thread may queue one event for several
// edges, so the numbers run ahead although nothing was dropped; those events are all
// reported, after one log line counting the edges merged. When the numbers run ahead and the
// kernel's queue was full, it overflowed: what is still queued is passed over, one log line
// says how many events were lost, and all lines are read once, every line whose level
// differs from its stored one reported: that reading holds the effect of everything passed
// over. When the chip has gone, every line is reported once more with its last level and
// logged as gone, once, and the request is watched no more.
#pragma once

#include <linux/gpio.h>
#include <poll.h>

#include <array>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <vector>

#include "cdev/line_request.h"
#include "gpio/gpio.h"
#include "watch/edge_source.h"

namespace pinpub {

class DeviceEdges : public EdgeSource {
public:
    // Events the kernel keeps queued for the request while the watcher is not reading: the
    // most it grants (16 per line for its 64 lines), 48 KiB of kernel memory. At a dial's
    // 10 pulses per second, with two contacts, that is over 40 s of dialing, and bursts of
    // a bouncing contact are far shorter, so only a watcher stalled for that long loses
    // events, and then the overflow is reported and the levels are read again.
    static constexpr unsigned kQueueSize = 1024;
    // Events one read takes, and so one turn of the watcher handles: a whole dialed digit (up
    // to 22 edges on the two contacts) with its bounce fits in one turn, while the stop,
    // which the watcher notices between turns, still waits for at most a few ms. Only a
    // batch whose numbers run ahead takes the rest of the queue with it, to tell a full one.
    static constexpr std::size_t kEventsPerRead = 64;

    // `lines` hold no sysfs files; lines[i] is the line at request.offsets()[i]. Both stay
    // where they are until the watcher has returned.
    DeviceEdges(std::vector<Gpio>& lines, LineRequest request);

    // The hub's first reading: all levels in one ioctl, then for each line, first to last,
    // `before` and its refresh.
    void open_lines(const std::function<void(const Gpio&)>& before);

    void read_all(const std::function<void(Gpio&)>& after) override;
    bool wait(int stop_fd) override;
    bool take_reports(const std::function<bool(Gpio&)>& report) override;

private:
    // Reads all levels and refreshes every line; `before` and `after` (each may be empty)
    // run around each refresh.
    void read_levels(const std::function<void(const Gpio&)>& before, const std::function<void(Gpio&)>& after);
    // After an overflow: reads all levels and reports the lines whose level changed.
    // False when the watcher is being stopped.
    bool catch_up(const std::function<bool(Gpio&)>& report);
    // One read of queued events into events_; 0 when none is queued or the chip has gone.
    std::size_t read_batch();
    // Takes the sequence numbers of the `count` events just read into events_ (or into
    // `events`); returns how many numbers the kernel gave out beyond them.
    uint64_t take_seqnos(std::size_t count);
    uint64_t take_seqnos(const gpio_v2_line_event* events, std::size_t count);
    // After a whole batch in events_ whose numbers show a gap: reads what is queued behind it
    // into rest_, so that `count` (the batch's, raised by what was read) reaches kQueueSize
    // when the queue was full; returns the numbers given out beyond those events.
    uint64_t take_rest(std::size_t& count);
    // Takes and passes over the events queued now; returns how many were dropped among them.
    uint64_t drain();
    // The turn's events and their losses; false when the watcher is being stopped.
    bool take_events(const std::function<bool(Gpio&)>& report);
    // Leaves the request out of the poll from now on; the turn then ends in report_gone().
    void retire();
    // The result of `call`, a call on the request; nothing, with the request retired, when it
    // failed because the chip has gone.
    template <typename Call>
    std::optional<std::invoke_result_t<Call>> unless_chip_gone(Call call);
    // Reports every line with its last level and logs it as gone; false when the watcher is
    // being stopped.
    bool report_gone(const std::function<bool(Gpio&)>& report);
    Gpio* line_at(uint32_t offset);

    std::vector<Gpio>& lines_;
    LineRequest request_;
    // The request, then the stop descriptor.
    std::vector<pollfd> poll_set_;
    // The newest sequence number taken; the kernel numbers the events from 1.
    uint32_t last_seqno_ = 0;
    std::array<gpio_v2_line_event, kEventsPerRead> events_{};
    // The events behind a batch with a gap in its numbers, in the order they came.
    std::vector<gpio_v2_line_event> rest_;
    // The request was retired in this turn, and its lines not yet reported as gone.
    bool gone_unreported_ = false;
};

}  // namespace pinpub
