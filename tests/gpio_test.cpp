// GPIO lines and the hub's lines on the simulated board, which is mounted at
// /sys/class/gpio by the launcher that runs this test. The board's journal shows every
// write that reached it; the captured log shows every reading.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "gpio/gpio.h"
#include "log/log.h"
#include "log_capture.h"
#include "process.h"
#include "server/server.h"
#include "sim/board_client.h"

namespace {

class GpioTest : public ::testing::Test {
protected:
    GpioTest() : board_() { board_.reset(); }

    // Position of the value file of `line`.
    static off_t position(const Gpio& line) { return lseek(line.fd, 0, SEEK_CUR); }

    // A handler that records the values it is called with under `name`, and logs a line so
    // that its place among the log lines shows.
    std::function<void(int)> recorder(const std::string& name)
    {
        return [this, name](int value) {
            calls_.push_back(name + "=" + std::to_string(value));
            log_begin(*L::log.dest, "handler ") << name << std::endl;
        };
    }

    // Line `pin`, opened at `level`, with the handler "a" appended and the log cleared.
    Gpio opened_line(int pin, int level)
    {
        board_.set(pin, level);
        Gpio line(pin);
        line.open();
        line.handlers.push_back(recorder("a"));
        log_.clear();
        return line;
    }

    pinpub::sim::BoardClient board_;
    LogCapture log_;
    std::vector<std::string> calls_;
};

TEST_F(GpioTest, ConstructionExportsAndConfiguresInOrderWithoutNewlines)
{
    board_.clear_journal();
    const Gpio line(17);
    EXPECT_EQ(board_.journal(), (std::vector<std::string>{
                                    R"(export "17" ok)",
                                    R"(gpio17/direction "in" ok)",
                                    R"(gpio17/edge "both" ok)",
                                }));
    EXPECT_EQ(line.path, "/sys/class/gpio/gpio17/value");
    EXPECT_EQ(line.fd, -1);
    EXPECT_EQ(line.value(), Gpio::kNoLevel);
    EXPECT_TRUE(log_.messages().empty());
}

TEST_F(GpioTest, AlreadyExportedLineIsConfiguredLikeAnyOther)
{
    const Gpio first(23);
    board_.clear_journal();
    Gpio second(23);
    EXPECT_EQ(board_.journal(), (std::vector<std::string>{
                                    R"(export "23" EBUSY)",
                                    R"(gpio23/direction "in" ok)",
                                    R"(gpio23/edge "both" ok)",
                                }));
    second.open();
    EXPECT_EQ(second.value(), 0);
}

TEST_F(GpioTest, LineWithoutDescriptorClosesNothingWhenDestroyed)
{
    const int probe = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(probe, 0);
    {
        const Gpio never_opened(17);
    }
    {
        Gpio opened(24);
        opened.open();
        const int fd = opened.fd;
        const Gpio moved(std::move(opened));
        EXPECT_EQ(opened.fd, -1);
        EXPECT_EQ(moved.fd, fd);
        EXPECT_NE(fcntl(fd, F_GETFD), -1) << "the moved-from line closed the descriptor";
    }
    EXPECT_NE(fcntl(probe, F_GETFD), -1);
    close(probe);
}

// Writes `text` to a file of the board as another program would, checking that it took.
void write_board_file(const std::string& name, const std::string& text)
{
    const std::string file = "/sys/class/gpio/" + name;
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << file << ": " << strerror(errno);
    EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()))
        << file << ": " << strerror(errno);
    close(fd);
}

TEST_F(GpioTest, FailedSettingNamesTheLineTheFileTheErrorAndTheCause)
{
    const struct {
        const char* name;
        int pin;
        std::function<void(pinpub::sim::BoardClient&)> arrange;
        std::string error;
        std::vector<std::string> journal;  // every write that reached the board
    } cases[] = {
        {"held by a driver",
         5,
         [](auto& board) { board.refuse(5, true); },
         "line 5: write /sys/class/gpio/export: Device or resource busy "
         "(the line is held by a kernel driver or another program)",
         {R"(export "5" EBUSY)"}},
        {"no such line",
         99,
         [](auto&) {},
         "line 99: write /sys/class/gpio/export: Invalid argument "
         "(the kernel has no line 99: it shows no GPIO chip in /sys/class/gpio/)",
         {R"(export "99" EINVAL)"}},
        // Not turned into an input: its direction is not written.
        {"an output of another program",
         6,
         [](auto&) {
             write_board_file("export", "6");
             write_board_file("gpio6/direction", "high");
         },
         "line 6: write /sys/class/gpio/export: Device or resource busy (another program has exported it as an "
         "output; pinpub does not turn it into an input: unexport it first (echo 6 > /sys/class/gpio/unexport))",
         {R"(export "6" ok)", R"(gpio6/direction "high" ok)", R"(export "6" EBUSY)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        board_.reset();
        c.arrange(board_);
        try {
            const Gpio line(c.pin);
            ADD_FAILURE() << "the line was configured";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.error);
        }
        EXPECT_EQ(board_.journal(), c.journal);
    }
}

TEST_F(GpioTest, ValueFileThatCannotBeOpenedThrowsNamingThePath)
{
    Gpio line(5);
    // Gone before the open, as when another program unexports it at that moment.
    write_board_file("unexport", "5");
    try {
        line.open();
        FAIL() << "open succeeded";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOENT);
        EXPECT_STREQ(e.what(), "open /sys/class/gpio/gpio5/value: No such file or directory");
    }
    EXPECT_EQ(line.fd, -1);
    EXPECT_TRUE(log_.messages().empty());
}

TEST_F(GpioTest, ReadingIsLoggedWithTheFilesNewlineAndStored)
{
    board_.set(17, 1);
    Gpio line(17);
    line.handlers.push_back(recorder("a"));
    line.open();
    EXPECT_EQ(log_.messages(), (std::vector<std::string>{"17has value 1", "", "handler a"}));
    EXPECT_EQ(line.value(), 1);
    EXPECT_EQ(position(line), 0);
    EXPECT_EQ(calls_, (std::vector<std::string>{"a=1"}));
}

TEST_F(GpioTest, FirstReadingIsStoredAndReportedAlsoWhenZero)
{
    Gpio line(17);
    line.handlers.push_back(recorder("a"));
    line.open();
    EXPECT_EQ(line.value(), 0);
    EXPECT_EQ(calls_, (std::vector<std::string>{"a=0"}));
}

TEST_F(GpioTest, SameReadingCallsNoHandlerAndRewinds)
{
    Gpio line = opened_line(17, 1);
    // Without the rewind the second read would start past the text and read nothing.
    line.update();
    line.update();
    EXPECT_EQ(log_.messages(), (std::vector<std::string>{"17has value 1", "", "17has value 1", ""}));
    EXPECT_TRUE(calls_.empty());
    EXPECT_EQ(position(line), 0);
}

TEST_F(GpioTest, EmptyReadCountsAsZeroAndRewinds)
{
    Gpio line = opened_line(17, 1);
    lseek(line.fd, 2, SEEK_SET);
    line.update();
    EXPECT_EQ(log_.messages(), (std::vector<std::string>{"17has value ", "handler a"}));
    EXPECT_EQ(line.value(), 0);
    EXPECT_EQ(position(line), 0);
    line.update();
    EXPECT_EQ(line.value(), 1);
    EXPECT_EQ(calls_, (std::vector<std::string>{"a=0", "a=1"}));
}

TEST_F(GpioTest, FailedReadChangesNothing)
{
    Gpio line = opened_line(17, 1);
    board_.set(17, 0);
    board_.fail(17, true);
    lseek(line.fd, 1, SEEK_SET);
    line.update();
    EXPECT_EQ(log_.messages(),
              (std::vector<std::string>{"cannot read value!",
                                        "line 17: read /sys/class/gpio/gpio17/value: Input/output error"}));
    EXPECT_EQ(line.value(), 1);
    EXPECT_EQ(position(line), 1) << "a failed read must not rewind";
    EXPECT_TRUE(calls_.empty());
    EXPECT_EQ(line.read_error, EIO);

    board_.fail(17, false);
    lseek(line.fd, 0, SEEK_SET);
    line.update();
    EXPECT_EQ(line.read_error, 0) << "a good read clears the error";
    EXPECT_EQ(line.value(), 0);
}

TEST_F(GpioTest, NoReadingYetGivesNoLevel)
{
    board_.fail(17, true);
    Gpio line(17);
    line.open();
    EXPECT_EQ(log_.messages(),
              (std::vector<std::string>{"cannot read value!",
                                        "line 17: read /sys/class/gpio/gpio17/value: Input/output error"}));
    EXPECT_EQ(line.value(), Gpio::kNoLevel);
}

TEST_F(GpioTest, ChangeRunsEveryHandlerInOrderAfterTheValueLine)
{
    Gpio line(24);
    line.open();
    line.handlers.push_back(recorder("first"));
    line.handlers.push_back(recorder("second"));
    log_.clear();
    board_.set(24, 1);
    line.update();
    EXPECT_EQ(log_.messages(), (std::vector<std::string>{"24has value 1", "", "handler first", "handler second"}));
    EXPECT_EQ(calls_, (std::vector<std::string>{"first=1", "second=1"}));
}

// A line fed by events (the character device's) touches no sysfs file and holds no
// descriptor; each reading handed to refresh() is logged, stored and handled exactly as a
// read of a value file, its handlers running only on a change. update() stamps its reading
// with the time of the read.
TEST_F(GpioTest, ReadingsHandedToALineAreHandledAsReadsAre)
{
    board_.clear_journal();
    Gpio fed(17, Gpio::by_events);
    fed.handlers.push_back(recorder("a"));
    EXPECT_TRUE(board_.journal().empty());
    EXPECT_EQ(fed.fd, -1);
    for (const char* reading : {"0\n", "1\n", "1\n", "0\n"}) {
        fed.refresh(reading);
    }
    EXPECT_EQ(log_.messages(),
              (std::vector<std::string>{"17has value 0", "", "handler a", "17has value 1", "", "handler a",
                                        "17has value 1", "", "17has value 0", "", "handler a"}));
    EXPECT_EQ(calls_, (std::vector<std::string>{"a=0", "a=1", "a=0"}));

    Gpio line = opened_line(23, 0);
    const auto before = std::chrono::steady_clock::now();
    board_.set(23, 1);
    line.update();
    EXPECT_GE(line.read_at, before);
    EXPECT_LE(line.read_at, std::chrono::steady_clock::now());
}

TEST_F(GpioTest, GrowingTheVectorKeepsDescriptorsAndHandlers)
{
    std::vector<Gpio> lines;
    lines.emplace_back(17);
    lines[0].open();
    lines[0].handlers.push_back(recorder("a"));
    const int fd = lines[0].fd;
    const size_t capacity = lines.capacity();
    for (int pin = 18; lines.capacity() == capacity; ++pin) {
        lines.emplace_back(pin);
        lines.back().open();
    }
    EXPECT_EQ(lines[0].fd, fd);
    EXPECT_NE(fcntl(fd, F_GETFD), -1);
    board_.set(17, 1);
    lines[0].update();
    EXPECT_EQ(calls_, (std::vector<std::string>{"a=1"}));
    // Every line still holds a descriptor of its own.
    for (size_t i = 0; i < lines.size(); ++i) {
        for (size_t j = i + 1; j < lines.size(); ++j) {
            EXPECT_NE(lines[i].fd, lines[j].fd);
        }
    }
}

class HubLinesTest : public GpioTest {
protected:
    ServerConfig config(std::vector<int> pins)
    {
        return ServerConfig{std::move(pins), free_port(), "tcp://127.0.0.1:"};
    }
};

TEST_F(HubLinesTest, EmptyPinListExportsNothingAndBinds)
{
    board_.clear_journal();
    Server hub(config({}), Server::Watching::none);
    EXPECT_TRUE(hub.lines.empty());
    EXPECT_TRUE(board_.journal().empty());
    EXPECT_TRUE(log_.messages().empty());
}

TEST_F(HubLinesTest, AllLinesAreExportedBeforeEachIsLoggedAndOpened)
{
    board_.set(23, 1);
    board_.clear_journal();
    // Without the watcher, whose start reads the lines once more, the journal and the log
    // hold the hub's own start only.
    Server hub(config({17, 23, 24}), Server::Watching::none);
    const auto journal = board_.journal();
    ASSERT_EQ(journal.size(), 9u);
    EXPECT_EQ(journal[0], R"(export "17" ok)");
    EXPECT_EQ(journal[3], R"(export "23" ok)");
    EXPECT_EQ(journal[6], R"(export "24" ok)");
    auto messages = log_.messages();
    ASSERT_GE(messages.size(), 9u);
    messages.resize(9);
    EXPECT_EQ(messages, (std::vector<std::string>{"17", "17has value 0", "", "23", "23has value 1", "", "24",
                                                  "24has value 0", ""}));
    ASSERT_EQ(hub.lines.size(), 3u);
    EXPECT_EQ(hub.lines[1].value(), 1);
}

TEST_F(HubLinesTest, UnopenableLineEndsTheStartBeforeTheBind)
{
    board_.refuse(24, true);
    // A hub already holds the port, so a bind before the lines would fail first.
    const ServerConfig settings = config({17, 24, 23});
    const Server holder(ServerConfig{{}, settings.port, settings.endpoint_prefix});
    board_.clear_journal();
    try {
        Server hub(settings);
        FAIL() << "the hub started";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "line 24: write /sys/class/gpio/export: Device or resource busy "
                               "(the line is held by a kernel driver or another program)");
    }
    // Line 24 ends the start at its export: line 23 is not touched, no line is opened.
    EXPECT_EQ(board_.journal(), (std::vector<std::string>{R"(export "17" ok)", R"(gpio17/direction "in" ok)",
                                                          R"(gpio17/edge "both" ok)", R"(export "24" EBUSY)"}));
    EXPECT_TRUE(log_.messages().empty());
}

}  // namespace
