// Which kernel line each pin becomes: the main chip chosen from chip folders written into a
// temporary folder the way the kernel shows them (gpiochipN/{base,ngpio,label}), and from chip
// lists with line names, which only the character device gives.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "gpio/board_chip.h"

using namespace pinpub;

namespace {

using Interface = BoardChip::Interface;

// A folder standing for /sys/class/gpio/ (with export) and an empty one for /dev/.
class ChipFolders {
public:
    // root_ has to be set before the mkdir calls: sysfs() and dev() build on it, and mkdir makes
    // one level at a time. mkdtemp writes the final name over the X's, so the pattern must be a
    // writable array, not a pointer to a literal.
    ChipFolders()
    {
        char pattern[] = "/tmp/pinpub-chips.XXXXXX";
        root_ = mkdtemp(pattern);
        mkdir(sysfs().c_str(), 0755);
        mkdir(dev().c_str(), 0755);
        std::ofstream(sysfs() + "export") << "";
    }
    ~ChipFolders()
    {
        std::error_code ignored;
        // The error_code overload hands back a failed removal instead of throwing, which in a
        // destructor would end the process. A folder left behind does not fail the test.
        std::filesystem::remove_all(root_, ignored);
    }
    // A copy would share root_, and whichever of the two was destroyed first would delete the
    // folders under the other.
    ChipFolders(const ChipFolders&) = delete;
    ChipFolders& operator=(const ChipFolders&) = delete;

    // Writes one chip as the kernel lists it: base 512 makes the folder gpiochip512 with base,
    // ngpio and label, each value ended by a newline. The streams are temporaries, closed at the
    // end of their statements, so the files are complete before choose() reads them.
    void add(int base, int ngpio, const std::string& label)
    {
        const std::string folder = sysfs() + "gpiochip" + std::to_string(base);
        mkdir(folder.c_str(), 0755);
        std::ofstream(folder + "/base") << base << "\n";
        std::ofstream(folder + "/ngpio") << ngpio << "\n";
        std::ofstream(folder + "/label") << label << "\n";
    }
    std::string sysfs() const { return root_ + "/gpio/"; }
    std::string dev() const { return root_ + "/dev/"; }

    // The folders are read anew at each call, so a test can change a file and choose again.
    BoardChip choose(const std::vector<int>& pins) const
    {
        return BoardChip::of_kernel(sysfs(), dev(), pins, Interface::Sysfs);
    }

private:
    std::string root_;
};

struct Chip {
    int base;
    int ngpio;
    const char* label;
};

// One kernel's chips and what must come of them. With as_is true, pin 17 stays 17 and chip_name is
// not compared; otherwise line_of_17 is the main chip's base plus 17, for instance 512 + 17 = 529.
struct Layout {
    const char* what;
    std::vector<Chip> chips;
    bool as_is;
    int line_of_17;  // sysfs number of pin 17
    const char* chip_name;
};

TEST(BoardChipTest, SysfsNumberOfEachLayout)
{
    const Layout layouts[] = {
        {"no chip folder", {}, true, 17, ""},
        {"0-based chip", {{0, 28, "pinpub-sim"}}, true, 17, ""},
        {"old Raspberry Pi kernel", {{0, 58, "pinctrl-bcm2711"}, {504, 8, "raspberrypi-exp-gpio"}}, true, 17, ""},
        {"Pi 4", {{570, 8, "raspberrypi-exp-gpio"}, {512, 58, "pinctrl-bcm2711"}}, false, 529, "pinctrl-bcm2711"},
        {"Pi 5",
         {{512, 32, "gpio-brcmstb@107d508500"}, {544, 4, "gpio-brcmstb@107d508520"}, {571, 54, "pinctrl-rp1"}},
         false,
         588,
         "pinctrl-rp1"},
        {"Pi 5, kernel 6.1",
         {{399, 54, "pinctrl-rp1"}, {453, 32, "gpio-brcmstb@107d508500"}},
         false,
         416,
         "pinctrl-rp1"},
        {"one unnamed chip", {{512, 32, "unknown"}}, false, 529, "unknown"},
        {"lowest base wins", {{600, 32, "second"}, {520, 32, "first"}}, false, 537, "first"},
    };
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.what);
        // New folders for each layout, since chips left over from the row before would be
        // candidates too.
        ChipFolders folders;
        for (const Chip& chip : layout.chips) {
            folders.add(chip.base, chip.ngpio, chip.label);
        }
        const BoardChip chosen = folders.choose({17, 23, 24});
        EXPECT_EQ(chosen.pins_as_is(), layout.as_is);
        EXPECT_EQ(chosen.sysfs_line(17), layout.line_of_17);
        // Pin 24 must follow pin 17 by seven lines, so both are counted from the same base: 529
        // and 536 in the Pi 4 row.
        EXPECT_EQ(chosen.sysfs_line(24), layout.line_of_17 + 7);
        if (!layout.as_is) {
            EXPECT_EQ(chosen.main_chip().name(), layout.chip_name);
        }
    }
}

TEST(BoardChipTest, PinBeyondTheMainChipNamesThePinAndEveryChip)
{
    ChipFolders folders;
    folders.add(512, 58, "pinctrl-bcm2711");
    folders.add(570, 8, "raspberrypi-exp-gpio");
    const BoardChip chosen = folders.choose({17, 58});
    try {
        chosen.sysfs_line(17);
        FAIL() << "pin 58 is beyond a chip of 58 lines";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "pin 58 is beyond the 58 lines of the main GPIO chip pinctrl-bcm2711; chips found: "
                               "pinctrl-bcm2711 (58 lines from 512), raspberrypi-exp-gpio (8 lines from 570)");
    }
    // On a 0-based kernel the pins go to the kernel as they are, which answers for itself.
    ChipFolders zero_based;
    // Pin 58 lies past this chip's 28 lines, so getting 58 back shows that no range check is made
    // when the pins are used as they are.
    zero_based.add(0, 28, "pinpub-sim");
    EXPECT_EQ(zero_based.choose({17, 58}).sysfs_line(58), 58);
}

TEST(BoardChipTest, UnreadableChipFolderNamesItsFile)
{
    ChipFolders folders;
    folders.add(512, 58, "pinctrl-bcm2711");
    std::ofstream(folders.sysfs() + "gpiochip512/ngpio") << "many\n";
    try {
        // choose() itself must throw here: the bad count is found while the folders are read, not
        // when a line is first asked for.
        folders.choose({17});
        FAIL() << "a chip folder with a bad ngpio was taken";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("gpiochip512/ngpio holds \"many\""), std::string::npos) << e.what();
    }
    // A good ngpio again leaves the missing label as the single fault, so the second exception
    // cannot come from "many". A file that cannot be opened must give a system_error, which
    // carries the system's error code.
    std::ofstream(folders.sysfs() + "gpiochip512/ngpio") << "58\n";
    unlink((folders.sysfs() + "gpiochip512/label").c_str());
    EXPECT_THROW(folders.choose({17}), std::system_error);
}

// Chips as the character device shows them, with their line names.
GpioChip device_chip(int base, int ngpio, const std::string& label, std::vector<std::string> names)
{
    GpioChip chip;
    // A negative base stands for a chip that sysfs does not show: it gets an empty folder, and
    // device number 0 instead of base / 100.
    chip.folder = base >= 0 ? "/sys/class/gpio/gpiochip" + std::to_string(base) : "";
    chip.base = base;
    chip.ngpio = ngpio;
    chip.label = label;
    chip.device = "/dev/gpiochip" + std::to_string(base >= 0 ? base / 100 : 0);
    chip.line_names = std::move(names);
    return chip;
}

std::vector<std::string> header_names(int count)
{
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        // The index is the line's offset on its chip, so "GPIO17" stands at offset 17.
        names.push_back("GPIO" + std::to_string(i));
    }
    return names;
}

TEST(BoardChipTest, ChipNamingTheHeaderLinesComesFirst)
{
    // Named lines outrank a header controller's label and the lowest base.
    const std::vector<GpioChip> chips = {
        device_chip(512, 32, "pinctrl-bcm2711", std::vector<std::string>(32, "")),
        device_chip(544, 28, "gpio-sim.0-node1", header_names(28)),
    };
    // 544 + 17 = 561; the chip at 512 would have given 529.
    const BoardChip by_name(chips, {17, 23, 24}, Interface::Sysfs);
    EXPECT_EQ(by_name.sysfs_line(17), 561);
    EXPECT_EQ(by_name.main_chip().label, "gpio-sim.0-node1");
    // Names that are not the pins' do not count.
    std::vector<GpioChip> other_names = chips;
    // ngpio stays 28, so the chip still has room for pin 17 and loses its first place through the
    // names alone. The choice falls back to the chip at 512: 512 + 17 = 529.
    other_names[1].line_names = {"ID_SD", "ID_SC", "-"};
    EXPECT_EQ(BoardChip(other_names, {17}, Interface::Sysfs).sysfs_line(17), 529);
}

TEST(BoardChipTest, CharacterDeviceChoosesAmongChipsWithADevice)
{
    // Without the sysfs interface no chip has a base: a pin is its offset on the main chip.
    GpioChip unreadable = device_chip(-1, 0, "", {});
    unreadable.device = "/dev/gpiochip0";
    unreadable.device_error = "open /dev/gpiochip0: Permission denied";
    GpioChip rp1 = device_chip(-1, 54, "pinctrl-rp1", std::vector<std::string>(54, ""));
    // device_chip gives a chip without a base /dev/gpiochip0; a path of its own lets the check
    // below tell this chip from the unreadable one.
    rp1.device = "/dev/gpiochip4";
    const BoardChip chosen({unreadable, rp1}, {17, 23, 24}, Interface::Device);
    EXPECT_FALSE(chosen.pins_as_is());
    EXPECT_EQ(chosen.main_chip().device, "/dev/gpiochip4");
    EXPECT_EQ(chosen.offset(24), 24u);

    try {
        // The device's own error must reach the message, so that an operator reads "Permission
        // denied" and not just that no chip was found.
        BoardChip({unreadable}, {17}, Interface::Device).offset(17);
        FAIL() << "an unreadable device was taken";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(
            e.what(),
            "pin 17 has no GPIO chip to be on: chips found: gpiochip0 (open /dev/gpiochip0: Permission denied)");
    }
    // An empty list leaves main_chip() no chip to return, so it has to throw.
    EXPECT_THROW(BoardChip({}, {17}, Interface::Device).main_chip(), std::runtime_error);
}

}  // namespace
