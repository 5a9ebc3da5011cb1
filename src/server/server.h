// The publishing hub. It owns the ZeroMQ context, the public XPUB socket that subscribers
// connect to, the in-process PAIR socket on which edge notifications arrive, a monitor of
// the public socket's connections, the GPIO lines and the tables of the poll step.
// Construction opens every line, then binds both endpoints and last starts the watcher
// thread, and throws if any step fails. Each poll_once takes at most one notification, the
// waiting subscription messages up to a bound, and every connection event; destruction first
// stops the watcher, then tears everything down in the reverse order of the members. The
// sockets are used from the main thread only; after the start the lines belong to the
// watcher until it has stopped. A flood from the network can flood neither the hub nor the
// log: its lines are bounded, the rest counted in one summary line a second.
#pragma once

#include <zmq.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/config.h"
#include "gpio/gpio.h"
#include "guard/memory_guard.h"
#include "server/flood_guard.h"
#include "server/line_budget.h"
#include "server/peers.h"
#include "server/socket_wait.h"
#include "watch/watcher.h"

class Server {
public:
    // Whether the hub starts its own watcher thread over its lines. Without one (a test or a
    // fuzz target that sends the notifications itself) the hub takes them from whichever
    // PAIR socket connects to "inproc://notify" in its context.
    enum class Watching { lines, none };

    // Whether the lines of subscriptions and disconnects are bounded, as in the daemon, or
    // every one is written (a fuzz target that waits for the lines its input causes).
    enum class Logging { bounded, every_line };

    // `curve_folder` (with its trailing slash), when not empty, is where the public socket's
    // CURVE keys may be (see curve/curve_keys.h): with a server.key there, only the clients
    // whose keys are listed get in; without one the socket is open to every peer.
    explicit Server(ServerConfig config, Watching watching = Watching::lines, Logging logging = Logging::bounded,
                    const std::string& curve_folder = "");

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
    std::optional<pinpub::Watcher> watcher;

    static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag is cleared in a signal handler");

private:
    // The steps of poll_once.
    std::chrono::milliseconds step_timeout(pinpub::LineBudget::Clock::time_point now) const;
    void take_monitor_events(pinpub::LineBudget::Clock::time_point now);
    // False when a flood kept it busy for all of its time.
    bool take_subscriptions(pinpub::LineBudget::Clock::time_point now);
    void take_subscription(const zmq::message_t& message, pinpub::LineBudget::Clock::time_point now);
    void write_summaries(pinpub::LineBudget::Clock::time_point now);
    // A failed accept of the public socket, from libzmq's errno; bounded like the others.
    void log_accept_failure(int error, pinpub::LineBudget::Clock::time_point now);
    void forward_notification();
    void send_replay(const char* label, const std::string& key, int value);

    pinpub::SocketWait wait_;
    pinpub::Peers peers_;
    pinpub::FloodGuard flood_;
    pinpub::LineBudget subscription_lines_;
    pinpub::LineBudget disconnect_lines_;
    pinpub::LineBudget accept_failure_lines_;
    // Bounds the memory that peers of a TCP endpoint can make the hub hold and answers its
    // ZAP requests; told of the peers' traffic. Empty for other endpoints without keys.
    std::optional<pinpub::MemoryGuard> guard_;
};
