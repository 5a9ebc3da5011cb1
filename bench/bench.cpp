// pinpub-bench: measures the daemon against a minimal floor program on the simulated board,
// in one run, and prints a table and writes the raw figures as JSON (OUT/results.json).
// It must run where the board is mounted at /sys/class/gpio and port 12345 is free, i.e.
// under `scripts/run-simulated --private --net`. The daemon's log goes to OUT/daemon.log.
//
// Measurements (every wait is bounded; nothing here asserts a timing):
//  - latency from just before the board's control request to the receive in a SUB client
//    over TCP on 127.0.0.1, for the daemon and the floor, and the board's request time itself;
//  - the highest sustained edge rate (one line, three lines) at which the subscriber ends with
//    the final levels and resident memory stays flat, and at fixed rates the share of changes
//    that reach the subscriber each as a notification of its own;
//  - fan-out: latency to the last of 1, 10, 100 and 1000 subscribers;
//  - idle CPU over a quiet period, resident memory after start and after many edges;
//  - a subscription flood from one peer: peak resident memory and the log's line rate;
//  - start-up: exec to the port accepting TCP connections.
//
// usage: pinpub-bench --daemon PATH --floor PATH --out DIR [--quick]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>
#include <zmq.hpp>

#include "flood.h"
#include "sim/board_client.h"
#include "sim/fd.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using pinpub::sim::Fd;

constexpr int daemon_port = 12345;
constexpr int floor_port = 12346;
constexpr int latency_line = 17;
const std::vector<int> all_lines{17, 23, 24};
const std::vector<double> sweep_rates{1000, 2000, 4000, 8000};
constexpr int latency_blocks = 4;

double micros(Clock::duration d)
{
    return std::chrono::duration<double, std::micro>(d).count();
}

std::string errno_text(const std::string& what)
{
    return what + ": " + strerror(errno);
}

// ---------------------------------------------------------------------------------------
// The board's control channel on one persistent connection, so that a request costs one
// round trip on a Unix socket and no connect.
class Control {
public:
    explicit Control(const std::string& dir)
    {
        fd_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!fd_) {
            throw std::runtime_error(errno_text("socket"));
        }
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = dir + "/control";
        if (path.size() >= sizeof address.sun_path) {
            throw std::runtime_error("control path too long: " + path);
        }
        memcpy(address.sun_path, path.c_str(), path.size() + 1);
        if (connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
            throw std::runtime_error(errno_text("connect " + path));
        }
    }

    // Sends one request and waits (at most 20 s) for its status line; throws on "error".
    void request(const std::string& line)
    {
        if (!pinpub::sim::send_all(fd_.get(), line + "\n")) {
            throw std::runtime_error(errno_text("send to board"));
        }
        const auto deadline = Clock::now() + 20s;
        for (;;) {
            const size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                const std::string reply = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                if (reply == "ok") {
                    return;
                }
                if (reply.rfind("error", 0) == 0) {
                    throw std::runtime_error("board: " + reply + " (for \"" + line + "\")");
                }
                continue;  // a data line
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd item{fd_.get(), POLLIN, 0};
            if (left.count() <= 0 || poll(&item, 1, static_cast<int>(left.count()) + 1) == 0) {
                throw std::runtime_error("board did not answer \"" + line + "\" in time");
            }
            char area[512];
            const ssize_t got = read(fd_.get(), area, sizeof area);
            if (got <= 0) {
                throw std::runtime_error("board closed the control connection");
            }
            buffer_.append(area, static_cast<size_t>(got));
        }
    }

    void set(const std::vector<std::pair<int, int>>& levels)
    {
        std::string line = "set";
        for (const auto& [pin, level] : levels) {
            line += " " + std::to_string(pin) + " " + std::to_string(level);
        }
        request(line);
    }

private:
    Fd fd_;
    std::string buffer_;
};

// ---------------------------------------------------------------------------------------
// A program under measurement: started with posix_spawn, its output appended to a log file;
// stopped with SIGTERM (SIGKILL after 5 s), and always reaped by the destructor.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::string& log_path) : started_(Clock::now())
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0644);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        std::vector<char*> args;
        for (const auto& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        const int failed = posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (failed != 0) {
            throw std::runtime_error("posix_spawn " + argv[0] + ": " + strerror(failed));
        }
        pidfd_.reset(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)));
        if (!pidfd_) {
            throw std::runtime_error(errno_text("pidfd_open"));
        }
    }
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    Clock::time_point started() const { return started_; }

    // True when the child has ended, found without waiting.
    bool has_ended() const
    {
        pollfd item{pidfd_.get(), POLLIN, 0};
        return poll(&item, 1, 0) == 1;
    }

    // Stops the child; returns its wait status.
    int stop()
    {
        if (pid_ < 0) {
            return status_;
        }
        kill(pid_, SIGTERM);
        pollfd item{pidfd_.get(), POLLIN, 0};
        if (poll(&item, 1, 5000) != 1) {
            fprintf(stderr, "pinpub-bench: pid %d did not stop on SIGTERM in 5 s; killing it\n", pid_);
            kill(pid_, SIGKILL);
        }
        waitpid(pid_, &status_, 0);
        pid_ = -1;
        return status_;
    }

private:
    pid_t pid_ = -1;
    Fd pidfd_;
    int status_ = 0;
    Clock::time_point started_;
};

// Resident memory of a process in KiB (VmRSS), or -1.
long rss_kib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// User plus system CPU time of a process in seconds, from /proc/PID/stat.
double cpu_seconds(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return -1;
    }
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number == 14) {
            utime = std::stoull(field);
        } else if (number == 15) {
            stime = std::stoull(field);
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Waits until a TCP connect to 127.0.0.1:port succeeds; returns that instant, or nothing
// after `timeout`. A refused connect returns at once, so the retry pause is short.
std::optional<Clock::time_point> wait_for_port(int port, Clock::duration timeout)
{
    const auto deadline = Clock::now() + timeout;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    while (Clock::now() < deadline) {
        const Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            return Clock::now();
        }
        std::this_thread::sleep_for(100us);
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// N ZeroMQ SUB clients of one endpoint, read by a thread of their own that time-stamps every
// message as it is taken. The main thread arms an expected text; once every subscriber has
// received it the instant of the last one is available. The thread also keeps each line's
// last level as subscriber 0 saw it.
class Receivers {
public:
    Receivers(int port, int count) : context_(2)
    {
        context_.set(zmq::ctxopt::max_sockets, count + 16);
        const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(port);
        for (int i = 0; i < count; ++i) {
            sockets_.emplace_back(context_, zmq::socket_type::sub);
            sockets_.back().set(zmq::sockopt::linger, 0);
            sockets_.back().set(zmq::sockopt::subscribe, "");
            sockets_.back().connect(endpoint);
        }
        last_level_.fill(-1);
        thread_ = std::thread(&Receivers::run, this);
    }
    ~Receivers()
    {
        stopping_ = true;
        thread_.join();
    }
    Receivers(const Receivers&) = delete;
    Receivers& operator=(const Receivers&) = delete;

    void arm(const std::string& text)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        expected_ = text;
        ++generation_;
        matched_ = 0;
        latest_ = Clock::time_point{};
    }

    // The instant the last subscriber received the armed text, or nothing by `deadline`.
    std::optional<Clock::time_point> wait_all(Clock::time_point deadline)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_until(lock, deadline, [&] { return matched_ == sockets_.size(); })) {
            return std::nullopt;
        }
        return latest_;
    }

    // Waits until subscriber 0's last levels equal `levels`; false at `deadline`.
    bool wait_levels(const std::vector<std::pair<int, int>>& levels, Clock::time_point deadline)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_until(lock, deadline, [&] {
            return std::all_of(levels.begin(), levels.end(),
                               [&](const auto& l) { return last_level_.at(static_cast<size_t>(l.first)) == l.second; });
        });
    }

    // Messages subscriber 0 has received so far.
    long received() const { return received_.load(); }

private:
    void run()
    {
        std::vector<zmq_pollitem_t> items;
        for (auto& socket : sockets_) {
            items.push_back(zmq_pollitem_t{socket.handle(), 0, ZMQ_POLLIN, 0});
        }
        while (!stopping_) {
            if (zmq_poll(items.data(), static_cast<int>(items.size()), 20) <= 0) {
                continue;
            }
            for (size_t i = 0; i < items.size(); ++i) {
                if (!(items[i].revents & ZMQ_POLLIN)) {
                    continue;
                }
                char area[32];
                for (;;) {
                    const auto got = sockets_[i].recv(zmq::buffer(area, sizeof area - 1), zmq::recv_flags::dontwait);
                    if (!got) {
                        break;
                    }
                    const auto now = Clock::now();
                    const size_t size = std::min(got->size, sizeof area - 1);
                    take(i, std::string(area, size), now);
                }
            }
        }
    }

    void take(size_t subscriber, const std::string& text, Clock::time_point when)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (subscriber == 0) {
            received_.fetch_add(1);
            const size_t colon = text.find(':');
            if (colon != std::string::npos && colon + 1 < text.size()) {
                const int pin = atoi(text.c_str());
                if (pin >= 0 && pin < static_cast<int>(last_level_.size())) {
                    last_level_[static_cast<size_t>(pin)] = text[colon + 1] - '0';
                }
            }
        }
        if (!expected_.empty() && text == expected_ && generation_of(subscriber) != generation_) {
            generation_of(subscriber) = generation_;
            ++matched_;
            latest_ = std::max(latest_, when);
        }
        changed_.notify_all();
    }

    unsigned long& generation_of(size_t subscriber)
    {
        if (generations_.size() < sockets_.size()) {
            generations_.assign(sockets_.size(), 0);
        }
        return generations_[subscriber];
    }

    zmq::context_t context_;
    std::vector<zmq::socket_t> sockets_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<long> received_{0};

    std::mutex mutex_;
    std::condition_variable changed_;
    std::string expected_;
    unsigned long generation_ = 0;
    std::vector<unsigned long> generations_;
    size_t matched_ = 0;
    Clock::time_point latest_;
    std::array<int, 32> last_level_{};
};

// ---------------------------------------------------------------------------------------
struct Percentiles {
    double p50 = 0, p99 = 0, max = 0;
    size_t count = 0;
};

Percentiles percentiles(std::vector<double> values)
{
    Percentiles p;
    p.count = values.size();
    if (values.empty()) {
        return p;
    }
    std::sort(values.begin(), values.end());
    const auto at = [&](double q) {
        const size_t index = static_cast<size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
        return values[std::min(index, values.size() - 1)];
    };
    p.p50 = at(0.50);
    p.p99 = at(0.99);
    p.max = values.back();
    return p;
}

// A tiny JSON writer for the results: objects, arrays, numbers and plain strings.
class Json {
public:
    std::string text;
    void open(char c) { comma(); text += c; first_ = true; }
    void close(char c) { text += c; first_ = false; }
    void key(const std::string& k) { comma(); text += "\"" + k + "\":"; first_ = true; }
    void number(double v)
    {
        comma();
        char area[40];
        snprintf(area, sizeof area, "%.6g", v);
        text += area;
    }
    void string(const std::string& s) { comma(); text += "\"" + s + "\""; }
    void boolean(bool b) { comma(); text += b ? "true" : "false"; }
    void numbers(const std::vector<double>& values)
    {
        open('[');
        for (const double v : values) {
            number(v);
        }
        close(']');
    }
    void field(const std::string& k, double v) { key(k); number(v); }
    void stats(const std::string& k, const Percentiles& p)
    {
        key(k);
        open('{');
        field("p50_us", p.p50);
        field("p99_us", p.p99);
        field("max_us", p.max);
        field("count", static_cast<double>(p.count));
        close('}');
    }

private:
    void comma()
    {
        if (!first_) {
            text += ',';
        }
        first_ = false;
    }
    bool first_ = true;
};

struct Settings {
    std::string daemon;
    std::string floor;
    std::string out;
    bool quick = false;
    // Counts and durations; the quick mode shrinks them.
    int latency_edges = 2000;
    double latency_rate = 200;
    double trial_seconds = 1.5;
    int bisect_steps = 3;
    double search_seconds = 40;
    int fanout_edges = 200;
    double idle_seconds = 30;
    int many_edges = 100000;
    double flood_seconds = 10;
    int startups = 10;
    int pings = 2000;
};

// One program under measurement: how to start it and where it publishes.
struct Target {
    std::string name;
    std::vector<std::string> argv;
    int port;
};

class Bench {
public:
    Bench(Settings settings, const std::string& board_dir)
        : s_(std::move(settings)), board_(board_dir), control_(board_dir)
    {
    }

    void run();

private:
    struct RateTrial {
        double target = 0, achieved = 0, delivered = 0;
        long rss_before = 0, rss_after = 0;
        bool final_ok = false, flat = false;
        bool good() const { return final_ok && flat; }
    };
    struct RateResult {
        double best = 0;
        bool board_limited = false;
        // The search's time ran out before any rate failed: the best is a lower bound.
        bool time_limited = false;
        std::vector<RateTrial> trials;
    };
    struct TargetResult {
        std::vector<double> latency_us, request_us;
        RateResult rate1, rate3;
        // Trials at fixed rates: the share of changes notified each on its own.
        std::vector<RateTrial> sweep1, sweep3;
        std::map<int, std::vector<double>> fanout_us;
        std::map<int, int> fanout_lost;
        int lost = 0;
        double idle_cpu = 0;
        long rss_start = 0, rss_many = 0;
        double many_seconds = 0;
        FloodFigures flood;
        std::vector<double> startup_us;
    };

    std::unique_ptr<Child> start(const Target& t);
    void warm_up(Receivers& receivers, int& level);
    void measure_latency(const Target& t, TargetResult& r, int edges);
    void measure_fanout(const Target& t, TargetResult& r);
    RateTrial rate_trial(Child& child, Receivers& receivers, const std::vector<int>& lines, double rate);
    RateResult search_rate(const Target& t, Child& child, const std::vector<int>& lines);
    std::vector<RateTrial> sweep(const Target& t, Child& child, const std::vector<int>& lines);
    void measure_idle_and_many(const Target& t, TargetResult& r);
    void measure_startup(const Target& t, TargetResult& r);
    void measure_target(const Target& t, TargetResult& r);
    void report(const TargetResult& d, const TargetResult& f, const std::vector<double>& pings);
    static void write_trials(Json& j, const std::vector<RateTrial>& trials);

    Settings s_;
    pinpub::sim::BoardClient board_;
    Control control_;
    std::map<int, int> level_;  // last level set on each line
};

std::unique_ptr<Child> Bench::start(const Target& t)
{
    auto child = std::make_unique<Child>(t.argv, s_.out + "/" + t.name + ".log");
    if (!wait_for_port(t.port, 20s)) {
        throw std::runtime_error(t.name + " did not accept connections on its port within 20 s");
    }
    return child;
}

// Toggles the latency line until every subscriber has a notification, so that every
// connection and subscription is in place before anything is measured.
void Bench::warm_up(Receivers& receivers, int& level)
{
    const auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline) {
        level = 1 - level;
        receivers.arm(std::to_string(latency_line) + ":" + std::to_string(level));
        control_.set({{latency_line, level}});
        if (receivers.wait_all(Clock::now() + 300ms)) {
            return;
        }
    }
    throw std::runtime_error("subscribers got no notification within 60 s");
}

void Bench::measure_latency(const Target& t, TargetResult& r, int edges)
{
    Receivers receivers(t.port, 1);
    int level = level_[latency_line];
    warm_up(receivers, level);
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / s_.latency_rate));
    auto next = Clock::now();
    for (int i = 0; i < edges; ++i) {
        std::this_thread::sleep_until(next);  // pacing at the modest rate, not a wait for a result
        next += period;
        level = 1 - level;
        receivers.arm(std::to_string(latency_line) + ":" + std::to_string(level));
        const auto before = Clock::now();
        control_.set({{latency_line, level}});
        const auto answered = Clock::now();
        r.request_us.push_back(micros(answered - before));
        const auto got = receivers.wait_all(before + 2s);
        if (got) {
            r.latency_us.push_back(micros(*got - before));
        } else {
            ++r.lost;
        }
    }
    level_[latency_line] = level;
}

void Bench::measure_fanout(const Target& t, TargetResult& r)
{
    for (const int count : {1, 10, 100, 1000}) {
        Receivers receivers(t.port, count);
        int level = level_[latency_line];
        warm_up(receivers, level);
        auto& samples = r.fanout_us[count];
        int lost = 0;
        const auto period = std::chrono::milliseconds(count >= 1000 ? 20 : 10);
        auto next = Clock::now();
        for (int i = 0; i < s_.fanout_edges; ++i) {
            std::this_thread::sleep_until(next);
            next += period;
            level = 1 - level;
            receivers.arm(std::to_string(latency_line) + ":" + std::to_string(level));
            const auto before = Clock::now();
            control_.set({{latency_line, level}});
            const auto got = receivers.wait_all(before + 5s);
            if (got) {
                samples.push_back(micros(*got - before));
            } else {
                ++lost;
            }
        }
        r.fanout_lost[count] = lost;
        level_[latency_line] = level;
    }
}

// Changes `lines` together at `rate` changes per second for the trial's duration, then
// checks that the subscriber ends with the final levels and that memory stayed flat.
Bench::RateTrial Bench::rate_trial(Child& child, Receivers& receivers, const std::vector<int>& lines,
                                   double rate)
{
    RateTrial trial;
    trial.target = rate;
    trial.rss_before = rss_kib(child.pid());
    const long received_before = receivers.received();
    const auto count = static_cast<long>(rate * s_.trial_seconds);
    const auto begin = Clock::now();
    std::vector<std::pair<int, int>> levels;
    for (long i = 0; i < count; ++i) {
        const auto due = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                     static_cast<double>(i) / rate));
        if (Clock::now() < due) {
            std::this_thread::sleep_until(due);  // pacing of the edges
        }
        levels.clear();
        for (const int pin : lines) {
            level_[pin] = 1 - level_[pin];
            levels.emplace_back(pin, level_[pin]);
        }
        control_.set(levels);
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
    trial.achieved = static_cast<double>(count) / elapsed;
    trial.final_ok = receivers.wait_levels(levels, Clock::now() + 1s);
    trial.delivered = static_cast<double>(receivers.received() - received_before) /
                      static_cast<double>(count * static_cast<long>(lines.size()));
    trial.rss_after = rss_kib(child.pid());
    // Flat: less than 512 KiB more after the trial than before it.
    trial.flat = trial.rss_after - trial.rss_before < 512;
    return trial;
}

// Doubles the rate from 500/s until a trial fails or the board cannot go faster, then halves
// the interval between the last good and the first bad rate a few times; bounded in time.
Bench::RateResult Bench::search_rate(const Target& t, Child& child, const std::vector<int>& lines)
{
    RateResult result;
    Receivers receivers(t.port, 1);
    int level = level_[latency_line];
    warm_up(receivers, level);
    level_[latency_line] = level;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(s_.search_seconds));
    // One trial at a low rate first, so that allocations made once are not counted as growth.
    rate_trial(child, receivers, lines, 200);
    double good = 0;
    double bad = 0;
    for (double rate = 500; Clock::now() < deadline; rate *= 2) {
        const RateTrial trial = rate_trial(child, receivers, lines, rate);
        result.trials.push_back(trial);
        if (trial.achieved < 0.9 * rate) {
            // The board's control channel is the limit: the rate that was reached counts.
            if (trial.good()) {
                good = std::max(good, trial.achieved);
                result.board_limited = true;
            } else {
                bad = trial.achieved;
            }
            break;
        }
        if (!trial.good()) {
            bad = rate;
            break;
        }
        good = rate;
    }
    result.time_limited = bad == 0 && !result.board_limited;
    for (int step = 0; bad > 0 && step < s_.bisect_steps && Clock::now() < deadline; ++step) {
        const double rate = (good + bad) / 2;
        const RateTrial trial = rate_trial(child, receivers, lines, rate);
        result.trials.push_back(trial);
        if (trial.good() && trial.achieved >= 0.9 * rate) {
            good = rate;
        } else {
            bad = rate;
        }
    }
    result.best = good;
    return result;
}

// One trial at each of a few fixed rates. Unlike a search for the best rate, the share of
// changes that reached the subscriber as notifications of their own is then compared at the
// same rates for both programs, which a single scheduling hiccup cannot shift.
std::vector<Bench::RateTrial> Bench::sweep(const Target& t, Child& child, const std::vector<int>& lines)
{
    Receivers receivers(t.port, 1);
    int level = level_[latency_line];
    warm_up(receivers, level);
    level_[latency_line] = level;
    std::vector<RateTrial> trials;
    for (const double rate : sweep_rates) {
        trials.push_back(rate_trial(child, receivers, lines, rate));
    }
    return trials;
}

void Bench::measure_idle_and_many(const Target& t, TargetResult& r)
{
    board_.reset();
    level_.clear();
    auto child = start(t);
    // Settled: the start's own work is over once the port accepts connections and a moment
    // has passed; the idle period begins then.
    std::this_thread::sleep_for(200ms);
    r.rss_start = rss_kib(child->pid());
    const double cpu_before = cpu_seconds(child->pid());
    const auto idle = std::chrono::duration<double>(s_.idle_seconds);
    std::this_thread::sleep_for(idle);  // the measured idle period itself
    r.idle_cpu = cpu_seconds(child->pid()) - cpu_before;

    Receivers receivers(t.port, 1);
    int level = level_[latency_line];
    warm_up(receivers, level);
    const auto begin = Clock::now();
    for (int i = 0; i < s_.many_edges; ++i) {
        level = 1 - level;
        control_.set({{latency_line, level}});
    }
    r.many_seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    receivers.wait_levels({{latency_line, level}}, Clock::now() + 5s);
    level_[latency_line] = level;
    r.rss_many = rss_kib(child->pid());

    r.flood = measure_subscription_flood(child->pid(), t.port, s_.out + "/" + t.name + ".log",
                                         std::chrono::duration<double>(s_.flood_seconds));
}

void Bench::measure_startup(const Target& t, TargetResult& r)
{
    for (int i = 0; i < s_.startups; ++i) {
        board_.reset();
        level_.clear();
        Child child(t.argv, s_.out + "/" + t.name + ".log");
        const auto ready = wait_for_port(t.port, 20s);
        if (!ready) {
            throw std::runtime_error(t.name + " did not accept connections within 20 s of its start");
        }
        r.startup_us.push_back(micros(*ready - child.started()));
    }
}

void Bench::measure_target(const Target& t, TargetResult& r)
{
    fprintf(stderr, "pinpub-bench: %s: fan-out, edge rate\n", t.name.c_str());
    board_.reset();
    level_.clear();
    {
        auto child = start(t);
        measure_fanout(t, r);
        r.rate1 = search_rate(t, *child, {latency_line});
        r.rate3 = search_rate(t, *child, all_lines);
        r.sweep1 = sweep(t, *child, {latency_line});
        r.sweep3 = sweep(t, *child, all_lines);
        if (child->has_ended()) {
            throw std::runtime_error(t.name + " ended during the measurements; see its log");
        }
    }
    fprintf(stderr, "pinpub-bench: %s: idle cost, memory after %d edges, subscription flood\n", t.name.c_str(),
            s_.many_edges);
    measure_idle_and_many(t, r);
    fprintf(stderr, "pinpub-bench: %s: start-up\n", t.name.c_str());
    measure_startup(t, r);
}

void Bench::run()
{
    // The board's own request time, on the same persistent connection: ping does no work.
    std::vector<double> pings;
    for (int i = 0; i < s_.pings; ++i) {
        const auto before = Clock::now();
        control_.request("ping");
        pings.push_back(micros(Clock::now() - before));
    }

    const std::vector<std::string> floor_argv{s_.floor, std::to_string(floor_port), "17", "23", "24"};
    const Target daemon{"daemon", {s_.daemon}, daemon_port};
    const Target floor{"floor", floor_argv, floor_port};
    TargetResult d;
    TargetResult f;
    // The latency samples of both programs come in alternating blocks, each on a fresh start,
    // so that a change in the shared machine's load over the run falls on both alike.
    fprintf(stderr, "pinpub-bench: latency, daemon and floor in %d alternating blocks\n", latency_blocks);
    for (int block = 0; block < latency_blocks; ++block) {
        for (const auto& [target, result] : {std::pair<const Target*, TargetResult*>{&daemon, &d}, {&floor, &f}}) {
            board_.reset();
            level_.clear();
            const auto child = start(*target);
            measure_latency(*target, *result, s_.latency_edges / latency_blocks);
        }
    }
    measure_target(daemon, d);
    measure_target(floor, f);
    report(d, f, pings);
}


std::string rate_text(double best, bool open_ended)
{
    char area[48];
    snprintf(area, sizeof area, "%s%.0f", open_ended ? ">=" : "", best);
    return area;
}

void row(const char* label, const std::string& daemon, const std::string& floor, const std::string& ratio)
{
    printf("  %-40s %14s %14s %8s\n", label, daemon.c_str(), floor.c_str(), ratio.c_str());
}

std::string num(double v, const char* format = "%.0f")
{
    char area[48];
    snprintf(area, sizeof area, format, v);
    return area;
}

std::string ratio(double a, double b)
{
    return b > 0 ? num(a / b, "%.2f") : "-";
}

void Bench::write_trials(Json& j, const std::vector<RateTrial>& trials)
{
    j.open('[');
    for (const RateTrial& t : trials) {
        j.open('{');
        j.field("target_per_s", t.target);
        j.field("achieved_per_s", t.achieved);
        j.field("delivered_fraction", t.delivered);
        j.field("rss_before_kib", static_cast<double>(t.rss_before));
        j.field("rss_after_kib", static_cast<double>(t.rss_after));
        j.key("final_level_reached");
        j.boolean(t.final_ok);
        j.key("rss_flat");
        j.boolean(t.flat);
        j.close('}');
    }
    j.close(']');
}

void Bench::report(const TargetResult& d, const TargetResult& f, const std::vector<double>& pings)
{
    const Percentiles dl = percentiles(d.latency_us);
    const Percentiles fl = percentiles(f.latency_us);
    const Percentiles dr = percentiles(d.request_us);
    const Percentiles fr = percentiles(f.request_us);
    const Percentiles pp = percentiles(pings);

    printf("\npinpub-bench (%s mode): daemon vs floor on the simulated board\n", s_.quick ? "quick" : "full");
    row("", "daemon", "floor", "ratio");
    printf("  edge -> SUB over TCP, %d edges at %.0f/s on line %d (us)\n", s_.latency_edges, s_.latency_rate,
           latency_line);
    row("  p50", num(dl.p50), num(fl.p50), ratio(dl.p50, fl.p50));
    row("  p99", num(dl.p99), num(fl.p99), ratio(dl.p99, fl.p99));
    row("  max", num(dl.max), num(fl.max), ratio(dl.max, fl.max));
    row("  edges without a notification in 2 s", num(d.lost), num(f.lost), "");
    printf("  board control request alone, in both figures (us)\n");
    row("  set request p50", num(dr.p50), num(fr.p50), "");
    row("  set request p99", num(dr.p99), num(fr.p99), "");
    row("  ping round trip p50 / p99", num(pp.p50) + " / " + num(pp.p99), "", "");
    row("  p50 less the set request's p50", num(dl.p50 - dr.p50), num(fl.p50 - fr.p50),
        ratio(dl.p50 - dr.p50, fl.p50 - fr.p50));
    printf("  sustained edge rate (level changes/s per line; final level reached, RSS flat)\n");
    row("  one line", rate_text(d.rate1.best, d.rate1.board_limited || d.rate1.time_limited), rate_text(f.rate1.best, f.rate1.board_limited || f.rate1.time_limited),
        ratio(d.rate1.best, f.rate1.best));
    row("  three lines at once", rate_text(d.rate3.best, d.rate3.board_limited || d.rate3.time_limited),
        rate_text(f.rate3.best, f.rate3.board_limited || f.rate3.time_limited), ratio(d.rate3.best, f.rate3.best));
    printf("  changes notified each on its own (%% of changes, per line)\n");
    for (const auto& [label, dt, ft] : {std::tuple<const char*, const std::vector<RateTrial>*, const std::vector<RateTrial>*>{
                                            "one line", &d.sweep1, &f.sweep1},
                                        {"three lines", &d.sweep3, &f.sweep3}}) {
        for (size_t i = 0; i < dt->size() && i < ft->size(); ++i) {
            const std::string text = std::string("  ") + label + " at " + num((*dt)[i].target) + "/s";
            row(text.c_str(), num(100 * (*dt)[i].delivered, "%.1f"), num(100 * (*ft)[i].delivered, "%.1f"),
                ratio((*dt)[i].delivered, (*ft)[i].delivered));
        }
    }
    printf("  fan-out: latency to the last subscriber, %d edges each (us, p50 / p99)\n", s_.fanout_edges);
    for (const auto& [count, samples] : d.fanout_us) {
        const Percentiles dp = percentiles(samples);
        const Percentiles fp = percentiles(f.fanout_us.at(count));
        const std::string label = "  " + std::to_string(count) + " subscriber" + (count > 1 ? "s" : "");
        row(label.c_str(), num(dp.p50) + " / " + num(dp.p99), num(fp.p50) + " / " + num(fp.p99), ratio(dp.p50, fp.p50));
    }
    printf("  idle and memory\n");
    const std::string idle_label = "  CPU seconds over " + num(s_.idle_seconds) + " s idle";
    row(idle_label.c_str(), num(d.idle_cpu, "%.2f"), num(f.idle_cpu, "%.2f"), "");
    row("  VmRSS after start (KiB)", num(static_cast<double>(d.rss_start)), num(static_cast<double>(f.rss_start)),
        ratio(static_cast<double>(d.rss_start), static_cast<double>(f.rss_start)));
    const std::string many_label = "  VmRSS after " + std::to_string(s_.many_edges) + " edges (KiB)";
    row(many_label.c_str(), num(static_cast<double>(d.rss_many)), num(static_cast<double>(f.rss_many)),
        ratio(static_cast<double>(d.rss_many), static_cast<double>(f.rss_many)));
    const std::string pace_label = "  those edges took (s)";
    row(pace_label.c_str(), num(d.many_seconds, "%.1f"), num(f.many_seconds, "%.1f"), "");
    printf("  subscription flood of one peer, %s s\n", num(s_.flood_seconds).c_str());
    row("  VmRSS before / peak (KiB)",
        num(static_cast<double>(d.flood.rss_before_kib)) + " / " + num(static_cast<double>(d.flood.rss_peak_kib)),
        num(static_cast<double>(f.flood.rss_before_kib)) + " / " + num(static_cast<double>(f.flood.rss_peak_kib)),
        ratio(static_cast<double>(d.flood.rss_peak_kib), static_cast<double>(f.flood.rss_peak_kib)));
    row("  log lines it caused (per s)", num(d.flood.log_lines_per_second), num(f.flood.log_lines_per_second), "");
    const Percentiles ds = percentiles(d.startup_us);
    const Percentiles fs = percentiles(f.startup_us);
    const std::string start_label = "  start-up to port open, " + std::to_string(s_.startups) + " runs (ms p50/max)";
    row(start_label.c_str(), num(ds.p50 / 1000, "%.1f") + " / " + num(ds.max / 1000, "%.1f"),
        num(fs.p50 / 1000, "%.1f") + " / " + num(fs.max / 1000, "%.1f"), ratio(ds.p50, fs.p50));

    Json j;
    j.open('{');
    j.key("mode");
    j.string(s_.quick ? "quick" : "full");
    j.field("latency_edges", s_.latency_edges);
    j.field("latency_rate_per_s", s_.latency_rate);
    j.field("trial_seconds", s_.trial_seconds);
    j.field("idle_seconds", s_.idle_seconds);
    j.field("many_edges", s_.many_edges);
    j.stats("ping", pp);
    j.key("ping_us");
    j.numbers(pings);
    j.key("ratios");
    j.open('{');
    j.field("latency_p50", dl.p50 / fl.p50);
    j.field("latency_p99", dl.p99 / fl.p99);
    j.field("rate_one_line", f.rate1.best > 0 ? d.rate1.best / f.rate1.best : 0);
    j.field("rate_three_lines", f.rate3.best > 0 ? d.rate3.best / f.rate3.best : 0);
    j.close('}');
    for (const auto& [name, r] : {std::pair<const char*, const TargetResult*>{"daemon", &d}, {"floor", &f}}) {
        j.key(name);
        j.open('{');
        j.stats("latency", percentiles(r->latency_us));
        j.stats("set_request", percentiles(r->request_us));
        j.field("lost", r->lost);
        j.key("latency_us");
        j.numbers(r->latency_us);
        j.key("set_request_us");
        j.numbers(r->request_us);
        for (const auto& [key, rate] : {std::pair<const char*, const RateResult*>{"rate_one_line", &r->rate1},
                                        {"rate_three_lines", &r->rate3}}) {
            j.key(key);
            j.open('{');
            j.field("best_per_s", rate->best);
            j.key("board_limited");
            j.boolean(rate->board_limited);
            j.key("time_limited");
            j.boolean(rate->time_limited);
            j.key("trials");
            write_trials(j, rate->trials);
            j.close('}');
        }
        for (const auto& [key, sweep] : {std::pair<const char*, const std::vector<RateTrial>*>{"sweep_one_line", &r->sweep1},
                                         {"sweep_three_lines", &r->sweep3}}) {
            j.key(key);
            write_trials(j, *sweep);
        }
        j.key("fanout");
        j.open('{');
        for (const auto& [count, samples] : r->fanout_us) {
            j.key(std::to_string(count));
            j.open('{');
            j.stats("latency_to_last", percentiles(samples));
            j.field("lost", r->fanout_lost.at(count));
            j.key("latency_to_last_us");
            j.numbers(samples);
            j.close('}');
        }
        j.close('}');
        j.field("idle_cpu_seconds", r->idle_cpu);
        j.field("rss_start_kib", static_cast<double>(r->rss_start));
        j.field("rss_after_many_kib", static_cast<double>(r->rss_many));
        j.field("many_edges_seconds", r->many_seconds);
        j.field("flood_rss_before_kib", static_cast<double>(r->flood.rss_before_kib));
        j.field("flood_rss_peak_kib", static_cast<double>(r->flood.rss_peak_kib));
        j.field("flood_seconds", r->flood.seconds);
        j.field("flood_messages_per_second", r->flood.messages_per_second);
        j.field("flood_log_lines_per_second", r->flood.log_lines_per_second);
        j.stats("startup", percentiles(r->startup_us));
        j.key("startup_us");
        j.numbers(r->startup_us);
        j.close('}');
    }
    j.close('}');
    const std::string path = s_.out + "/results.json";
    std::ofstream out(path);
    out << j.text << "\n";
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
    printf("\nraw figures: %s\n", path.c_str());
    fflush(stdout);
}

// Lets the fan-out's thousand connections (two descriptors each here, one in the daemon,
// which inherits the limit) fit.
void raise_file_limit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

Settings parse(int argc, char** argv)
{
    Settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                throw std::invalid_argument(a + " needs a value");
            }
            return argv[++i];
        };
        if (a == "--daemon") {
            s.daemon = value();
        } else if (a == "--floor") {
            s.floor = value();
        } else if (a == "--out") {
            s.out = value();
        } else if (a == "--quick") {
            s.quick = true;
        } else {
            throw std::invalid_argument("unknown argument " + a);
        }
    }
    if (s.daemon.empty() || s.floor.empty() || s.out.empty()) {
        throw std::invalid_argument("usage: pinpub-bench --daemon PATH --floor PATH --out DIR [--quick]");
    }
    if (s.quick) {
        s.latency_edges = 300;
        s.trial_seconds = 0.4;
        s.bisect_steps = 1;
        s.search_seconds = 4;
        s.fanout_edges = 20;
        s.idle_seconds = 5;
        s.many_edges = 5000;
        s.flood_seconds = 3;
        s.startups = 3;
        s.pings = 300;
    }
    return s;
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        const Settings settings = parse(argc, argv);
        raise_file_limit();
        mkdir(settings.out.c_str(), 0755);
        Bench bench(settings, pinpub::sim::BoardClient::default_dir());
        bench.run();
    } catch (const std::exception& e) {
        fprintf(stderr, "pinpub-bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
