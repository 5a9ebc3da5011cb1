// The hub's start, poll step, replay and teardown.
#include "server/server.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include "app/config.h"
#include "base/retry.h"
#include "base/sys_error.h"
#include "curve/curve_keys.h"
#include "log/log.h"
#include "log/log_line.h"
#include "monitor/monitor_event.h"
#include "watch/open_lines.h"

using pinpub::LineBudget;
using pinpub::LogLine;
using pinpub::SocketWait;
using pinpub::printable;
using pinpub::sys_error;

namespace {

constexpr int kPollTimeoutMs = 1000;
// Largest message a network peer may send; a larger one disconnects the peer before it is
// read into memory. Subscription prefixes match texts of a few bytes.
constexpr int64_t kPeerMessageLimit = 256;
// Under CURVE a handshake command (INITIATE, about 260 bytes with its metadata) and each
// message's box and nonce (33 bytes) come on top.
constexpr int64_t kCurvePeerMessageLimit = 512;
// Messages of one peer libzmq holds toward the hub before it stops reading that peer's
// connection: what a flooding peer sends then waits in its own connection, not in memory.
constexpr int kPeerQueueLimit = 16;
// A message is taken into a 12-byte area: at most 11 bytes and a terminating zero.
constexpr size_t kReceiveLimit = 11;
// Subscription log lines: a burst of 20,000 (a thousand subscribers connecting at once stay
// inside it), then 100 lines and one summary a second, below journald's default limit.
constexpr double kSubscriptionBurst = 20000;
constexpr double kSubscriptionRate = 100;
constexpr double kDisconnectBurst = 5000;
constexpr double kDisconnectRate = 100;
// Failed accepts (no descriptor left, say): libzmq tries again at once and reports each one,
// thousands a second, so a few lines, then one a second with the count.
constexpr double kAcceptFailureBurst = 5;
constexpr double kAcceptFailureRate = 1;
// A connection that has not greeted within this time goes, so that connections held open
// without a word do not use up the descriptors; a subscriber on a slow link greets in far less.
constexpr int kHandshakeLimitMs = 3000;
// A burst without end: every line is written.
constexpr double kUnbounded = std::numeric_limits<double>::infinity();
constexpr const char* kZapDomain = "pinpub";
constexpr const char* kMonitorEndpoint = "inproc://publisher-monitor";
// How long the teardown may wait for notifications queued toward slow subscribers.
constexpr int kStopLingerMs = 200;

// A receive or a send that a signal interrupted is made again: libzmq fails it with EINTR
// before anything was taken or sent, so nothing is lost or doubled.
constexpr auto again_after_signal = [](auto call) { return pinpub::retry_after_signal<zmq::error_t>(call); };

// Receives one message into `area`, keeping at most kReceiveLimit bytes of it and a
// terminating zero after them. Returns the number of bytes kept (0 when none was waiting).
size_t receive_text(zmq::socket_t& socket, char (&area)[kReceiveLimit + 1])
{
    const auto got =
        again_after_signal([&] { return socket.recv(zmq::buffer(area, kReceiveLimit), zmq::recv_flags::none); });
    const size_t size = got ? got->size : 0;
    area[size] = '\0';
    return size;
}

void send_message(zmq::socket_t& socket, zmq::const_buffer bytes)
{
    again_after_signal([&] { return socket.send(bytes, zmq::send_flags::none); });
}

// Binds `socket`; a failure names the endpoint, e.g. a TCP port already in use.
void bind_endpoint(zmq::socket_t& socket, const std::string& endpoint)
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

Server::Server(ServerConfig config, Watching watching, Logging logging, const std::string& curve_folder)
    : context(),
      running(true),
      publisher(context, zmq::socket_type::xpub),
      notify(context, zmq::socket_type::pair),
      monitor(context, zmq::socket_type::pair),
      wait_(poll_items),
      subscription_lines_(logging == Logging::bounded ? kSubscriptionBurst : kUnbounded, kSubscriptionRate),
      disconnect_lines_(logging == Logging::bounded ? kDisconnectBurst : kUnbounded, kDisconnectRate),
      accept_failure_lines_(kAcceptFailureBurst, kAcceptFailureRate)
{
    auto edges = pinpub::open_lines(config.pins, lines, gpio_root, pinpub::kDeviceRoot);

    char port[16];
    snprintf(port, sizeof port, "%u", config.port);
    const std::string endpoint = config.endpoint_prefix + port;

    publisher.set(zmq::sockopt::xpub_verbose, 1);
    publisher.set(zmq::sockopt::maxmsgsize, kPeerMessageLimit);
    publisher.set(zmq::sockopt::rcvhwm, kPeerQueueLimit);
    publisher.set(zmq::sockopt::linger, kStopLingerMs);
    publisher.set(zmq::sockopt::handshake_ivl, kHandshakeLimitMs);
    notify.set(zmq::sockopt::linger, 0);
    // libzmq reports no cause for a disconnect, so a peer dropped for an oversized message is
    // seen only as one.
    if (zmq_socket_monitor(publisher.handle(), kMonitorEndpoint,
                           ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED | ZMQ_EVENT_ACCEPT_FAILED) != 0) {
        throw zmq::error_t();
    }
    monitor.set(zmq::sockopt::linger, 0);
    monitor.connect(kMonitorEndpoint);
    // Before the bind, so that no peer gets in unasked.
    const auto keys = curve_folder.empty() ? std::nullopt : pinpub::read_curve_server_keys(curve_folder);
    if (keys) {
        publisher.set(zmq::sockopt::curve_server, 1);
        publisher.set(zmq::sockopt::curve_secretkey, keys->server.secret_key);
        publisher.set(zmq::sockopt::maxmsgsize, kCurvePeerMessageLimit);
        log_begin(*L::log.dest, "Subscribers need a CURVE key: ")
            << keys->clients.size() << " allowed in " << curve_folder << "clients/" << std::endl;
    }
    if (keys || config.endpoint_prefix.rfind("tcp://", 0) == 0) {
        guard_.emplace(context, config.port,
                       keys ? std::optional<pinpub::ZapHandler::AllowedKeys>(keys->clients) : std::nullopt);
    }
    // libzmq asks the ZAP handler about a peer without CURVE only for a socket with a domain.
    publisher.set(zmq::sockopt::zap_domain, kZapDomain);
    bind_endpoint(publisher, endpoint);
    bind_endpoint(notify, "inproc://notify");

    poll_items.push_back(poll_item(publisher));
    poll_items.push_back(poll_item(notify));
    // The monitor is watched through its descriptor alone: each time it is readable every
    // event is taken, until none is left, and it becomes readable again with the next event,
    // without asking the socket for its events on every step. Taking what is there now
    // (nothing) puts it in that state.
    const int monitor_fd = monitor.get(zmq::sockopt::fd);
    take_monitor_events(LineBudget::Clock::now());
    poll_items.push_back(zmq_pollitem_t{nullptr, monitor_fd, ZMQ_POLLIN, 0});
    wait_.take_descriptors();

    if (watching == Watching::lines) {
        watcher.emplace(lines, context, std::move(edges));
    }
}

void Server::poll_once()
{
    if (watcher) {
        watcher->rethrow_failure();
    }
    const auto before = LineBudget::Clock::now();
    // After a step that a flood of subscriptions kept busy, the public socket sits out.
    const bool paused = flood_.paused(before);
    if (paused) {
        poll_items[SocketWait::kPublisherSlot].revents = 0;
    }
    const auto first = paused ? SocketWait::kNotifySlot : SocketWait::kPublisherSlot;
    if (wait_.wait(first, step_timeout(before)) < 0) {
        return;  // a signal: the caller looks at `running`
    }
    // After a stop the public socket is about to be closed: nothing more is taken or sent.
    if (!running) {
        return;
    }

    const auto now = LineBudget::Clock::now();
    if (guard_ && wait_.has_input(SocketWait::kPublisherSlot)) {
        guard_->note_traffic();
    }
    // Connection events first: a connection's accept comes before its subscriptions.
    if (wait_.has_input(SocketWait::kMonitorSlot)) {
        take_monitor_events(now);
    }
    const bool ran_out = wait_.has_input(SocketWait::kPublisherSlot) && !take_subscriptions(now);
    if (flood_.pauses_after(ran_out, paused)) {
        flood_.pause_from(LineBudget::Clock::now());
    }
    if (flood_.ends(now)) {
        publisher.set(zmq::sockopt::xpub_verbose, 1);
    }
    write_summaries(now);
    if (wait_.has_input(SocketWait::kNotifySlot)) {
        forward_notification();
    }
}

// At most a second; less when a count of held-back lines falls due (it is written also
// without input) or when the public socket's pause ends.
std::chrono::milliseconds Server::step_timeout(LineBudget::Clock::time_point now) const
{
    std::chrono::milliseconds timeout(kPollTimeoutMs);
    for (const LineBudget* budget : {&subscription_lines_, &disconnect_lines_, &accept_failure_lines_}) {
        if (const auto wait = budget->until_due(now)) {
            timeout = std::min(timeout, std::chrono::ceil<std::chrono::milliseconds>(*wait));
        }
    }
    if (flood_.paused(now)) {
        timeout = std::min(timeout, std::chrono::ceil<std::chrono::milliseconds>(flood_.paused_until() - now));
    }
    return timeout;
}

void Server::forward_notification()
{
    char area[kReceiveLimit + 1] = {};
    const size_t size = receive_text(notify, area);
    // Escaped like every text that comes in on a socket; a notification of the watcher
    // ("24:1") is printable as it is.
    LogLine line(*L::log.dest);
    line << "\033[44m\033[33;1m Value notification: ";
    line.escaped(std::string_view(area, size)) << "\033[0m";
    line.end();
    if (running) {
        send_message(publisher, zmq::buffer(area, size));
    }
}

// Takes every subscription message that is waiting, for at most the time of one step; false
// when that time ran out first. libzmq keeps each message a peer sends in a list of the
// socket's until it is taken, so taking them as fast as they come is what bounds that list.
bool Server::take_subscriptions(LineBudget::Clock::time_point now)
{
    zmq::message_t message;
    const auto end = now + pinpub::FloodGuard::kTimePerStep;
    for (unsigned taken = 1;; ++taken) {
        if (!again_after_signal([&] { return publisher.recv(message, zmq::recv_flags::dontwait); })) {
            return true;
        }
        take_subscription(message, now);
        // At the first sign of a flood, in the middle of the step: each further libzmq call of
        // the step would copy all that waits into the socket's list.
        if (flood_.count(now, subscription_lines_.until_due(now).has_value())) {
            publisher.set(zmq::sockopt::xpub_verbose, 0);
            log_begin(*L::log.dest, "\033[33;1m")
                << "... a flood of subscription messages: for a second, subscriptions to prefixes already held"
                   " are neither logged nor counted"
                << "\033[0m" << std::endl;
        }
        // The clock is read every 64 messages; a message takes well under a microsecond.
        if (taken % 64 == 0 && LineBudget::Clock::now() > end) {
            return false;
        }
    }
}

void Server::take_subscription(const zmq::message_t& message, LineBudget::Clock::time_point now)
{
    // The text is the first kReceiveLimit bytes, up to a zero byte among them.
    char area[kReceiveLimit + 1] = {};
    memcpy(area, message.data(), std::min(message.size(), kReceiveLimit));
    const std::string text = area;
    replay(text);
    if (subscription_lines_.take(now)) {
        log_begin(*L::log.dest, "\033[33;1m") << "New Subscriber for"
                                              << "\033[32m" << printable(text) << "\033[0m" << std::endl;
    }
}

void Server::take_monitor_events(LineBudget::Clock::time_point now)
{
    while (const auto event = pinpub::take_monitor_event(monitor)) {
        if (!event->has_value) {
            continue;
        }
        const int fd = static_cast<int>(event->value);
        if (event->number == ZMQ_EVENT_ACCEPTED) {
            peers_.accepted(fd);
        } else if (event->number == ZMQ_EVENT_DISCONNECTED) {
            const std::string address = peers_.left(fd);
            if (disconnect_lines_.take(now)) {
                log_begin(*L::log.dest, "\033[33;1m")
                    << "Subscriber left: "
                    << "\033[32m" << printable(address) << "\033[0m"
                    << " (it closed, or sent a message over " << kPeerMessageLimit << " bytes)" << std::endl;
            }
        } else if (event->number == ZMQ_EVENT_ACCEPT_FAILED) {
            log_accept_failure(static_cast<int>(event->value), now);
        }
    }
}

void Server::write_summaries(LineBudget::Clock::time_point now)
{
    if (const std::size_t count = subscription_lines_.due(now)) {
        log_begin(*L::log.dest, "\033[33;1m") << "... " << count << " more subscription messages in the last second"
                                              << "\033[0m" << std::endl;
    }
    if (const std::size_t count = disconnect_lines_.due(now)) {
        log_begin(*L::log.dest, "\033[33;1m") << "... " << count << " more disconnects in the last second"
                                              << "\033[0m" << std::endl;
    }
    if (const std::size_t count = accept_failure_lines_.due(now)) {
        log_begin(*L::log.dest, "\033[31;1m") << "... " << count << " more failed accepts in the last second"
                                              << "\033[0m" << std::endl;
    }
}

void Server::log_accept_failure(int error, LineBudget::Clock::time_point now)
{
    if (accept_failure_lines_.take(now)) {
        log_begin(*L::log.dest, "\033[31;1m")
            << "Cannot accept a subscriber on the public port: " << strerror(error) << "\033[0m" << std::endl;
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
    send_message(publisher, zmq::buffer(message));
}
