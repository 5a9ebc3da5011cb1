// Writes to export, unexport, direction, edge and value: accepted and refused as the kernel's
// sysfs GPIO interface does, and recorded byte for byte in the board's journal.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "gpio_files.h"

namespace pinpub::sim::test {
namespace {

// Since the board is never reset between steps, each answer depends on the steps before it. The
// first accepted export of 17 turns the next one into EBUSY, and the unexport near the end makes
// the last one EINVAL.
TEST_F(SimulatedBoard, WritesAreAnsweredLikeTheKernel)
{
    // Steps run in order on one board; each may check a file afterwards.
    struct Step {
        const char* file;
        const char* bytes;
        // What write_file must return: 0 for an accepted write, otherwise the errno.
        int error;
        // Give both check fields or neither: the loop tests only check_file before it uses
        // check_text.
        const char* check_file = nullptr;
        const char* check_text = nullptr;
    };
    // A refused write is followed by a check that the old content stayed, as "on" leaves the value
    // at 1. The levels alternate so that each change shows: "high" gives 1, "out" 0, the write 1,
    // "low" 0 again. One trailing newline is accepted, two are not.
    const Step steps[] = {
        {"unexport", "17", EINVAL},  // not exported
        {"export", "99", EINVAL},  // not on the board (0-27)
        {"export", "seventeen", EINVAL},
        {"export", "17\n\n", EINVAL},
        {"export", " 17", EINVAL},
        {"export", "17", 0, "gpio17/direction", "in\n"},
        {"export", "17\n", EBUSY, "gpio17/edge", "none\n"},
        {"gpio17/value", "1", EPERM, "gpio17/value", "0\n"},  // an input
        {"gpio17/direction", "sideways", EINVAL, "gpio17/direction", "in\n"},
        {"gpio17/direction", "in\n\n", EINVAL},
        {"gpio17/direction", "high\n", 0, "gpio17/value", "1\n"},
        {"gpio17/direction", "out", 0, "gpio17/value", "0\n"},
        {"gpio17/value", "1\n", 0, "gpio17/value", "1\n"},
        {"gpio17/value", "on", EINVAL, "gpio17/value", "1\n"},
        {"gpio17/direction", "low", 0, "gpio17/value", "0\n"},
        {"gpio17/direction", "in\n", 0, "gpio17/direction", "in\n"},
        {"gpio17/edge", "up", EINVAL, "gpio17/edge", "none\n"},
        {"gpio17/edge", "both", 0, "gpio17/edge", "both\n"},
        {"gpio17/edge", "falling\n", 0, "gpio17/edge", "falling\n"},
        {"gpio17/edge", "rising", 0, "gpio17/edge", "rising\n"},
        {"gpio17/edge", "none\n", 0, "gpio17/edge", "none\n"},
        {"unexport", "17\n", 0},
        {"unexport", "17", EINVAL},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const Step& step = steps[i];
        // All steps fail at the same source lines, so the trace is what tells them apart.
        SCOPED_TRACE("step " + std::to_string(i) + ": " + step.file + " <- \"" + step.bytes + "\"");
        EXPECT_EQ(write_file(kGpio + "/" + step.file, step.bytes), step.error);
        if (step.check_file != nullptr) {
            EXPECT_EQ(read_file(kGpio + "/" + step.check_file), step.check_text);
        }
    }
    struct stat st {};
    EXPECT_NE(::stat((kGpio + "/gpio17").c_str(), &st), 0) << "the folder goes with the unexport";
}

TEST_F(SimulatedBoard, JournalHasEveryWriteExactlyAndInOrder)
{
    // These are assertions because an unexpected answer here would also change the journal
    // compared below.
    ASSERT_EQ(write_file(kGpio + "/export", "17\n"), 0);
    ASSERT_EQ(write_file(kGpio + "/export", "17"), EBUSY);
    ASSERT_EQ(write_file(kGpio + "/gpio17/edge", "both\n"), 0);
    EXPECT_EQ(read_file(kGpio + "/gpio17/edge"), "both\n");  // reads are not journaled
    ASSERT_EQ(write_file(kGpio + "/gpio17/value", "1"), EPERM);
    ASSERT_EQ(write_file(kGpio + "/gpio17/direction", "high"), 0);
    // Accepted, unlike the earlier write to this file, because "high" has made the line an output
    // in between.
    ASSERT_EQ(write_file(kGpio + "/gpio17/value", "0\n"), 0);
    // Six bytes: 1, tab, 7, quote, backslash and 0x01. They cover the journal's escapes, with the
    // control byte shown as three octal digits.
    ASSERT_EQ(write_file(kGpio + "/export", std::string("1\t7\"\\\x01", 6)), EINVAL);
    ASSERT_EQ(write_file(kGpio + "/unexport", "17"), 0);

    // In these raw strings \n is a backslash and an n, as the journal prints it, so "17\n" and
    // "17" stay distinct entries. Refused writes are listed too, with the name of their error.
    EXPECT_EQ(board.journal(), (std::vector<std::string>{
                                   R"(export "17\n" ok)",
                                   R"(export "17" EBUSY)",
                                   R"(gpio17/edge "both\n" ok)",
                                   R"(gpio17/value "1" EPERM)",
                                   R"(gpio17/direction "high" ok)",
                                   R"(gpio17/value "0\n" ok)",
                                   R"(export "1\t7\"\\\001" EINVAL)",
                                   R"(unexport "17" ok)",
                               }));

    // Clearing drops the old entries but recording goes on: the next write is the only entry.
    board.clear_journal();
    EXPECT_EQ(board.journal(), std::vector<std::string>{});
    ASSERT_EQ(write_file(kGpio + "/export", "5"), 0);
    EXPECT_EQ(board.journal(), std::vector<std::string>{R"(export "5" ok)"});
}

}  // namespace
}  // namespace pinpub::sim::test
