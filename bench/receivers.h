// N ZeroMQ SUB clients of one endpoint, read by a thread of their own that time-stamps every
// message as it is taken. The main thread arms an expected text; once every subscriber has
// received it the instant of the last one is available. The thread also keeps each line's
// last level as subscriber 0 saw it.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include <zmq.hpp>

#include "bench/clock.h"

namespace bench {

class Receivers {
public:
    Receivers(int port, int count) : context_(2)
    {
        context_.set(zmq::ctxopt::max_sockets, count + 16);
        const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(port);
        for (int i = 0; i < count; ++i) {
            sockets_.emplace_back(context_, zmq::socket_type::sub);
            sockets_.back().set(zmq::sockopt::linger, 0);
            sockets_.back().set(zmq::sockopt::subscribe, "");
            sockets_.back().connect(endpoint);
        }
        last_level_.fill(-1);
        thread_ = std::thread(&Receivers::run, this);
    }
    ~Receivers()
    {
        stopping_ = true;
        thread_.join();
    }
    Receivers(const Receivers&) = delete;
    Receivers& operator=(const Receivers&) = delete;

    void arm(const std::string& text)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        expected_ = text;
        ++generation_;
        matched_ = 0;
        latest_ = Clock::time_point{};
    }

    // The instant the last subscriber received the armed text, or nothing by `deadline`.
    std::optional<Clock::time_point> wait_all(Clock::time_point deadline)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_until(lock, deadline, [&] { return matched_ == sockets_.size(); })) {
            return std::nullopt;
        }
        return latest_;
    }

    // Waits until subscriber 0's last levels equal `levels`; false at `deadline`.
    bool wait_levels(const std::vector<std::pair<int, int>>& levels, Clock::time_point deadline)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_until(lock, deadline, [&] {
            return std::all_of(levels.begin(), levels.end(),
                               [&](const auto& l) { return last_level_.at(static_cast<size_t>(l.first)) == l.second; });
        });
    }

    // Messages subscriber 0 has received so far.
    long received() const { return received_.load(); }

private:
    void run()
    {
        std::vector<zmq_pollitem_t> items;
        for (auto& socket : sockets_) {
            items.push_back(zmq_pollitem_t{socket.handle(), 0, ZMQ_POLLIN, 0});
        }
        while (!stopping_) {
            if (zmq_poll(items.data(), static_cast<int>(items.size()), 20) <= 0) {
                continue;
            }
            for (size_t i = 0; i < items.size(); ++i) {
                if (!(items[i].revents & ZMQ_POLLIN)) {
                    continue;
                }
                char area[32];
                for (;;) {
                    const auto got = sockets_[i].recv(zmq::buffer(area, sizeof area - 1), zmq::recv_flags::dontwait);
                    if (!got) {
                        break;
                    }
                    const auto now = Clock::now();
                    const size_t size = std::min(got->size, sizeof area - 1);
                    take(i, std::string(area, size), now);
                }
            }
        }
    }

    void take(size_t subscriber, const std::string& text, Clock::time_point when)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (subscriber == 0) {
            received_.fetch_add(1);
            const size_t colon = text.find(':');
            if (colon != std::string::npos && colon + 1 < text.size()) {
                const int pin = atoi(text.c_str());
                if (pin >= 0 && pin < static_cast<int>(last_level_.size())) {
                    last_level_[static_cast<size_t>(pin)] = text[colon + 1] - '0';
                }
            }
        }
        if (!expected_.empty() && text == expected_ && generation_of(subscriber) != generation_) {
            generation_of(subscriber) = generation_;
            ++matched_;
            latest_ = std::max(latest_, when);
        }
        changed_.notify_all();
    }

    unsigned long& generation_of(size_t subscriber)
    {
        if (generations_.size() < sockets_.size()) {
            generations_.assign(sockets_.size(), 0);
        }
        return generations_[subscriber];
    }

    zmq::context_t context_;
    std::vector<zmq::socket_t> sockets_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<long> received_{0};

    std::mutex mutex_;
    std::condition_variable changed_;
    std::string expected_;
    unsigned long generation_ = 0;
    std::vector<unsigned long> generations_;
    size_t matched_ = 0;
    Clock::time_point latest_;
    std::array<int, 32> last_level_{};
};

}  // namespace bench
