// The subscriber socket, its monitor and its replacement after an abandoned connection.
#include "sub/subscriber.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "monitor/monitor_event.h"

namespace pinpub::sub {

namespace {

// First retry 100 ms after a lost connection, then doubling up to 2 s, for ever.
constexpr int kReconnectIvlMs = 100;
constexpr int kReconnectIvlMaxMs = 2000;
// A notification is a few bytes; anything near this limit is not one.
constexpr int64_t kMessageLimit = 256;
// A connection whose peer answers no heartbeat for this long is dropped and made again.
constexpr int kHeartbeatIvlMs = 5000;
constexpr int kHeartbeatTimeoutMs = 15000;
// A connection attempt that has had no answer for this long (a firewall that drops it, a
// host that is down) is given up and made again, instead of waiting minutes for TCP.
constexpr int kConnectTimeoutMs = 10000;
// A peer that takes the connection but has not answered in ZeroMQ within this time is not a
// ZeroMQ peer (a program of another kind on the port); a daemon answers in milliseconds.
constexpr int kHandshakeIvlMs = 3000;
// A failed attempt that took at least this long had no answer; a quicker one was refused.
constexpr std::chrono::milliseconds kNoAnswerAfter{kConnectTimeoutMs - 1000};
// libzmq announces its retry right after the loss; one that has not come by then never will.
constexpr std::chrono::milliseconds kGiveUpWait{1000};

// The host of a tcp://HOST:PORT endpoint.
std::string host_of(const std::string& endpoint)
{
    const size_t start = endpoint.find("://") + 3;
    return endpoint.substr(start, endpoint.rfind(':') - start);
}

}  // namespace

Subscriber::Subscriber(std::string endpoint, std::vector<std::string> prefixes, Report report, std::optional<Keys> keys)
    : endpoint_(std::move(endpoint)),
      addresses_(endpoint_),
      round_pause_(kReconnectIvlMs),
      prefixes_(std::move(prefixes)),
      report_(std::move(report)),
      keys_(std::move(keys))
{
    say("connecting to " + endpoint_);
    open();
}

void Subscriber::say(const std::string& text)
{
    if (text != last_report_) {
        last_report_ = text;
        report_(text);
    }
}

void Subscriber::open()
{
    // The old socket, with the monitor inside it, goes before its replacement is made.
    monitor_ = zmq::socket_t();
    socket_ = zmq::socket_t(context_, zmq::socket_type::sub);
    reopen_at_.reset();
    socket_.set(zmq::sockopt::linger, 0);
    // Names that resolve to IPv6 addresses, and [IPv6] hosts, are connected to as well.
    socket_.set(zmq::sockopt::ipv6, 1);
    socket_.set(zmq::sockopt::reconnect_ivl, kReconnectIvlMs);
    socket_.set(zmq::sockopt::reconnect_ivl_max, kReconnectIvlMaxMs);
    socket_.set(zmq::sockopt::maxmsgsize, kMessageLimit);
    socket_.set(zmq::sockopt::heartbeat_ivl, kHeartbeatIvlMs);
    socket_.set(zmq::sockopt::heartbeat_timeout, kHeartbeatTimeoutMs);
    socket_.set(zmq::sockopt::connect_timeout, kConnectTimeoutMs);
    socket_.set(zmq::sockopt::handshake_ivl, kHandshakeIvlMs);
    if (keys_) {
        socket_.set(zmq::sockopt::curve_serverkey, keys_->server_public);
        socket_.set(zmq::sockopt::curve_publickey, keys_->own.public_key);
        socket_.set(zmq::sockopt::curve_secretkey, keys_->own.secret_key);
    }
    for (const auto& prefix : prefixes_) {
        socket_.set(zmq::sockopt::subscribe, prefix);
    }
    // A fresh inproc name for every socket: the old one's may still be bound for a moment.
    const std::string monitor_endpoint = "inproc://pinpub-sub-monitor-" + std::to_string(++generation_);
    if (zmq_socket_monitor(socket_.handle(), monitor_endpoint.c_str(),
                           ZMQ_EVENT_DISCONNECTED | ZMQ_EVENT_CONNECT_RETRIED | ZMQ_EVENT_CONNECT_DELAYED |
                               ZMQ_EVENT_CONNECTED | ZMQ_EVENT_HANDSHAKE_SUCCEEDED |
                               ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL | ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL |
                               ZMQ_EVENT_HANDSHAKE_FAILED_AUTH) != 0) {
        throw zmq::error_t();
    }
    monitor_ = zmq::socket_t(context_, zmq::socket_type::pair);
    monitor_.set(zmq::sockopt::linger, 0);
    monitor_.connect(monitor_endpoint);
    connected_ = addresses_.current();
    socket_.connect(connected_);
}

// The current address failed: on to the next one at once, or after the round's pause.
void Subscriber::move_on(bool refused, bool no_answer)
{
    round_refused_ = round_refused_ || refused;
    round_no_answer_ = round_no_answer_ || no_answer;
    // No retry of this address by libzmq: the next attempt is the next address's.
    // Its status is of no interest: libzmq may have given the endpoint up already.
    zmq_disconnect(socket_.handle(), connected_.c_str());
    if (addresses_.advance()) {
        reopen_at_ = Clock::now();
        return;
    }
    if (round_refused_) {
        say("connection refused, retrying");
    } else if (round_no_answer_) {
        say("no answer from " + endpoint_ + ", retrying");
    }
    round_refused_ = false;
    round_no_answer_ = false;
    reopen_at_ = Clock::now() + round_pause_;
    round_pause_ = std::min(round_pause_ * 2, std::chrono::milliseconds(kReconnectIvlMaxMs));
}

// A lost connection starts the wait for libzmq's retry; the retry ends it.
void Subscriber::read_events()
{
    while (const auto event = take_monitor_event(monitor_)) {
        handle_event(event->number);
    }
}

void Subscriber::handle_event(uint16_t number)
{
    switch (number) {
    case ZMQ_EVENT_CONNECT_DELAYED:
    case ZMQ_EVENT_CONNECTED:
        attempt_ = Attempt::reached_network;
        attempt_at_ = Clock::now();
        break;
    case ZMQ_EVENT_HANDSHAKE_SUCCEEDED:
        reopen_at_.reset();
        round_pause_ = std::chrono::milliseconds(kReconnectIvlMs);
        say("connected to " + endpoint_ + (addresses_.several() ? " at " + connected_ : ""));
        break;
    case ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL:
    case ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL:
        say(endpoint_ + " does not speak ZeroMQ, retrying");
        attempt_ = Attempt::reported;
        if (addresses_.several()) {
            move_on(false, false);
        }
        break;
    case ZMQ_EVENT_HANDSHAKE_FAILED_AUTH:
        say(endpoint_ + " refused this subscriber (its key is not on the daemon's list, or its address was"
                        " shed for flooding), retrying");
        attempt_ = Attempt::reported;
        break;
    case ZMQ_EVENT_DISCONNECTED:
        reopen_at_ = Clock::now() + kGiveUpWait;
        if (attempt_ != Attempt::reported) {
            say("connection lost, reconnecting");
        }
        attempt_ = Attempt::reported;
        break;
    case ZMQ_EVENT_CONNECT_RETRIED: {
        reopen_at_.reset();
        const bool reached = attempt_ == Attempt::reached_network;
        const bool no_answer = reached && Clock::now() - attempt_at_ >= kNoAnswerAfter;
        const bool refused = reached && !no_answer;
        if (addresses_.several()) {
            attempt_ = Attempt::none;
            move_on(refused, no_answer);
            break;
        }
        if (attempt_ == Attempt::none) {
            // The attempt never reached the network: libzmq could not resolve the host.
            say("cannot resolve host " + host_of(endpoint_) + ", retrying");
        } else if (no_answer) {
            say("no answer from " + endpoint_ + ", retrying");
        } else if (refused) {
            say("connection refused, retrying");
            if (addresses_.current_is_ipv6() && !ipv6_said_) {
                ipv6_said_ = true;
                const std::string host = host_of(endpoint_);
                const bool literal = !host.empty() && host.front() == '[';
                report_("pinpub listens on IPv4 only, and " + host +
                        (literal ? " is an IPv6 address" : " has only an IPv6 address here") +
                        ": give the board's IPv4 address, or a name that has one");
            }
        }
        attempt_ = Attempt::none;
        break;
    }
    default: break;
    }
}

std::optional<std::string> Subscriber::receive(std::chrono::milliseconds timeout)
{
    if (reopen_at_ && Clock::now() >= *reopen_at_) {
        open();
    }
    auto wait = timeout;
    if (reopen_at_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*reopen_at_ - Clock::now());
        wait = std::max(std::chrono::milliseconds(0), std::min(wait, left + std::chrono::milliseconds(1)));
    }
    zmq_pollitem_t items[] = {{socket_.handle(), 0, ZMQ_POLLIN, 0}, {monitor_.handle(), 0, ZMQ_POLLIN, 0}};
    if (zmq_poll(items, 2, static_cast<long>(wait.count())) < 0) {
        if (zmq_errno() == EINTR) {
            return std::nullopt;
        }
        throw zmq::error_t();
    }
    if (items[1].revents & ZMQ_POLLIN) {
        read_events();
    }
    zmq::message_t message;
    if (!(items[0].revents & ZMQ_POLLIN) || !socket_.recv(message, zmq::recv_flags::dontwait)) {
        return std::nullopt;
    }
    std::string text = message.to_string();
    // The parts of a message arrive together, so the rest is already there.
    while (message.more() && socket_.recv(message, zmq::recv_flags::dontwait)) {}
    return text;
}

}  // namespace pinpub::sub
