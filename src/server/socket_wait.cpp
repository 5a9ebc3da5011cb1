// The hub's wait over its sockets' descriptors.
#include "server/socket_wait.h"

#include <algorithm>
#include <cerrno>

#include "base/sys_error.h"

namespace pinpub {

void SocketWait::take_descriptors()
{
    fds_.clear();
    for (const zmq_pollitem_t& item : items_) {
        zmq::fd_t fd = item.fd;
        if (item.socket != nullptr) {
            size_t size = sizeof fd;
            if (zmq_getsockopt(item.socket, ZMQ_FD, &fd, &size) != 0) {
                throw zmq::error_t();
            }
        }
        fds_.push_back(pollfd{fd, POLLIN, 0});
    }
}

bool SocketWait::take_events(std::size_t i)
{
    zmq_pollitem_t& item = items_[i];
    int events = 0;
    size_t size = sizeof events;
    if (zmq_getsockopt(item.socket, ZMQ_EVENTS, &events, &size) != 0) {
        if (zmq_errno() == EINTR) {
            return false;
        }
        throw zmq::error_t();
    }
    item.revents = static_cast<short>(events & item.events);
    return true;
}

int SocketWait::poll_descriptors(std::size_t first, int timeout_ms)
{
    const int woken = poll(fds_.data() + first, items_.size() - first, timeout_ms);
    if (woken < 0 && errno != EINTR) {
        throw sys_error("poll", "the hub's sockets");
    }
    return woken;
}

int SocketWait::take_woken(std::size_t first)
{
    int ready = 0;
    for (size_t i = first; i < items_.size(); ++i) {
        zmq_pollitem_t& item = items_[i];
        if (fds_[i].revents == 0) {
            continue;
        }
        if (item.socket == nullptr) {
            item.revents = static_cast<short>(fds_[i].revents & item.events);
        } else if (!take_events(i)) {
            return -1;
        }
        ready += item.revents != 0 ? 1 : 0;
    }
    return ready;
}

// A ZeroMQ socket's descriptor becomes readable when commands reach the socket, and reading
// its ZMQ_EVENTS takes them; input that came before the last use of the socket may have no
// readable descriptor to show for it. So, like zmq_poll, every socket is asked for its events
// first, and only when none has input is the wait left to poll(2). Unlike zmq_poll, a socket
// whose descriptor stayed quiet in that wait is not asked again: nothing reached it. Items of
// a plain descriptor report what poll(2) says of it, as in zmq_poll.
int SocketWait::wait(std::size_t first, std::chrono::milliseconds timeout)
{
    const size_t count = items_.size();
    int ready = 0;
    bool plain = false;
    for (size_t i = first; i < count; ++i) {
        items_[i].revents = 0;
        if (items_[i].socket == nullptr) {
            plain = true;
        } else if (!take_events(i)) {
            return -1;
        } else {
            ready += items_[i].revents != 0 ? 1 : 0;
        }
    }
    if (ready > 0) {
        // Input on a socket: the plain descriptors are looked at without waiting, as zmq_poll does.
        if (plain) {
            const int woken = poll_descriptors(first, 0);
            if (woken < 0) {
                return -1;
            }
            for (size_t i = first; woken > 0 && i < count; ++i) {
                if (items_[i].socket == nullptr) {
                    items_[i].revents = static_cast<short>(fds_[i].revents & items_[i].events);
                    ready += items_[i].revents != 0 ? 1 : 0;
                }
            }
        }
        return ready;
    }
    // At least one poll, also when no time is left: the plain descriptors may be readable.
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left =
            std::max(std::chrono::milliseconds(0),
                     std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
        const int woken = poll_descriptors(first, static_cast<int>(left.count()));
        if (woken < 0) {
            return -1;
        }
        if (woken > 0) {
            ready = take_woken(first);
        }
        if (ready != 0 || left.count() == 0) {
            return ready;
        }
    }
}

}  // namespace pinpub
