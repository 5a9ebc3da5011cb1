// A ZeroMQ SUB socket that stays subscribed to one endpoint, with its prefixes, for as long
// as it lives. libzmq reconnects by itself after a lost connection (100 ms, doubling up to
// 2 s), except when the connection ended in a protocol error: a message over the size limit
// or a peer that does not speak ZeroMQ makes libzmq 4.3 give the endpoint up for good. So the
// socket's monitor reports every lost connection, and when libzmq announces no retry within
// a second, the socket is replaced by a new one with the same options, prefixes and endpoint.
// No message over kMessageLimit bytes is ever buffered. Used from one thread only.
//
// The same monitor events tell the user what the socket is doing, through `report`, one text
// per change of state: "connecting to ENDPOINT", "connected to ENDPOINT" (once the peer has
// answered in ZeroMQ), "connection refused, retrying", "cannot resolve host HOST, retrying",
// "no answer from ENDPOINT, retrying" (nothing answered the attempt within 10 s), "ENDPOINT
// does not speak ZeroMQ, retrying" (at once for a peer that answers otherwise, after 3 s for
// one that says nothing) and "connection lost, reconnecting". libzmq
// retries on its own; a text repeats only after another one came in between. An IPv6
// address that refuses is said once to be one that the daemon, which listens on IPv4 only,
// cannot be reached at.
//
// A host that resolves to several addresses is connected to at one address at a time (two
// connections would deliver every message twice): when one refuses or does not answer, the
// socket is replaced by one for the next address; after the last one, the host is resolved
// again and the round starts over after a pause (100 ms, doubling up to 2 s), and only then
// is the round's outcome said ("connection refused, retrying", ...).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>
#include <zmq.hpp>

#include "curve/curve_keys.h"
#include "sub/address_list.h"

namespace pinpub::sub {

class Subscriber {
public:
    using Report = std::function<void(const std::string&)>;

    // Under CURVE: the daemon's public key and this subscriber's pair (Z85 texts).
    struct Keys {
        std::string server_public;
        pinpub::CurveKeyPair own;
    };

    // Connects to `endpoint` (tcp://HOST:PORT) and says so through `report`; throws
    // zmq::error_t when zmq_connect refuses the endpoint. With `keys` it speaks CURVE.
    Subscriber(std::string endpoint, std::vector<std::string> prefixes, Report report,
               std::optional<Keys> keys = std::nullopt);

    // Waits at most `timeout` for a message and returns its first part; further parts are
    // discarded, since the prefix filter only sees the first. Returns nothing on timeout,
    // when a signal interrupts the wait, or when the wait went to the socket's upkeep.
    std::optional<std::string> receive(std::chrono::milliseconds timeout);

private:
    using Clock = std::chrono::steady_clock;

    void open();
    void read_events();
    void handle_event(uint16_t number);
    void say(const std::string& text);
    void move_on(bool refused, bool no_answer);

    const std::string endpoint_;
    pinpub::sub::AddressList addresses_;
    // The endpoint the current socket is connected to.
    std::string connected_;
    // What the addresses of the current round did, and the pause before the next round.
    bool round_refused_ = false;
    bool round_no_answer_ = false;
    std::chrono::milliseconds round_pause_;
    bool ipv6_said_ = false;
    const std::vector<std::string> prefixes_;
    const Report report_;
    const std::optional<Keys> keys_;
    std::string last_report_;
    // How far the current connection attempt got, which tells what its retry means: none,
    // the host was not resolved; reached_network, the peer refused; reported, the loss of a
    // connection that was made has been said already.
    enum class Attempt { none, reached_network, reported };
    Attempt attempt_ = Attempt::none;
    Clock::time_point attempt_at_;
    zmq::context_t context_;
    zmq::socket_t socket_;
    zmq::socket_t monitor_;
    unsigned int generation_ = 0;
    // When the current socket is replaced, unless libzmq announces a retry before.
    std::optional<Clock::time_point> reopen_at_;
};

}  // namespace pinpub::sub
