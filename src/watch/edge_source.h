// Where the watcher's reports of lines come from: the value files of the kernel's sysfs
// interface, or a line request on the GPIO character device. The watcher's loop is the same
// for every source: it waits through the source, logs its heartbeat, then lets the source
// refresh each reported line and logs and sends that line after each refresh. A source holds
// references to the lines; it is used by the watcher thread only, from its start until it
// returns.
#pragma once

#include <poll.h>

#include <functional>
#include <vector>

#include "gpio/gpio.h"

namespace pinpub {

class EdgeSource {
public:
    virtual ~EdgeSource() = default;

    // Reads every line once more, first to last, and refreshes it; `after` runs right after
    // each line's refresh. The watcher's start hooks the dial decoder there.
    virtual void read_all(const std::function<void(Gpio&)>& after) = 0;

    // Waits until reports arrive, the source's own time-out passes, or `stop_fd` becomes
    // readable. False when the stop was requested; the request is left on `stop_fd`.
    virtual bool wait(int stop_fd) = 0;

    // After a wait: refreshes every reported line, in the order of the reports, and calls
    // `report` with the line right after each refresh. Returns false, at once, as soon as
    // `report` does (the watcher is being stopped).
    virtual bool take_reports(const std::function<bool(Gpio&)>& report) = 0;
};

// Polls `entries`, whose last entry watches the stop descriptor, for at most `timeout_ms`.
// The results of the previous poll are cleared first, so a poll that fails (a signal) reports
// nothing. False when the stop entry reported.
bool poll_until_stop(std::vector<pollfd>& entries, int timeout_ms);

// Logs that `line` is gone ("23 is gone: no longer watched"): its source watches it no more,
// so that a file or a chip that has gone cannot make the watcher spin.
void log_gone(const Gpio& line);

}  // namespace pinpub
