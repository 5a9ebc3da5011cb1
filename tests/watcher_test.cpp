// The watcher thread in process, on lines of the simulated board: what its start reads and
// sends, what it does with reports of each kind, and how it stops. The test takes the hub's
// place: it binds "inproc://notify" itself and reads the notifications there.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <zmq.hpp>

#include "gpio/gpio.h"
#include "log_pipe.h"
#include "receive.h"
#include "sim/board_client.h"
#include "watch/watcher.h"

using namespace pinpub;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class WatcherTest : public ::testing::Test {
protected:
    WatcherTest() : hub_(context_, zmq::socket_type::pair) { board_.reset(); }

    // Lines `pins`, exported and opened, and the hub's end of the pair bound. `queue` limits
    // what the hub's end takes in before the watcher's sends find the pair full.
    void open_lines(const std::vector<int>& pins, int queue = 1000)
    {
        for (const int pin : pins) {
            lines_.emplace_back(pin);
        }
        for (auto& line : lines_) {
            line.open();
        }
        hub_.set(zmq::sockopt::rcvhwm, queue);
        hub_.set(zmq::sockopt::linger, 0);
        hub_.bind("inproc://notify");
    }

    void start_watcher()
    {
        log_.emplace();
        watcher_.emplace(lines_, context_);
    }

    std::optional<std::string> receive(std::chrono::milliseconds timeout) { return receive_within(hub_, timeout); }

    // Log messages up to and including the first that equals `last`.
    std::vector<std::string> log_until(const std::string& last)
    {
        std::vector<std::string> messages;
        while (const auto message = log_->next_message(20s)) {
            messages.push_back(*message);
            if (*message == last) {
                return messages;
            }
        }
        ADD_FAILURE() << "no log line " << last;
        return messages;
    }

    // Destroyed in reverse: the watcher stops before the log, the lines and the context go.
    pinpub::sim::BoardClient board_;
    zmq::context_t context_;
    zmq::socket_t hub_;
    std::vector<Gpio> lines_;
    std::optional<LogPipe> log_;
    std::optional<Watcher> watcher_;
};

TEST_F(WatcherTest, StartReadsEveryLineOnceMoreAndSendsNothing)
{
    open_lines({17, 23, 24});
    board_.set(17, 1);  // line 17 reports and reads 1 now; the stored level is 0
    start_watcher();
    EXPECT_EQ(log_until("24has value 0"),
              (std::vector<std::string>{"17has value 1", "", "23has value 0", "", "24has value 0"}));

    board_.set(23, 1);
    EXPECT_EQ(receive(20s), "23:1") << "the first notification is the first edge's";
    EXPECT_EQ(log_until("23 said 1"), (std::vector<std::string>{"", "♥", "23has value 1", "", "23 said 1"}));
    watcher_->stop();
    EXPECT_EQ(lines_[0].value(), 1) << "the start's reading is stored";
}

// The decoder's handlers go on lines 23 and 24 only, one each, after the start's readings,
// and come off again when the watcher ends, before their decoder goes.
TEST_F(WatcherTest, DecoderIsHookedToTheDialLinesOnlyUntilTheStop)
{
    open_lines({17, 23, 24});
    start_watcher();
    ASSERT_TRUE(log_->message_containing("24has value 0", 20s)) << "the start's last reading";
    // The watcher logs this after its start is complete, hook-up included.
    board_.set(17, 1);
    ASSERT_TRUE(log_->message_containing("17 said 1", 20s));
    EXPECT_EQ(lines_[0].handlers.size(), 0u);
    EXPECT_EQ(lines_[1].handlers.size(), 1u);
    EXPECT_EQ(lines_[2].handlers.size(), 1u);
    watcher_->stop();
    for (const auto& line : lines_) {
        EXPECT_TRUE(line.handlers.empty()) << line.pin;
    }
}

// An error without an edge report (here: the write end of a pipe without a reader, which
// reports POLLERR on every poll, as a value file does once its board has gone) refreshes
// and sends nothing; the line is taken out of the poll, so the loop does not spin.
TEST_F(WatcherTest, ErrorWithoutReportRetiresTheLineUnread)
{
    open_lines({17, 23});
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    close(ends[0]);
    ASSERT_GE(dup2(ends[1], lines_[0].fd), 0);
    close(ends[1]);
    start_watcher();
    EXPECT_EQ(
        log_until("17 is gone: no longer watched"),
        (std::vector<std::string>{"cannot read value!", "line 17: read " + lines_[0].path + ": Bad file descriptor",
                                  "23has value 0", "", "♥", "17 is gone: no longer watched"}));

    board_.set(23, 1);
    EXPECT_EQ(receive(20s), "23:1") << "nothing was sent for line 17";
    EXPECT_EQ(log_until("23 said 1"), (std::vector<std::string>{"♥", "23has value 1", "", "23 said 1"}))
        << "no further turn between the retirement and the edge";
    watcher_->stop();
}

// A failed read takes the edge report with it. The line is read again about every second
// until a read succeeds, so the level it reached during the fault still gets out, without a
// new edge and without the loop spinning meanwhile.
TEST_F(WatcherTest, LineWhoseReadFailedIsReadAgainUntilItSucceeds)
{
    open_lines({17, 23});
    start_watcher();
    ASSERT_TRUE(log_->message_containing("23has value 0", 20s)) << "the start's reading";
    board_.fail(23, true);
    board_.set(23, 1);
    EXPECT_EQ(receive(20s), "23:0") << "the failed read sends the stored level";

    // While the fault lasts: a few reads again, about once a second, each failing and
    // sending nothing, since a subscriber could not tell its old level from an edge.
    int failed = 0;
    const auto window_end = Clock::now() + 2500ms;
    while (Clock::now() < window_end) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(window_end - Clock::now());
        if (const auto message = log_->next_message(left); message && *message == "cannot read value!") {
            ++failed;
        }
    }
    EXPECT_GE(failed, 1);
    EXPECT_LE(failed, 6) << "read again far more often than about once a second";
    EXPECT_EQ(receive(0ms), std::nullopt) << "a failed retry was sent";

    board_.fail(23, false);
    EXPECT_TRUE(log_->message_containing("23 said 1", 20s));
    EXPECT_EQ(receive(20s), "23:1") << "the level reached during the fault, and nothing before it";
    EXPECT_FALSE(log_->message_containing("♥", 1500ms)) << "no more reads once it has succeeded";
    watcher_->stop();
}

// A line whose reading at the start fails is read again about a second later, as one whose
// read failed in the loop: on the watcher's first turn, not after a whole poll without edges.
TEST_F(WatcherTest, LineWhoseStartReadingFailedIsReadAgainOnTheFirstTurn)
{
    open_lines({17, 23});
    board_.set(23, 1);
    board_.fail(23, true);
    start_watcher();
    EXPECT_EQ(log_until("cannot read value!"), (std::vector<std::string>{"17has value 0", "", "cannot read value!"}));
    board_.fail(23, false);
    EXPECT_EQ(log_until("23 said 1"),
              (std::vector<std::string>{"line 23: read /sys/class/gpio/gpio23/value: Input/output error", "♥",
                                        "23has value 1", "", "23 said 1"}))
        << "the failed line was not read again on the first turn";
    EXPECT_EQ(receive(20s), "23:1");
    watcher_->stop();
}

// A line unexported by someone else: its value file reports an edge on every poll and every
// read fails. It is refreshed and notified once with its last level, then watched no more;
// the other lines go on.
TEST_F(WatcherTest, GoneValueFileIsNotifiedOnceThenRetired)
{
    open_lines({17, 23});
    start_watcher();
    ASSERT_TRUE(log_->message_containing("23has value 0", 20s)) << "the start's reading";
    board_.set(23, 1);
    ASSERT_EQ(receive(20s), "23:1");
    ASSERT_TRUE(log_->message_containing("23 said 1", 20s));
    {
        std::ofstream unexport("/sys/class/gpio/unexport");
        unexport << "23";
    }
    EXPECT_EQ(receive(20s), "23:1") << "the last level, once more";
    EXPECT_EQ(log_until("23 is gone: no longer watched"),
              (std::vector<std::string>{"♥", "cannot read value!",
                                        "line 23: read /sys/class/gpio/gpio23/value: No such device", "23 said 1",
                                        "23 is gone: no longer watched"}));
    EXPECT_FALSE(log_->next_message(1000ms)) << "the dead file keeps the loop busy";
    EXPECT_FALSE(receive(0ms));

    board_.set(17, 1);
    EXPECT_EQ(receive(20s), "17:1");
    watcher_->stop();
}

TEST_F(WatcherTest, WithoutLinesItLogsHeartbeatsOnlyAndStopsAtOnce)
{
    open_lines({});
    const auto started = Clock::now();
    start_watcher();
    EXPECT_EQ(log_->next_message(20s), "♥");
    // A slow machine can only make the wait longer than the poll's 8000 ms.
    EXPECT_GE(Clock::now() - started, 7500ms);
    EXPECT_FALSE(receive(0ms));

    // Now in its next 8000 ms poll: the stop wakes it.
    const auto stopping = Clock::now();
    watcher_->stop();
    EXPECT_LT(Clock::now() - stopping, 4s);
}

TEST_F(WatcherTest, StopWakesASendBlockedOnAFullPair)
{
    // The hub's end takes one message and nobody reads it: the watcher's own queue fills,
    // and its next send blocks.
    open_lines({17, 23, 24}, 1);
    start_watcher();
    ASSERT_TRUE(log_->message_containing("24has value 0", 20s));
    int said = 0;
    int level = 0;
    const auto deadline = Clock::now() + 120s;
    constexpr int queue_limit = 1001;  // the watcher's 1000 and the hub's 1
    while (said <= queue_limit && Clock::now() < deadline) {
        level = 1 - level;
        board_.set({{17, level}, {23, level}, {24, level}});
        // Three " said " lines per change of all three lines, until the send blocks.
        for (const int expected = said + 3; said < expected;) {
            const auto message = log_->next_message(2000ms);
            if (!message) {
                break;
            }
            said += message->find(" said ") != std::string::npos;
        }
    }
    ASSERT_EQ(said, queue_limit + 1) << "the watcher should hang in the send after its line";
    board_.set({{17, 1 - level}, {23, 1 - level}, {24, 1 - level}});
    EXPECT_FALSE(log_->message_containing(" said ", 1000ms)) << "a blocked watcher refreshes nothing";

    const auto stopping = Clock::now();
    watcher_->stop();
    EXPECT_LT(Clock::now() - stopping, 4s);
}

}  // namespace
