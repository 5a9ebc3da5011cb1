// Runs watch_gpios on a thread of its own and stops it. The thread starts with the stop
// signals blocked, so that they always reach the main thread, whose poll they interrupt.
// stop() (also run by the destructor) wakes the thread at once through an eventfd that both
// its poll and its wait for room to send watch, and waits until it has ended and closed its
// socket: after it, nothing uses the lines or the context any more. A failure of the thread is kept and
// rethrown on the owner's thread by rethrow_failure(). The watcher owns its edge source; without
// one it watches the lines' sysfs value files.
#pragma once

#include <zmq.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "edge_source.h"
#include "gpio.h"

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
    pinpub::Fd stop_fd_;
    std::exception_ptr failure_;
    std::atomic<bool> failed_{false};
    std::thread thread_;
};
