// The hub's start, poll step, replay and teardown.
#include "server.h"

#include <cerrno>
#include <cstdio>

#include "log.h"
#include "sys_error.h"

namespace {

constexpr int poll_timeout_ms = 1000;
// Largest message a network peer may send; a peer that sends a larger one is disconnected
// before it is read into memory. Subscription prefixes match texts of a few bytes, so this
// is far beyond any useful one, and no peer can make the daemon buffer megabytes.
constexpr int64_t peer_message_limit = 256;
// A message is taken into a 12-byte area: at most 11 bytes and a terminating zero.
constexpr size_t receive_limit = 11;
// How long the teardown may wait for notifications still queued toward slow subscribers;
// without a bound, a subscriber that stopped reading would hold up the stop for ever.
constexpr int stop_linger_ms = 200;

// Runs `call`, a receive or a send, again when a signal interrupted it: libzmq then fails
// it with EINTR before anything was taken or sent, so nothing is lost or doubled.
template <typename Call>
auto again_after_signal(Call call)
{
    for (;;) {
        try {
            return call();
        } catch (const zmq::error_t& e) {
            if (e.num() != EINTR) {
                throw;
            }
        }
    }
}

// Receives one message into `area`, keeping at most receive_limit bytes of it and a
// terminating zero after them. Returns the number of bytes kept (0 when none was waiting).
size_t receive(zmq::socket_t& socket, char (&area)[receive_limit + 1])
{
    const auto got = again_after_signal(
        [&] { return socket.recv(zmq::buffer(area, receive_limit), zmq::recv_flags::none); });
    const size_t size = got ? got->size : 0;
    area[size] = '\0';
    return size;
}

void send(zmq::socket_t& socket, zmq::const_buffer bytes)
{
    again_after_signal([&] { return socket.send(bytes, zmq::send_flags::none); });
}

// Binds `socket`; a failure names the endpoint, e.g. a TCP port already in use.
void bind(zmq::socket_t& socket, const std::string& endpoint)
{
    try {
        socket.bind(endpoint);
    } catch (const zmq::error_t& e) {
        throw sys_error("zmq_bind", endpoint, e.num());
    }
}

zmq_pollitem_t poll_item(zmq::socket_t& socket)
{
    return zmq_pollitem_t{socket.handle(), 0, ZMQ_POLLIN, 0};
}

}  // namespace

Server::Server(ServerConfig config, Watching watching)
    : context(), running(true), publisher(context, zmq::socket_type::xpub), notify(context, zmq::socket_type::pair)
{
    // Every line is exported and configured before the first is opened.
    for (const int pin : config.pins) {
        lines.emplace_back(pin);
    }
    for (auto& line : lines) {
        log_begin(*L::log.dest, line.pin) << std::endl;
        line.open();
    }

    char port[16];
    snprintf(port, sizeof port, "%u", config.port);
    const std::string endpoint = config.endpoint_prefix + port;

    publisher.set(zmq::sockopt::xpub_verbose, 1);
    publisher.set(zmq::sockopt::maxmsgsize, peer_message_limit);
    publisher.set(zmq::sockopt::linger, stop_linger_ms);
    notify.set(zmq::sockopt::linger, 0);
    bind(publisher, endpoint);
    bind(notify, "inproc://notify");

    poll_items.push_back(poll_item(publisher));
    poll_items.push_back(poll_item(notify));

    if (watching == Watching::lines) {
        watcher.emplace(lines, context);
    }
}

void Server::poll_once()
{
    if (watcher) {
        watcher->rethrow_failure();
    }
    if (zmq_poll(poll_items.data(), static_cast<int>(poll_items.size()), poll_timeout_ms) < 0) {
        if (zmq_errno() == EINTR) {
            return;
        }
        throw zmq::error_t();
    }
    // After a stop the public socket is about to be closed: nothing more is taken or sent.
    if (!running) {
        return;
    }

    char area[receive_limit + 1] = {};
    if (poll_items[0].revents & ZMQ_POLLIN) {
        receive(publisher, area);
        const std::string text = area;
        replay(text);
        log_begin(*L::log.dest, "\033[33;1m") << "New Subscriber for" << "\033[32m" << printable(text) << "\033[0m"
                                               << std::endl;
    }
    if (poll_items[1].revents & ZMQ_POLLIN) {
        const size_t size = receive(notify, area);
        // Escaped like every text that comes in on a socket; a notification of the watcher
        // ("24:1") is printable as it is.
        log_begin(*L::log.dest, "\033[44m") << "\033[33;1m" << " Value notification: "
                                             << printable(std::string_view(area, size)) << "\033[0m" << std::endl;
        if (running) {
            send(publisher, zmq::buffer(area, size));
        }
    }
}

void Server::replay(const std::string& text)
{
    const auto entry = last_values.find(text);
    if (entry == last_values.end()) {
        replay_all();
        return;
    }
    send_replay(" sending ", entry->first, entry->second);
}

void Server::replay_all()
{
    for (const auto& [key, value] : last_values) {
        send_replay("mass_sending ", key, value);
    }
}

void Server::send_replay(const char* label, const std::string& key, int value)
{
    char number[16];
    snprintf(number, sizeof number, "%d", value);
    const std::string message = key + ":" + number;
    log_begin(*L::log.dest, label) << printable(message) << "to update chan" << std::endl;
    send(publisher, zmq::buffer(message));
}
