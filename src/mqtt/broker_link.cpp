// The broker connection's states, its back-off and the digits' queue.
#include "mqtt/broker_link.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace pinpub::mqtt {

namespace {

constexpr std::chrono::seconds kFirstBackoff{1};
constexpr std::chrono::seconds kLastBackoff{30};
// loop_misc sends the keep-alive pings; once a second is plenty for a 30 s keep-alive.
constexpr std::chrono::seconds kMiscPeriod{1};
// How long an attempt may go without the broker's answer.
constexpr std::chrono::seconds kConnectTimeout{10};

// A broker drops an existing connection when another client arrives with the same id, so two
// bridges on one broker need different ids in their settings.
std::string client_id(const Settings& settings)
{
    return "pinpub-mqtt-" + settings.id;
}

}  // namespace

// Reports and tries to connect before it returns, so `events.report` must be set and usable by
// then. The other events are tested before use and may be left empty.
BrokerLink::BrokerLink(const Settings& settings, const std::string& will_topic, Events events)
    : settings_(settings), will_topic_(will_topic), events_(std::move(events)), backoff_(kFirstBackoff)
{
    make_client();
    say("connecting to broker " + url());
    attempt();
}

// A new handle for every attempt that had no answer: destroying the old one is the only way
// libmosquitto closes a connection that never got as far as the broker's CONNACK.
void BrokerLink::make_client()
{
    // Taking from the back and pushing to the front keeps the order: with 1 and 2 unacknowledged
    // and 3 waiting, 2 goes in front of 3, then 1 in front of 2. The queue's bound is not applied
    // here, as these digits were accepted before.
    while (!unacked_.empty()) {
        digits_.push_front(std::move(unacked_.back().second));
        unacked_.pop_back();
    }
    client_.reset();
    client_.emplace(client_id(settings_),
                    Client::Events{[this](int rc) { on_connect(rc); }, [this](int rc) { on_disconnect(rc); },
                                   [this](int mid) {
                                       // last_mid_ is set in stop(), whose wait ends on this flag.
                                       if (last_mid_ && mid == *last_mid_) {
                                           last_acked_ = true;
                                       }
                                       const auto acked = std::find_if(unacked_.begin(), unacked_.end(),
                                                                       [mid](const auto& d) { return d.first == mid; });
                                       // Acknowledgements of retained state arrive here too. Their
                                       // ids are not in unacked_, so nothing is erased for them.
                                       if (acked != unacked_.end()) {
                                           unacked_.erase(acked);
                                       }
                                   },
                                   [this](int mid) {
                                       if (events_.subscribed) {
                                           events_.subscribed(mid);
                                       }
                                   },
                                   [this](const mosquitto_message& m) {
                                       if (events_.message) {
                                           events_.message(m);
                                       }
                                   }});
    // Will, login and TLS belong to the handle and must be set before it connects, as the will and
    // login travel in the CONNECT packet. That is why each new handle gets them again.
    client_->set_will(will_topic_, "offline", 1, true);
    if (!settings_.user.empty()) {
        client_->set_login(settings_.user, settings_.password);
    }
    if (settings_.tls) {
        client_->set_tls(settings_.ca_file);
    }
}

std::string BrokerLink::url() const
{
    const bool v6 = settings_.broker_host.find(':') != std::string::npos;
    return std::string(settings_.tls ? "mqtts://" : "mqtt://") + (v6 ? "[" : "") + settings_.broker_host +
           (v6 ? "]" : "") + ":" + std::to_string(settings_.broker_port);
}

void BrokerLink::say(const std::string& text)
{
    events_.report(text);
}

void BrokerLink::attempt()
{
    // Cleared before connecting, because an immediate failure sets a new retry time through
    // on_disconnect(), which clearing afterwards would wipe out.
    retry_at_.reset();
    attempt_at_ = Clock::now();
    const int rc = client_->connect_async(settings_.broker_host, settings_.broker_port, kKeepaliveS);
    // A failure known at once takes the same path as one reported by the callback, with the same
    // report and back-off.
    if (rc != MOSQ_ERR_SUCCESS) {
        on_disconnect(rc);
    }
}

void BrokerLink::on_connect(int rc)
{
    // Keeps the broker's reason for on_disconnect(), whose own code would say less about the
    // refusal.
    if (rc != 0) {
        // The broker answered and said no; it closes the connection, which comes next.
        refusal_ = mosquitto_connack_string(rc);
        return;
    }
    // Must be set before the connected event, because publish_state() and subscribe() do nothing
    // without it. The owner's state goes out first, then the held digits.
    connected_ = true;
    failing_ = false;
    refusal_.clear();
    backoff_ = kFirstBackoff;
    say("connected to broker " + url());
    if (events_.connected) {
        events_.connected();
    }
    if (dropped_ != 0) {
        say(std::to_string(dropped_) + (dropped_ == 1 ? " digit" : " digits") +
            " dropped while the broker was away (at most " + std::to_string(settings_.digit_queue) + " are held)");
        dropped_ = 0;
    }
    // A digit leaves the queue once send_digit() has stored its copy in unacked_. The first one
    // that cannot be sent stays in front, so the order holds.
    while (connected_ && !digits_.empty() && send_digit(digits_.front())) {
        digits_.pop_front();
    }
}

// Handles both the loss of a working connection and a failed attempt, told apart by connected_ as
// it was on entry. The first is retried at once, the second after the back-off.
void BrokerLink::on_disconnect(int rc)
{
    const bool was_connected = connected_;
    connected_ = false;
    // While stopping, clearing connected_ is enough to end stop()'s wait. No retry is planned.
    if (stopping_) {
        return;
    }
    const std::string why = !refusal_.empty() ? refusal_ : rc == MOSQ_ERR_SUCCESS ? "closed" : error_text(rc);
    if (was_connected) {
        say("connection to broker " + url() + " lost (" + why + "), reconnecting");
    } else if (!failing_) {
        say("cannot connect to broker " + url() + " (" + why + "), retrying with back-off");
    }
    // After a loss this is false, so the first failed retry is still reported. The failures after
    // it stay silent until a connection succeeds.
    failing_ = !was_connected;
    refusal_.clear();
    retry_at_ = Clock::now() + (was_connected ? Clock::duration(0) : backoff_);
    if (!was_connected) {
        // Doubled after the retry time is set, so failures in a row wait 1, 2, 4, 8, 16 and then
        // 30 s, as 32 is cut to the limit.
        backoff_ = std::min<Clock::duration>(backoff_ * 2, kLastBackoff);
    }
}

void BrokerLink::publish_state(const std::string& topic, const std::string& payload)
{
    if (connected_) {
        client_->publish(topic, payload, 1, true);
    }
}

bool BrokerLink::send_digit(const std::pair<std::string, std::string>& digit)
{
    int mid = 0;
    if (client_->publish(digit.first, digit.second, 1, false, &mid) != MOSQ_ERR_SUCCESS) {
        return false;
    }
    // The acknowledgement is read by a later loop_read(), so the entry is in place before the
    // published callback looks for its id.
    unacked_.emplace_back(mid, digit);
    return true;
}

void BrokerLink::publish_event(const std::string& topic, const std::string& payload)
{
    // A digit the handle does not accept is queued as well, just as if the broker were away.
    if (connected_ && send_digit({topic, payload})) {
        return;
    }
    // When the queue is full the new digit is dropped and the older ones stay: with a bound of 3,
    // digits 1, 2 and 3 wait and 4 is lost. dropped_ counts up to the next connection's report,
    // dropped_total_ over the link's whole life.
    if (digits_.size() < settings_.digit_queue) {
        digits_.emplace_back(topic, payload);
    } else {
        ++dropped_;
        ++dropped_total_;
    }
}

std::optional<int> BrokerLink::subscribe(const std::string& pattern)
{
    int mid = 0;
    if (!connected_ || client_->subscribe(pattern, 1, &mid) != MOSQ_ERR_SUCCESS) {
        return std::nullopt;
    }
    return mid;
}

zmq_pollitem_t BrokerLink::poll_item() const
{
    const int fd = client_->socket();
    short events = ZMQ_POLLIN;
    // Asked for only when data waits: a socket is nearly always writable, and the poll would
    // otherwise return at once each round.
    if (client_->want_write()) {
        events |= ZMQ_POLLOUT;
    }
    return {nullptr, fd, fd < 0 ? short(0) : events, 0};
}

void BrokerLink::serve(short revents)
{
    if (client_->socket() < 0) {
        return;
    }
    // An error is read as well, so that libmosquitto meets it and reports the disconnection.
    if (revents & (ZMQ_POLLIN | ZMQ_POLLERR)) {
        client_->loop_read();
    }
    // Asked again because the read may have closed the connection.
    if (client_->socket() >= 0 && (revents & ZMQ_POLLOUT)) {
        client_->loop_write();
    }
}

void BrokerLink::upkeep(Clock::time_point now)
{
    if (retry_at_ && now >= *retry_at_) {
        attempt();
    }
    // A broker host that drops the connection attempt, or a peer that takes it and never
    // answers in MQTT, would otherwise hold the bridge for minutes or for ever.
    if (!connected_ && !retry_at_ && client_->socket() >= 0 && now - attempt_at_ >= kConnectTimeout) {
        // Destroying the handle brings no disconnect callback, so on_disconnect() is called by
        // hand. refusal_ is set first because it takes precedence over the code. The new handle
        // has no socket until attempt() runs, so the block below is skipped.
        make_client();
        refusal_ = "no answer within " + std::to_string(kConnectTimeout.count()) + " s";
        on_disconnect(MOSQ_ERR_CONN_LOST);
    }
    if (client_->socket() >= 0) {
        client_->loop_misc();
        // What was published since the poll goes out now rather than after the next one.
        if (client_->want_write()) {
            client_->loop_write();
        }
    }
}

// Never more than a second ahead, even with a retry 16 s away, because of the keep-alive work. An
// attempt begun 9.5 s ago without an answer brings it down to 0.5 s.
BrokerLink::Clock::time_point BrokerLink::deadline() const
{
    auto misc = Clock::now() + kMiscPeriod;
    if (!connected_ && !retry_at_) {
        misc = std::min(misc, attempt_at_ + kConnectTimeout);
    }
    return retry_at_ ? std::min(*retry_at_, misc) : misc;
}

void BrokerLink::stop(const std::string& topic, const std::string& payload, std::chrono::milliseconds limit)
{
    // Set first, so that a connection lost from here on is not made again.
    stopping_ = true;
    if (!connected_) {
        return;
    }
    int mid = 0;
    if (client_->publish(topic, payload, 1, true, &mid) == MOSQ_ERR_SUCCESS) {
        last_mid_ = mid;
        const auto end = Clock::now() + limit;
        // Polls by itself, as the main loop no longer runs. It ends with the acknowledgement, a
        // lost connection or the limit, whichever comes first.
        while (!last_acked_ && connected_ && Clock::now() < end) {
            pollfd item{client_->socket(), POLLIN, 0};
            if (client_->want_write()) {
                item.events |= POLLOUT;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            // At least 1 ms: a remainder cut to 0 would make this loop spin, and a negative one
            // would make poll() wait without limit.
            if (poll(&item, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(1, left.count()))) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                break;
            }
            if (item.revents & (POLLIN | POLLERR | POLLHUP)) {
                client_->loop_read();
            }
            if (client_->socket() >= 0 && (item.revents & POLLOUT)) {
                client_->loop_write();
            }
        }
    }
    client_->disconnect();
    // Sends what is still pending, so that the DISCONNECT is not left in the handle when the
    // process ends.
    if (client_->socket() >= 0) {
        client_->loop_write();
    }
}

}  // namespace pinpub::mqtt
