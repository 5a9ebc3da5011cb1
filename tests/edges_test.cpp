// Edges on the simulated board, end to end: the unchanged binary, real ZeroMQ subscribers
// over TCP, the daemon's log read from its standard output. Runs through the launcher, in a
// network namespace of its own.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <map>

#include "daemon.h"
#include "sim/board_control.h"
#include "sim/dial_player.h"

namespace {

using namespace std::chrono_literals;

const std::string notification_line_start = "\033[44m\033[33;1m Value notification: ";

class EdgesTest : public ::testing::Test {
protected:
    EdgesTest() { board_.reset(); }

    // A daemon with a subscriber to everything, up and logging.
    void start_with_subscriber()
    {
        daemon_ = start_daemon();
        // The watcher reads every line once more at its start and sends nothing for it: a
        // level set before that reading would be read there and never notified. The second
        // reading of line 24, the last line, is the watcher's; the subscriber comes after it.
        for (int reading = 0; reading < 2; ++reading) {
            ASSERT_TRUE(daemon_->line_containing("24has value", 60s)) << "the watcher's start reading";
        }
        everything_ = std::make_unique<Subscriber>();
        expect_subscription_logged(*daemon_, *everything_, "");
    }

    // The messages of the daemon's next log lines up to and including the first that
    // contains `last`, read for at most 60 s (the heartbeat alone would keep a wait for a
    // line that never comes going for ever).
    std::vector<std::string> log_until(const std::string& last)
    {
        std::vector<std::string> messages;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            const auto line = left.count() > 0 ? daemon_->next_line(left) : std::nullopt;
            if (!line) {
                break;
            }
            messages.push_back(line->empty() ? "" : line->substr(line->find("  ") + 2));
            if (line->find(last) != std::string::npos) {
                return messages;
            }
        }
        ADD_FAILURE() << "the log ended or stalled before " << last;
        return messages;
    }

    // The log of one refreshed line: its reading, the empty line after the reading's own
    // newline, its " said " line and the hub's notification line.
    static std::vector<std::string> refresh_log(const std::string& pin, const std::string& reading,
                                                const std::string& said)
    {
        return {pin + "has value " + reading, "", pin + " said " + said,
                notification_line_start + pin + ":" + said + "\033[0m"};
    }

    void stop()
    {
        daemon_->signal(SIGTERM);
        expect_clean_exit(*daemon_, "SIGTERM received\n");
    }

    const pinpub::sim::BoardControl& board_ = pinpub::sim::board_control();
    std::unique_ptr<Process> daemon_;
    std::unique_ptr<Subscriber> everything_;
};

TEST_F(EdgesTest, LevelChangeReachesMatchingSubscribersOnly)
{
    Subscriber line17;
    start_with_subscriber();
    expect_subscription_logged(*daemon_, line17, "17:");

    board_.set(24, 1);
    // The first message at all is the edge's, exactly four bytes.
    EXPECT_EQ(everything_->receive(20s), "24:1");
    std::vector<std::string> expected{"♥"};
    const auto refresh = refresh_log("24", "1", "1");
    expected.insert(expected.end(), refresh.begin(), refresh.end());
    const auto logged = log_until(notification_line_start + "24:1");
    ASSERT_GE(logged.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(logged.end() - static_cast<long>(expected.size()), logged.end()), expected);

    // The "17:" subscriber got nothing for line 24: its first message is line 17's.
    board_.set(17, 1);
    EXPECT_EQ(line17.receive(20s), "17:1");
    EXPECT_EQ(everything_->receive(20s), "17:1");
    stop();
}

TEST_F(EdgesTest, LinesReportingInOneTurnArriveInLineOrder)
{
    const struct {
        const char* name;
        std::vector<std::pair<int, int>> changes;
        std::vector<std::string> texts;
    } cases[] = {
        {"three lines", {{24, 1}, {23, 1}, {17, 1}}, {"17:1", "23:1", "24:1"}},
        {"two lines", {{24, 1}, {17, 1}}, {"17:1", "24:1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        board_.reset();
        start_with_subscriber();
        board_.set(c.changes);
        std::vector<std::string> expected{"♥"};
        for (const auto& text : c.texts) {
            EXPECT_EQ(everything_->receive(20s), text);
            const auto refresh = refresh_log(text.substr(0, 2), "1", "1");
            expected.insert(expected.end(), refresh.begin(), refresh.end());
        }
        const auto logged = log_until(notification_line_start + c.texts.back());
        ASSERT_GE(logged.size(), expected.size());
        // One heartbeat, then the lines in order; the hub's notification lines may come
        // later than the watcher's own lines, so compare the watcher's lines by themselves.
        std::vector<std::string> watcher_lines;
        std::vector<std::string> expected_watcher_lines;
        const auto heartbeat = std::find(logged.begin(), logged.end(), "♥");
        for (auto it = heartbeat; it != logged.end(); ++it) {
            if (it->find("Value notification") == std::string::npos) {
                watcher_lines.push_back(*it);
            }
        }
        for (const auto& line : expected) {
            if (line.find("Value notification") == std::string::npos) {
                expected_watcher_lines.push_back(line);
            }
        }
        EXPECT_EQ(watcher_lines, expected_watcher_lines);
        stop();
    }
}

// Refreshed lines whose reading tells nothing new: a report after which the line reads its
// old level again (a bounce), and a report whose read fails. Both still notify the stored
// level; the failed read logs its message in place of the reading.
TEST_F(EdgesTest, ReportWithoutNewLevelStillNotifiesTheStoredLevel)
{
    start_with_subscriber();
    board_.set(24, 1);
    ASSERT_EQ(everything_->receive(20s), "24:1");

    // Down and up again before the daemon reads: it reads its old level, 1.
    board_.set({{24, 0}, {24, 1}});
    EXPECT_EQ(everything_->receive(20s), "24:1");
    log_until(notification_line_start + "24:1");
    const auto bounce = log_until(notification_line_start + "24:1");
    ASSERT_GE(bounce.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(bounce.end() - 4, bounce.end()), refresh_log("24", "1", "1"));

    board_.fail(24, true);
    board_.set(24, 0);
    EXPECT_EQ(everything_->receive(20s), "24:1") << "a failed read keeps the previous level";
    const auto failed = log_until(notification_line_start + "24:1");
    ASSERT_GE(failed.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(failed.end() - 5, failed.end()),
              (std::vector<std::string>{"♥", "cannot read value!",
                                        "line 24: read /sys/class/gpio/gpio24/value: Input/output error", "24 said 1",
                                        notification_line_start + "24:1\033[0m"}));

    // Reads work again: the next report shows the board's level.
    board_.fail(24, false);
    board_.set({{24, 1}, {24, 0}});
    EXPECT_EQ(everything_->receive(20s), "24:0");
    stop();
}

// Digits dialed on lines 23 and 24 are logged, each during the refresh of the dial contact
// that ends its turn; the subscribers see the raw levels only. The dial is at rest when the
// daemon starts, so its first turn is decoded too. Like a hand on a real dial, the test lets
// the dial rest between turns: the next turn starts once the daemon has read the return to
// rest, however slow the daemon (e.g. one under emulation).
TEST_F(EdgesTest, DialedDigitsAreLoggedFromTheFirstTurnOn)
{
    start_with_subscriber();
    std::vector<std::string> logged;
    for (const int digit : {3, 4, 0, 7}) {
        board_.dial(digit);
        const auto turn = log_until("23 said 0");
        logged.insert(logged.end(), turn.begin(), turn.end());
    }
    std::vector<std::string> digits;
    for (size_t i = 0; i < logged.size(); ++i) {
        if (logged[i].rfind("found you dialed a ", 0) == 0) {
            digits.push_back(logged[i]);
            ASSERT_GE(i, 2u);
            EXPECT_EQ(logged[i - 2], "23has value 0");
            ASSERT_LT(i + 1, logged.size());
            EXPECT_EQ(logged[i + 1], "23 said 0") << "right after the digit";
        }
    }
    EXPECT_EQ(digits, (std::vector<std::string>{"found you dialed a 3", "found you dialed a 4", "found you dialed a 0",
                                                "found you dialed a 7"}));

    // 4 turns of the dial contact (8 changes) and 3 + 4 + 10 + 7 pulses (48 changes).
    std::map<std::string, int> texts;
    for (int i = 0; i < 8 + 48; ++i) {
        const auto text = everything_->receive(20s);
        ASSERT_TRUE(text) << "after " << i << " notifications";
        ++texts[*text];
    }
    EXPECT_EQ(texts, (std::map<std::string, int>{{"23:0", 4}, {"23:1", 4}, {"24:0", 24}, {"24:1", 24}}));
    stop();
}

// A dial played while its contacts were left off rest (a line set to 1 by hand) still gives
// its own digit: the board brings the lines back to rest first, so no pulse is lost to a
// pulse line that is already up. Line 24 raised while line 23 is up is a pulse of a turn
// made by hand: its digit, 1, is logged when the board brings line 23 back, before the
// dial's (two lines raised at one instant would leave it to the order of their reading
// whether there was such a pulse). Each case dials 5, then 3 from rest again. The turn by
// hand comes first, while line 23 has not changed since the start: raised right after the
// end of a turn, its rise would be held back as the bounce of that end, and the hand's pulse
// might come before it.
TEST_F(EdgesTest, DialFromContactsLeftOffRestGivesItsDigit)
{
    start_with_subscriber();
    const struct {
        const char* name;
        std::vector<int> raised;  // one after the other, each once the daemon has read the last
        std::vector<std::string> first_digits;  // logged for the first dial, 5
    } cases[] = {
        {"23 up, then 24: a turn by hand", {23, 24}, {"1", "5"}},
        {"pulse line 24 up", {24}, {"5"}},
        {"dial line 23 up", {23}, {"5"}},
        {"24 up, then 23", {24, 23}, {"5"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const int line : c.raised) {
            board_.set(line, 1);
            log_until(std::to_string(line) + " said 1");
        }
        for (const int digit : {5, 3}) {
            board_.dial(digit);
            const auto turn = log_until("found you dialed a " + std::to_string(digit));
            std::vector<std::string> digits;
            for (const auto& message : turn) {
                if (message.rfind("found you dialed a ", 0) == 0) {
                    digits.push_back(message.substr(message.size() - 1));
                }
            }
            EXPECT_EQ(digits, digit == 5 ? c.first_digits : std::vector<std::string>{"3"});
            // The turn ends with the dial at rest.
            log_until("23 said 0");
        }
        if (HasFailure()) {
            break;
        }
    }
    stop();
}

// A dial whose contacts bounce, as every real one does: each change of the pulse contact
// comes with three returns to its old level within 1 to 3 ms, each change of the dial
// contact with one. The digits come out exactly, the first one after the start included;
// the subscribers still get every level the watcher read, bounce and all, in the order it
// read them. Like a hand on a real dial, the test starts the next turn once the daemon has
// read the return to rest: played back to back, the dial would rest for less than a
// millisecond between two turns, which a watcher that reads value files after their edge
// reports sees only when its turn is shorter than that. A fast watcher has logged the digit
// by the time the board has played the return's bounce, so there the next turn still begins
// within the settle time of the return, as a turn begun right after the last one would.
TEST_F(EdgesTest, BouncingDialDecodesEveryDigit)
{
    start_with_subscriber();
    const std::vector<int> digits{2, 7, 4, 0};
    // A bounce of 1 to 3 ms is read only when the watcher's turn falls inside it; on an
    // emulated machine a whole round may pass without one, which tests nothing, so the round
    // is dialed again, at most three times. Every round's digits and notifications are checked.
    long pulse_readings = 0;
    int pulses = 0;
    for (int round = 0; round < 3 && pulse_readings <= 2 * pulses && !HasFailure(); ++round) {
        pulses = 0;
        std::vector<std::string> logged;
        for (const int digit : digits) {
            pinpub::sim::DialPlan plan = pinpub::sim::DialPlan::for_digit(digit);
            plan.bounce.count = 3;
            plan.dial_bounce = 1;
            plan.bounce.parse_range("1..3");
            plan.seed = static_cast<std::uint64_t>(digit) + 1 + static_cast<std::uint64_t>(round) * 10;
            board_.dial(plan);
            pulses += plan.pulses;
            const auto turn = log_until("found you dialed a " + std::to_string(digit));
            logged.insert(logged.end(), turn.begin(), turn.end());
            if (HasFailure()) {
                break;
            }
        }
        // Line 17 marks the end of a round: everything before it has been read and sent.
        const std::string mark = std::to_string(1 - round % 2);
        board_.set(17, 1 - round % 2);
        const auto rest = log_until("17 said " + mark);
        logged.insert(logged.end(), rest.begin(), rest.end());

        std::vector<std::string> found;
        std::vector<std::string> said;
        for (const auto& message : logged) {
            if (message.rfind("found you dialed a ", 0) == 0) {
                found.push_back(message);
            }
            const auto at = message.find(" said ");
            if (at != std::string::npos) {
                said.push_back(message.substr(0, at) + ":" + message.substr(at + 6));
            }
        }
        std::vector<std::string> expected;
        for (const int digit : digits) {
            expected.push_back("found you dialed a " + std::to_string(digit));
        }
        EXPECT_EQ(found, expected) << "round " << round;

        std::vector<std::string> texts;
        while (texts.empty() || texts.back() != "17:" + mark) {
            const auto text = everything_->receive(20s);
            ASSERT_TRUE(text) << "after " << texts.size() << " notifications";
            texts.push_back(*text);
        }
        EXPECT_EQ(texts, said) << "one notification per reading, none held back";
        pulse_readings =
            std::count_if(said.begin(), said.end(), [](const std::string& text) { return text.rfind("24:", 0) == 0; });
    }
    EXPECT_GT(pulse_readings, 2 * pulses)
        << "the watcher read no bounce at all in three rounds: this run tested nothing";
    stop();
}

// Each stop signal during a stream of edges, with one subscriber that reads and one that
// never does: status 0 within a bound, the message of the signal.
TEST_F(EdgesTest, StopSignalDuringEdgesEndsTheDaemonCleanly)
{
    for (const auto& c : stop_signals) {
        SCOPED_TRACE(c.message);
        board_.reset();
        start_with_subscriber();
        Subscriber stalled;
        expect_subscription_logged(*daemon_, stalled, "2");
        // 250 pulses a second on line 24 (500 level changes) for four seconds, played by this test.
        pinpub::sim::DialPlan stream;
        stream.pulses = 1000;
        stream.rate = 250;
        stream.before = stream.after = 0ms;
        pinpub::sim::DialPlayer edges(board_, stream);
        ASSERT_TRUE(daemon_->line_containing("24 said 1", 20s));
        ASSERT_TRUE(everything_->receive(20s));
        ASSERT_TRUE(daemon_->line_containing("24 said 1", 20s)) << "edges keep coming";
        const auto sent = std::chrono::steady_clock::now();
        daemon_->signal(c.number);
        expect_clean_exit(*daemon_, c.message);
        // About one second at most on an idle machine; generous for a loaded one.
        EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s);
        EXPECT_EQ(edges.stop(), "");
    }
}

}  // namespace
