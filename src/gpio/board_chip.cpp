// The board's main GPIO chip and the kernel lines of its pins; see board_chip.h.
#include "gpio/board_chip.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <utility>

#include "base/fd.h"
#include "base/sys_error.h"
#include "cdev/chip_device.h"

namespace pinpub {

namespace {

// Collects the GPIO chips seen in sysfs and in the device folder, joins the two views of each chip
// where they can be paired, and chooses one chip to carry the board's pins. scan() does the
// reading, and the constructor makes the choice from its list without touching the system. A
// failed choice is not thrown there but kept as text in problem_, which main_chip() throws on use.
// sysfs_line() and offset() go through main_chip(), except that pins which are sysfs numbers
// already bypass it.
constexpr const char* kHeaderControllers[] = {"pinctrl-bcm2835", "pinctrl-bcm2711", "pinctrl-rp1"};

// The number N of a name "gpiochipN", or -1 for any other name.
int chip_number(const std::string& name)
{
    const std::string prefix = "gpiochip";
    // At most 7 digits are accepted, so atoi() below cannot overflow: the largest result is
    // 9999999. The bare prefix "gpiochip" is refused, since it has no number.
    if (name.compare(0, prefix.size(), prefix) != 0 || name.size() == prefix.size() ||
        name.size() > prefix.size() + 7 || name.find_first_not_of("0123456789", prefix.size()) != std::string::npos) {
        return -1;
    }
    return std::atoi(name.c_str() + prefix.size());
}

// The names "gpiochipN" in `folder`, by N. A missing folder has none.
std::map<int, std::string> chip_entries(const std::string& folder)
{
    // Ordering by number rather than by text puts gpiochip2 before gpiochip10.
    std::map<int, std::string> entries;
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
    if (!dir) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return entries;
        }
        throw sys_error("opendir", folder);
    }
    while (const dirent* entry = readdir(dir.get())) {
        const std::string name = entry->d_name;
        const int number = chip_number(name);
        if (number >= 0) {
            entries.emplace(number, name);
        }
    }
    return entries;
}

// The text of a sysfs attribute without its trailing newline.
std::string read_attribute(const std::string& path)
{
    const Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        throw sys_error("open", path);
    }
    char area[256];
    // One read of at most 255 bytes; a longer attribute is cut there.
    const ssize_t got = read(fd.get(), area, sizeof area - 1);
    if (got < 0) {
        throw sys_error("read", path);
    }
    std::string text(area, static_cast<std::size_t>(got));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) {
        text.pop_back();
    }
    return text;
}

int read_number(const std::string& path)
{
    const std::string text = read_attribute(path);
    char* end = nullptr;
    errno = 0;
    const long number = std::strtol(text.c_str(), &end, 10);
    // The test for an empty text is needed because strtol() stops at the terminator there and
    // returns 0 without an error. "512" passes, while "512x" and "-1" throw.
    if (text.empty() || *end != '\0' || errno != 0 || number < 0 || number > INT_MAX) {
        throw std::runtime_error(path + " holds \"" + text + "\", not a number");
    }
    return static_cast<int>(number);
}

bool any_base_zero(const std::vector<GpioChip>& chips)
{
    // Chips known only by their device have base -1, so they do not count here.
    return std::any_of(chips.begin(), chips.end(), [](const GpioChip& chip) { return chip.base == 0; });
}

std::string describe(const GpioChip& chip)
{
    // Gives, for example, "pinctrl-bcm2711 (54 lines from 512)" for a chip with a sysfs folder. A
    // chip without one shows its device path, or the error that kept the device from being read.
    std::string text = chip.name();
    if (chip.base >= 0) {
        text += " (" + std::to_string(chip.ngpio) + " lines from " + std::to_string(chip.base) + ")";
    } else if (chip.device_error.empty()) {
        text += " (" + std::to_string(chip.ngpio) + " lines at " + chip.device + ")";
    } else {
        text += " (" + chip.device_error + ")";
    }
    return text;
}

std::string chips_found(const std::vector<GpioChip>& chips)
{
    if (chips.empty()) {
        return "no GPIO chip found";
    }
    std::string text = "chips found: ";
    for (std::size_t i = 0; i < chips.size(); ++i) {
        text += (i == 0 ? "" : ", ") + describe(chips[i]);
    }
    return text;
}

bool carries_a_pin_name(const GpioChip& chip, const std::vector<int>& pins)
{
    // One named pin is enough. The whole name must be equal, so pin 1 does not match "GPIO17", and
    // a chip whose line names are unknown does not match.
    return std::any_of(pins.begin(), pins.end(), [&](int pin) {
        return std::find(chip.line_names.begin(), chip.line_names.end(), "GPIO" + std::to_string(pin)) !=
               chip.line_names.end();
    });
}

bool is_header_controller(const GpioChip& chip)
{
    return std::find(std::begin(kHeaderControllers), std::end(kHeaderControllers), chip.label) !=
           std::end(kHeaderControllers);
}

}  // namespace

std::string GpioChip::name() const
{
    if (!label.empty()) {
        return label;
    }
    const std::string& path = folder.empty() ? device : folder;
    // The part after the last slash: "/dev/gpiochip0" gives "gpiochip0". Without a slash, npos + 1
    // wraps to 0 and the whole text is kept.
    return path.substr(path.rfind('/') + 1);
}

std::vector<GpioChip> BoardChip::scan(const std::string& sysfs_root, const std::string& dev_dir, Interface interface)
{
    std::vector<GpioChip> chips;
    for (const auto& [number, name] : chip_entries(sysfs_root)) {
        GpioChip chip;
        chip.folder = sysfs_root + name;
        chip.base = read_number(chip.folder + "/base");
        chip.ngpio = read_number(chip.folder + "/ngpio");
        chip.label = read_attribute(chip.folder + "/label");
        chips.push_back(std::move(chip));
    }
    // The constructor takes the first chip that fits a rule, so this order makes the lowest base
    // win among several that do.
    std::sort(chips.begin(), chips.end(), [](const GpioChip& a, const GpioChip& b) { return a.base < b.base; });
    if (interface == Interface::Sysfs && (chips.empty() || any_base_zero(chips))) {
        return chips;  // the pins are the sysfs numbers: no names needed
    }

    // Kept apart until the loop ends, so that devices are compared with sysfs chips only and the
    // pointers in `same` are not invalidated by growth of `chips`.
    std::vector<GpioChip> unmatched;
    for (const auto& [number, name] : chip_entries(dev_dir)) {
        const std::string path = dev_dir + name;
        struct stat st {};
        // stat() follows symbolic links, so a link to a character device is accepted; other kinds
        // of file are passed over.
        if (stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) {
            continue;
        }
        GpioChip device_chip;
        device_chip.device = path;
        try {
            const ChipDevice device(path);
            const ChipDevice::Info info = device.info();
            device_chip.label = info.label;
            device_chip.ngpio = static_cast<int>(info.lines);
            device_chip.line_names = device.line_names();
        } catch (const std::system_error& e) {
            // A device the daemon may not open still leaves the label rules to decide.
            device_chip.device_error = e.what();
            unmatched.push_back(std::move(device_chip));
            continue;
        }
        // Matched to the one sysfs folder with its label and number of lines; where several
        // share both, the names stay unknown rather than taken from the wrong chip.
        std::vector<GpioChip*> same;
        for (GpioChip& chip : chips) {
            if (!chip.folder.empty() && chip.label == device_chip.label && chip.ngpio == device_chip.ngpio) {
                same.push_back(&chip);
            }
        }
        // A single folder not yet paired receives the device and its names. With no such folder
        // the device becomes a chip of its own, with base still -1. In the remaining cases,
        // several equal folders or one already paired, the device is left out of the list.
        if (same.size() == 1 && same[0]->device.empty()) {
            same[0]->device = device_chip.device;
            same[0]->line_names = std::move(device_chip.line_names);
        } else if (same.empty()) {
            unmatched.push_back(std::move(device_chip));
        }
    }
    chips.insert(chips.end(), std::make_move_iterator(unmatched.begin()), std::make_move_iterator(unmatched.end()));
    return chips;
}

BoardChip BoardChip::of_kernel(const std::string& sysfs_root, const std::string& dev_dir, const std::vector<int>& pins,
                               Interface interface)
{
    return BoardChip(scan(sysfs_root, dev_dir, interface), pins, interface);
}

BoardChip::BoardChip(std::vector<GpioChip> found, const std::vector<int>& pins, Interface interface)
    : chips_(std::move(found))
{
    // Positions in chips_ rather than copies, so main_ can hold one of them. For sysfs a chip
    // needs a folder; for the character device it needs a device that could be read.
    std::vector<std::size_t> candidates;
    for (std::size_t i = 0; i < chips_.size(); ++i) {
        const GpioChip& chip = chips_[i];
        if (interface == Interface::Sysfs ? !chip.folder.empty()
                                          : (!chip.device.empty() && chip.device_error.empty())) {
            candidates.push_back(i);
        }
    }
    // The choice of a main chip still runs when this is true, and may still record a problem.
    as_is_ = interface == Interface::Sysfs && (candidates.empty() || any_base_zero(chips_));

    // Walks the candidates in list order: sysfs chips by base, then chips without a folder by
    // device number when the list comes from scan().
    const auto first_where = [&](auto predicate) -> std::optional<std::size_t> {
        for (const std::size_t i : candidates) {
            if (predicate(chips_[i])) {
                return i;
            }
        }
        return std::nullopt;
    };
    main_ = first_where([&](const GpioChip& chip) { return carries_a_pin_name(chip, pins); });
    if (!main_) {
        main_ = first_where(is_header_controller);
    }
    if (!main_ && !candidates.empty()) {
        // The lowest base; chips without a sysfs folder come in the order of their devices.
        main_ = *std::min_element(candidates.begin(), candidates.end(), [&](std::size_t a, std::size_t b) {
            // Pairs compare by their first member, so a chip with a sysfs base precedes one
            // without: base 512 gives (0, 512), which is less than (1, 0) for /dev/gpiochip0.
            const auto key = [&](std::size_t i) {
                return chips_[i].base >= 0
                           ? std::make_pair(0, chips_[i].base)
                           : std::make_pair(1, chip_number(chips_[i].device.substr(chips_[i].device.rfind('/') + 1)));
            };
            return key(a) < key(b);
        });
    }

    if (!main_) {
        const std::string pin = pins.empty() ? std::string("no pin") : "pin " + std::to_string(pins.front());
        problem_ = pin + " has no GPIO chip to be on: " + chips_found(chips_);
        return;
    }
    const GpioChip& chip = chips_[*main_];
    // Stops at the first pin out of range, the one the text names. With 54 lines, pins 0 to 53
    // pass and 54 does not.
    for (const int pin : pins) {
        if (pin < 0 || pin >= chip.ngpio) {
            problem_ = "pin " + std::to_string(pin) + " is beyond the " + std::to_string(chip.ngpio) +
                       " lines of the main GPIO chip " + chip.name() + "; " + chips_found(chips_);
            return;
        }
    }
}

const GpioChip& BoardChip::main_chip() const
{
    if (!problem_.empty()) {
        throw std::runtime_error(problem_);
    }
    // main_ is set here, because the constructor records a problem whenever it finds no chip.
    return chips_[*main_];
}

int BoardChip::sysfs_line(int pin) const
{
    // Must come before main_chip(), which would throw a recorded problem, such as no chip found,
    // although the pin needs no base here. Otherwise base 512 and pin 17 give 529.
    if (as_is_) {
        return pin;
    }
    return main_chip().base + pin;
}

unsigned BoardChip::offset(int pin) const
{
    // Called for its exception alone. `pin` itself is not compared with the number of lines here;
    // the constructor did that for the pins it was given, so pass one of those.
    main_chip();
    return static_cast<unsigned>(pin);
}

}  // namespace pinpub
