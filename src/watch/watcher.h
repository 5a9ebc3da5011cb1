// The watcher of the lines. watch_gpios is the body of its thread: it waits for the reports
// of its edge source (the sysfs value files, or a character-device line request), logs a
// heartbeat after every wait, lets the source refresh every reported line, logs it, and sends
// one notification text ("24:1") per refreshed line on a PAIR socket connected to
// "inproc://notify". Its start reads every line once more and hooks the rotary dial decoder to
// lines 23 and 24, behind the filters that keep contact bounce from it (not from the
// notifications). It returns as soon as `stop_fd` becomes readable, also while a send waits
// for room, with its socket closed and the decoder's handlers taken off the lines; any failure
// is thrown. From its start until it returns it is the only user of `lines` and `edges`.
//
// Watcher runs watch_gpios on a thread of its own, started with the stop signals blocked (they
// reach the main thread, whose poll they interrupt), and owns its edge source (without one,
// the lines' sysfs value files). stop(), also run by the destructor, wakes the thread through
// an eventfd and waits until it has ended: after it nothing uses the lines or the context. A
// failure of the thread is rethrown on the owner's thread by rethrow_failure().
#pragma once

#include <zmq.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "gpio/gpio.h"
#include "watch/edge_source.h"

void watch_gpios(std::vector<Gpio>& lines, pinpub::EdgeSource& edges, zmq::context_t& context, int stop_fd);

namespace pinpub {

// The notification text of a line: its pin number, ":", its stored value.
std::string notification_text(const Gpio& line);

class Watcher {
public:
    Watcher(std::vector<Gpio>& lines, zmq::context_t& context);
    Watcher(std::vector<Gpio>& lines, zmq::context_t& context, std::unique_ptr<EdgeSource> edges);
    ~Watcher();
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    // Wakes the thread and waits for its end. The context stays usable.
    void stop();

    // Throws what ended the thread, when something did.
    void rethrow_failure() const;

private:
    void run(std::vector<Gpio>& lines);

    zmq::context_t& context_;
    std::unique_ptr<EdgeSource> edges_;
    Fd stop_fd_;
    std::exception_ptr failure_;
    std::atomic<bool> failed_{false};
    std::thread thread_;
};

}  // namespace pinpub
