// Chip and line information through the GPIO character device.
#include "chip_device.h"

#include <fcntl.h>
#include <linux/gpio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "sys_error.h"

namespace {

// A name field of the uAPI, which the kernel fills with a terminating zero where it fits.
template <std::size_t N>
std::string field(const char (&text)[N])
{
    return std::string(text, strnlen(text, N));
}

}  // namespace

ChipDevice::ChipDevice(std::string path) : path_(std::move(path))
{
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ == -1) {
        throw sys_error("open", path_);
    }
}

ChipDevice::~ChipDevice()
{
    if (fd_ >= 0) {
        close(fd_);
    }
}

ChipDevice::ChipDevice(ChipDevice&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_)
{
    other.fd_ = -1;
}

ChipDevice::Info ChipDevice::info() const
{
    gpiochip_info raw{};
    if (ioctl(fd_, GPIO_GET_CHIPINFO_IOCTL, &raw) == -1) {
        throw sys_error("GPIO_GET_CHIPINFO_IOCTL", path_);
    }
    return Info{field(raw.name), field(raw.label), raw.lines};
}

std::string ChipDevice::line_name(unsigned offset) const
{
    gpio_v2_line_info raw{};
    raw.offset = offset;
    if (ioctl(fd_, GPIO_V2_GET_LINEINFO_IOCTL, &raw) == -1) {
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
