// A board's socket, its monitor, its reopening after a failed handshake, and the decoding of
// its notifications.
#include "mqtt/board_link.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "log/log.h"
#include "monitor/monitor_event.h"

namespace pinpub::mqtt {

namespace {

constexpr int kReconnectIvlMs = 100;
constexpr int kReconnectIvlMaxMs = 2000;
constexpr int kConnectTimeoutMs = 10000;
// A notification is a few bytes; anything near this limit is not one.
constexpr int64_t kMessageLimit = 256;
constexpr int kDialLine = 23;
constexpr int kPulseLine = 24;
constexpr std::chrono::seconds kFirstBackoff{1};
constexpr std::chrono::seconds kLastBackoff{30};

// "LINE:LEVEL" with a line number and a level of 0 or 1.
bool parse_notification(const std::string& text, int& line, int& level)
{
    const size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || colon > 4 || text.size() != colon + 2) {
        return false;
    }
    if (!std::all_of(text.begin(), text.begin() + static_cast<long>(colon),
                     [](unsigned char c) { return std::isdigit(c); })) {
        return false;
    }
    if (text[colon + 1] != '0' && text[colon + 1] != '1') {
        return false;
    }
    line = std::stoi(text.substr(0, colon));
    level = text[colon + 1] - '0';
    return true;
}

}  // namespace

BoardLink::BoardLink(zmq::context_t& context, Board board, std::optional<BoardKeys> keys, Events events)
    : context_(context),
      board_(std::move(board)),
      keys_(std::move(keys)),
      events_(std::move(events)),
      backoff_(kFirstBackoff)
{
    restart_decoder();
    open();
}

void BoardLink::restart_decoder()
{
    // A dial is at rest nearly all the time: taken as at rest, the first turn after a
    // (re)connection is decoded; a turn already under way ends at rest and logs nothing.
    contacts_.emplace(SettleFilter::kSettleTime, [this](int digit) {
        // The decoder's own line names no board.
        events_.report("board " + board_.name + ": dialed " + std::to_string(digit));
        events_.digit(digit);
    });
    dial_level_ = 0;
    pulse_level_ = 0;
    contacts_->start_dial(dial_level_);
    contacts_->start_pulse(pulse_level_);
}

void BoardLink::open()
{
    // The old socket, with the monitor inside it, goes before its replacement is made.
    monitor_ = zmq::socket_t();
    socket_ = zmq::socket_t(context_, zmq::socket_type::sub);
    reopen_at_.reset();
    socket_.set(zmq::sockopt::linger, 0);
    socket_.set(zmq::sockopt::ipv6, 1);
    socket_.set(zmq::sockopt::reconnect_ivl, kReconnectIvlMs);
    socket_.set(zmq::sockopt::reconnect_ivl_max, kReconnectIvlMaxMs);
    socket_.set(zmq::sockopt::maxmsgsize, kMessageLimit);
    socket_.set(zmq::sockopt::heartbeat_ivl, static_cast<int>(kHeartbeat.count()));
    socket_.set(zmq::sockopt::heartbeat_timeout, static_cast<int>(kHeartbeatTimeout.count()));
    socket_.set(zmq::sockopt::connect_timeout, kConnectTimeoutMs);
    if (keys_) {
        socket_.set(zmq::sockopt::curve_serverkey, keys_->server_public);
        socket_.set(zmq::sockopt::curve_publickey, keys_->own.public_key);
        socket_.set(zmq::sockopt::curve_secretkey, keys_->own.secret_key);
    }
    socket_.set(zmq::sockopt::subscribe, "");
    // A fresh inproc name for every socket: the old one's may still be bound for a moment.
    const std::string monitor_endpoint = "inproc://pinpub-mqtt-" + board_.name + "-" + std::to_string(++generation_);
    if (zmq_socket_monitor(socket_.handle(), monitor_endpoint.c_str(),
                           ZMQ_EVENT_DISCONNECTED | ZMQ_EVENT_CONNECT_RETRIED | ZMQ_EVENT_HANDSHAKE_SUCCEEDED |
                               ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL | ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL |
                               ZMQ_EVENT_HANDSHAKE_FAILED_AUTH) != 0) {
        throw zmq::error_t();
    }
    monitor_ = zmq::socket_t(context_, zmq::socket_type::pair);
    monitor_.set(zmq::sockopt::linger, 0);
    monitor_.connect(monitor_endpoint);
    socket_.connect(board_.endpoint);
}

void BoardLink::read(short socket_events, short monitor_events)
{
    if (monitor_events & ZMQ_POLLIN) {
        read_monitor();
    }
    if (socket_events & ZMQ_POLLIN) {
        read_notifications();
    }
}

void BoardLink::read_monitor()
{
    while (const auto event = take_monitor_event(monitor_)) {
        switch (event->number) {
        case ZMQ_EVENT_HANDSHAKE_SUCCEEDED:
            backoff_ = kFirstBackoff;
            failure_reported_ = false;
            reopen_at_.reset();
            restart_decoder();
            set_online(true, "connected to " + board_.endpoint);
            break;
        case ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL:
        case ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL:
        case ZMQ_EVENT_HANDSHAKE_FAILED_AUTH:
            // libzmq gives such an endpoint up for good: a new socket, after a back-off.
            reopen_at_ = Clock::now() + backoff_;
            if (!failure_reported_) {
                failure_reported_ = true;
                events_.report("board " + board_.name + ": " + board_.endpoint +
                               (event->number == ZMQ_EVENT_HANDSHAKE_FAILED_AUTH ? " refused our connection"
                                                                                 : " does not speak ZeroMQ") +
                               ", trying again with back-off");
            }
            set_online(false, "handshake failed");
            break;
        case ZMQ_EVENT_DISCONNECTED:
            // libzmq announces its retry right after the loss; after a protocol error (a
            // message over the size limit) none comes, and the socket is replaced.
            if (!reopen_at_) {
                reopen_at_ = Clock::now() + backoff_;
            }
            set_online(false, "connection lost");
            break;
        case ZMQ_EVENT_CONNECT_RETRIED:
            // libzmq retries by itself: nothing to replace.
            reopen_at_.reset();
            break;
        default: break;
        }
    }
}

void BoardLink::set_online(bool online, const std::string& why)
{
    if (online == online_) {
        return;
    }
    online_ = online;
    events_.report("board " + board_.name + ": " + (online ? "online, " : "offline, ") + why);
    events_.status(online);
}

void BoardLink::read_notifications()
{
    zmq::message_t message;
    while (socket_.recv(message, zmq::recv_flags::dontwait)) {
        const auto at = Clock::now();
        const std::string text = message.to_string();
        while (message.more() && socket_.recv(message, zmq::recv_flags::dontwait)) {}
        take(text, at);
    }
}

void BoardLink::take(const std::string& text, Clock::time_point at)
{
    int line = 0;
    int level = 0;
    if (!parse_notification(text, line, level)) {
        return;
    }
    const auto known = levels_.find(line);
    if (known == levels_.end() || known->second != level) {
        levels_[line] = level;
        events_.level(line, level);
    }
    // The daemon's decoder sees a line only when its stored level changes; so does this one.
    // The level goes out first: a digit ends with the dial contact's return to rest.
    if (line == kDialLine && level != dial_level_) {
        dial_level_ = level;
        contacts_->dial_changed(level, at);
    } else if (line == kPulseLine && level != pulse_level_) {
        pulse_level_ = level;
        contacts_->pulse_changed(level, at);
    }
}

void BoardLink::upkeep(Clock::time_point now)
{
    if (reopen_at_ && now >= *reopen_at_) {
        backoff_ = std::min<Clock::duration>(backoff_ * 2, kLastBackoff);
        open();
    }
}

}  // namespace pinpub::mqtt
