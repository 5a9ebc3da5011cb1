// Shared parts of the robustness suites: the unchanged daemon with its log in a file, figures
// of a running process from /proc (resident memory, CPU time), subscribers that keep the last
// text they got per line, a bounded edge flood on the board, a private board process that a
// test may stop, a printed seed for every random choice, and the check that a log line holds
// nothing a peer could use against a terminal. Every wait is bounded and event-driven.
#pragma once

#include <sys/types.h>

#include <zmq.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "daemon.h"
#include "log_text.h"
#include "process.h"
#include "sim/board_client.h"
#include "sim/board_control.h"
#include "tests/sim/board_process.h"

namespace robust {

using namespace std::chrono_literals;

// The lines the daemon watches.
inline const std::vector<int> daemon_pins{17, 23, 24};

// The seed for this run's random choices: $ROBUST_SEED when set, else a fresh one. It is
// printed, so that a failed run can be repeated.
std::uint64_t seed(const char* what);

// Resident memory of a process in KiB (VmRSS), 0 when it cannot be read.
long rss_kib(pid_t pid);
// User plus system CPU time of a process so far.
std::chrono::milliseconds cpu_time(pid_t pid);
// A generous upper bound for the resident memory of a daemon that started at `baseline_kib`:
// room for queues and buffers, and for the quarantine of a sanitizer build.
long rss_bound_kib(long baseline_kib);

// Reads a growing log file line by line; waits are on inotify events, with a deadline.
class LogFile {
public:
    explicit LogFile(const std::string& path);
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    std::optional<std::string> next_line(std::chrono::milliseconds timeout);
    std::optional<std::string> line_containing(const std::string& needle, std::chrono::milliseconds timeout);
    // Every whole line written since the last read.
    std::vector<std::string> lines_so_far();
    // Lines read so far in total.
    std::size_t count() const { return count_; }

private:
    bool fill();  // appends what the file holds beyond the buffer; true when it got bytes

    std::string path_;
    int fd_ = -1;
    int notify_fd_ = -1;
    std::string buffer_;
    std::size_t start_ = 0;  // where the untaken text in buffer_ begins
    std::size_t count_ = 0;
};

// The daemon binary, started with its standard output going to a file in a folder of its own
// (removed with the object) and its standard error on a pipe.
class Daemon {
public:
    // `shell_before` is shell text run before the daemon starts, in the same process (e.g.
    // "ulimit -Sn 1024;").
    explicit Daemon(const std::string& shell_before = "");
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    Process& process() { return *process_; }
    pid_t pid() const { return process_->pid(); }
    LogFile& log() { return *log_; }
    const std::string& log_path() const { return log_path_; }

    // Waits for the log line of a subscription to `prefix` (the daemon's escaped form).
    bool subscription_logged(const std::string& prefix, std::chrono::milliseconds timeout = 20s);
    bool running() { return !process_->ends_within(0ms); }
    // Sends `number` and expects an orderly stop: status 0 within a generous bound and the
    // signal's message alone on standard error.
    void stop(int number, const char* message);

private:
    std::string dir_;
    std::string log_path_;
    std::unique_ptr<Process> process_;
    std::unique_ptr<LogFile> log_;
};

// A subscriber on the daemon's port, in a context that may serve many sockets. It keeps the
// last text received per line (the text before its colon).
class LevelSubscriber {
public:
    explicit LevelSubscriber(zmq::context_t& context);
    void subscribe(const std::string& prefix);
    // Takes every message that is waiting, waiting at most `timeout` for the first.
    std::size_t drain(std::chrono::milliseconds timeout);
    const std::map<std::string, std::string>& last() const { return last_; }
    zmq::socket_t& socket() { return socket_; }
    // Takes one waiting message, if any.
    bool take_one();

private:
    zmq::socket_t socket_;
    std::map<std::string, std::string> last_;
};

// The texts a subscriber holds when it is up to date: "pin:level" for each of `pins`.
std::map<std::string, std::string> expected_texts(const std::map<int, int>& levels, const std::vector<int>& pins);

// Reads from all `subscribers` until each holds the text of every one of `pins` at the
// board's level (the map's), or `timeout` passes. Returns a description of what is missing,
// empty on success.
std::string wait_for_levels(std::vector<LevelSubscriber*> subscribers, const std::map<int, int>& levels,
                            const std::vector<int>& pins, std::chrono::milliseconds timeout);

// The board's current level of each of `pins`.
std::map<int, int> board_levels(const pinpub::sim::BoardControl& board, const std::vector<int>& pins = daemon_pins);

// A thread that sets random levels on `pins` of the board as fast as the board takes them,
// until stop(), `max_time` or `max_changes`, whichever comes first, or until a request fails
// (the board has gone). The board is the one the tests drive (board_control()), or the
// simulated board served at `board_dir` when one is given.
class EdgeFlood {
public:
    EdgeFlood(std::uint64_t seed, std::chrono::milliseconds max_time, std::size_t max_changes,
              std::vector<int> pins = daemon_pins, std::string board_dir = {});
    ~EdgeFlood();
    EdgeFlood(const EdgeFlood&) = delete;
    EdgeFlood& operator=(const EdgeFlood&) = delete;

    // Ends the flood and waits for the thread; returns the number of set requests it made.
    std::size_t stop();
    // Waits until the flood has made at least `count` set requests (false on timeout).
    bool wait_for(std::size_t count, std::chrono::milliseconds timeout) const;
    // The message of a failed request, empty when none failed.
    std::string failure() const;

private:
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable progress_;
    std::size_t changes_ = 0;  // guarded by mutex_, as are the two below
    std::string failure_;
    bool failed_ = false;
    std::thread thread_;
};

// A board process of the test's own, mounted over /sys/class/gpio in this (private) mount
// namespace, so that a test may stop, freeze or kill it. The destructor detaches the mount,
// which brings back the launcher's board at /sys/class/gpio, and ends the process.
class PrivateBoard {
public:
    PrivateBoard();
    ~PrivateBoard();
    PrivateBoard(const PrivateBoard&) = delete;
    PrivateBoard& operator=(const PrivateBoard&) = delete;

    pinpub::sim::BoardClient& client() { return client_; }
    void signal(int number) { process_->signal(number); }
    // The board's wait status once it has ended, nothing on timeout.
    std::optional<int> wait_exit(std::chrono::milliseconds limit);

private:
    pinpub::sim::test::TempDir dir_;
    std::unique_ptr<pinpub::sim::test::BoardProcess> process_;
    pinpub::sim::BoardClient client_;
    bool mounted_ = false;
    bool exited_ = false;
};

// A TCP connection to the daemon's port on 127.0.0.1; empty when the connect failed. A
// connect that the daemon's full queue of connections leaves waiting ends within 5 s.
pinpub::Fd connect_raw();

}  // namespace robust
