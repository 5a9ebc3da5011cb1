// The daemon on the GPIO character device of a real kernel: runs inside the real-kernel
// board's guest (scripts/kernel-board), whose gpio-sim chip "pinctrl-bcm2711" names its lines
// GPIO0... as a Raspberry Pi does. The daemon is started in a mount namespace of its own with
// an empty tmpfs over /sys/class/gpio, so the kernel's sysfs interface is gone for it and it
// requests its lines from /dev/gpiochipN; a run without the tmpfs is the sysfs path that the
// same kernel serves, for comparison. Lines are driven through gpio-sim's pull files, which
// raise the edge interrupt the character device reports. Every wait is bounded and waits for
// the daemon's own output or a notification.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "daemon.h"

namespace {

using namespace std::chrono_literals;

const std::string notification_line_start = "\033[44m\033[33;1m Value notification: ";
const std::string device_line_start = "no /sys/class/gpio/export: ";

bool under_ci()
{
    const char* ci = getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

std::string joined(const std::vector<std::string>& lines)
{
    std::ostringstream text;
    for (const auto& line : lines) {
        text << line << "\n";
    }
    return text.str();
}

// The gpio-sim chip the daemon takes as the board's main chip: its lines' pull files.
class SimChip {
public:
    // The chip labelled `label` in the board's chip list; false when there is none.
    bool find(const std::string& label)
    {
        const char* list = getenv("PINPUB_KERNEL_BOARD");
        if (list == nullptr) {
            return false;
        }
        std::ifstream chips(list);
        std::string line;
        while (std::getline(chips, line)) {
            if (line.rfind("label=" + label + " ", 0) == 0 && line.find(" sim=") != std::string::npos) {
                sim_ = line.substr(line.find(" sim=") + 5);
                base_ = std::stoi(line.substr(line.find(" base=") + 6));
                label_ = label;
                return access(sim_.c_str(), F_OK) == 0;
            }
        }
        return false;
    }

    // Pulls line `offset` up (1) or down (0); a change raises the line's edge interrupt.
    void set(unsigned offset, int level)
    {
        int& fd = pulls_[offset];
        if (fd == 0) {
            const std::string path = sim_ + "/sim_gpio" + std::to_string(offset) + "/pull";
            fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0) << path;
        }
        const std::string text = level ? "pull-up" : "pull-down";
        ASSERT_EQ(pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    }

    // The chip's configfs folder, whose `live` takes it down (0) and up (1).
    std::string configfs() const
    {
        // The platform device gpio-sim.J is made by the configfs chip whose bank carries the
        // label; found by that label.
        for (const std::string chip : {"chip0", "chip1", "chip2", "chip3"}) {
            const std::string folder = "/sys/kernel/config/gpio-sim/" + chip;
            std::ifstream label(folder + "/bank0/label");
            std::string text;
            if (std::getline(label, text) && text == label_) {
                return folder;
            }
        }
        return "";
    }

    // Takes the chip down (false) or brings it up again (true) through its configfs `live`,
    // as an adapter that is unplugged and plugged in again. Up again, it is a new device,
    // found anew through configfs; the pull files of the old one are closed.
    void live(bool up)
    {
        const std::string folder = configfs();
        ASSERT_FALSE(folder.empty()) << "no configfs folder of " << label_;
        for (auto& entry : pulls_) {
            if (entry.second > 0) {
                close(entry.second);
            }
        }
        pulls_.clear();
        ASSERT_TRUE(std::ofstream(folder + "/live") << (up ? "1" : "0")) << folder << "/live";
        if (!up) {
            return;
        }
        std::string device, name;
        ASSERT_TRUE(std::getline(std::ifstream(folder + "/dev_name"), device) &&
                    std::getline(std::ifstream(folder + "/bank0/chip_name"), name));
        sim_ = "/sys/devices/platform/" + device + "/" + name;
        // Its sysfs folder, gpio/gpiochipBASE, is named for the base it got now.
        const std::string sysfs = "/sys/devices/platform/" + device + "/gpio";
        DIR* dir = opendir(sysfs.c_str());
        ASSERT_NE(dir, nullptr) << sysfs;
        base_ = -1;
        while (const dirent* entry = readdir(dir)) {
            const std::string entry_name = entry->d_name;
            if (entry_name.rfind("gpiochip", 0) == 0) {
                base_ = std::stoi(entry_name.substr(8));
            }
        }
        closedir(dir);
        ASSERT_GE(base_, 0) << "no gpiochip folder in " << sysfs;
    }

    // Gives line `offset` back when a sysfs run left it exported (the daemon never unexports),
    // so that a line request can have it.
    void unexport(unsigned offset) const
    {
        const std::string line = std::to_string(base_ + static_cast<int>(offset));
        if (access(("/sys/class/gpio/gpio" + line).c_str(), F_OK) == 0) {
            std::ofstream("/sys/class/gpio/unexport") << line;
        }
    }

    ~SimChip()
    {
        for (const auto& entry : pulls_) {
            if (entry.second > 0) {
                close(entry.second);
            }
        }
    }

private:
    std::string sim_;
    int base_ = 0;
    std::string label_;
    std::map<unsigned, int> pulls_;
};

class CdevTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!chip_.find("pinctrl-bcm2711")) {
            if (under_ci()) {
                FAIL() << "not on the real-kernel board (PINPUB_KERNEL_BOARD with a pinctrl-bcm2711 chip)";
            }
            GTEST_SKIP() << "not on the real-kernel board: run through scripts/kernel-board";
        }
        for (const unsigned pin : {17u, 23u, 24u}) {
            chip_.unexport(pin);
            chip_.set(pin, 0);
        }
        sigset_t child;
        sigemptyset(&child);
        sigaddset(&child, SIGCHLD);
        ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &child, nullptr), 0);
        child_events_ = signalfd(-1, &child, SFD_CLOEXEC | SFD_NONBLOCK);
        ASSERT_GE(child_events_, 0);
    }

    void TearDown() override
    {
        if (child_events_ >= 0) {
            close(child_events_);
        }
    }

    // Starts the daemon; with `hidden_sysfs` the kernel's sysfs GPIO folder is an empty tmpfs
    // in the daemon's own mount namespace. Returns once it has logged the watcher's start
    // readings and a subscriber to everything is in place and logged.
    void start(bool hidden_sysfs)
    {
        std::vector<std::string> argv{PINPUB_BINARY};
        if (hidden_sysfs) {
            // unshare and mount from PATH: the arm64 guest's are busybox's. Each step execs,
            // so the process started here is the daemon itself.
            argv = {"/bin/sh", "-c",
                    "exec unshare -m --propagation private sh -c "
                    "'mount -t tmpfs pinpub-test /sys/class/gpio && exec \"$0\"' \"$0\"",
                    PINPUB_BINARY};
        }
        daemon_ = std::make_unique<Process>(argv, std::vector<std::string>{"TZ=UTC"});
        notifications_ = 0;
        // Three readings at the hub's start, three more at the watcher's.
        for (int readings = 0; readings < 6;) {
            if (!daemon_->line_containing("has value ", 60s)) {
                daemon_->wait(10s);
                FAIL() << "the daemon did not log its readings; its log:\n"
                       << joined(daemon_->lines()) << "standard error: " << daemon_->error_text();
            }
            ++readings;
        }
        everything_ = std::make_unique<Subscriber>();
        expect_subscription_logged(*daemon_, *everything_, "");
    }

    // Sets a line and waits for its notification, which must carry the new level.
    void edge(unsigned pin, int level)
    {
        chip_.set(pin, level);
        expect_notification(std::to_string(pin) + ":" + std::to_string(level));
    }

    void expect_notification(const std::string& text)
    {
        ++notifications_;
        const auto got = everything_->receive(30s);
        ASSERT_TRUE(got) << "no notification, expected " << text;
        EXPECT_EQ(*got, text);
    }

    // One turn of the dial at a real dial's pace: the dial contact leaves rest, `digit`
    // pulses (10 for 0) at 10 a second, each a 60 ms break (pulse contact 1) and a 40 ms
    // make, then rest. Each change still waits for its notification; the pace only keeps
    // the changes as far apart as a real dial's, so that no filter of contact bounce may
    // take one for bounce.
    void dial(int digit)
    {
        auto pace = [next = std::chrono::steady_clock::now()](std::chrono::milliseconds gap) mutable {
            next = std::max(next + gap, std::chrono::steady_clock::now());
            std::this_thread::sleep_until(next);
        };
        pace(0ms);
        edge(23, 1);
        for (int pulse = 0; pulse < (digit == 0 ? 10 : digit); ++pulse) {
            pace(40ms);
            edge(24, 1);
            pace(60ms);
            edge(24, 0);
        }
        pace(40ms);
        edge(23, 0);
        pace(100ms);
    }

    // Reads the log until it holds the hub's line of every notification received so far.
    void read_log_of_notifications()
    {
        const auto logged = [this] {
            const auto& lines = daemon_->lines();
            return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
                return line.find(notification_line_start) != std::string::npos;
            });
        };
        while (logged() < notifications_) {
            ASSERT_TRUE(daemon_->next_line(30s))
                << "the log stalled before the line of notification " << notifications_;
        }
    }

    // Stops every thread of the daemon with SIGSTOP and returns once all have stopped (the
    // kernel reports the completed stop to the parent with SIGCHLD).
    void pause_daemon()
    {
        daemon_->signal(SIGSTOP);
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        for (;;) {
            siginfo_t info{};
            ASSERT_EQ(waitid(P_PID, static_cast<id_t>(daemon_->pid()), &info, WSTOPPED | WNOHANG), 0);
            if (info.si_pid == daemon_->pid()) {
                return;
            }
            pollfd item{child_events_, POLLIN, 0};
            ASSERT_GT(poll(&item, 1, remaining_ms(deadline)), 0) << "the daemon did not stop";
            signalfd_siginfo taken{};
            ASSERT_EQ(read(child_events_, &taken, sizeof taken), static_cast<ssize_t>(sizeof taken));
        }
    }

    std::vector<std::string> messages() const
    {
        std::vector<std::string> result;
        for (const auto& line : daemon_->lines()) {
            result.push_back(line.empty() ? "" : line.substr(line.find("  ") + 2));
        }
        return result;
    }

    void stop()
    {
        daemon_->signal(SIGTERM);
        expect_clean_exit(*daemon_, "SIGTERM received\n");
    }

    SimChip chip_;
    // SIGCHLD, blocked on every thread, read here: the daemon's stop is reported so.
    int child_events_ = -1;
    std::unique_ptr<Process> daemon_;
    long notifications_ = 0;
    std::unique_ptr<Subscriber> everything_;
};

// The log of a run, comparable between the two paths: without the lines that only say how
// the lines were found, without the disconnects of the test's own probes of the port (they
// come when the probe's connection happens to be accepted), and with every run of heartbeats
// as one (a heartbeat of a poll that timed out on a slow guest is not an event).
std::vector<std::string> comparable(const std::vector<std::string>& messages)
{
    std::vector<std::string> result;
    for (const auto& message : messages) {
        if (message.find(" is kernel line ") != std::string::npos || message.rfind(device_line_start, 0) == 0 ||
            message.find("Subscriber left: ") != std::string::npos) {
            continue;
        }
        if (message == "♥" && !result.empty() && result.back() == "♥") {
            continue;
        }
        result.push_back(message);
    }
    return result;
}

// The same edges and the same two dialed digits on both paths: "17:1" reaches the
// subscriber, the dial decodes, and the character device's log is, line for line, the sysfs
// path's log, but for its one start-up line saying how the lines are watched.
TEST_F(CdevTest, EdgesAndDialLogAsOnTheSysfsPath)
{
    std::map<bool, std::vector<std::string>> logs;
    for (const bool hidden : {false, true}) {
        SCOPED_TRACE(hidden ? "character device" : "sysfs");
        for (const unsigned pin : {17u, 23u, 24u}) {
            chip_.set(pin, 0);
        }
        start(hidden);
        if (HasFatalFailure()) {
            return;
        }
        edge(17, 1);
        edge(17, 0);
        dial(3);
        dial(5);
        edge(17, 1);
        read_log_of_notifications();
        logs[hidden] = messages();
        stop();
        for (const unsigned pin : {17u, 23u, 24u}) {
            chip_.unexport(pin);
        }

        const auto& log = logs[hidden];
        const auto device_lines = std::count_if(log.begin(), log.end(), [](const std::string& message) {
            return message.rfind(device_line_start, 0) == 0;
        });
        EXPECT_EQ(device_lines, hidden ? 1 : 0);
        EXPECT_NE(std::find(log.begin(), log.end(), "found you dialed a 5"), log.end()) << joined(log);
    }
    // The start-up log of the character device: its one line first, then each line's number
    // and value line as on the sysfs path.
    ASSERT_GE(logs[true].size(), 7u);
    EXPECT_EQ(logs[true][0].rfind(device_line_start + "the lines are offsets of pinctrl-bcm2711 (/dev/gpiochip", 0), 0u)
        << logs[true][0];
    EXPECT_EQ(std::vector<std::string>(logs[true].begin() + 1, logs[true].begin() + 7),
              (std::vector<std::string>{"17", "17has value 0", "", "23", "23has value 0", ""}));
    EXPECT_EQ(joined(comparable(logs[true])), joined(comparable(logs[false])));
}

// A burst of edges while the watcher cannot take a single turn (the daemon is stopped with
// SIGSTOP): far fewer than the kernel's queue holds, so nothing is dropped from it, no loss is
// logged, and every event the kernel queued arrives, in order, once the daemon runs, up to a
// change of line 23 made after it runs. The kernel queues one event per run of its interrupt
// thread, with the level the thread reads then: where the thread keeps up, one per edge, 200
// alternating levels; where it falls behind edges a few microseconds apart (on the emulated
// arm64 guest, often), fewer, each with the level read then, and the daemon counts the edges
// merged from the kernel's numbers. The last event holds the line's level either way.
TEST_F(CdevTest, BurstWithinOneTurnLosesNoEdge)
{
    start(true);
    ASSERT_FALSE(HasFatalFailure());
    constexpr int pulses = 100;
    pause_daemon();
    for (int pulse = 0; pulse < pulses; ++pulse) {
        chip_.set(17, 1);
        chip_.set(17, 0);
    }
    daemon_->signal(SIGCONT);
    chip_.set(23, 1);
    std::vector<std::string> burst;
    for (;;) {
        ++notifications_;
        const auto text = everything_->receive(30s);
        ASSERT_TRUE(text) << "no notification after " << burst.size() << " of the burst";
        if (*text == "23:1") {
            break;
        }
        ASSERT_TRUE(*text == "17:1" || *text == "17:0") << *text;
        burst.push_back(*text);
    }
    ASSERT_FALSE(burst.empty()) << "no event of the burst arrived";
    EXPECT_EQ(burst.back(), "17:0") << "the line's level after the burst";
    EXPECT_LE(burst.size(), 2u * pulses);
    read_log_of_notifications();
    stop();
    const auto log = messages();
    std::vector<std::string> said;
    for (const auto& message : log) {
        if (message.rfind("17 said ", 0) == 0) {
            said.push_back("17:" + message.substr(8));
        }
    }
    EXPECT_EQ(said, burst) << "one report per event";
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& m) { return m.rfind("lost ", 0) == 0; }), 0)
        << joined(log);
    const std::string merged_tail = " merged by the kernel: its interrupt thread was late for them";
    std::size_t merged = 0;
    for (const auto& message : log) {
        if (message.size() > merged_tail.size() &&
            message.compare(message.size() - merged_tail.size(), merged_tail.size(), merged_tail) == 0) {
            merged += std::stoul(message);
        }
    }
    // The kernel numbered no edge beyond its events: one event per edge. Their levels need
    // not alternate: the kernel's interrupt thread reads the line's level when it runs, and
    // one that runs late for an edge (an emulated guest on a loaded machine) reads the level
    // of a later one; the last event still holds the level after the burst.
    if (merged == 0) {
        EXPECT_EQ(burst.size(), 2u * pulses) << "no edge merged, so one event per edge";
    }
}

// More edges than the kernel queues, while the daemon is stopped: one log line counts the
// events the kernel dropped, the line is read again and its final level sent once, and the
// events still queued from before that reading are not replayed.
TEST_F(CdevTest, QueueOverflowIsReportedOnceAndEndsAtTheFinalLevel)
{
    start(true);
    ASSERT_FALSE(HasFatalFailure());
    // The kernel keeps the newest 1024 events of the request (the daemon's queue size) and
    // drops the older ones.
    constexpr int edges = 3001;
    constexpr int queued = 1024;
    pause_daemon();
    for (int i = 0; i < edges; ++i) {
        chip_.set(17, (i + 1) % 2);
    }
    daemon_->signal(SIGCONT);
    // The final level, 1, once; then a new edge arrives as the very next notification.
    expect_notification("17:1");
    edge(17, 0);
    read_log_of_notifications();
    stop();
    const auto log = messages();
    std::vector<std::string> lost;
    std::copy_if(log.begin(), log.end(), std::back_inserter(lost),
                 [](const std::string& m) { return m.rfind("lost ", 0) == 0; });
    // Reported once. How many: the kernel's numbering of the events is racy when a new edge
    // comes while the last one is being queued (two events may share a number, an edge may
    // take two), so the count is about the edges beyond the queue, not exactly that.
    ASSERT_EQ(lost.size(), 1u) << joined(log);
    const std::string tail = " GPIO events: the kernel's queue of 1024 was full; every line read again";
    ASSERT_EQ(lost[0].substr(lost[0].size() - std::min(lost[0].size(), tail.size())), tail);
    const long count = std::stol(lost[0].substr(5));
    EXPECT_GE(count, (edges - queued) * 9 / 10) << lost[0];
    EXPECT_LE(count, edges) << lost[0];
    EXPECT_EQ(std::count(log.begin(), log.end(), "17 said 1"), 1) << joined(log);
    EXPECT_EQ(std::count(log.begin(), log.end(), "17 said 0"), 1) << joined(log);
}

// Each of the four stop signals ends the daemon on the character device with status 0.
TEST_F(CdevTest, EachStopSignalEndsItWithStatusZero)
{
    for (const auto& stop_signal : stop_signals) {
        SCOPED_TRACE(stop_signal.message);
        start(true);
        ASSERT_FALSE(HasFatalFailure());
        edge(17, 1);
        daemon_->signal(stop_signal.number);
        expect_clean_exit(*daemon_, stop_signal.message);
        chip_.set(17, 0);
    }
}

// The chip goes away under the running daemon (gpio-sim's chip taken down through configfs,
// as when a USB GPIO adapter is unplugged or its driver unbound), through sysfs and through
// the character device: each line is published once more with its last level, then logged
// as gone, once; the daemon keeps running without a spin (the next turn is the heartbeat of
// a quiet poll), and the stop still ends it with status 0. The chip comes up again after
// each path, as a new device.
TEST_F(CdevTest, ChipRemovalPublishesEachLastLevelAndRetiresEveryLineOnce)
{
    for (const bool hidden : {false, true}) {
        SCOPED_TRACE(hidden ? "character device" : "sysfs");
        start(hidden);
        ASSERT_FALSE(HasFatalFailure());
        edge(17, 1);
        read_log_of_notifications();
        chip_.live(false);
        ASSERT_FALSE(HasFatalFailure());

        for (const char* last : {"17:1", "23:0", "24:0"}) {
            expect_notification(last);
        }
        std::vector<std::string> gone;
        for (int pin = 0; pin < 3; ++pin) {
            const auto line = daemon_->line_containing(" is gone: no longer watched", 30s);
            ASSERT_TRUE(line) << "no line logged as gone; the log:\n" << joined(messages());
            gone.push_back(line->substr(line->find("  ") + 2));
        }
        EXPECT_EQ(gone, (std::vector<std::string>{"17 is gone: no longer watched", "23 is gone: no longer watched",
                                                  "24 is gone: no longer watched"}));
        // The next poll waits its full time (8 s) with nothing to report: a heartbeat follows,
        // seconds later (a line still polled would report at once, again and again). Until
        // then only the hub's lines of the last notifications may come.
        const auto gone_at = std::chrono::steady_clock::now();
        std::optional<std::string> next;
        do {
            next = daemon_->next_line(30s);
            ASSERT_TRUE(next) << "no heartbeat after the lines were gone";
            if (next->find(notification_line_start) == std::string::npos && !next->empty()) {
                break;
            }
        } while (true);
        EXPECT_EQ(next->substr(next->find("  ") + 2), "♥");
        EXPECT_GE(std::chrono::steady_clock::now() - gone_at, 4s);
        EXPECT_FALSE(everything_->receive(0ms)) << "a notification after the lines were gone";
        const auto log = messages();
        EXPECT_EQ(std::count_if(log.begin(), log.end(),
                                [](const std::string& m) { return m.find(" is gone") != std::string::npos; }),
                  3)
            << joined(log);
        // The hub still takes subscribers.
        Subscriber late;
        expect_subscription_logged(*daemon_, late, "late");
        stop();
        chip_.live(true);
        ASSERT_FALSE(HasFatalFailure());
    }
}

}  // namespace
