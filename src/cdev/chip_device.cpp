// Chip and line information through the GPIO character device.
#include "cdev/chip_device.h"

#include <fcntl.h>
#include <glob.h>
#include <linux/gpio.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/sys_error.h"

namespace pinpub {

namespace {

// A name field of the uAPI, which the kernel fills with a terminating zero where it fits.
template <std::size_t N>
std::string field(const char (&text)[N])
{
    return std::string(text, strnlen(text, N));
}

}  // namespace

ChipDevice::ChipDevice(std::string path) : path_(std::move(path)), fd_(::open(path_.c_str(), O_RDONLY | O_CLOEXEC))
{
    if (!fd_) {
        throw sys_error("open", path_);
    }
}

ChipDevice::Info ChipDevice::info() const
{
    gpiochip_info raw{};
    if (ioctl(fd_.get(), GPIO_GET_CHIPINFO_IOCTL, &raw) == -1) {
        throw sys_error("GPIO_GET_CHIPINFO_IOCTL", path_);
    }
    return Info{field(raw.name), field(raw.label), raw.lines};
}

std::string ChipDevice::line_name(unsigned offset) const
{
    gpio_v2_line_info raw{};
    raw.offset = offset;
    if (ioctl(fd_.get(), GPIO_V2_GET_LINEINFO_IOCTL, &raw) == -1) {
        throw sys_error("GPIO_V2_GET_LINEINFO_IOCTL", path_ + " line " + std::to_string(offset));
    }
    return field(raw.name);
}

std::vector<std::string> ChipDevice::line_names() const
{
    const unsigned lines = info().lines;
    std::vector<std::string> names;
    names.reserve(lines);
    for (unsigned offset = 0; offset < lines; ++offset) {
        names.push_back(line_name(offset));
    }
    return names;
}

std::vector<std::string> chip_devices(const std::string& dev_dir)
{
    std::vector<std::string> paths;
    glob_t found{};
    const std::string pattern = dev_dir + "gpiochip[0-9]*";
    if (glob(pattern.c_str(), GLOB_NOSORT, nullptr, &found) == 0) {
        paths.assign(found.gl_pathv, found.gl_pathv + found.gl_pathc);
    }
    globfree(&found);
    // The numbers in order: a shorter one is smaller, and of equal length, the smaller text.
    std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    return paths;
}

}  // namespace pinpub
