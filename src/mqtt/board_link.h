// One board as the bridge sees it: a ZeroMQ SUB socket subscribed to all its notifications,
// the socket's monitor, the board's reachability, the last level of each line, and the dial
// decoder fed with each notification of lines 23 and 24 at the time it arrived. One record
// holds all of a board's state; the bridge polls socket and monitor and hands both back.
//
// Reachability: online once the board has answered in ZeroMQ, offline when the connection
// is lost. ZeroMQ heartbeats on the socket find a board that stopped answering (powered off,
// cable pulled) although an idle daemon sends nothing. libzmq reconnects by itself after a
// lost connection, but not after a failed handshake (a peer that does not speak ZeroMQ, or
// refused our keys): the link then makes a new socket after a back-off (1 s doubling to 30 s).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <zmq.hpp>

#include "mqtt/settings.h"
#include "watch/dial_contacts.h"

namespace pinpub::mqtt {

class BoardLink {
public:
    using Clock = std::chrono::steady_clock;

    struct Events {
        std::function<void(bool online)> status;
        std::function<void(int line, int level)> level;  // a line's level changed
        std::function<void(int digit)> digit;
        std::function<void(const std::string& text)> report;  // a line for the log
    };

    // Heartbeat period and how long a board may stay silent before it counts as lost.
    static constexpr std::chrono::milliseconds kHeartbeat{2000};
    static constexpr std::chrono::milliseconds kHeartbeatTimeout{6000};

    // `keys`, when given, for a board that requires CURVE.
    BoardLink(zmq::context_t& context, Board board, std::optional<BoardKeys> keys, Events events);
    BoardLink(const BoardLink&) = delete;
    BoardLink& operator=(const BoardLink&) = delete;

    const Board& board() const { return board_; }
    bool online() const { return online_; }
    // The last level of each line seen since the bridge started.
    const std::map<int, int>& levels() const { return levels_; }

    // The socket's and the monitor's poll items, in that order.
    zmq_pollitem_t socket_item() { return {socket_.handle(), 0, ZMQ_POLLIN, 0}; }
    zmq_pollitem_t monitor_item() { return {monitor_.handle(), 0, ZMQ_POLLIN, 0}; }

    // Reads what the poll found: monitor events first, then the waiting notifications.
    void read(short socket_events, short monitor_events);

    // When upkeep() has something to do, if ever.
    std::optional<Clock::time_point> deadline() const { return reopen_at_; }
    // Makes a new socket once its time has come.
    void upkeep(Clock::time_point now);

private:
    void open();
    void read_monitor();
    void read_notifications();
    void take(const std::string& text, Clock::time_point at);
    void set_online(bool online, const std::string& why);
    void restart_decoder();

    zmq::context_t& context_;
    const Board board_;
    const std::optional<BoardKeys> keys_;
    const Events events_;
    zmq::socket_t socket_;
    zmq::socket_t monitor_;
    unsigned int generation_ = 0;
    bool online_ = false;
    std::map<int, int> levels_;
    // The dial contacts' levels as last handed to the decoder (both at rest at first).
    int dial_level_ = 0;
    int pulse_level_ = 0;
    std::optional<DialContacts> contacts_;
    std::optional<Clock::time_point> reopen_at_;
    Clock::duration backoff_;
    bool failure_reported_ = false;
};

}  // namespace pinpub::mqtt
