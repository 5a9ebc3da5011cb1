// The bridge's one connection to its MQTT broker, kept up for as long as the bridge runs: a
// lost or refused connection is made again after a back-off (1 s doubling to 30 s), and each
// change of state (connected, lost, cannot connect, refused) is one line through `report`;
// retries that change nothing are silent; an attempt without an answer is given up after
// 10 s. The will marks the bridge offline when it dies.
//
// What is published while the broker is away: retained state (levels, statuses, discovery)
// is dropped, since the owner publishes its whole state again from Events::connected;
// digits wait in a queue of a fixed bound, and those beyond it are dropped and counted; a
// digit published but not acknowledged is kept until the broker acknowledges it.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <zmq.h>

#include "mqtt/client.h"
#include "mqtt/settings.h"

namespace pinpub::mqtt {

class BrokerLink {
public:
    using Clock = std::chrono::steady_clock;

    struct Events {
        std::function<void()> connected;
        std::function<void(int mid)> subscribed;
        std::function<void(const mosquitto_message&)> message;
        std::function<void(const std::string& text)> report;
    };

    static constexpr int kKeepaliveS = 30;

    // Starts the first connection attempt; `will_topic` gets "offline" should the bridge die.
    BrokerLink(const Settings& settings, const std::string& will_topic, Events events);

    bool connected() const { return connected_; }
    std::string url() const;

    // Retained, QoS 1; dropped while the broker is away.
    void publish_state(const std::string& topic, const std::string& payload);
    // Not retained, QoS 1; queued while the broker is away.
    void publish_event(const std::string& topic, const std::string& payload);
    // Returns the subscription's message id, or nothing while the broker is away.
    std::optional<int> subscribe(const std::string& pattern);

    // The poll item of the broker's socket; fd -1 while there is none.
    zmq_pollitem_t poll_item() const;
    // Does the reading and writing the poll found possible.
    void serve(short revents);
    // Keep-alive and reconnecting; deadline() says when it is next needed.
    void upkeep(Clock::time_point now);
    Clock::time_point deadline() const;

    // An orderly end: publishes `payload` to `topic` (retained), waits at most `limit` for
    // the broker to take it, and disconnects.
    void stop(const std::string& topic, const std::string& payload, std::chrono::milliseconds limit);

    std::size_t dropped_digits() const { return dropped_total_; }

private:
    void make_client();
    bool send_digit(const std::pair<std::string, std::string>& digit);
    void attempt();
    void on_connect(int rc);
    void on_disconnect(int rc);
    void say(const std::string& text);

    const Settings& settings_;
    const std::string will_topic_;
    const Events events_;
    std::optional<Client> client_;
    Clock::time_point attempt_at_;
    bool connected_ = false;
    bool stopping_ = false;
    // Set while the last attempt failed, so that the next failures stay silent.
    bool failing_ = false;
    std::string refusal_;
    std::optional<Clock::time_point> retry_at_;
    Clock::duration backoff_;
    std::deque<std::pair<std::string, std::string>> digits_;
    // Digits handed to the current handle and not yet acknowledged, in the order published,
    // each with its message id: the handle sends them again after a reconnection, but a new
    // handle knows nothing of them, so they go back to the front of digits_ first.
    std::deque<std::pair<int, std::pair<std::string, std::string>>> unacked_;
    std::size_t dropped_ = 0;
    std::size_t dropped_total_ = 0;
    std::optional<int> last_mid_;
    bool last_acked_ = false;
};

}  // namespace pinpub::mqtt
