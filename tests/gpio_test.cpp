// GPIO lines and the hub's lines on the simulated board, which is mounted at
// /sys/class/gpio by the launcher that runs this test. The board's journal shows every
// write that reached it; the captured log shows every reading.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "sim/board_client.h"
#include "gpio.h"
#include "log.h"
#include "log_capture.h"
#include "process.h"
#include "server.h"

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
    EXPECT_EQ(line.value(), Gpio::no_level);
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

TEST_F(GpioTest, ValueFileThatCannotBeOpenedThrowsNamingThePath)
{
    board_.refuse(5, true);
    Gpio line(5);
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
    EXPECT_EQ(log_.messages(), (std::vector<std::string>{"cannot read value!"}));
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
    EXPECT_EQ(log_.messages(), (std::vector<std::string>{"cannot read value!"}));
    EXPECT_EQ(line.value(), Gpio::no_level);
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
    ServerConfig config(std::vector<int> pins) { return ServerConfig{std::move(pins), free_port(), "tcp://127.0.0.1:"}; }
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
    // A hub already holds the port, so a bind before the opens would fail first.
    const ServerConfig settings = config({17, 24, 23});
    const Server holder(ServerConfig{{}, settings.port, settings.endpoint_prefix});
    try {
        Server hub(settings);
        FAIL() << "the hub started";
    } catch (const std::system_error& e) {
        EXPECT_STREQ(e.what(), "open /sys/class/gpio/gpio24/value: No such file or directory");
    }
    EXPECT_EQ(log_.messages(), (std::vector<std::string>{"17", "17has value 0", "", "24"}));
}

}  // namespace
