// A bound on the memory that peers of the public port can make the daemon hold, kept from
// outside libzmq's calls. libzmq stores every prefix a peer subscribes to, inside the hub's
// own calls and for as long as its I/O thread refills that peer's pipe, so a bound kept by
// the hub's thread comes too late: one call may run for seconds while the memory grows by
// gigabytes. The guard is a thread of its own that looks at the process's resident memory
// every 10 ms while peers send or the memory moves (once a second otherwise, so that quiet
// subscribers cost nothing), and above a budget sheds the connections that sent the most
// bytes: it finds them among the process's own descriptors, checks each right before
// cutting it, logs one line with the address and why, refuses that address through ZAP for
// a minute, and gives the freed memory back to the system (malloc_trim) once libzmq has
// dropped the peer. The same thread answers the ZAP requests (see ZapHandler).
//
// A subscriber sends a few hundred bytes in all, so only connections that sent more than a
// few KiB are ever shed, and only while the memory is over its budget: a thousand
// subscribers from one address stay welcome.
#pragma once

#include <zmq.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "guard/public_connections.h"
#include "guard/resident_memory.h"
#include "guard/zap_handler.h"

namespace pinpub {

class MemoryGuard {
public:
    using Clock = std::chrono::steady_clock;

    // Binds the ZAP handler in `context` (before the public socket binds; with `allowed`,
    // only those CURVE keys get in) and starts the guard's thread over the connections of
    // TCP port `port`. The budget is counted from the resident memory now.
    MemoryGuard(zmq::context_t& context, unsigned port, std::optional<ZapHandler::AllowedKeys> allowed);
    // Stops the thread and closes the handler's socket.
    ~MemoryGuard();
    MemoryGuard(const MemoryGuard&) = delete;
    MemoryGuard& operator=(const MemoryGuard&) = delete;

    // Called by the hub when peers sent something: the guard looks often for a while. Costs
    // one atomic exchange, and a write(2) when the guard was looking seldom.
    void note_traffic() noexcept;

private:
    void run();
    void look(Clock::time_point now);
    // Sheds the connections of `found` that stand out by the bytes they sent; how many.
    std::size_t shed_floods(const std::vector<PublicConnection>& found, std::size_t resident, Clock::time_point now);
    void log_shed(const PublicConnection& connection, std::size_t resident, Clock::time_point now);
    // The count of shed lines held back, once their second is over.
    void write_held_back(Clock::time_point now);

    const unsigned port_;
    ResidentMemory memory_;
    const std::size_t budget_;
    ZapHandler zap_;
    const bool curve_;
    Fd wake_fd_;
    std::atomic<bool> noted_{false};
    std::atomic<bool> stop_{false};

    // The thread's own state.
    Clock::time_point fast_until_{};
    std::size_t last_resident_ = 0;
    // The connections shed so far that still have their descriptor.
    std::vector<PublicConnection> shed_;
    // The resident memory at the last look at the connections and at the last trim.
    std::size_t scanned_at_ = 0;
    Clock::time_point scanned_when_{};
    std::size_t trimmed_at_ = 0;
    Clock::time_point trimmed_when_{};
    Clock::time_point last_shed_{};
    // The shed lines of the current second.
    Clock::time_point line_second_{};
    std::size_t lines_this_second_ = 0;
    std::size_t lines_held_back_ = 0;

    // Last, so that everything above exists before the thread starts.
    std::thread thread_;
};

}  // namespace pinpub
