// One GPIO chip of the kernel's character device (/dev/gpiochipN), opened read-only for the
// life of the object: its label, its number of lines and the names of its lines, read
// through the v2 uAPI of <linux/gpio.h>. The descriptor is closed exactly once, by the
// object that holds it last; every failed call throws std::system_error naming the call
// and the device.
#pragma once

#include <string>
#include <vector>

#include "base/fd.h"

namespace pinpub {

class ChipDevice {
public:
    // Opens `path` (e.g. /dev/gpiochip0) read-only.
    explicit ChipDevice(std::string path);
    ChipDevice(ChipDevice&& other) noexcept = default;
    ChipDevice& operator=(ChipDevice&&) = delete;

    struct Info {
        std::string name;  // the kernel's name of the chip, e.g. gpiochip0
        std::string label;  // e.g. pinctrl-bcm2711; may be empty
        unsigned lines = 0;
    };
    Info info() const;
    // The name of the line at `offset` (GPIO17 on a Raspberry Pi's header line); may be empty.
    std::string line_name(unsigned offset) const;
    // The names of all its lines, by offset.
    std::vector<std::string> line_names() const;

    const std::string& path() const { return path_; }
    // The open descriptor, for requests of lines on this chip.
    int fd() const { return fd_.get(); }

private:
    std::string path_;
    Fd fd_;
};

// The paths of the GPIO character devices gpiochipN in `dev_dir` (with its trailing slash),
// the lowest number first; none when there are none or the folder cannot be read.
std::vector<std::string> chip_devices(const std::string& dev_dir);

}  // namespace pinpub
