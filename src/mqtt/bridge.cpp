// The bridge's steps and what each board's and the broker's events turn into.
#include "mqtt/bridge.h"

#include <algorithm>
#include <cerrno>
#include <iostream>
#include <set>

#include "log/log.h"
#include "mqtt/topics.h"

namespace pinpub::mqtt {

namespace {

// Bounds how long run() waits at the end for the broker to acknowledge the offline status.
constexpr std::chrono::milliseconds kStopLimit{3000};

}  // namespace

// Builds the board links first and the broker link last. The board callbacks dereference broker_,
// so none of them may fire before the emplace below has filled it.
Bridge::Bridge(const Settings& settings) : settings_(settings)
{
    for (const auto& board : settings.boards) {
        // Captured by value below, so each callback keeps its own board's name after the loop has
        // moved on.
        const std::string name = board.name;
        boards_.push_back(std::make_unique<BoardLink>(
            context_, board, settings.keys,
            BoardLink::Events{
                [this, name](bool online) {
                    broker_->publish_state(board_status_topic(name), online ? kOnline : kOffline);
                },
                [this, name](int line, int level) {
                    broker_->publish_state(level_topic(name, line), std::to_string(level));
                },
                [this, name](int digit) { broker_->publish_event(dial_topic(name), std::to_string(digit)); },
                [this](const std::string& text) { report(text); }}));
    }
    broker_.emplace(settings, bridge_status_topic(settings.id),
                    BrokerLink::Events{[this] { announce(); },
                                       [this](int mid) {
                                           // Compares the acknowledged id with that of
                                           // announce()'s subscription. The record is rewritten
                                           // only at this point, since publishing it before
                                           // subscribing would replace the former run's list
                                           // before take_record() could read it.
                                           if (record_mid_ && mid == *record_mid_) {
                                               // Whatever record the broker holds came before this.
                                               std::vector<Announced> now;
                                               // With discovery off the list stays empty, so the
                                               // record then names no boards and the next run has
                                               // nothing to remove.
                                               if (settings_.discovery) {
                                                   for (const auto& link : boards_) {
                                                       now.push_back({link->board().name, settings_.lines});
                                                   }
                                               }
                                               broker_->publish_state(bridge_boards_topic(settings_.id),
                                                                      announced_record(now));
                                           }
                                       },
                                       [this](const mosquitto_message& message) { take_record(message); },
                                       [this](const std::string& text) { report(text); }});
}

void Bridge::report(const std::string& text)
{
    log_begin(std::cout, text) << std::endl;
}

// Runs from the broker link's connected event, when publishing is already possible. The
// subscription to the record comes last, and its acknowledgement triggers the rewriting of the
// record.
void Bridge::announce()
{
    broker_->publish_state(bridge_status_topic(settings_.id), kOnline);
    for (const auto& link : boards_) {
        const std::string& name = link->board().name;
        broker_->publish_state(board_status_topic(name), link->online() ? kOnline : kOffline);
        // A line that has sent no notification yet has no entry here, so no level is made up for
        // it.
        for (const auto& [line, level] : link->levels()) {
            broker_->publish_state(level_topic(name, line), std::to_string(level));
        }
        if (settings_.discovery) {
            for (const auto& entry : discovery_entries(name, settings_.lines, settings_.id)) {
                broker_->publish_state(entry.topic, entry.payload);
            }
        }
    }
    // Without an id the subscription was not made: the record is then neither read nor rewritten
    // until the next connection.
    record_mid_ = broker_->subscribe(bridge_boards_topic(settings_.id));
    awaiting_record_ = record_mid_.has_value();
}

// The first message after the subscription: the record a former run left (retained), or the
// echo of this run's own (not retained) when there was none.
void Bridge::take_record(const mosquitto_message& message)
{
    if (!awaiting_record_ || bridge_boards_topic(settings_.id) != message.topic) {
        return;
    }
    // Cleared before the checks below, so that the bridge's own record, echoed later, is never
    // taken for a former run's.
    awaiting_record_ = false;
    if (!message.retain || message.payloadlen <= 0) {
        return;
    }
    const std::string record(static_cast<const char*>(message.payload), static_cast<size_t>(message.payloadlen));
    std::set<std::string> kept;
    // With discovery off nothing is kept, so the entries of every recorded board are removed,
    // configured or not.
    if (settings_.discovery) {
        for (const auto& link : boards_) {
            kept.insert(link->board().name);
        }
    }
    // If the record names boards a and b and only b is configured, b is skipped and a's entries
    // are cleared. Their topics are worked out from the recorded lines, as the settings no longer
    // know that board.
    for (const auto& old : parse_announced(record)) {
        if (kept.count(old.board) != 0) {
            continue;
        }
        for (const auto& entry : discovery_entries(old.board, old.lines, settings_.id)) {
            // An empty retained payload makes the broker delete the retained message, and Home
            // Assistant drop the entity.
            broker_->publish_state(entry.topic, "");
        }
        report("board " + old.board + ": no longer configured, its Home Assistant entries removed");
    }
}

void Bridge::wait_for_events()
{
    // Rebuilt each round, because a link may have replaced its socket since the last one. The
    // order is a contract with read_boards() and serve_broker(): board i has items 2i and 2i+1,
    // the broker the last. Two boards give five items, with the broker at index 4.
    items_.clear();
    for (const auto& link : boards_) {
        items_.push_back(link->socket_item());
        items_.push_back(link->monitor_item());
    }
    items_.push_back(broker_->poll_item());
    auto until = broker_->deadline();
    for (const auto& link : boards_) {
        if (const auto at = link->deadline()) {
            until = std::min(until, *at);
        }
    }
    // At most the next second's upkeep or a back-off away: it fits zmq_poll's long on any ABI.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count() + 1;
    // The cast cuts fractions off, so the added 1 keeps the poll from ending just short of the
    // deadline: 999.6 ms left becomes 999, then 1000. A deadline already past could give a
    // negative wait, which zmq_poll takes as "no limit", hence the floor of 0.
    if (zmq_poll(items_.data(), static_cast<int>(items_.size()), static_cast<long>(std::max<decltype(wait)>(0, wait))) <
        0) {
        // A signal is no failure: the round goes on with no item ready, and run() soon looks at
        // `stop` again.
        if (zmq_errno() != EINTR) {
            throw zmq::error_t();
        }
        for (auto& item : items_) {
            item.revents = 0;
        }
    }
}

void Bridge::read_boards()
{
    for (size_t i = 0; i < boards_.size(); ++i) {
        boards_[i]->read(items_[2 * i].revents, items_[2 * i + 1].revents);
    }
}

void Bridge::serve_broker()
{
    broker_->serve(items_.back().revents);
}

void Bridge::keep_up()
{
    // Comes after the reads, since upkeep may replace a socket while items_ still describes the
    // ones that were polled.
    const auto now = Clock::now();
    for (const auto& link : boards_) {
        link->upkeep(now);
    }
    broker_->upkeep(now);
}

// `stop` is looked at once a round. The broker link's deadline is at most a second away, so a
// quiet bridge notices it in about that time.
void Bridge::run(const std::atomic<bool>& stop)
{
    while (!stop.load()) {
        wait_for_events();
        read_boards();
        serve_broker();
        keep_up();
    }
    report("stopping: bridge " + settings_.id + " offline");
    // An orderly disconnect makes the broker discard the will, so the offline status has to be
    // published explicitly.
    broker_->stop(bridge_status_topic(settings_.id), kOffline, kStopLimit);
}

}  // namespace pinpub::mqtt
