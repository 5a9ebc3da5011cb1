// Entry point of pinpub-sub, the command-line subscriber: connects a ZeroMQ SUB socket to the
// daemon, subscribes to each prefix and prints every notification on its own line of
// standard output, as the local receive time in the daemon's time-stamp format, two spaces
// and the text with every byte outside printable ASCII escaped. Each line is flushed at once.
//
// It guarantees:
// - exit status 0 after SIGINT or SIGTERM, within one poll step (at most poll_timeout_ms,
//   at once when the signal interrupts the poll); 1 when zmq_connect refuses the endpoint or
//   standard output fails, with one line "pinpub-sub: ..." on standard error;
// - reconnection without end when the daemon goes away, with the same subscriptions (ZeroMQ
//   sends them again on every connect); a daemon host that vanishes without closing the
//   connection is noticed by heartbeats;
// - a peer cannot make it buffer a message over message_limit bytes: ZeroMQ drops the
//   connection instead, and it reconnects.
//
// The stop handler runs in signal context and only stores to a lock-free atomic flag. libzmq
// blocks every signal in its own threads, so signals reach the main thread and interrupt its
// poll.
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <iostream>
#include <zmq.hpp>

#include "arguments.h"
#include "log.h"

namespace {

constexpr int poll_timeout_ms = 500;
// First retry 100 ms after a lost connection, then doubling up to 2 s, for ever.
constexpr int reconnect_ivl_ms = 100;
constexpr int reconnect_ivl_max_ms = 2000;
// A notification is a few bytes; anything near this limit is not one.
constexpr int64_t message_limit = 256;
// A connection whose peer answers no heartbeat for this long is dropped and made again.
constexpr int heartbeat_ivl_ms = 5000;
constexpr int heartbeat_timeout_ms = 15000;

std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set in a signal handler");

extern "C" void handle_stop(int)
{
    g_stop.store(true);
}

// Without SA_RESTART, so that a signal ends a waiting poll with EINTR.
void install_stop_handler()
{
    struct sigaction action {};
    action.sa_handler = handle_stop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// Takes one waiting message and prints its first part. A notification has one part; further
// parts would bypass the prefix filter, which only sees the first, so they are discarded.
void print_message(zmq::socket_t& socket)
{
    zmq::message_t message;
    if (!socket.recv(message, zmq::recv_flags::dontwait)) {
        return;
    }
    log_begin(std::cout, printable(message.to_string_view())) << std::endl;
    // The parts of a message arrive together, so the rest is already there.
    while (message.more()) {
        if (!socket.recv(message, zmq::recv_flags::dontwait)) {
            break;
        }
    }
}

int run(const Arguments& arguments)
{
    zmq::context_t context;
    zmq::socket_t socket(context, zmq::socket_type::sub);
    socket.set(zmq::sockopt::linger, 0);
    socket.set(zmq::sockopt::reconnect_ivl, reconnect_ivl_ms);
    socket.set(zmq::sockopt::reconnect_ivl_max, reconnect_ivl_max_ms);
    socket.set(zmq::sockopt::maxmsgsize, message_limit);
    socket.set(zmq::sockopt::heartbeat_ivl, heartbeat_ivl_ms);
    socket.set(zmq::sockopt::heartbeat_timeout, heartbeat_timeout_ms);
    for (const auto& prefix : arguments.prefixes) {
        socket.set(zmq::sockopt::subscribe, prefix);
    }
    try {
        socket.connect(arguments.endpoint);
    } catch (const zmq::error_t& e) {
        std::cerr << "pinpub-sub: zmq_connect " << printable(arguments.endpoint) << ": " << e.what() << std::endl;
        return 1;
    }

    zmq_pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
    while (!g_stop.load()) {
        const int ready = zmq_poll(&item, 1, poll_timeout_ms);
        if (ready < 0) {
            if (zmq_errno() == EINTR) {
                continue;
            }
            throw zmq::error_t();
        }
        if (ready > 0) {
            print_message(socket);
            if (!std::cout) {
                std::cerr << "pinpub-sub: cannot write to standard output" << std::endl;
                return 1;
            }
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const Arguments arguments(argc, argv);
    if (arguments.help) {
        std::cout << Arguments::usage() << std::flush;
        return 0;
    }
    // In place before the connect, so that a subscription seen by the daemon means that a
    // stop signal is handled.
    install_stop_handler();
    try {
        return run(arguments);
    } catch (const std::exception& e) {
        std::cerr << "pinpub-sub: " << e.what() << std::endl;
        return 1;
    }
}
