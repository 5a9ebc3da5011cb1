// The control channel: each kind of command changes what the sysfs files show, bad requests
// and board-side errors come back as exceptions, and a dialled digit appears as the right
// sequence of edges on the dial and pulse lines; the bounce of dialled and pressed contacts.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <stdexcept>
#include <thread>
#include <vector>

#include "gpio_files.h"
#include "sim/request.h"

namespace pinpub::sim::test {
namespace {

using namespace std::chrono_literals;

TEST_F(SimulatedBoard, SetAndGetFollowTheLine)
{
    board.set(17, 1);  // before the export, as a button held down at start-up
    ASSERT_EQ(write_file(kGpio + "/export", "17"), 0);
    const Fd value = open_file(kGpio + "/gpio17/value", O_RDONLY);
    ASSERT_TRUE(value);
    EXPECT_EQ(read_at(value.get(), 0), "1\n");
    EXPECT_EQ(board.get(17), 1);
    board.set(17, 0);
    EXPECT_EQ(read_at(value.get(), 0), "0\n");
    EXPECT_EQ(board.get(17), 0);

    // An output shows what it drives, not the input level.
    ASSERT_EQ(write_file(kGpio + "/gpio17/direction", "high"), 0);
    EXPECT_EQ(board.get(17), 1);
    board.set(17, 0);
    EXPECT_EQ(read_at(value.get(), 0), "1\n");
}

TEST_F(SimulatedBoard, RefusedLineCannotBeExported)
{
    board.refuse(17, true);
    EXPECT_EQ(write_file(kGpio + "/export", "17"), EBUSY);
    struct stat st {};
    EXPECT_NE(::stat((kGpio + "/gpio17").c_str(), &st), 0);
    EXPECT_EQ(write_file(kGpio + "/export", "18"), 0) << "only the refused line is affected";

    board.refuse(17, false);
    EXPECT_EQ(write_file(kGpio + "/export", "17"), 0);
    EXPECT_EQ(::stat((kGpio + "/gpio17/value").c_str(), &st), 0);
}

TEST_F(SimulatedBoard, ErrorsComeBackAsExceptions)
{
    try {
        board.set(99, 1);
        FAIL() << "line 99 is not on the board";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("99"), std::string::npos) << error.what();
    }
    EXPECT_THROW(board.request("frobnicate 17"), std::invalid_argument);
    EXPECT_THROW(BoardClient(board.dir() + "/nowhere").ping(), std::runtime_error);
}

// Changes of one set request are all in place when the first poller wakes, and a request
// with one bad line changes none of the others.
TEST_F(SimulatedBoard, SeveralLevelsChangeAtOneInstant)
{
    const int lines[] = {17, 23, 24};
    Fd values[3];
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(write_file(kGpio + "/export", std::to_string(lines[i])), 0);
        ASSERT_EQ(write_file(kGpio + "/gpio" + std::to_string(lines[i]) + "/edge", "both"), 0);
        values[i] = open_file(kGpio + "/gpio" + std::to_string(lines[i]) + "/value", O_RDONLY);
        ASSERT_TRUE(values[i]);
        read_at(values[i].get(), 0);
    }
    pollfd entries[3];
    for (int i = 0; i < 3; ++i) {
        entries[i] = pollfd{values[i].get(), kReport, 0};
    }
    std::thread setter([this] { board.set({{24, 1}, {23, 1}, {17, 1}}); });
    const int ready = ::poll(entries, 3, 10000);
    // The poll that woke may have asked for some files before the set and for others after
    // it; asked again at once, while the set may still be under way, every file shows the
    // change: any file that reports it means all of them are in place.
    for (auto& entry : entries) {
        entry.revents = 0;
    }
    const int again = ::poll(entries, 3, 0);
    setter.join();
    ASSERT_GT(ready, 0);
    ASSERT_EQ(again, 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(entries[i].revents & POLLPRI, POLLPRI) << "line " << lines[i];
        EXPECT_EQ(read_at(values[i].get(), 0), "1\n");
    }

    EXPECT_THROW(board.set({{17, 0}, {99, 1}}), std::runtime_error);
    EXPECT_EQ(board.get(17), 1);
}

TEST(ControlRequest, ParsesCommandsAndRejectsBadOnes)
{
    struct Case {
        const char* line;
        bool valid;
        int pulses;  // of a valid dial
    };
    const Case cases[] = {
        {"dial 3", true, 3},
        {"dial 0", true, 10},
        {"dial --pulses 25 --rate 20 --break-ratio 0.5", true, 25},
        {"set 17 1", true, 0},
        {"set 24 1 23 1 17 0", true, 0},
        {"journal clear", true, 0},
        {"dial 3 --bounce 2 --bounce-ms 0.3..3 --seed 9", true, 3},
        {"dial 4 --dial-bounce 1 --bounce-ms 2", true, 4},
        {"dial 5 --bounce 20 --bounce-ms 39.9", true, 5},
        {"press 17", true, 0},
        {"press 17 --hold 50 --bounce 3 --bounce-ms 1..2 --seed 0", true, 0},
        {"dial 3 --bounce 21", false, 0},
        {"dial 3 --bounce -1", false, 0},
        {"dial 3 --bounce 1 --bounce-ms 3..1", false, 0},
        {"dial 3 --bounce 1 --bounce-ms 0", false, 0},
        {"dial 3 --bounce 1 --bounce-ms 0.5..", false, 0},
        {"dial 3 --bounce 1 --bounce-ms 40", false, 0},  // as long as the 40 ms make at 10/s, 0.6
        {"dial 3 --bounce 1 --bounce-ms 1ms", false, 0},
        {"dial 3 --seed x", false, 0},
        {"dial 3 --bounce", false, 0},
        {"press", false, 0},
        {"press --hold 50", false, 0},
        {"press 17 18", false, 0},
        {"press 17 --hold 0", false, 0},
        {"press 17 --bounce 1 --bounce-ms 100", false, 0},  // not below the 100 ms hold
        {"press 17 --wobble 1", false, 0},
        {"dial 10", false, 0},
        {"dial", false, 0},
        {"dial 3 --pulses 4", false, 0},
        {"dial 3 --break-ratio 1", false, 0},
        {"dial 3 --dial-line 24", false, 0},  // same as the pulse line
        {"dial 3 --rate", false, 0},
        {"set 17 2", false, 0},
        {"set 17", false, 0},
        {"set 17 1 23", false, 0},
        {"set 17 1 23 2", false, 0},
        {"fail 17 maybe", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        if (!c.valid) {
            EXPECT_THROW(Request::parse(std::string(c.line)), std::invalid_argument);
            continue;
        }
        const Request request = Request::parse(std::string(c.line));
        if (request.kind == Request::Kind::Dial) {
            EXPECT_EQ(request.dial.pulses, c.pulses);
        }
        if (request.kind == Request::Kind::Set && std::string(c.line) == "set 24 1 23 1 17 0") {
            EXPECT_EQ(request.levels, (std::vector<std::pair<int, int>>{{24, 1}, {23, 1}, {17, 0}}));
        }
    }
}

TEST_F(SimulatedBoard, DialledThreeShowsAsEdgesOnBothLines)
{
    const int lines[] = {23, 24};
    Fd values[2];
    for (int i = 0; i < 2; ++i) {
        const std::string folder = kGpio + "/gpio" + std::to_string(lines[i]);
        ASSERT_EQ(write_file(kGpio + "/export", std::to_string(lines[i])), 0);
        ASSERT_EQ(write_file(folder + "/edge", "both"), 0);
        values[i] = open_file(folder + "/value", O_RDONLY);
        ASSERT_TRUE(values[i]);
        EXPECT_EQ(read_at(values[i].get(), 0), "0\n");
    }

    // Slow pulses (250 ms per level) so that a busy machine still reads every level in time.
    const std::string request = "dial 3 --rate 2 --break-ratio 0.5 --before 150 --after 150";
    const auto planned = Request::parse(request).dial.duration();
    std::string dial_failure;
    std::chrono::steady_clock::duration took{};
    std::thread dialer([&] {
        const auto start = std::chrono::steady_clock::now();
        try {
            board.request(request);
        } catch (const std::exception& error) {
            dial_failure = error.what();
        }
        took = std::chrono::steady_clock::now() - start;
    });

    std::vector<std::string> seen;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (seen.size() < 8 && std::chrono::steady_clock::now() < deadline) {
        pollfd waiting[2] = {{values[0].get(), POLLPRI, 0}, {values[1].get(), POLLPRI, 0}};
        if (::poll(waiting, 2, 1000) <= 0) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if ((waiting[i].revents & POLLPRI) != 0) {
                seen.push_back(std::to_string(lines[i]) + ":" + read_at(values[i].get(), 0).substr(0, 1));
            }
        }
    }
    dialer.join();

    EXPECT_EQ(dial_failure, "");
    EXPECT_EQ(seen, (std::vector<std::string>{"23:1", "24:1", "24:0", "24:1", "24:0", "24:1", "24:0", "23:0"}));
    EXPECT_GE(took, planned) << "the answer comes once the digit has been played";
}

// The changes of one line in `steps`, with their offsets from the first.
std::vector<LevelStep> of_line(const std::vector<LevelStep>& steps, int line)
{
    std::vector<LevelStep> result;
    for (const LevelStep& step : steps) {
        if (step.line == line) {
            result.push_back(step);
        }
    }
    return result;
}

bool same(const std::vector<LevelStep>& a, const std::vector<LevelStep>& b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const LevelStep& x, const LevelStep& y) {
        return x.at == y.at && x.line == y.line && x.level == y.level;
    });
}

// Checks that `changes` of one line are the real changes at `real` (microseconds), each
// followed by `bounces` returns to the old level and back, within `high_us` of it, the last
// one at least `low_us` after it; every step changes the line's level.
void expect_bounced(const std::vector<LevelStep>& changes, const std::vector<long long>& real, int bounces,
                    long long low_us, long long high_us)
{
    const std::size_t burst = 1 + 2 * static_cast<std::size_t>(bounces);
    ASSERT_EQ(changes.size(), real.size() * burst);
    for (std::size_t i = 0; i < changes.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "step " << i);
        if (i > 0) {
            EXPECT_NE(changes[i].level, changes[i - 1].level) << "each step is a change";
            EXPECT_GE(changes[i].at, changes[i - 1].at);
        }
        const LevelStep& first = changes[i - i % burst];
        EXPECT_EQ(first.at.count(), real[i / burst]);
        const long long after = (changes[i].at - first.at).count();
        EXPECT_LE(after, high_us);
        if (i % burst == burst - 1) {
            EXPECT_EQ(changes[i].level, first.level) << "a burst ends at the level of its change";
            if (bounces > 0) {
                EXPECT_GE(after, low_us);
            }
        }
    }
}

TEST(BouncePlan, EveryChangeBouncesWithinItsTimeAndTheSeedRepeatsIt)
{
    DialPlan plan = DialPlan::for_digit(3);
    plan.bounce.count = 2;
    plan.dial_bounce = 1;
    plan.bounce.parse_range("0.3..3");
    plan.seed = 5;
    plan.validate();
    const auto steps = plan.steps();
    // The pulse line 1 for the break, 60 ms of each 100 ms; the dial line up and down.
    expect_bounced(of_line(steps, 24), {100000, 160000, 200000, 260000, 300000, 360000}, 2, 300, 3000);
    expect_bounced(of_line(steps, 23), {0, 500000}, 1, 300, 3000);
    EXPECT_TRUE(
        std::is_sorted(steps.begin(), steps.end(), [](const LevelStep& a, const LevelStep& b) { return a.at < b.at; }));
    EXPECT_EQ(plan.playing_time(), steps.back().at);

    EXPECT_TRUE(same(plan.steps(), steps)) << "the same seed, the same train";
    const DialPlan sent = Request::parse("dial " + plan.options()).dial;
    EXPECT_TRUE(same(sent.steps(), steps)) << "options() carries the whole plan: " << plan.options();
    DialPlan other = plan;
    other.seed = 6;
    EXPECT_FALSE(same(other.steps(), steps)) << "another seed, another train";

    // A clean contact: the plan of old, one step per change.
    EXPECT_EQ(DialPlan::for_digit(3).steps().size(), 8u);
    EXPECT_EQ(DialPlan::for_digit(3).options().find("bounce"), std::string::npos);
}

TEST(BouncePlan, PressGoesUpAndDownWithBounce)
{
    PressPlan plan = Request::parse("press 17 --hold 50 --bounce 3 --bounce-ms 1..2 --seed 8").press;
    const auto steps = plan.steps();
    expect_bounced(steps, {0, 50000}, 3, 1000, 2000);
    EXPECT_EQ(steps.front().level, 1);
    EXPECT_EQ(steps.back().level, 0);
    EXPECT_TRUE(same(Request::parse("press " + plan.options()).press.steps(), steps)) << plan.options();
    EXPECT_EQ(Request::parse("press 17").press.steps().size(), 2u);
}

// A press is played on the board through the client: it answers once the button is up again.
TEST_F(SimulatedBoard, PressIsPlayedAndEndsReleased)
{
    ASSERT_EQ(write_file(kGpio + "/export", "17"), 0);
    ASSERT_EQ(write_file(kGpio + "/gpio17/edge", "both"), 0);
    const Fd value = open_file(kGpio + "/gpio17/value", O_RDONLY);
    ASSERT_TRUE(value);
    read_at(value.get(), 0);
    PressPlan plan;
    plan.line = 17;
    plan.hold = std::chrono::milliseconds(30);
    plan.bounce.count = 2;
    const auto start = std::chrono::steady_clock::now();
    board.press(plan);
    EXPECT_GE(std::chrono::steady_clock::now() - start, plan.playing_time());
    EXPECT_NE(poll_events(value.get(), POLLPRI, 1000ms) & POLLPRI, 0) << "the line changed";
    EXPECT_EQ(read_at(value.get(), 0), "0\n");
    plan.line = 99;
    EXPECT_THROW(board.press(plan), std::runtime_error) << "not a line of the board";
}

}  // namespace
}  // namespace pinpub::sim::test
