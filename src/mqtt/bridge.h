// pinpub-mqtt's main loop: every board's socket and monitor and the broker's socket in one
// poll, then a list of named steps (read the boards, serve the broker, keep everything up).
// What a board says becomes MQTT messages at once (see topics.h); each new connection to the
// broker gets the whole state again: the bridge online, every board's status, every level
// seen, the discovery entries, and the removal of the entries of boards no longer
// configured, found from the record a former run left on the broker.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>
#include <zmq.hpp>

#include "mqtt/board_link.h"
#include "mqtt/broker_link.h"
#include "mqtt/settings.h"

namespace pinpub::mqtt {

class Bridge {
public:
    explicit Bridge(const Settings& settings);
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Runs until `stop` is set, then publishes the bridge offline and disconnects.
    void run(const std::atomic<bool>& stop);

private:
    using Clock = std::chrono::steady_clock;

    void wait_for_events();
    void read_boards();
    void serve_broker();
    void keep_up();

    void announce();
    void take_record(const mosquitto_message& message);
    void report(const std::string& text);

    const Settings& settings_;
    zmq::context_t context_;
    std::vector<std::unique_ptr<BoardLink>> boards_;
    std::optional<BrokerLink> broker_;
    std::vector<zmq_pollitem_t> items_;
    // Set from a subscription to the record of announced boards until its first message.
    std::optional<int> record_mid_;
    bool awaiting_record_ = false;
};

}  // namespace pinpub::mqtt
