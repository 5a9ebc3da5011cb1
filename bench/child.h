// A program under measurement: started with posix_spawn, its output appended to a log file;
// stopped with SIGTERM (SIGKILL after 5 s), and always reaped by the destructor. Beside it,
// the figures read about a running process from /proc, and the wait for its port.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "bench/clock.h"
#include "sim/fd.h"

namespace bench {

class Child {
public:
    Child(const std::vector<std::string>& argv, const std::string& log_path);
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    Clock::time_point started() const { return started_; }

    // True when the child has ended, found without waiting.
    bool has_ended() const;

    // Stops the child; returns its wait status.
    int stop();

private:
    pid_t pid_ = -1;
    pinpub::sim::Fd pidfd_;
    int status_ = 0;
    Clock::time_point started_;
};

// Resident memory of a process in KiB (VmRSS), or -1.
long rss_kib(pid_t pid);

// User plus system CPU time of a process in seconds, from /proc/PID/stat.
double cpu_seconds(pid_t pid);

// Waits until a TCP connect to 127.0.0.1:port succeeds; returns that instant, or nothing
// after `timeout`.
std::optional<Clock::time_point> wait_for_port(int port, Clock::duration timeout);

}  // namespace bench
