// The board's lock on folders written by the test: which file stands for the board, and a
// second holder refused with the text an operator sees.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "app/board_lock.h"

using namespace pinpub;

namespace {

// A folder standing for /sys/class/gpio/ and one for /dev/, with the files each case names.
class BoardFolders {
public:
    BoardFolders()
    {
        char pattern[] = "/tmp/pinpub-lock.XXXXXX";
        root_ = mkdtemp(pattern);
        mkdir(sysfs().c_str(), 0755);
        mkdir(dev().c_str(), 0755);
    }
    ~BoardFolders()
    {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    BoardFolders(const BoardFolders&) = delete;
    BoardFolders& operator=(const BoardFolders&) = delete;

    // `path` is relative to the root and names its folder too, as in "dev/gpiochip2". The
    // constructor makes just gpio/ and dev/; under any other folder the stream would fail to open
    // without a word.
    void add(const std::string& path) { std::ofstream(root_ + "/" + path) << ""; }
    std::string sysfs() const { return root_ + "/gpio/"; }
    std::string dev() const { return root_ + "/dev/"; }
    std::string path(const std::string& name) const { return root_ + "/" + name; }

private:
    std::string root_;
};

struct Board {
    const char* what;
    std::vector<std::string> files;
    const char* lock_file;  // relative to the folders' root; "" for none
};

TEST(BoardLockTest, FileThatStandsForEachBoard)
{
    // The first row has both kinds of file, and unexport must win over the device. In the second,
    // the numbers must be compared as numbers: in alphabetical order gpiochip10 would come before
    // gpiochip2.
    const std::vector<Board> boards = {
        {"sysfs interface", {"gpio/unexport", "dev/gpiochip0"}, "gpio/unexport"},
        {"character devices only: the lowest number",
         {"dev/gpiochip10", "dev/gpiochip2", "dev/gpiochip3"},
         "dev/gpiochip2"},
        {"no GPIO at all", {"dev/null"}, ""},
    };
    for (const Board& board : boards) {
        SCOPED_TRACE(board.what);
        BoardFolders folders;
        for (const auto& file : board.files) {
            folders.add(file);
        }
        // An empty lock_file must stay an empty string; passed through path() it would become the
        // root folder with a slash.
        const std::string expected = *board.lock_file ? folders.path(board.lock_file) : "";
        EXPECT_EQ(BoardLock::board_file(folders.sysfs(), folders.dev()), expected);
    }
}

TEST(BoardLockTest, SecondHolderIsRefusedAndTheFirstKeepsIt)
{
    BoardFolders folders;
    folders.add("gpio/unexport");
    const std::string file = BoardLock::board_file(folders.sysfs(), folders.dev());
    // `first` must outlive the attempt below. Both holders are in one process, so a classic fcntl
    // record lock, which belongs to the process, would not by itself refuse the second.
    const BoardLock first(file);
    try {
        const BoardLock second(file);
        FAIL() << "a second lock on the board was taken";
    } catch (const std::runtime_error& e) {
        // rfind with position 0 can match at the very start alone, so this asks for the beginning
        // of the text and leaves the rest free.
        EXPECT_EQ(std::string(e.what()).rfind("already running", 0), 0u) << e.what();
    }
}

TEST(BoardLockTest, MissingFileIsNamed)
{
    BoardFolders folders;
    try {
        // The gpio folder exists but unexport was never added, so the open fails with ENOENT. The
        // message must hold the full path, and the exception must be a system_error: a plain
        // runtime_error would pass this catch by and fail the test.
        const BoardLock lock(folders.path("gpio/unexport"));
        FAIL() << "a lock on a missing file was taken";
    } catch (const std::system_error& e) {
        EXPECT_EQ(std::string(e.what()), "open " + folders.path("gpio/unexport") + ": No such file or directory");
    }
}

}  // namespace
