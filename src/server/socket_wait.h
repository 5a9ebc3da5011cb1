// The hub's wait for input over its poll items: the public socket, the notify socket and the
// descriptor of the public socket's monitor, each in its named slot. It waits as zmq_poll
// would, but looks the sockets' descriptors up once, and after a wait asks only the sockets
// whose descriptor woke it for their events.
#pragma once

#include <poll.h>

#include <zmq.hpp>

#include <chrono>
#include <cstddef>
#include <vector>

namespace pinpub {

class SocketWait {
public:
    // The slots of the hub's poll items, in their order.
    enum Slot : std::size_t { kPublisherSlot, kNotifySlot, kMonitorSlot };

    // Waits over `items`, which stay where they are; take_descriptors() once they are all in.
    explicit SocketWait(std::vector<zmq_pollitem_t>& items) : items_(items) {}

    // Looks up the descriptor of every socket item; throws zmq::error_t when libzmq cannot.
    void take_descriptors();

    // Waits over the items from `first` on for at most `timeout` and sets their revents;
    // returns how many have input, or -1 when a signal came.
    int wait(std::size_t first, std::chrono::milliseconds timeout);

    bool has_input(Slot slot) const { return (items_[slot].revents & ZMQ_POLLIN) != 0; }

private:
    // Sets the revents of socket item `i` from its socket's events; false when a signal came.
    bool take_events(std::size_t i);
    // The result of poll(2) over the descriptors of items `first` on.
    int poll_descriptors(std::size_t first, int timeout_ms);
    // After a poll: how many items its descriptors woke have input; -1 when a signal came.
    int take_woken(std::size_t first);

    std::vector<zmq_pollitem_t>& items_;
    // The descriptor of each item, in the same order.
    std::vector<pollfd> fds_;
};

}  // namespace pinpub
