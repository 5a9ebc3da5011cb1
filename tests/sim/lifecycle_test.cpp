// A board's start and stop, run by the test itself in a temporary folder: SIGTERM unmounts and
// removes what the board created, even with a file still open, and a board that finds the
// broken mount of a killed predecessor replaces it.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>

#include "board_process.h"
#include "gpio_files.h"

namespace pinpub::sim::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 20s;

TEST(BoardLifecycle, SigtermUnmountsAndRemovesWhatTheBoardCreated)
{
    const TempDir temp;
    const std::string dir = temp.path() + "/board";
    BoardProcess process(PINPUB_SIM_PROGRAM, dir);
    ASSERT_TRUE(process.wait_ready(kLimit));
    ASSERT_TRUE(is_mounted(dir + "/gpio"));
    ASSERT_EQ(write_file(dir + "/gpio/export", "5"), 0);
    const Fd still_open = open_file(dir + "/gpio/gpio5/value", O_RDONLY);
    ASSERT_TRUE(still_open);

    process.signal(SIGTERM);
    const std::optional<int> status = process.wait_exit(kLimit);
    ASSERT_TRUE(status.has_value()) << "the board did not end after SIGTERM";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
    EXPECT_FALSE(is_mounted(dir + "/gpio"));
    struct stat st {};
    EXPECT_NE(::stat(dir.c_str(), &st), 0) << "the board folder, its socket and mount point are gone";
}

TEST(BoardLifecycle, BrokenMountOfAKilledBoardIsReplaced)
{
    const TempDir temp;
    const std::string dir = temp.path();
    {
        BoardProcess killed(PINPUB_SIM_PROGRAM, dir);
        ASSERT_TRUE(killed.wait_ready(kLimit));
        killed.signal(SIGKILL);
        ASSERT_TRUE(killed.wait_exit(kLimit).has_value());
    }
    ASSERT_TRUE(is_mounted(dir + "/gpio"));
    struct stat st {};
    ASSERT_NE(::stat((dir + "/gpio").c_str(), &st), 0);
    ASSERT_EQ(errno, ENOTCONN) << "a killed board leaves a broken mount";

    BoardProcess next(PINPUB_SIM_PROGRAM, dir);
    ASSERT_TRUE(next.wait_ready(kLimit));
    BoardClient(dir).ping();
    EXPECT_EQ(write_file(dir + "/gpio/export", "5"), 0);

    next.signal(SIGTERM);
    ASSERT_TRUE(next.wait_exit(kLimit).has_value());
    EXPECT_FALSE(is_mounted(dir + "/gpio"));
}

}  // namespace
}  // namespace pinpub::sim::test
