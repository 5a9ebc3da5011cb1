// The publishing hub. It owns the ZeroMQ context, the public XPUB socket that subscribers
// connect to, the in-process PAIR socket on which edge notifications arrive, a monitor of
// the public socket's connections, the GPIO lines and the tables of the poll step.
// Construction exports, configures and opens every line, then binds both endpoints and last
// starts the watcher thread, and throws if any step fails. Each poll_once takes at most one
// notification, every waiting subscription message up to a bound, and every connection
// event; destruction first stops the watcher (its thread has ended and closed its socket
// before anything else goes), then tears everything down in the reverse order of the
// members. The hub's sockets are used from the main thread only; after the start the lines
// belong to the watcher until it has stopped.
//
// Subscription messages are taken as fast as they come, so that libzmq's queue of them stays
// short; their log lines and those of disconnects are bounded (the rest is counted in one
// summary line a second), so that a flood from the network cannot flood the log.
#pragma once

#include <poll.h>

#include <zmq.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "gpio.h"
#include "line_budget.h"
#include "watcher.h"

class Server {
public:
    // Whether the hub starts its own watcher thread over its lines. Without one (a test or a
    // fuzz target that sends the notifications itself) the hub takes them from whichever
    // PAIR socket connects to "inproc://notify" in its context.
    enum class Watching { lines, none };

    // Whether the lines of subscriptions and disconnects are bounded, as in the daemon, or
    // every one is written (a fuzz target that waits for the lines its input causes).
    enum class Logging { bounded, every_line };

    explicit Server(ServerConfig config, Watching watching = Watching::lines, Logging logging = Logging::bounded);

    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // One step of the main loop: waits at most 1000 ms for subscription messages on
    // `publisher`, a notification on `notify` and connection events on `monitor`, logs what
    // it takes and forwards a notification to the subscribers. Forwards nothing once
    // `running` is cleared. Throws what ended the watcher thread, when something did.
    void poll_once();

    // Last-value replay for a subscription text: the entry whose key is exactly `text`,
    // or every entry when there is none.
    void replay(const std::string& text);
    void replay_all();

    zmq::context_t context;
    std::atomic<bool> running;
    zmq::socket_t publisher;
    zmq::socket_t notify;
    // Receives the accept and disconnect events of `publisher`'s connections.
    zmq::socket_t monitor;
    std::vector<Gpio> lines;
    std::vector<zmq_pollitem_t> poll_items;
    std::map<std::string, int> last_values;
    // Declared after the sockets and lines, so that it is stopped before they go. Empty when
    // the hub was built without one.
    std::optional<Watcher> watcher;

    static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag is cleared in a signal handler");

private:
    // Waits as zmq_poll would over poll_items from `first` on, for at most `timeout`, and sets
    // their revents; returns how many have input, or -1 with zmq_errno() EINTR when a signal
    // came. The difference: the sockets' descriptors are looked up once, and after a wait
    // only the sockets whose descriptor woke it are asked for their events.
    int wait_for_input(size_t first, std::chrono::milliseconds timeout);
    void send_replay(const char* label, const std::string& key, int value);
    // False when a flood kept it busy for all of its time.
    bool take_subscriptions(LineBudget::Clock::time_point now);
    void take_subscription(const zmq::message_t& message, LineBudget::Clock::time_point now);
    void take_monitor_events(LineBudget::Clock::time_point now);
    // Counts a subscription message; in a flood, has the public socket pass on only those to
    // prefixes that no peer holds yet.
    void watch_for_flood(LineBudget::Clock::time_point now);
    void write_summaries(LineBudget::Clock::time_point now);
    // A failed accept of the public socket, from libzmq's errno; bounded like the others.
    void log_accept_failure(int error, LineBudget::Clock::time_point now);

    // The remote address of each connection of `publisher`, by its descriptor, from its
    // accept to its disconnect (the monitor gives the descriptor with both).
    std::map<int, std::string> peer_addresses_;
    // The ZMQ_FD of each socket of poll_items, in the same order.
    std::vector<pollfd> poll_fds_;
    // Until then the public socket's subscriptions are left alone: a flood had the last step.
    LineBudget::Clock::time_point subscriptions_paused_until_{};
    // What the hub knows of a flood of subscription messages.
    struct SubscriptionFlood {
        // The subscription messages taken since `second_began`, a second at most ago.
        LineBudget::Clock::time_point second_began{};
        std::size_t taken_this_second = 0;
        // Until then the public socket passes on only subscriptions to new prefixes.
        LineBudget::Clock::time_point repeats_left_out_until{};
        bool passing_repeats = true;

        void count(LineBudget::Clock::time_point now)
        {
            if (now - second_began >= std::chrono::seconds(1)) {
                second_began = now;
                taken_this_second = 0;
            }
            ++taken_this_second;
        }
    };
    SubscriptionFlood flood_;
    LineBudget subscription_lines_;
    LineBudget disconnect_lines_;
    LineBudget accept_failure_lines_;
};
