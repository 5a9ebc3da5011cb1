// One event of a ZeroMQ socket monitor (zmq_socket_monitor, version 1 format): the event's
// number and value from the first part, the endpoint from the second. Kept apart so that the
// bridge's boards can take the project's shared decoding of these events when there is one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <zmq.hpp>

namespace pinpub::mqtt {

struct MonitorEvent {
    uint16_t number = 0;
    int32_t value = 0;
    std::string endpoint;
};

// The next event waiting on `monitor`, or nothing when none is waiting.
std::optional<MonitorEvent> next_monitor_event(zmq::socket_t& monitor);

}  // namespace pinpub::mqtt
