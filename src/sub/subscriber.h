// A ZeroMQ SUB socket that stays subscribed to one endpoint, with its prefixes, for as long
// as it lives. libzmq reconnects by itself after a lost connection (100 ms, doubling up to
// 2 s), except when the connection ended in a protocol error: a message over the size limit
// or a peer that does not speak ZeroMQ makes libzmq 4.3 give the endpoint up for good. So the
// socket's monitor reports every lost connection, and when libzmq announces no retry within
// a second, the socket is replaced by a new one with the same options, prefixes and endpoint.
// No message over message_limit bytes is ever buffered. Used from one thread only.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>
#include <zmq.hpp>

class Subscriber {
public:
    // Connects; throws zmq::error_t when zmq_connect refuses the endpoint.
    Subscriber(std::string endpoint, std::vector<std::string> prefixes);

    // Waits at most `timeout` for a message and returns its first part; further parts are
    // discarded, since the prefix filter only sees the first. Returns nothing on timeout,
    // when a signal interrupts the wait, or when the wait went to the socket's upkeep.
    std::optional<std::string> receive(std::chrono::milliseconds timeout);

private:
    using Clock = std::chrono::steady_clock;

    void open();
    void read_events();

    const std::string endpoint_;
    const std::vector<std::string> prefixes_;
    zmq::context_t context_;
    zmq::socket_t socket_;
    zmq::socket_t monitor_;
    unsigned int generation_ = 0;
    // When the current socket is replaced, unless libzmq announces a retry before.
    std::optional<Clock::time_point> reopen_at_;
};
