// The pinpub binary under test, started as a process on the simulated board, and a ZeroMQ
// subscriber of its public port, with the checks the end-to-end suites share. Every wait is
// bounded.
#pragma once

#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <zmq.hpp>

#include "process.h"

// The daemon's public endpoint, seen from the same network namespace.
inline const std::string daemon_endpoint = "tcp://127.0.0.1:12345";

// A subscriber on the daemon's public port. ZeroMQ reconnects until the daemon is bound and
// sends its subscriptions again on every connect.
class Subscriber {
public:
    Subscriber();
    void subscribe(const std::string& prefix);
    // The next message, or nothing when none arrives within `timeout`.
    std::optional<std::string> receive(std::chrono::milliseconds timeout);

private:
    zmq::context_t context_;
    zmq::socket_t socket_;
};

// The four stop signals and the line the daemon writes to standard error for each.
struct StopSignal {
    int number;
    const char* message;
};
inline const StopSignal stop_signals[] = {
    {SIGHUP, "SIGHUP received\n"},
    {SIGINT, "SIGINT received\n"},
    {SIGTERM, "SIGTERM received\n"},
    {SIGCHLD, "SIGCHLD received\n"},
};

// Starts the daemon with `args`, in the UTC time zone, its output on pipes.
std::unique_ptr<Process> start_daemon(const std::vector<std::string>& args = {}, bool closed_stdout = false);

// Subscribes to `prefix` and waits for the daemon's log line about it: proof that the daemon
// is up, bound, logging and has its stop handler in place.
void expect_subscription_logged(Process& daemon, Subscriber& subscriber, const std::string& prefix);

// The daemon ends within `timeout` with exit `status` (not by a signal, so no core) and
// exactly `stderr_text` on standard error.
void expect_exit(Process& daemon, int status, const std::string& stderr_text, std::chrono::seconds timeout);

// An orderly stop: status 0 within a bound generous for a loaded machine.
void expect_clean_exit(Process& daemon, const std::string& stderr_text);
