// The events libzmq reports on a socket's monitor, decoded once for every program that
// watches its connections (the hub its subscribers', pinpub-sub its own). An event is two
// parts: its number and value (6 bytes), then the endpoint; both are taken together.
#pragma once

#include <zmq.hpp>

#include <cstdint>
#include <optional>

namespace pinpub {

struct MonitorEvent {
    uint16_t number = 0;  // ZMQ_EVENT_*; 0 when the first part is too short to hold one
    uint32_t value = 0;  // the descriptor of an accept or a disconnect, an errno, ...
    bool has_value = false;  // false when the first part is too short to hold the value
};

// Takes the next event waiting on `monitor`, all its parts, without waiting; nothing when
// none is waiting. An interrupting signal does not lose it.
std::optional<MonitorEvent> take_monitor_event(zmq::socket_t& monitor);

}  // namespace pinpub
