// The unchanged daemon on boards whose kernels number their GPIO chips differently: no chip
// folder, a chip from 0, a current Raspberry Pi 4 and 5 (chips from 512), one unnamed chip,
// and a chip too small for the pins. Each case starts a board of its own with that chip
// layout, mounts it over /sys/class/gpio (the launcher gives this test a private mount and
// network namespace) and checks what reaches the kernel (the board's journal), the log, a
// "17:" subscriber and the dial, which all keep the board's own numbers.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "daemon.h"
#include "sim/board_client.h"
#include "sim/board_process.h"

namespace {

using namespace std::chrono_literals;
using pinpub::sim::BoardClient;
using pinpub::sim::DialPlan;
using pinpub::sim::test::BoardProcess;
using pinpub::sim::test::TempDir;

const std::string gpio_class = "/sys/class/gpio";

// A board with its own chip layout, mounted at /sys/class/gpio while it lives.
class LayoutBoard {
public:
    explicit LayoutBoard(const std::vector<std::string>& options)
        : process_(PINPUB_SIM_BINARY, temp_.path() + "/board", options), client_(temp_.path() + "/board")
    {
        if (!process_.wait_ready(20s)) {
            throw std::runtime_error("the board did not start");
        }
        if (mount((temp_.path() + "/board/gpio").c_str(), gpio_class.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            throw std::runtime_error(std::string("cannot mount the board at /sys/class/gpio: ") + strerror(errno));
        }
    }
    ~LayoutBoard()
    {
        umount2(gpio_class.c_str(), MNT_DETACH);
        process_.signal(SIGTERM);
        process_.wait_exit(20s);
    }
    LayoutBoard(const LayoutBoard&) = delete;
    LayoutBoard& operator=(const LayoutBoard&) = delete;

    const BoardClient& client() const { return client_; }

private:
    TempDir temp_;
    BoardProcess process_;
    BoardClient client_;
};

// The message of a log line (after the time stamp and its two spaces); "" for an empty line.
std::string message_of(const std::string& line)
{
    return line.empty() ? "" : line.substr(line.find("  ") + 2);
}

struct Layout {
    const char* name;
    std::vector<std::string> board_options;
    int line_17;  // the kernel lines of pins 17, 23 and 24
    int line_23;
    int line_24;
    const char* chip_name;  // in the start-up lines; nullptr where the pins are the kernel's lines
};

void PrintTo(const Layout& layout, std::ostream* out)
{
    *out << layout.name;
}

class LayoutsTest : public ::testing::TestWithParam<Layout> {};

TEST_P(LayoutsTest, ExportsKernelLinesAndSpeaksTheBoardsNumbers)
{
    const Layout& layout = GetParam();
    const LayoutBoard board(layout.board_options);
    const BoardClient& control = board.client();
    auto daemon = start_daemon();

    std::vector<std::string> start_log;
    const int lines[] = {layout.line_17, layout.line_23, layout.line_24};
    const char* pins[] = {"17", "23", "24"};
    std::vector<std::string> journal;
    for (int i = 0; i < 3; ++i) {
        const std::string line = std::to_string(lines[i]);
        if (layout.chip_name != nullptr) {
            start_log.push_back(std::string(pins[i]) + " is kernel line " + line + " of " + layout.chip_name);
        }
        journal.push_back("export \"" + line + "\" ok");
        journal.push_back("gpio" + line + "/direction \"in\" ok");
        journal.push_back("gpio" + line + "/edge \"both\" ok");
    }
    for (const char* pin : pins) {
        start_log.insert(start_log.end(), {pin, std::string(pin) + "has value 0", ""});
    }
    for (const std::string& expected : start_log) {
        const auto line = daemon->next_line(20s);
        ASSERT_TRUE(line) << "missing: " << expected << "; stderr: " << daemon->error_text();
        EXPECT_EQ(message_of(*line), expected);
    }
    EXPECT_EQ(control.journal(), journal);
    // The watcher reads every line once more at its start and sends nothing for it: a level
    // set before that reading would be read there and never notified.
    ASSERT_TRUE(daemon->line_containing("24has value 0", 20s)) << "the watcher's start reading";

    Subscriber line17;
    Subscriber everything;
    expect_subscription_logged(*daemon, line17, "17:");
    expect_subscription_logged(*daemon, everything, "");
    control.set(layout.line_17, 1);
    EXPECT_EQ(line17.receive(20s), "17:1");
    EXPECT_EQ(everything.receive(20s), "17:1") << "the first message names the board's pin";
    EXPECT_TRUE(daemon->line_containing("17has value 1", 20s));
    EXPECT_TRUE(daemon->line_containing("17 said 1", 20s));

    // The first turn wakes the decoder; the second is decoded, on the kernel lines of 23 and 24.
    for (const int digit : {3, 4}) {
        DialPlan plan = DialPlan::for_digit(digit);
        plan.dial_line = layout.line_23;
        plan.pulse_line = layout.line_24;
        control.dial(plan);
        ASSERT_TRUE(daemon->line_containing("23 said 0", 20s)) << "turn of " << digit;
    }
    bool decoded = false;
    for (const std::string& line : daemon->lines()) {
        decoded = decoded || message_of(line) == "found you dialed a 4";
    }
    EXPECT_TRUE(decoded) << "no digit 4 in the log";

    daemon->signal(SIGTERM);
    expect_clean_exit(*daemon, "SIGTERM received\n");
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, LayoutsTest,
    ::testing::Values(Layout{"NoChipFolder", {}, 17, 23, 24, nullptr},
                      Layout{"ChipFromZero", {"--chips", "0:54:pinctrl-bcm2835"}, 17, 23, 24, nullptr},
                      Layout{"Pi4", {"--chips", "512:58:pinctrl-bcm2711,570:8"}, 529, 535, 536, "pinctrl-bcm2711"},
                      Layout{"Pi5", {"--chips", "512:32,544:4,571:54:pinctrl-rp1"}, 588, 594, 595, "pinctrl-rp1"},
                      Layout{"UnnamedChip", {"--chips", "512:32"}, 529, 535, 536, "unknown"}),
    [](const ::testing::TestParamInfo<Layout>& param) { return std::string(param.param.name); });

TEST(LayoutsFailure, PinBeyondItsChipEndsTheStartBeforeAnyExport)
{
    const LayoutBoard board({"--chips", "512:20:pinctrl-bcm2711,600:32:unknown"});
    auto daemon = start_daemon();
    expect_exit(*daemon, 1,
                "pinpub: pin 23 is beyond the 20 lines of the main GPIO chip pinctrl-bcm2711; chips found: "
                "pinctrl-bcm2711 (20 lines from 512), unknown (32 lines from 600)\n",
                20s);
    EXPECT_EQ(daemon->next_line(5s), std::nullopt) << "nothing logged";
    EXPECT_TRUE(board.client().journal().empty()) << "nothing written to the kernel";
}

}  // namespace
