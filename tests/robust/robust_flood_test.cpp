// The long-running robustness cases (CTest label "robust"): stop signals at random moments
// of an edge flood, an edge flood at the board's highest rate with the log going to a file
// and a subscriber that never reads, and stop signals while the daemon is still starting.
// Each run ends as designed: status 0 within a generous bound after a stop signal once the
// daemon runs, the signal's default action before. Random choices use a printed seed
// (repeat a run with ROBUST_SEED=<seed>).
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <random>

#include "robust_support.h"

namespace {

using namespace robust;

struct StopSignal {
    int number;
    const char* message;
};

const StopSignal stop_signals[] = {
    {SIGHUP, "SIGHUP received\n"},
    {SIGINT, "SIGINT received\n"},
    {SIGTERM, "SIGTERM received\n"},
    {SIGCHLD, "SIGCHLD received\n"},
};

// Runs of the daemon per stop signal during the flood.
constexpr int runs_per_signal = 25;

// Reads everything `subscriber` gets until `moment`; each wait is bounded by it.
void read_until(LevelSubscriber& subscriber, std::chrono::steady_clock::time_point moment)
{
    while (std::chrono::steady_clock::now() < moment) {
        subscriber.drain(std::chrono::milliseconds(remaining_ms(moment)));
    }
}

// Edges flood the board all through the test; the daemon is started again and again and
// stopped at a random moment after its first notification.
TEST(FloodTest, StopSignalAtRandomMomentsOfAnEdgeFlood)
{
    const pinpub::sim::BoardControl& board = pinpub::sim::board_control();
    board.reset();
    std::mt19937_64 random(seed("signal moments and edges"));
    EdgeFlood flood(random(), 15min, 100000000);
    zmq::context_t context;
    for (int run = 0; run < runs_per_signal * 4; ++run) {
        const StopSignal& signal = stop_signals[run % 4];
        const auto delay = std::chrono::milliseconds(random() % 400);
        SCOPED_TRACE("run " + std::to_string(run) + ", " + signal.message + " " + std::to_string(delay.count()) +
                     " ms after the first notification");
        Daemon daemon;
        LevelSubscriber subscriber(context);
        subscriber.subscribe("");
        ASSERT_TRUE(daemon.subscription_logged("\\x01")) << "the daemon did not come up";
        ASSERT_GT(subscriber.drain(20s), 0u) << "no edge reached the subscriber; flood: " << flood.failure();
        read_until(subscriber, std::chrono::steady_clock::now() + delay);
        const auto sent = std::chrono::steady_clock::now();
        daemon.stop(signal.number, signal.message);
        EXPECT_LT(std::chrono::steady_clock::now() - sent, 10s);
        if (HasFatalFailure()) {
            return;
        }
    }
    EXPECT_EQ(flood.failure(), "");
}

// Edges as fast as the board takes them, for a bounded time, with the log in a file: two
// subscribers that read (everything, and line 17 only) and one that never reads. The daemon's
// memory stays bounded, both readers end at the board's levels, and it stops cleanly.
TEST(FloodTest, HighestEdgeRateWithAStalledSubscriber)
{
    const pinpub::sim::BoardControl& board = pinpub::sim::board_control();
    board.reset();
    zmq::context_t context;
    Daemon daemon;
    LevelSubscriber everything(context);
    LevelSubscriber line17(context);
    LevelSubscriber stalled(context);
    everything.subscribe("");
    ASSERT_TRUE(daemon.subscription_logged("\\x01")) << "the daemon did not come up";
    line17.subscribe("17:");
    ASSERT_TRUE(daemon.subscription_logged("\\x0117:"));
    stalled.subscribe("");
    ASSERT_TRUE(daemon.subscription_logged("\\x01"));
    const long rss_start = rss_kib(daemon.pid());
    long rss_most = rss_start;

    const auto flood_time = 25s;
    EdgeFlood flood(seed("edges"), flood_time, 10000000);
    const auto end = std::chrono::steady_clock::now() + flood_time;
    while (std::chrono::steady_clock::now() < end) {
        everything.drain(100ms);
        line17.drain(0ms);
        rss_most = std::max(rss_most, rss_kib(daemon.pid()));
    }
    const std::size_t changes = flood.stop();
    ASSERT_EQ(flood.failure(), "");
    std::cout << "[ flood    ] " << changes << " set requests in " << flood_time.count() << " s; VmRSS " << rss_start
              << " KiB at the start, at most " << rss_most << " KiB" << std::endl;

    const auto levels = board_levels(board);
    EXPECT_EQ(wait_for_levels({&everything}, levels, daemon_pins, 60s), "");
    EXPECT_EQ(wait_for_levels({&line17}, levels, {17}, 60s), "");
    EXPECT_EQ(line17.last().size(), 1u) << "the line 17 subscriber got other lines";
    EXPECT_LT(rss_most, rss_bound_kib(rss_start));
    EXPECT_TRUE(daemon.running());
    daemon.stop(SIGTERM, "SIGTERM received\n");

    // The whole log went to the file and holds no stray bytes.
    std::ifstream log(daemon.log_path());
    std::size_t lines = 0;
    for (std::string line; std::getline(log, line); ++lines) {
        std::string bad;
        ASSERT_TRUE(log_line_clean(line, &bad)) << bad << " in log line " << lines;
    }
    EXPECT_GT(lines, changes) << "the log lacks the edges";
}

// Waits until the daemon sleeps in a request to the (frozen) board. Nothing reports this on
// a descriptor, so /proc is read again every millisecond until the deadline.
bool blocked_in_board(pid_t pid, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::ifstream wchan("/proc/" + std::to_string(pid) + "/wchan");
        std::string where;
        std::getline(wchan, where);
        if (where == "request_wait_answer") {
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        poll(nullptr, 0, 1);
    }
}

// A stop signal while the daemon waits for the board during its start, before its handlers
// are in place: HUP, INT and TERM end it by their default action; CHLD is ignored by
// default, so the daemon finishes its start and then stops on a TERM as usual.
TEST(FloodTest, StopSignalDuringTheStartKeepsItsDefaultAction)
{
    for (const StopSignal& signal : stop_signals) {
        SCOPED_TRACE(signal.message);
        PrivateBoard board;
        // The board reports ready once mounted, which may be before it has answered FUSE's
        // INIT: a request then waits for the INIT answer (in fuse_get_req), not for the
        // board's answer to it. A lookup through the mount answered means INIT is done.
        struct stat export_file {};
        ASSERT_EQ(stat("/sys/class/gpio/export", &export_file), 0) << "the private board does not answer";
        board.signal(SIGSTOP);
        auto daemon = start_daemon();
        ASSERT_TRUE(blocked_in_board(daemon->pid(), 20s)) << "the daemon did not wait for the board";
        daemon->signal(signal.number);
        if (signal.number != SIGCHLD) {
            const auto status = daemon->wait(20s);
            board.signal(SIGCONT);
            ASSERT_TRUE(status) << "the daemon did not end";
            ASSERT_TRUE(WIFSIGNALED(*status)) << "exit status " << WEXITSTATUS(*status);
            EXPECT_EQ(WTERMSIG(*status), signal.number);
            EXPECT_EQ(daemon->error_text(), "");
            continue;
        }
        board.signal(SIGCONT);
        Subscriber subscriber;
        expect_subscription_logged(*daemon, subscriber, "");
        daemon->signal(SIGTERM);
        expect_clean_exit(*daemon, "SIGTERM received\n");
    }
}

}  // namespace
