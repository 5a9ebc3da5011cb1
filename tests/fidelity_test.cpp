// The rules of the sysfs GPIO files that the daemon relies on, as one table: how a value
// file reports and reads (from its open, after an edge, at the end of its text, after its
// line is unexported), and what export, direction, edge and value writes accept. The same
// program runs on the simulated board (through scripts/run-simulated) and on a real kernel's
// gpio-sim chips (PINPUB_TEST_BOARD=kernel in the real-kernel guest); each row's expected
// transcript is the kernel's, so a pass on both boards shows that they agree. A failing row
// prints the board, the transcript it got and the one expected.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "sim/board_control.h"
#include "sim/fd.h"
#include "sim/gpio_files.h"

namespace {

using namespace std::chrono_literals;
using pinpub::sim::BoardControl;
using pinpub::sim::Fd;
using pinpub::sim::test::wait_until_in_poll;

const std::string kGpio = "/sys/class/gpio";
// A number that belongs to no line of either board.
const std::string kUnknownLine = "30000";

std::string errno_name(int error)
{
    if (error == 0) {
        return "ok";
    }
    const char* name = ::strerrorname_np(error);
    return name != nullptr ? name : "errno " + std::to_string(error);
}

std::string escaped(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text) {
        out += c == '\n' ? std::string("\\n") : std::string(1, c);
    }
    return out + "\"";
}

// One write(2) of `bytes` to `path`: "ok" or the errno's name.
std::string write_file(const std::string& path, const std::string& bytes)
{
    const Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd) {
        return "open " + errno_name(errno);
    }
    return ::write(fd.get(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) ? "ok"
                                                                                               : errno_name(errno);
}

// The poll report of an open file, as `poll 0xa`, `poll 0` (nothing) or `woken 0xa`.
class OpenFile {
public:
    explicit OpenFile(const std::string& path) : path_(path), fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC))
    {
        if (!fd_) {
            ADD_FAILURE() << "open " << path << ": " << std::strerror(errno);
        }
    }

    // The events a poll for POLLPRI reports at once.
    std::string poll() const { return "poll " + hex(poll_for(0ms)); }
    // A poll that waits for a report, at most `limit`: the report, or 0 when none came.
    std::string wait(std::chrono::milliseconds limit) const { return "wait " + hex(poll_for(limit)); }
    // read(2) from the file position; the text, or the errno's name.
    std::string read(std::size_t size = 256) const
    {
        char buffer[256];
        const ssize_t n = ::read(fd_.get(), buffer, std::min(size, sizeof(buffer)));
        return n < 0 ? "read " + errno_name(errno)
                     : "read " + escaped(std::string(buffer, static_cast<std::size_t>(n)));
    }
    // pread(2) at `offset`.
    std::string read_at(off_t offset) const
    {
        char buffer[256];
        const ssize_t n = ::pread(fd_.get(), buffer, sizeof(buffer), offset);
        const std::string what = "pread@" + std::to_string(offset) + " ";
        return n < 0 ? what + errno_name(errno) : what + escaped(std::string(buffer, static_cast<std::size_t>(n)));
    }
    std::string rewind() const { return ::lseek(fd_.get(), 0, SEEK_SET) == 0 ? "rewind" : "rewind failed"; }
    int fd() const { return fd_.get(); }

    // Events of a poll that waited at most `limit`; 0 when it ran to its timeout (at which
    // the kernel looks at the file once more, so a report found only then woke nobody).
    short poll_for(std::chrono::milliseconds limit) const
    {
        pollfd waiting{fd_.get(), POLLPRI, 0};
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // Rounded up: a poll that runs to its timeout then returns at or after the deadline.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            const int ready = ::poll(&waiting, 1, static_cast<int>(std::max<long long>(0, left.count())));
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready <= 0 || (limit.count() > 0 && std::chrono::steady_clock::now() >= deadline)) {
                return 0;
            }
            return waiting.revents;
        }
    }

private:
    static std::string hex(short events)
    {
        std::ostringstream out;
        out << "0x" << std::hex << events;
        return out.str();
    }

    std::string path_;
    Fd fd_;
};

// The transcript of one row: what each step gave, separated by "; ".
class Transcript {
public:
    Transcript& operator<<(const std::string& step)
    {
        text_ += (text_.empty() ? "" : "; ") + step;
        return *this;
    }
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

class FidelityTest : public ::testing::Test {
protected:
    FidelityTest() { board_.reset(); }
    ~FidelityTest() override { board_.reset(); }

    std::string number(int pin) const { return std::to_string(board_.line_number(pin)); }
    std::string folder(int pin) const { return kGpio + "/gpio" + number(pin); }
    std::string exported(int pin) const { return "export " + write_file(kGpio + "/export", number(pin)); }
    std::string attribute(int pin, const std::string& name, const std::string& bytes) const
    {
        return name + " " + escaped(bytes) + " " + write_file(folder(pin) + "/" + name, bytes);
    }
    // Sets the input level and waits (bounded) until `file` reports it; "edge" when it did,
    // "no edge" when it did not within the bound.
    std::string edge(const OpenFile& file, int pin, int level, std::chrono::milliseconds limit = 10s) const
    {
        board_.set(pin, level);
        return file.poll_for(limit) != 0 ? "edge" : "no edge";
    }

    const BoardControl& board_ = pinpub::sim::board_control();
};

constexpr int kPin = 17;

struct Row {
    const char* rule;
    std::function<std::string()> run;
    const char* expected;
};

TEST_F(FidelityTest, EveryRuleAgreesWithTheKernel)
{
    const Row rows[] = {
        {"a value file reports from its open until the first read; polling does not clear it",
         [&] {
             Transcript t;
             t << exported(kPin);
             const OpenFile value(folder(kPin) + "/value");
             t << value.poll() << value.poll() << value.read() << value.poll();
             return t.text();
         },
         "export ok; poll 0xa; poll 0xa; read \"0\\n\"; poll 0x0"},
        {"direction and edge files report from their open until a read",
         [&] {
             Transcript t;
             t << exported(kPin);
             const OpenFile direction(folder(kPin) + "/direction");
             const OpenFile edge(folder(kPin) + "/edge");
             t << direction.poll() << direction.read() << direction.poll() << edge.poll() << edge.read() << edge.poll();
             return t.text();
         },
         "export ok; poll 0xa; read \"in\\n\"; poll 0x0; poll 0xa; read \"none\\n\"; poll 0x0"},
        {"an edge sets the report; a read at offset 0 clears it",
         [&] {
             Transcript t;
             t << exported(kPin) << attribute(kPin, "edge", "both");
             const OpenFile value(folder(kPin) + "/value");
             t << value.read() << edge(value, kPin, 1) << value.poll() << value.read_at(0) << value.poll();
             return t.text();
         },
         "export ok; edge \"both\" ok; read \"0\\n\"; edge; poll 0xa; pread@0 \"1\\n\"; poll 0x0"},
        // The value file is a preallocated sysfs attribute: every read formats it and takes
        // the report, also a read that goes on at the end of the text.
        {"a value file read at the end of the text gives 0 bytes and takes the report",
         [&] {
             Transcript t;
             t << exported(kPin) << attribute(kPin, "edge", "both");
             const OpenFile value(folder(kPin) + "/value");
             t << value.read() << edge(value, kPin, 1) << value.read() << value.poll() << value.rewind() << value.read()
               << value.poll();
             return t.text();
         },
         "export ok; edge \"both\" ok; read \"0\\n\"; edge; read \"\"; poll 0x0; rewind; read \"1\\n\"; "
         "poll 0x0"},
        {"a value file read that goes on part-way formats anew and takes the report",
         [&] {
             Transcript t;
             t << exported(kPin) << attribute(kPin, "edge", "both");
             const OpenFile value(folder(kPin) + "/value");
             t << value.read(1) << value.poll() << edge(value, kPin, 1) << value.read() << value.poll();
             return t.text();
         },
         "export ok; edge \"both\" ok; read \"0\"; poll 0x0; edge; read \"\\n\"; poll 0x0"},
        // Direction and edge files are sequential kernfs files: a read that goes on where
        // the last ended is served from the text formatted then.
        {"a direction file read that goes on part-way serves the text formatted before",
         [&] {
             Transcript t;
             t << exported(kPin);
             const OpenFile direction(folder(kPin) + "/direction");
             t << direction.read(1) << attribute(kPin, "direction", "out") << direction.read() << direction.read()
               << direction.rewind() << direction.read() << direction.read_at(1);
             return t.text();
         },
         "export ok; read \"i\"; direction \"out\" ok; read \"n\\n\"; read \"\"; rewind; read \"out\\n\"; "
         "pread@1 \"ut\\n\""},
        // (What an output drives once unexported is the chip's: gpio-sim drops it to the pull,
        // a real chip goes on driving it, the simulated board too; so it is not a row.)
        {"a line keeps its direction across an unexport; a new export has no edge",
         [&] {
             Transcript t;
             t << exported(kPin) << attribute(kPin, "direction", "high") << attribute(kPin, "edge", "none");
             t << "unexport " + write_file(kGpio + "/unexport", number(kPin)) << exported(kPin);
             const OpenFile direction(folder(kPin) + "/direction");
             t << direction.read() << attribute(kPin, "direction", "in") << attribute(kPin, "edge", "rising");
             t << "unexport " + write_file(kGpio + "/unexport", number(kPin)) << exported(kPin);
             const OpenFile edge_again(folder(kPin) + "/edge");
             t << edge_again.read();
             return t.text();
         },
         "export ok; direction \"high\" ok; edge \"none\" ok; unexport ok; export ok; read \"out\\n\"; "
         "direction \"in\" ok; edge \"rising\" ok; unexport ok; export ok; read \"none\\n\""},
        {"a read at any other offset formats the text anew and takes the report, also past its end",
         [&] {
             Transcript t;
             t << exported(kPin) << attribute(kPin, "edge", "both");
             const OpenFile value(folder(kPin) + "/value");
             t << value.read() << edge(value, kPin, 1) << value.read_at(100) << value.poll() << edge(value, kPin, 0)
               << value.read_at(1) << value.poll();
             return t.text();
         },
         "export ok; edge \"both\" ok; read \"0\\n\"; edge; pread@100 \"\"; poll 0x0; edge; pread@1 \"\\n\"; "
         "poll 0x0"},
        {"past the text a read gives 0 bytes",
         [&] {
             Transcript t;
             t << exported(kPin);
             const OpenFile value(folder(kPin) + "/value");
             t << value.read() << value.read() << value.read_at(2) << value.read_at(4096);
             return t.text();
         },
         "export ok; read \"0\\n\"; read \"\"; pread@2 \"\"; pread@4096 \"\""},
        {"only edges the edge setting selects report",
         [&] {
             Transcript t;
             t << exported(kPin);
             const OpenFile value(folder(kPin) + "/value");
             value.read();
             for (const char* setting : {"rising", "falling", "both", "none"}) {
                 t << attribute(kPin, "edge", setting);
                 for (const int level : {1, 0}) {
                     // A selected edge reports at once; 300 ms with no report is taken as none.
                     t << std::to_string(level) + " " + edge(value, kPin, level, 300ms);
                     value.read_at(0);
                 }
             }
             return t.text();
         },
         "export ok; edge \"rising\" ok; 1 edge; 0 no edge; edge \"falling\" ok; 1 no edge; 0 edge; "
         "edge \"both\" ok; 1 edge; 0 edge; edge \"none\" ok; 1 no edge; 0 no edge"},
        {"export: EBUSY for an exported or held line, EINVAL for no line or no number, ERANGE past a long",
         [&] {
             Transcript t;
             const std::string export_file = kGpio + "/export";
             t << exported(kPin) << exported(kPin) << write_file(export_file, kUnknownLine)
               << write_file(export_file, "seventeen") << write_file(export_file, number(kPin) + " ")
               << write_file(export_file, "99999999999999999999") << write_file(export_file, "-1");
             t << "unexport " + write_file(kGpio + "/unexport", number(kPin) + "\n")
               << "unexport " + write_file(kGpio + "/unexport", number(kPin))
               << "export " + write_file(export_file, number(kPin) + "\n");
             board_.refuse(5, true);
             t << "held " + exported(5);
             return t.text();
         },
         "export ok; export EBUSY; EINVAL; EINVAL; EINVAL; ERANGE; EINVAL; unexport ok; unexport EINVAL; "
         "export ok; held export EBUSY"},
        {"direction: in, out, low, high (with or without a newline), nothing else",
         [&] {
             Transcript t;
             t << exported(kPin);
             for (const char* bytes : {"out", "in\n", "high", "low\n", "sideways", "in "}) {
                 t << attribute(kPin, "direction", bytes);
                 const OpenFile direction(folder(kPin) + "/direction");
                 const OpenFile value(folder(kPin) + "/value");
                 t << direction.read() + " " + value.read();
             }
             return t.text();
         },
         "export ok; direction \"out\" ok; read \"out\\n\" read \"0\\n\"; direction \"in\\n\" ok; "
         "read \"in\\n\" read \"0\\n\"; direction \"high\" ok; read \"out\\n\" read \"1\\n\"; "
         "direction \"low\\n\" ok; read \"out\\n\" read \"0\\n\"; direction \"sideways\" EINVAL; "
         "read \"out\\n\" read \"0\\n\"; direction \"in \" EINVAL; read \"out\\n\" read \"0\\n\""},
        {"edge: none, rising, falling, both; a new edge on an output fails with EIO and leaves none",
         [&] {
             Transcript t;
             t << exported(kPin);
             for (const char* bytes : {"rising", "falling\n", "both", "up", "none"}) {
                 t << attribute(kPin, "edge", bytes);
             }
             t << attribute(kPin, "edge", "both") << attribute(kPin, "direction", "out");
             t << attribute(kPin, "edge", "both") << attribute(kPin, "edge", "rising");
             const OpenFile edge(folder(kPin) + "/edge");
             t << edge.read() << attribute(kPin, "edge", "none");
             return t.text();
         },
         "export ok; edge \"rising\" ok; edge \"falling\\n\" ok; edge \"both\" ok; edge \"up\" EINVAL; "
         "edge \"none\" ok; edge \"both\" ok; direction \"out\" ok; edge \"both\" ok; edge \"rising\" EIO; "
         "read \"none\\n\"; edge \"none\" ok"},
        {"value: EPERM on an input; a number on an output, EINVAL for anything else",
         [&] {
             Transcript t;
             t << exported(kPin) << attribute(kPin, "value", "1") << attribute(kPin, "direction", "out")
               << attribute(kPin, "value", "1");
             const OpenFile value(folder(kPin) + "/value");
             t << value.read() << attribute(kPin, "value", "0x0\n") << value.read_at(0)
               << attribute(kPin, "value", "on") << value.read_at(0);
             return t.text();
         },
         "export ok; value \"1\" EPERM; direction \"out\" ok; value \"1\" ok; read \"1\\n\"; "
         "value \"0x0\\n\" ok; pread@0 \"0\\n\"; value \"on\" EINVAL; pread@0 \"0\\n\""},
        {"an unexported line's open files report for good and fail reads with ENODEV, also after a new export",
         [&] {
             Transcript t;
             t << exported(kPin);
             const OpenFile value(folder(kPin) + "/value");
             const OpenFile direction(folder(kPin) + "/direction");
             t << value.read() << direction.read() << write_file(kGpio + "/unexport", number(kPin));
             t << value.poll() << value.read() << value.read_at(0) << value.poll() << direction.read_at(0);
             t << exported(kPin) << value.read_at(0) << value.poll();
             const OpenFile fresh(folder(kPin) + "/value");
             t << fresh.read();
             return t.text();
         },
         "export ok; read \"0\\n\"; read \"in\\n\"; ok; poll 0xa; read ENODEV; pread@0 ENODEV; poll 0xa; "
         "pread@0 ENODEV; export ok; pread@0 ENODEV; poll 0xa; read \"0\\n\""},
        // An adapter unplugged, a driver unbound: on the kernel, gpio-sim's chip taken down.
        {"a chip that goes away ends its exports as an unexport does and takes its numbers with it until it is back",
         [&] {
             Transcript t;
             t << exported(kPin) << attribute(kPin, "edge", "both");
             const OpenFile value(folder(kPin) + "/value");
             t << value.read();
             board_.unplug(true);
             t << "unplugged" << value.poll() << value.read_at(0) << value.poll();
             t << (::access(folder(kPin).c_str(), F_OK) == 0 ? "folder there" : "folder " + errno_name(errno));
             t << exported(kPin) << "unexport " + write_file(kGpio + "/unexport", number(kPin));
             board_.unplug(false);
             t << "back" << value.read_at(0) << value.poll() << exported(kPin);
             const OpenFile fresh(folder(kPin) + "/value");
             t << fresh.read();
             return t.text();
         },
         "export ok; edge \"both\" ok; read \"0\\n\"; unplugged; poll 0xa; pread@0 ENODEV; poll 0xa; folder ENOENT; "
         "export EINVAL; unexport EINVAL; back; pread@0 ENODEV; poll 0xa; export ok; read \"0\\n\""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.rule) + ", on the " + board_.kind());
        board_.reset();
        const std::string got = row.run();
        EXPECT_EQ(got, row.expected);
    }
}

// A poll already waiting on a value file when its line is unexported, or its chip goes
// away, is not woken: it runs to its timeout, and only then sees the report. The removal
// must come while the poll waits; a try in which it came later tells nothing and is made
// again with a longer wait.
TEST_F(FidelityTest, RemovalDoesNotWakeAWaitingPoll)
{
    const struct {
        const char* removal;
        std::function<std::string()> remove;
    } cases[] = {
        {"unexport", [&] { return write_file(kGpio + "/unexport", number(kPin)); }},
        {"chip gone",
         [&] {
             board_.unplug(true);
             return std::string("ok");
         }},
    };
    for (const auto& c : cases) {
        bool removed_while_waiting = false;
        for (auto limit = 1000ms; !removed_while_waiting && limit <= 8000ms; limit *= 2) {
            SCOPED_TRACE(std::string(c.removal) + " on the " + board_.kind() + ", poll timeout " +
                         std::to_string(limit.count()) + " ms");
            board_.reset();
            ASSERT_EQ(exported(kPin), "export ok");
            const OpenFile value(folder(kPin) + "/value");
            ASSERT_EQ(value.read(), "read \"0\\n\"");
            std::atomic<bool> removed{false};
            std::string result;
            std::thread remover([&, poller = static_cast<pid_t>(::gettid())] {
                if (wait_until_in_poll(poller, 10s)) {
                    result = c.remove();
                    removed = true;
                }
            });
            const short woken = value.poll_for(limit);
            removed_while_waiting = removed;
            remover.join();
            ASSERT_EQ(result, "ok");
            EXPECT_EQ(woken, 0) << "the " << c.removal << " woke the waiting poll";
            EXPECT_EQ(value.poll(), "poll 0xa");
        }
        EXPECT_TRUE(removed_while_waiting) << "the " << c.removal << " never came while the poll waited";
    }
    board_.reset();
}

// A read that fails still takes the report, as a kernfs read takes the event before the
// attribute's show fails. Only the simulated board can make a value read fail (EIO); a
// gpio-sim line never fails, so this row runs on the simulated board only.
TEST_F(FidelityTest, FailedReadTakesTheReport)
{
    ASSERT_EQ(exported(kPin), "export ok");
    board_.fail(kPin, true);
    const OpenFile value(folder(kPin) + "/value");
    Transcript t;
    t << value.poll() << value.read() << value.poll();
    board_.fail(kPin, false);
    t << value.read_at(0);
    EXPECT_EQ(t.text(), "poll 0xa; read EIO; poll 0x0; pread@0 \"0\\n\"");
}

}  // namespace
