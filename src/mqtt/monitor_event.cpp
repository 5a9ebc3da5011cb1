// Decoding of the monitor's two-part messages.
#include "mqtt/monitor_event.h"

#include <cstring>

namespace pinpub::mqtt {

// Never blocks: both receives use dontwait, so a caller can repeat it until nothing comes back.
std::optional<MonitorEvent> next_monitor_event(zmq::socket_t& monitor)
{
    zmq::message_t part;
    if (!monitor.recv(part, zmq::recv_flags::dontwait)) {
        return std::nullopt;
    }
    MonitorEvent event;
    // A first part under 6 bytes leaves number and value at 0. The value starts at byte 2, so it
    // is copied rather than read through a pointer.
    if (part.size() >= sizeof event.number + sizeof event.value) {
        std::memcpy(&event.number, part.data(), sizeof event.number);
        std::memcpy(&event.value, static_cast<const char*>(part.data()) + sizeof event.number, sizeof event.value);
    }
    // The parts of one message arrive together.
    if (part.more() && monitor.recv(part, zmq::recv_flags::dontwait)) {
        event.endpoint = part.to_string();
        // Further parts are read and dropped, so the next call starts on a new message.
        while (part.more() && monitor.recv(part, zmq::recv_flags::dontwait)) {
        }
    }
    return event;
}

}  // namespace pinpub::mqtt
