// Faults of the board under the running daemon: reads of a line failing for a while, a line
// unexported by another process, the whole board going away. In each case the daemon stays
// up, does not spin (its CPU time stays small), does not flood its log or its subscribers,
// keeps serving the lines it still has, and stops cleanly; subscribers of lines that still
// work end up holding the board's level.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "robust_support.h"

namespace {

using namespace robust;

// How long the daemon is watched after a fault for signs of spinning or flooding.
constexpr auto quiet_window = 3s;
// Most CPU time the daemon may use in that window: an idle daemon uses next to none, a
// spinning one the whole window.
constexpr auto cpu_bound = 600ms;
// Most log lines and notifications in that window: a handful, never one per poll.
constexpr std::size_t flood_bound = 30;

std::size_t count_containing(const std::vector<std::string>& lines, const std::string& needle)
{
    std::size_t count = 0;
    for (const auto& line : lines) {
        count += line.find(needle) != std::string::npos;
    }
    return count;
}

// Reads the daemon's log until the hub has forwarded every notification the watcher sent
// (one " said " line of the watcher for each "Value notification" line of the hub) and
// `gone` lines have been noted as gone. False on timeout.
bool catch_up(Daemon& daemon, std::size_t& said, std::size_t& forwarded, std::size_t& gone, std::size_t gone_lines)
{
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (said != forwarded || gone < gone_lines) {
        const auto line = daemon.log().next_line(std::chrono::milliseconds(remaining_ms(deadline)));
        if (!line) {
            return false;
        }
        said += line->find(" said ") != std::string::npos;
        forwarded += line->find("Value notification: ") != std::string::npos;
        gone += line->find(" is gone: no longer watched") != std::string::npos;
    }
    return true;
}

// What the daemon does during `quiet_window` after a fault, once its log has caught up.
struct Window {
    std::chrono::milliseconds cpu;
    std::vector<std::string> log;
};

Window watch_quiet_window(Daemon& daemon, LevelSubscriber& subscriber)
{
    Window window;
    const auto cpu_before = cpu_time(daemon.pid());
    const auto end = std::chrono::steady_clock::now() + quiet_window;
    // Reads whatever arrives until the window closes; each wait is bounded by its end.
    while (std::chrono::steady_clock::now() < end) {
        subscriber.drain(std::chrono::milliseconds(remaining_ms(end)));
    }
    window.cpu = cpu_time(daemon.pid()) - cpu_before;
    window.log = daemon.log().lines_so_far();
    return window;
}

void expect_quiet(const Window& window)
{
    EXPECT_LT(window.cpu.count(), cpu_bound.count()) << "ms of CPU time: the daemon spins";
    EXPECT_LT(window.log.size(), flood_bound)
        << "the daemon floods its log, e.g. " << (window.log.empty() ? "" : window.log.back());
    // Each notification the hub sends is logged: the count in the window is what reached
    // the subscribers meanwhile.
    EXPECT_LT(count_containing(window.log, "Value notification: "), flood_bound) << "the daemon floods its subscribers";
    EXPECT_EQ(count_containing(window.log, "is gone"), 0u) << "a line was noted as gone more than once";
}

class BoardFaultTest : public ::testing::Test {
protected:
    BoardFaultTest() { board_.reset(); }

    // The daemon, with one subscriber to every line, up and logging.
    void start()
    {
        daemon_ = std::make_unique<Daemon>();
        subscriber_ = std::make_unique<LevelSubscriber>(context_);
        subscriber_->subscribe("");
        ASSERT_TRUE(daemon_->subscription_logged("\\x01")) << "the daemon did not come up";
    }

    const pinpub::sim::BoardControl& board_ = pinpub::sim::board_control();
    zmq::context_t context_;
    std::unique_ptr<Daemon> daemon_;
    std::unique_ptr<LevelSubscriber> subscriber_;
};

// Reads of line 24 fail for a while, then work again. With edges during the fault and after
// the recovery, the subscriber ends at the board's level. With one edge during the fault and
// none after it, the daemon has to read the line again by itself once it can.
TEST_F(BoardFaultTest, FailingReadsOfALineRecover)
{
    const std::uint64_t random = seed("edges");
    const struct {
        const char* name;
        bool floods;
    } cases[] = {
        {"edges during the fault and after it", true},
        {"one edge during the fault, none after it", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        board_.reset();
        start();
        const long rss_start = rss_kib(daemon_->pid());

        board_.fail(24, true);
        if (c.floods) {
            EdgeFlood flood(random, 10s, 300);
            ASSERT_TRUE(daemon_->log().line_containing("cannot read value!", 20s));
            ASSERT_TRUE(flood.wait_for(300, 30s)) << flood.failure();
        } else {
            // The only edge, and so the only read of line 24 since the start. Whatever the
            // daemon does about the failed read, it must not spin or flood meanwhile.
            board_.set(24, 1);
            ASSERT_TRUE(daemon_->log().line_containing("cannot read value!", 20s));
            std::size_t said = 0, forwarded = 0, gone = 0;
            ASSERT_TRUE(catch_up(*daemon_, said, forwarded, gone, 0));
            expect_quiet(watch_quiet_window(*daemon_, *subscriber_));
        }
        board_.fail(24, false);
        if (c.floods) {
            EdgeFlood flood(random + 1, 10s, 300);
            ASSERT_TRUE(flood.wait_for(300, 30s)) << flood.failure();
        }
        // Without a flood only line 24 changed, so only its text is known to the subscriber.
        const std::vector<int> pins = c.floods ? daemon_pins : std::vector<int>{24};
        EXPECT_EQ(wait_for_levels({subscriber_.get()}, board_levels(board_), pins, 20s), "");
        EXPECT_TRUE(daemon_->running());
        EXPECT_LT(rss_kib(daemon_->pid()), rss_bound_kib(rss_start));
        daemon_->stop(SIGTERM, "SIGTERM received\n");
    }
}

// Writes `text` to a sysfs control file, as another program on the board would.
void write_control(const std::string& path, const std::string& text)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    const ssize_t written = write(fd, text.data(), text.size());
    close(fd);
    ASSERT_EQ(written, static_cast<ssize_t>(text.size())) << path;
}

// Another process unexports line 24 while edges come on every line: the daemon notes once
// that the line is gone, stays calm, and lines 17 and 23 go on reaching the subscriber.
TEST_F(BoardFaultTest, LineUnexportedByAnotherProcess)
{
    start();
    const long rss_start = rss_kib(daemon_->pid());
    {
        EdgeFlood flood(seed("edges before"), 5s, 200);
        ASSERT_TRUE(flood.wait_for(200, 30s)) << flood.failure();
    }
    EXPECT_EQ(wait_for_levels({subscriber_.get()}, board_levels(board_), daemon_pins, 20s), "");

    write_control("/sys/class/gpio/unexport", std::to_string(board_.line_number(24)));
    std::size_t said = 0, forwarded = 0, gone = 0;
    ASSERT_TRUE(catch_up(*daemon_, said, forwarded, gone, 1)) << "line 24 was not noted as gone";
    expect_quiet(watch_quiet_window(*daemon_, *subscriber_));

    {
        EdgeFlood flood(seed("edges after"), 5s, 200, {17, 23});
        ASSERT_TRUE(flood.wait_for(200, 30s)) << flood.failure();
    }
    EXPECT_EQ(wait_for_levels({subscriber_.get()}, board_levels(board_), {17, 23}, 20s), "");
    EXPECT_LT(rss_kib(daemon_->pid()), rss_bound_kib(rss_start));
    daemon_->stop(SIGINT, "SIGINT received\n");
}

// The board process stops, or dies, during edges: every line's value file is gone. The daemon
// notes each line once, stays calm, still serves subscribers, and stops cleanly.
TEST_F(BoardFaultTest, BoardGoesAway)
{
    const struct {
        const char* name;
        int signal;
    } cases[] = {
        {"board stopped", SIGTERM},
        {"board killed", SIGKILL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PrivateBoard board;
        start();
        const long rss_start = rss_kib(daemon_->pid());
        {
            EdgeFlood flood(seed(c.name), 10s, 100000, daemon_pins, board.client().dir());
            ASSERT_TRUE(flood.wait_for(200, 30s)) << flood.failure();
            board.signal(c.signal);
            ASSERT_TRUE(board.wait_exit(20s)) << "the board did not end";
        }
        std::size_t said = 0, forwarded = 0, gone = 0;
        ASSERT_TRUE(catch_up(*daemon_, said, forwarded, gone, daemon_pins.size())) << "not every line noted as gone";
        expect_quiet(watch_quiet_window(*daemon_, *subscriber_));

        // The hub still takes subscribers.
        LevelSubscriber late(context_);
        late.subscribe("late");
        EXPECT_TRUE(daemon_->subscription_logged("\\x01late"));
        EXPECT_LT(rss_kib(daemon_->pid()), rss_bound_kib(rss_start));
        daemon_->stop(SIGHUP, "SIGHUP received\n");
    }
}

}  // namespace
