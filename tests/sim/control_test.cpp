// The control channel: each kind of command changes what the sysfs files show, bad requests
// and board-side errors come back as exceptions, and a dialled digit appears as the right
// sequence of edges on the dial and pulse lines.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "gpio_files.h"
#include "sim/request.h"

namespace pinpub::sim::test {
namespace {

using namespace std::chrono_literals;

TEST_F(SimulatedBoard, SetAndGetFollowTheLine) {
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

TEST_F(SimulatedBoard, RefusedLineCannotBeExported) {
    board.refuse(17, true);
    EXPECT_EQ(write_file(kGpio + "/export", "17"), EBUSY);
    struct stat st{};
    EXPECT_NE(::stat((kGpio + "/gpio17").c_str(), &st), 0);
    EXPECT_EQ(write_file(kGpio + "/export", "18"), 0) << "only the refused line is affected";

    board.refuse(17, false);
    EXPECT_EQ(write_file(kGpio + "/export", "17"), 0);
    EXPECT_EQ(::stat((kGpio + "/gpio17/value").c_str(), &st), 0);
}

TEST_F(SimulatedBoard, ErrorsComeBackAsExceptions) {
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
TEST_F(SimulatedBoard, SeveralLevelsChangeAtOneInstant) {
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
    setter.join();
    ASSERT_GT(ready, 0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(entries[i].revents & POLLPRI, POLLPRI) << "line " << lines[i];
        EXPECT_EQ(read_at(values[i].get(), 0), "1\n");
    }

    EXPECT_THROW(board.set({{17, 0}, {99, 1}}), std::runtime_error);
    EXPECT_EQ(board.get(17), 1);
}

TEST(ControlRequest, ParsesCommandsAndRejectsBadOnes) {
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

TEST_F(SimulatedBoard, DialledThreeShowsAsEdgesOnBothLines) {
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

}  // namespace
}  // namespace pinpub::sim::test
