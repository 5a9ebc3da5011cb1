// Poll behaviour of the board's value files, which must match sysfs: a report from the open
// until the first read, cleared by any read, set again only by edges the line's edge setting
// selects, and a permanent report on files whose line has been unexported. The rules shared
// with the real kernel are also in tests/fidelity_test.cpp, which runs on both.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "gpio_files.h"

namespace pinpub::sim::test {
namespace {

using namespace std::chrono_literals;

const std::string kValue17 = kGpio + "/gpio17/value";

// Runs `action` on another thread once the calling thread sits in poll(); the caller then
// polls. Either order of poll and action is a correct outcome, only a lost wake-up is not.
class WhileBlocked {
public:
    template <typename Action>
    explicit WhileBlocked(Action action)
        : thread_([this, action, poller = ::gettid()] {
              if (!wait_until_in_poll(poller, 10s)) {
                  failure_ = "the test thread never reached poll()";
                  return;
              }
              try {
                  action();
              } catch (const std::exception& error) {
                  failure_ = error.what();
              }
          })
    {
    }
    ~WhileBlocked()
    {
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    WhileBlocked(const WhileBlocked&) = delete;
    WhileBlocked& operator=(const WhileBlocked&) = delete;

    // The failure of the action, once it has finished.
    std::string join()
    {
        thread_.join();
        return failure_;
    }

private:
    std::string failure_;
    std::thread thread_;
};

TEST_F(SimulatedBoard, ValueFileReportsFromOpenUntilAnyRead)
{
    ASSERT_EQ(write_file(kGpio + "/export", "17"), 0);
    const Fd value = open_file(kValue17, O_RDONLY);
    ASSERT_TRUE(value);

    // Like sysfs: always readable, plus the report.
    EXPECT_EQ(poll_events(value.get(), POLLIN | POLLPRI, 0ms), POLLIN | POLLPRI | POLLERR);
    EXPECT_EQ(poll_events(value.get(), POLLPRI, 0ms), kReport) << "polling alone must not clear the report";
    EXPECT_EQ(read_at(value.get(), 0), "0\n");
    EXPECT_EQ(poll_events(value.get(), POLLIN | POLLPRI, 0ms), POLLIN);

    // Each read formats the value anew and serves it from its offset.
    EXPECT_EQ(read_at(value.get(), 1), "\n");
    EXPECT_EQ(read_at(value.get(), 2), "");
    EXPECT_EQ(read_at(value.get(), 100), "");
}

TEST_F(SimulatedBoard, FailingReadStillClearsTheReport)
{
    ASSERT_EQ(write_file(kGpio + "/export", "17"), 0);
    board.fail(17, true);
    const Fd value = open_file(kValue17, O_RDONLY);
    ASSERT_TRUE(value);
    ASSERT_EQ(poll_events(value.get(), POLLPRI, 0ms), kReport);

    EXPECT_EQ(read_error(value.get()), EIO);
    EXPECT_EQ(poll_events(value.get(), POLLPRI, 0ms), 0);

    board.fail(17, false);
    EXPECT_EQ(read_at(value.get(), 0), "0\n");
}

TEST_F(SimulatedBoard, OnlyEdgesSelectedByTheEdgeSettingReport)
{
    struct Case {
        const char* edge;
        int from;
        int to;
        bool reported;
    };
    const Case cases[] = {
        {"rising", 0, 1, true}, {"rising", 1, 0, false}, {"falling", 1, 0, true}, {"falling", 0, 1, false},
        {"both", 0, 1, true},   {"both", 1, 0, true},    {"none", 0, 1, false},   {"none", 1, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("edge ") + c.edge + ", " + std::to_string(c.from) + " -> " + std::to_string(c.to));
        board.reset();
        board.set(17, c.from);  // a line keeps its level while not exported
        ASSERT_EQ(write_file(kGpio + "/export", "17"), 0);
        ASSERT_EQ(write_file(kGpio + "/gpio17/edge", c.edge), 0);
        const Fd value = open_file(kValue17, O_RDONLY);
        ASSERT_TRUE(value);
        EXPECT_EQ(read_at(value.get(), 0), std::to_string(c.from) + "\n");

        board.set(17, c.to);  // answered only after the board has applied it
        EXPECT_EQ(poll_events(value.get(), POLLPRI, 0ms), c.reported ? kReport : 0);
        EXPECT_EQ(read_at(value.get(), 0), std::to_string(c.to) + "\n");
        EXPECT_EQ(poll_events(value.get(), POLLPRI, 0ms), 0);
    }
}

TEST_F(SimulatedBoard, EdgeWakesEveryBlockedOpenFile)
{
    ASSERT_EQ(write_file(kGpio + "/export", "17"), 0);
    ASSERT_EQ(write_file(kGpio + "/gpio17/edge", "rising"), 0);
    const Fd first = open_file(kValue17, O_RDONLY);
    const Fd second = open_file(kValue17, O_RDONLY);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(read_at(first.get(), 0), "0\n");
    EXPECT_EQ(read_at(second.get(), 0), "0\n");

    WhileBlocked edge([this] { board.set(17, 1); });
    EXPECT_EQ(poll_events(first.get(), POLLPRI, 10s), kReport);
    EXPECT_EQ(edge.join(), "");
    EXPECT_EQ(poll_events(second.get(), POLLPRI, 0ms), kReport) << "each open file keeps its own report";
    EXPECT_EQ(read_at(first.get(), 0), "1\n");
}

TEST_F(SimulatedBoard, UnexportKillsOpenFilesForGood)
{
    // As in the kernel, a poll that waits on the file when the line goes is not woken: it
    // runs to its timeout. The unexport must come while the poll waits, else the try tells
    // nothing and is made again with a longer timeout.
    Fd value;
    bool unexported_while_waiting = false;
    for (auto timeout = 1000ms; !unexported_while_waiting && timeout <= 8000ms; timeout *= 2) {
        SCOPED_TRACE("poll timeout " + std::to_string(timeout.count()) + " ms");
        ASSERT_EQ(write_file(kGpio + "/export", "17"), 0);
        value = open_file(kValue17, O_RDONLY);
        ASSERT_TRUE(value);
        EXPECT_EQ(read_at(value.get(), 0), "0\n");
        std::atomic<bool> unexported{false};
        WhileBlocked unexport([&unexported] {
            if (const int error = write_file(kGpio + "/unexport", "17\n")) {
                throw std::runtime_error(std::string("unexport: ") + std::strerror(error));
            }
            unexported = true;
        });
        EXPECT_EQ(poll_events(value.get(), POLLPRI, timeout), 0) << "the unexport woke a blocked poller";
        unexported_while_waiting = unexported;
        ASSERT_EQ(unexport.join(), "");
    }
    ASSERT_TRUE(unexported_while_waiting) << "the unexport never came while the poll waited";

    EXPECT_EQ(poll_events(value.get(), POLLPRI, 0ms), kReport) << "a dead file reports at once";
    EXPECT_EQ(read_error(value.get()), ENODEV);
    EXPECT_EQ(poll_events(value.get(), POLLPRI, 0ms), kReport) << "reads do not clear a dead file";

    // A new export is a new file: the old descriptor stays dead, a new one works.
    ASSERT_EQ(write_file(kGpio + "/export", "17"), 0);
    EXPECT_EQ(read_error(value.get()), ENODEV);
    EXPECT_EQ(poll_events(value.get(), POLLPRI, 0ms), kReport);
    const Fd fresh = open_file(kValue17, O_RDONLY);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(read_at(fresh.get(), 0), "0\n");
}

}  // namespace
}  // namespace pinpub::sim::test
