// Which kernel line each of the board's pins is. The board's numbers (17, 23, 24: a
// Raspberry Pi's GPIO17 ...) are offsets on the board's main GPIO chip; the kernel's sysfs
// numbers add the chip's base, which current kernels start at 512, not 0.
//
// Rules, applied to what the kernel shows at start (gpiochipN folders of the sysfs GPIO
// class, /dev/gpiochipN character devices):
//  - sysfs numbers are the pins as they are when no gpiochipN folder exists, or when one of
//    them has base 0 (a kernel that numbers from 0);
//  - otherwise the main chip is the chip with a line named "GPIO<pin>" for one of the pins
//    (names come from the character device), else the first chip labelled as a Raspberry Pi
//    header controller (pinctrl-bcm2835, pinctrl-bcm2711, pinctrl-rp1), else the chip with
//    the lowest base; a pin's sysfs number is that chip's base plus the pin;
//  - a pin at or beyond the main chip's number of lines, or no chip at all, is an error
//    whose text names the pin and every chip found.
// For the character device the same choice is made among the chips that have a device, and a
// pin is its offset on the main chip.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace pinpub {

// One GPIO chip as the kernel shows it.
struct GpioChip {
    std::string folder;  // sysfs folder, e.g. /sys/class/gpio/gpiochip512; empty when none
    int base = -1;  // its first sysfs number; -1 when it has no sysfs folder
    int ngpio = 0;  // its number of lines
    std::string label;
    std::string device;  // e.g. /dev/gpiochip0; empty when none was matched to it
    std::vector<std::string> line_names;  // by offset, from the device; empty when unknown
    std::string device_error;  // why the device could not be read; empty when it could

    // "pinctrl-bcm2711" or, for a chip without a label, its folder's or device's name.
    std::string name() const;
};

class BoardChip {
public:
    enum class Interface { Sysfs, Device };

    // Reads the chips of the kernel: gpiochipN folders in `sysfs_root` (with its trailing
    // slash) and gpiochipN devices in `dev_dir`. A device is matched to a folder by its label
    // and number of lines. Names are read only where the sysfs numbers need them, or for the
    // character device. Throws std::system_error when a chip's files cannot be read.
    static std::vector<GpioChip> scan(const std::string& sysfs_root, const std::string& dev_dir, Interface interface);
    // The chips found in `sysfs_root` and `dev_dir`, as scan() reads them, and the choice for `pins`.
    static BoardChip of_kernel(const std::string& sysfs_root, const std::string& dev_dir, const std::vector<int>& pins,
                               Interface interface = Interface::Sysfs);

    BoardChip(std::vector<GpioChip> found, const std::vector<int>& pins, Interface interface);

    // True when the sysfs numbers are the pins themselves (no chip folder, or a 0-based one).
    bool pins_as_is() const { return as_is_; }
    // The main chip. Throws std::runtime_error naming the pin and the chips found when a pin
    // is beyond it or there is none.
    const GpioChip& main_chip() const;
    // The sysfs number of `pin`: the pin itself, or the main chip's base plus the pin.
    int sysfs_line(int pin) const;
    // The offset of `pin` on the main chip.
    unsigned offset(int pin) const;

    const std::vector<GpioChip>& chips() const { return chips_; }

private:
    std::vector<GpioChip> chips_;
    bool as_is_ = false;
    std::optional<std::size_t> main_;
    std::string problem_;
};

}  // namespace pinpub
