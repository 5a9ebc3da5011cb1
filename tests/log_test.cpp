// The layout of a log line: the time stamp text, the two spaces after it, and the stream
// that only names the destination.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <future>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/line_writer.h"
#include "log/log.h"

using namespace pinpub;

namespace {

// Runs the test body with the time zone set to `zone`, restoring the old setting after.
class ZoneTest : public ::testing::Test {
protected:
    void use_zone(const char* zone)
    {
        const char* old = getenv("TZ");
        had_old_ = old != nullptr;
        if (had_old_) {
            old_ = old;
        }
        setenv("TZ", zone, 1);
        tzset();
    }
    void TearDown() override
    {
        if (had_old_) {
            setenv("TZ", old_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    bool had_old_ = false;
    std::string old_;
};

// 2026-12-31 09:03:27 UTC
constexpr time_t instant = 1798707807;

struct MillisCase {
    suseconds_t micros;
    const char* text;
};

TEST_F(ZoneTest, MillisecondsHaveNoLeadingZeros)
{
    use_zone("UTC");
    const MillisCase cases[] = {
        {0, "UTC 2026-12-31 09:03:27.0"},        {7000, "UTC 2026-12-31 09:03:27.7"},
        {7999, "UTC 2026-12-31 09:03:27.7"},     {70000, "UTC 2026-12-31 09:03:27.70"},
        {700000, "UTC 2026-12-31 09:03:27.700"}, {999999, "UTC 2026-12-31 09:03:27.999"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_timestamp(timeval{instant, c.micros}), c.text) << c.micros << " us";
    }
}

TEST_F(ZoneTest, LocalTimeAndZoneAbbreviation)
{
    use_zone("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(format_timestamp(timeval{instant, 45000}), "CET 2026-12-31 10:03:27.45");
    // 2026-07-01 12:00:00 UTC, summer time
    EXPECT_EQ(format_timestamp(timeval{1782907200, 0}), "CEST 2026-07-01 14:00:00.0");
}

TEST_F(ZoneTest, LineStartsWithStampAndTwoSpaces)
{
    use_zone("UTC");
    std::ostringstream out;
    log_begin(out, "hello") << " world" << std::endl;
    log_begin(out, 17) << std::endl;
    log_begin(out, 12345u) << std::endl;

    std::istringstream lines(out.str());
    const char* expected[] = {"hello world", "17", "12345"};
    for (const char* message : expected) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line));
        ASSERT_EQ(line.rfind("UTC ", 0), 0u) << line;
        // "UTC YYYY-MM-DD HH:MM:SS." is 24 characters, then one to three digits.
        const size_t gap = line.find("  ");
        ASSERT_NE(gap, std::string::npos) << line;
        EXPECT_GE(gap, 25u);
        EXPECT_LE(gap, 27u);
        EXPECT_EQ(line.substr(gap + 2), message);
    }
    std::string rest;
    EXPECT_FALSE(std::getline(lines, rest));
}

TEST(Logstream, PointsAtStdoutAndDiscardsOwnText)
{
    EXPECT_EQ(L::log.dest, &std::cout);
    testing::internal::CaptureStdout();
    L::log << "lost" << 42 << std::endl;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(L::log.good());
}

TEST(Printable, EscapesEverythingButPrintableAscii)
{
    const struct {
        std::string in;
        const char* out;
    } cases[] = {
        {"17:", "17:"},
        {std::string("\x01"
                     "17",
                     3),
         "\\x0117"},
        {std::string("\0", 1), "\\x00"},
        {"\x1b[2J\x7f", "\\x1b[2J\\x7f"},
        {"\xe2\x99\xa5 ~", "\\xe2\\x99\\xa5 ~"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(printable(c.in), c.out);
    }
}

// Two threads write lines in several pieces each through one LineWriter: every line comes
// out whole, and each thread's lines in their order. Text not yet flushed is not written.
TEST(LineWriterTest, LinesOfTwoThreadsNeverMix)
{
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    constexpr int lines_per_thread = 2000;
    // Room for all of it, so that the writers never wait for the reader.
    ASSERT_GE(fcntl(ends[1], F_SETPIPE_SZ, 1 << 20), 1 << 19);
    LineWriter writer(ends[1]);
    const auto write_lines = [&writer](char mark) {
        std::ostream out(&writer);
        for (int i = 0; i < lines_per_thread; ++i) {
            out << mark << ' ' << i << ' ' << std::string(40, mark) << std::endl;
        }
        out << "unflushed";
    };
    std::thread a(write_lines, 'a');
    std::thread b(write_lines, 'b');
    a.join();
    b.join();
    close(ends[1]);

    std::string text;
    char chunk[65536];
    for (ssize_t n; (n = read(ends[0], chunk, sizeof chunk)) > 0;) {
        text.append(chunk, static_cast<size_t>(n));
    }
    close(ends[0]);
    std::istringstream lines(text);
    int next[2] = {0, 0};
    for (std::string line; std::getline(lines, line);) {
        ASSERT_FALSE(line.empty());
        const int who = line[0] == 'a' ? 0 : 1;
        const char mark = who == 0 ? 'a' : 'b';
        ASSERT_EQ(line, std::string(1, mark) + " " + std::to_string(next[who]) + " " + std::string(40, mark));
        ++next[who];
    }
    EXPECT_EQ(next[0], lines_per_thread);
    EXPECT_EQ(next[1], lines_per_thread);
}

// The ends of one output a stalled reader may sit on: the end the writer gets and the end
// the test reads.
struct Output {
    int write_end = -1;
    int read_end = -1;
};

Output unread_pipe()
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return {};
    }
    fcntl(ends[1], F_SETPIPE_SZ, 4096);  // the smallest pipe, so that it fills at once
    return {ends[1], ends[0]};
}

Output unread_socket()
{
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return {};
    }
    return {ends[1], ends[0]};
}

Output unread_terminal()
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        return {};
    }
    const int slave = open(ptsname(master), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    termios mode{};
    if (slave < 0 || tcgetattr(slave, &mode) != 0) {
        return {};
    }
    cfmakeraw(&mode);  // bytes as written: no "\r" before each "\n"
    tcsetattr(slave, TCSANOW, &mode);
    return {slave, master};
}

// The lines of an output, read with a deadline for each.
class Lines {
public:
    explicit Lines(int fd) : fd_(fd) {}

    // The next whole line without its newline, or nothing when none comes within `timeout`.
    std::optional<std::string> next(std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const size_t end = text_.find('\n');
            if (end != std::string::npos) {
                std::string line = text_.substr(0, end);
                text_.erase(0, end + 1);
                return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd item{fd_, POLLIN, 0};
            if (left.count() <= 0 || poll(&item, 1, static_cast<int>(left.count())) != 1) {
                return std::nullopt;
            }
            char chunk[65536];
            const ssize_t got = read(fd_, chunk, sizeof chunk);
            if (got <= 0) {
                return std::nullopt;
            }
            text_.append(chunk, static_cast<size_t>(got));
        }
    }

private:
    int fd_;
    std::string text_;
};

// A reader that stops reading a pipe, a socket or a terminal: writing never waits for it,
// the shared description stays blocking, and once the reader reads again every line is
// there, in order, up to one line that counts exactly the lines dropped, and lines written
// after that come after it.
TEST(LineWriterTest, StalledReaderNeverStopsTheWriterAndDropsAreCounted)
{
    const struct {
        const char* name;
        Output (*make)();
    } cases[] = {{"pipe", unread_pipe}, {"socket", unread_socket}, {"terminal", unread_terminal}};
    constexpr int lines = 20000;
    const std::regex drop_line(R"(.*  ([0-9]+) log lines dropped: the log reader was stalled)");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Output output = c.make();
        ASSERT_GE(output.write_end, 0) << "cannot make an output: " << strerror(errno);
        const int flags_before = fcntl(output.write_end, F_GETFL);
        {
            LineWriter writer(output.write_end, 8192);
            std::ostream out(&writer);
            auto writing = std::async(std::launch::async, [&] {
                for (int i = 0; i < lines; ++i) {
                    out << "line " << i << ' ' << std::string(40, 'x') << std::endl;
                }
            });
            Lines got(output.read_end);
            if (writing.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
                while (got.next(std::chrono::milliseconds(1000))) {
                    // frees the writer before the failure
                }
                FAIL() << "the writer waited for the reader";
            }
            EXPECT_EQ(fcntl(output.write_end, F_GETFL), flags_before);

            int next = 0;
            long dropped = -1;
            while (dropped < 0) {
                const auto line = got.next(std::chrono::seconds(20));
                ASSERT_TRUE(line) << "no drop line after " << next << " lines";
                std::smatch match;
                if (std::regex_match(*line, match, drop_line)) {
                    dropped = std::stol(match[1]);
                } else {
                    ASSERT_EQ(*line, "line " + std::to_string(next) + " " + std::string(40, 'x'));
                    ++next;
                }
            }
            EXPECT_GT(dropped, 0);
            EXPECT_EQ(next + dropped, lines);

            out << "after" << std::endl;
            EXPECT_EQ(got.next(std::chrono::seconds(20)), "after");
        }
        close(output.write_end);
        close(output.read_end);
    }
}

}  // namespace
