// Line requests, their levels and their edge events through the GPIO character device.
#include "cdev/line_request.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/sys_error.h"
#include "cdev/chip_device.h"

namespace pinpub {

// Claims lines of one chip as inputs with both edges watched, then serves their levels and queued
// edge events from the one descriptor the kernel returns. The constructor does all the set-up and
// throws when a step fails, so values() and read_events() work on a granted, non-blocking request.
// Bit i of a level word stands for offsets_[i], not for line number i.
LineRequest::LineRequest(const std::string& device, const std::vector<unsigned>& offsets, const std::string& consumer,
                         unsigned queue_size)
    : device_(device), offsets_(offsets)
{
    // Checked before the copy below, which would otherwise run past the fixed offsets array.
    if (offsets_.empty() || offsets_.size() > GPIO_V2_LINES_MAX) {
        throw sys_error("GPIO_V2_GET_LINE_IOCTL", device_ + " (" + std::to_string(offsets_.size()) + " lines)", EINVAL);
    }
    gpio_v2_line_request request;
    memset(&request, 0, sizeof request);
    for (std::size_t i = 0; i < offsets_.size(); ++i) {
        request.offsets[i] = offsets_[i];
    }
    // Copies at most one byte less than the field holds, so the zeroed last byte still ends a long
    // name.
    strncpy(request.consumer, consumer.c_str(), sizeof request.consumer - 1);
    request.config.flags = GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING;
    request.num_lines = static_cast<__u32>(offsets_.size());
    request.event_buffer_size = queue_size;

    const ChipDevice chip(device_);
    if (ioctl(chip.fd(), GPIO_V2_GET_LINE_IOCTL, &request) == -1) {
        // Busy names lines another user holds (e.g. still exported through sysfs): say which.
        std::string lines = " lines";
        for (std::size_t i = 0; i < offsets_.size(); ++i) {
            lines += (i == 0 ? " " : ",") + std::to_string(offsets_[i]);
        }
        throw sys_error("GPIO_V2_GET_LINE_IOCTL", device_ + lines);
    }
    // The request's descriptor holds the lines; the chip's own may close now.
    Fd fd(request.fd);
    const int flags = fcntl(fd.get(), F_GETFL);
    if (flags == -1 || fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) == -1) {
        // Saved first, because building the message strings may change errno.
        const int error = errno;
        throw sys_error("fcntl O_NONBLOCK", device_ + " line request", error);
    }
    fd_ = std::move(fd);
}

uint64_t LineRequest::values() const
{
    gpio_v2_line_values values;
    memset(&values, 0, sizeof values);
    // Three lines give (1 << 3) - 1 = 7, bits 0 to 2; 64 lines need their own case, since shifting
    // a 64-bit value by 64 is undefined.
    values.mask = offsets_.size() == 64 ? ~uint64_t{0} : (uint64_t{1} << offsets_.size()) - 1;
    if (ioctl(fd_.get(), GPIO_V2_LINE_GET_VALUES_IOCTL, &values) == -1) {
        throw sys_error("GPIO_V2_LINE_GET_VALUES_IOCTL", device_);
    }
    return values.bits;
}

std::size_t LineRequest::read_events(gpio_v2_line_event* events, std::size_t capacity)
{
    const ssize_t got = read(fd_.get(), events, capacity * sizeof *events);
    if (got == -1) {
        // An empty queue and an interrupted read both count as no events, not as failures.
        if (errno == EAGAIN || errno == EINTR) {
            return 0;
        }
        throw sys_error("read", device_ + " line events");
    }
    // The kernel hands out whole events only.
    return static_cast<std::size_t>(got) / sizeof *events;
}

}  // namespace pinpub
