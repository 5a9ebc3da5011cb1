// LogLine, the log's stream-free path for the lines of every edge: for every kind of piece,
// for lines longer than its own area and at every length around that area's end, it gives
// the destination the same bytes as log_begin(...) << ... << std::endl; it writes nothing to
// a stream that writes nothing; and through a LineWriter its lines keep their order among
// the lines and the unflushed text of the same thread.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>

#include "log/line_writer.h"
#include "log/log.h"
#include "log/log_line.h"

using namespace pinpub;

namespace {

// The text of `out` with every line's time stamp replaced by "<stamp>"; a line without a
// stamp of the log's form fails the test.
std::string without_stamps(const std::string& text)
{
    static const std::regex stamp(R"(^\S+ \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{1,3}  )");
    std::string out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        EXPECT_TRUE(std::regex_search(line, match, stamp)) << "no time stamp: " << line;
        out += "<stamp>" + match.suffix().str() + "\n";
    }
    return out;
}

struct SameBytesCase {
    std::string name;
    std::function<void(std::ostream&)> by_stream;
    std::function<void(std::ostream&)> by_line;
};

void expect_same_bytes(const SameBytesCase& c)
{
    std::ostringstream stream;
    std::ostringstream line;
    c.by_stream(stream);
    c.by_line(line);
    ASSERT_FALSE(stream.str().empty()) << c.name;
    EXPECT_EQ(without_stamps(line.str()), without_stamps(stream.str())) << c.name;
    EXPECT_EQ(line.str().back(), '\n') << c.name;
}

TEST(LogLineTest, SameBytesAsTheStreamForEveryKindOfPiece)
{
    const std::string bytes("17:\0\x1b[2J\x7f\xe2\x99\xa5 ~", 14);
    const std::string control(100, '\x01');  // escaped, 400 bytes: beyond the line's own area
    const SameBytesCase cases[] = {
        {"text", [](std::ostream& o) { log_begin(o, "hello") << " world" << std::endl; },
         [](std::ostream& o) {
             (LogLine(o) << "hello"
                         << " world")
                 .end();
         }},
        {"heartbeat", [](std::ostream& o) { log_begin(o, "♥") << std::endl; },
         [](std::ostream& o) { (LogLine(o) << "♥").end(); }},
        {"numbers",
         [](std::ostream& o) {
             log_begin(o, static_cast<unsigned>(17))
                 << "has value " << 0 << -1 << ' ' << INT_MIN << ' ' << LONG_MAX << ' ' << LLONG_MIN << ' ' << ULONG_MAX
                 << ' ' << ULLONG_MAX << ' ' << 'c' << std::endl;
         },
         [](std::ostream& o) {
             (LogLine(o) << static_cast<unsigned>(17) << "has value " << 0 << -1 << ' ' << INT_MIN << ' ' << LONG_MAX
                         << ' ' << LLONG_MIN << ' ' << ULONG_MAX << ' ' << ULLONG_MAX << ' ' << 'c')
                 .end();
         }},
        {"text with a zero byte", [](std::ostream& o) { log_begin(o, std::string_view("a\0b", 3)) << std::endl; },
         [](std::ostream& o) { (LogLine(o) << std::string_view("a\0b", 3)).end(); }},
        {"escaped", [&](std::ostream& o) { log_begin(o, "x: ") << printable(bytes) << "\033[0m" << std::endl; },
         [&](std::ostream& o) {
             LogLine line(o);
             line << "x: ";
             line.escaped(bytes) << "\033[0m";
             line.end();
         }},
        {"long, escaped", [&](std::ostream& o) { log_begin(o, "[") << printable(control) << "]" << std::endl; },
         [&](std::ostream& o) {
             LogLine line(o);
             line << "[";
             line.escaped(control) << "]";
             line.end();
         }},
        {"long, then more pieces",
         [](std::ostream& o) { log_begin(o, std::string(300, 'x')) << 42 << std::string(500, 'y') << std::endl; },
         [](std::ostream& o) { (LogLine(o) << std::string(300, 'x') << 42 << std::string(500, 'y')).end(); }},
        {"two lines",
         [](std::ostream& o) {
             log_begin(o, 1) << std::endl;
             log_begin(o, 2) << std::endl;
         },
         [](std::ostream& o) {
             (LogLine(o) << 1).end();
             (LogLine(o) << 2).end();
         }},
    };
    for (const auto& c : cases) {
        expect_same_bytes(c);
    }
}

// The line moves out of its own area wherever a piece crosses the area's end: at every
// length around it, and with the piece that crosses it a number or an escaped byte too.
TEST(LogLineTest, SameBytesAtEveryLengthAroundItsArea)
{
    for (size_t size = 120; size <= 280; ++size) {
        const std::string text(size, 'z');
        expect_same_bytes(
            {"length " + std::to_string(size),
             [&](std::ostream& o) { log_begin(o, text) << 1234567 << printable("\x02") << "." << std::endl; },
             [&](std::ostream& o) {
                 LogLine line(o);
                 line << text << 1234567;
                 line.escaped("\x02") << ".";
                 line.end();
             }});
    }
}

// Like a stream insert into L::log, whose own part has no buffer: nothing is written.
TEST(LogLineTest, WritesNothingToAStreamThatWritesNothing)
{
    testing::internal::CaptureStdout();
    (LogLine(L::log) << "lost" << 42).end();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(L::log.good());
}

// Through a LineWriter, a LogLine hands its line over at once; text this thread has put in
// the stream and not flushed yet goes out first, as it would with a stream's line.
TEST(LogLineTest, KeepsItsPlaceAmongTheStreamsTextInALineWriter)
{
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    {
        LineWriter writer(ends[1]);
        std::ostream out(&writer);
        log_begin(out, "first") << std::endl;
        out << "unflushed, ";
        (LogLine(out) << "second").end();
        (LogLine(out) << "third").end();
        log_begin(out, "fourth") << std::endl;
    }
    close(ends[1]);
    std::string text;
    char chunk[4096];
    for (ssize_t n; (n = read(ends[0], chunk, sizeof chunk)) > 0;) {
        text.append(chunk, static_cast<size_t>(n));
    }
    close(ends[0]);
    // The unflushed text stands before the second line's stamp, so that line has none of
    // its own at the start: it is compared as it is.
    const size_t second = text.find("unflushed, ");
    ASSERT_NE(second, std::string::npos) << text;
    const std::string before = text.substr(0, second);
    const size_t end_of_second = text.find('\n', second);
    ASSERT_NE(end_of_second, std::string::npos) << text;
    const std::string second_line = text.substr(second + 11, end_of_second + 1 - (second + 11));
    const std::string after = text.substr(end_of_second + 1);
    EXPECT_EQ(without_stamps(before), "<stamp>first\n");
    EXPECT_EQ(without_stamps(second_line), "<stamp>second\n");
    EXPECT_EQ(without_stamps(after), "<stamp>third\n<stamp>fourth\n");
}

}  // namespace
