// A board started with a chip layout: a gpiochipBASE folder per chip with base, ngpio and
// label, as the kernel shows them, and exports only of lines inside a chip; unplugged, the
// chips and their exports are gone until it is plugged in again. Without a layout the board
// shows no chip folder. Layouts the board cannot be are refused at its start.
#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "board_process.h"
#include "gpio_files.h"

namespace pinpub::sim::test {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 20s;

std::set<std::string> folder_entries(const std::string& path)
{
    std::set<std::string> names;
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
        ADD_FAILURE() << "opendir " << path << ": " << std::strerror(errno);
        return names;
    }
    while (const dirent* entry = ::readdir(dir)) {
        names.insert(entry->d_name);
    }
    ::closedir(dir);
    return names;
}

TEST(BoardChips, ChipFoldersShowBaseNgpioAndLabel)
{
    const TempDir temp;
    const std::string dir = temp.path() + "/board";
    BoardProcess process(PINPUB_SIM_PROGRAM, dir, {"--chips", "512:58:pinctrl-bcm2711,570:8"});
    ASSERT_TRUE(process.wait_ready(kLimit));
    const std::string gpio = dir + "/gpio/";

    EXPECT_EQ(folder_entries(gpio),
              (std::set<std::string>{".", "..", "export", "unexport", "gpiochip512", "gpiochip570"}));
    EXPECT_EQ(folder_entries(gpio + "gpiochip512"), (std::set<std::string>{".", "..", "base", "ngpio", "label"}));
    EXPECT_EQ(read_file(gpio + "gpiochip512/base"), "512\n");
    EXPECT_EQ(read_file(gpio + "gpiochip512/ngpio"), "58\n");
    EXPECT_EQ(read_file(gpio + "gpiochip512/label"), "pinctrl-bcm2711\n");
    EXPECT_EQ(read_file(gpio + "gpiochip570/ngpio"), "8\n");
    EXPECT_EQ(read_file(gpio + "gpiochip570/label"), "unknown\n") << "the kernel's label of a chip without one";
    EXPECT_EQ(::open((gpio + "gpiochip512/base").c_str(), O_WRONLY), -1) << "a chip's files are read-only";
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(::open((gpio + "gpiochip513/base").c_str(), O_RDONLY), -1) << "no folder for a line that is no base";
    EXPECT_EQ(errno, ENOENT);

    // Only lines inside a chip are exported; the kernel answers EINVAL for any other.
    const struct {
        const char* line;
        int error;
    } exports[] = {{"17", EINVAL}, {"511", EINVAL}, {"512", 0}, {"529", 0}, {"577", 0}, {"578", EINVAL}};
    for (const auto& e : exports) {
        EXPECT_EQ(write_file(gpio + "export", e.line), e.error) << e.line;
    }
    EXPECT_EQ(read_file(gpio + "gpio529/value"), "0\n");
    BoardClient(dir).set(529, 1);
    EXPECT_EQ(read_file(gpio + "gpio529/value"), "1\n");

    // Unplugged, the board's chips are gone with their folders and exports, until it is back.
    BoardClient(dir).unplug(true);
    EXPECT_EQ(folder_entries(gpio), (std::set<std::string>{".", "..", "export", "unexport"}));
    EXPECT_EQ(::open((gpio + "gpiochip512/base").c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(write_file(gpio + "export", "529"), EINVAL);
    BoardClient(dir).unplug(false);
    EXPECT_EQ(folder_entries(gpio),
              (std::set<std::string>{".", "..", "export", "unexport", "gpiochip512", "gpiochip570"}));
    EXPECT_EQ(write_file(gpio + "export", "529"), 0);
    EXPECT_EQ(read_file(gpio + "gpio529/value"), "1\n") << "the level stays while the chip is away";

    process.signal(SIGTERM);
    ASSERT_TRUE(process.wait_exit(kLimit).has_value());
}

TEST_F(SimulatedBoard, DefaultBoardShowsNoChipFolder)
{
    EXPECT_EQ(folder_entries(kGpio), (std::set<std::string>{".", "..", "export", "unexport"}));
}

TEST(BoardChips, ImpossibleLayoutsAreRefusedAtTheStart)
{
    const std::vector<std::string> layouts[] = {
        {"--chips", "512:58,560:8"},  // both have line 560
        {"--chips", "512:0"},  // no lines
        {"--chips", "512"},  // no number of lines
        {"--chips", "512:8:"},  // empty label
        {"--chips", "512:8,"},       {"--chips", "0:28", "--lines", "0-27"},
    };
    for (const auto& options : layouts) {
        SCOPED_TRACE(options[1]);
        const TempDir temp;
        BoardProcess process(PINPUB_SIM_PROGRAM, temp.path() + "/board", options);
        EXPECT_FALSE(process.wait_ready(kLimit));
        const std::optional<int> status = process.wait_exit(kLimit);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2) << "wait status " << *status;
    }
}

}  // namespace
}  // namespace pinpub::sim::test
