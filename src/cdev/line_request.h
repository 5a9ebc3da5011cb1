// A request of lines of one GPIO chip through the character device's v2 uAPI
// (GPIO_V2_GET_LINE_IOCTL of <linux/gpio.h>): every line an input that reports both edges,
// all in one request, whose descriptor queues the lines' edge events in the kernel. The
// object owns that descriptor (move-only, closed exactly once, which releases the lines);
// it reads without blocking. Every failed call throws std::system_error naming the call and
// the chip's device.
#pragma once

#include <linux/gpio.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/fd.h"

namespace pinpub {

class LineRequest {
public:
    // Requests `offsets` of the chip at `device` (e.g. /dev/gpiochip0) under the consumer
    // name `consumer`; the kernel queues up to `queue_size` events for the request.
    LineRequest(const std::string& device, const std::vector<unsigned>& offsets, const std::string& consumer,
                unsigned queue_size);
    LineRequest(LineRequest&& other) noexcept = default;
    LineRequest& operator=(LineRequest&&) = delete;

    // The current levels of all lines, one ioctl (GPIO_V2_LINE_GET_VALUES_IOCTL): bit i is
    // the line of offsets()[i].
    uint64_t values() const;

    // Takes at most `capacity` queued events into `events`; returns how many, 0 when none is
    // queued or a signal interrupted the read.
    std::size_t read_events(gpio_v2_line_event* events, std::size_t capacity);

    int fd() const { return fd_.get(); }
    const std::string& device() const { return device_; }
    const std::vector<unsigned>& offsets() const { return offsets_; }

private:
    std::string device_;
    std::vector<unsigned> offsets_;
    Fd fd_;
};

}  // namespace pinpub
