// The decoding of a monitor's event.
#include "monitor/monitor_event.h"

#include <cstring>

#include "base/retry.h"

namespace pinpub {

std::optional<MonitorEvent> take_monitor_event(zmq::socket_t& monitor)
{
    zmq::message_t part;
    if (!retry_after_signal<zmq::error_t>([&] { return monitor.recv(part, zmq::recv_flags::dontwait); })) {
        return std::nullopt;
    }
    MonitorEvent event;
    if (part.size() >= sizeof event.number) {
        memcpy(&event.number, part.data(), sizeof event.number);
    }
    if (part.size() >= sizeof event.number + sizeof event.value) {
        memcpy(&event.value, part.data<char>() + sizeof event.number, sizeof event.value);
        event.has_value = true;
    }
    // The parts of a message arrive together, so the rest is already there.
    while (part.more() &&
           retry_after_signal<zmq::error_t>([&] { return monitor.recv(part, zmq::recv_flags::dontwait); })) {}
    return event;
}

}  // namespace pinpub
