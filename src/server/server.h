// The publishing hub. It owns the ZeroMQ context, the public XPUB socket that subscribers
// connect to, the in-process PAIR socket on which edge notifications arrive, the GPIO lines
// and the tables of the poll step. Construction exports, configures and opens every line,
// then binds both endpoints and last starts the watcher thread, and throws if any step fails.
// Each poll_once takes at most one message from each socket; destruction first stops the
// watcher (its thread has ended and closed its socket before anything else goes), then tears
// everything down in the reverse order of the members. The hub's sockets are used from the
// main thread only; after the start the lines belong to the watcher until it has stopped.
#pragma once

#include <zmq.hpp>

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "gpio.h"
#include "watcher.h"

class Server {
public:
    // Whether the hub starts its own watcher thread over its lines. Without one (a test or a
    // fuzz target that sends the notifications itself) the hub takes them from whichever
    // PAIR socket connects to "inproc://notify" in its context.
    enum class Watching { lines, none };

    explicit Server(ServerConfig config, Watching watching = Watching::lines);

    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // One step of the main loop: waits at most 1000 ms for a subscription message on
    // `publisher` and a notification on `notify`, logs what it takes and forwards a
    // notification to the subscribers. Forwards nothing once `running` is cleared. Throws
    // what ended the watcher thread, when something did.
    void poll_once();

    // Last-value replay for a subscription text: the entry whose key is exactly `text`,
    // or every entry when there is none.
    void replay(const std::string& text);
    void replay_all();

    zmq::context_t context;
    std::atomic<bool> running;
    zmq::socket_t publisher;
    zmq::socket_t notify;
    std::vector<Gpio> lines;
    std::vector<zmq_pollitem_t> poll_items;
    std::map<std::string, int> last_values;
    // Declared last, so that it is stopped first. Empty when the hub was built without one.
    std::optional<Watcher> watcher;

    static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag is cleared in a signal handler");

private:
    void send_replay(const char* label, const std::string& key, int value);
};
