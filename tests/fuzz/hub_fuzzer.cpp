// libFuzzer target for the hub's handling of arbitrary messages. One hub (Server with no
// GPIO lines and no watcher, on a free port of 127.0.0.1) lives for the whole run; a PAIR
// socket of the fuzzer's own on "inproc://notify" stands in for the watcher. Each input is a sequence of
// records: a kind byte (even: a subscription message sent by a network peer over TCP; odd:
// a notification sent on the inproc pair), a length byte, then that many bytes (the input's
// end cuts the last record short). The hub's poll step runs until it has taken everything.
// Checked for every input, besides what AddressSanitizer, UBSan and LeakSanitizer catch:
//  - a subscriber of everything receives each notification in order, with its bytes
//    unchanged up to the hub's 11-byte message area (longer ones arrive cut to it), and
//    nothing else;
//  - every log line holds only printable ASCII and the colour sequences the hub writes.
// A failed check aborts with the offending bytes, which libFuzzer keeps as a crash input.
#include <zmq.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "log_capture.h"
#include "log_text.h"
#include "process.h"
#include "server/server.h"
#include "stand_in.h"

namespace {

using namespace std::chrono_literals;

// The hub's message area: longer messages are cut to this many bytes.
constexpr size_t message_area = 11;

[[noreturn]] void fail(const std::string& what, const std::string& bytes)
{
    std::string shown;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        char text[8];
        snprintf(text, sizeof text, byte >= 0x20 && byte < 0x7f ? "%c" : "\\x%02x", byte);
        shown += text;
    }
    fprintf(stderr, "hub_fuzzer: %s: \"%s\"\n", what.c_str(), shown.c_str());
    abort();
}

class Harness {
public:
    Harness()
        // Every line is written: the harness waits for the line of its marker.
        : hub_(ServerConfig{{}, free_port(), "tcp://127.0.0.1:"}, Server::Watching::none, Server::Logging::every_line),
          subscriber_(client_, zmq::socket_type::sub),
          peer_(client_, zmq::socket_type::xsub)
    {
        attach_stand_in();
        const std::string endpoint = hub_.publisher.get(zmq::sockopt::last_endpoint);
        subscriber_.set(zmq::sockopt::linger, 0);
        subscriber_.set(zmq::sockopt::rcvhwm, 0);
        subscriber_.connect(endpoint);
        subscriber_.set(zmq::sockopt::subscribe, "");
        peer_.set(zmq::sockopt::linger, 0);
        peer_.set(zmq::sockopt::sndhwm, 0);
        peer_.connect(endpoint);
        // Both clients are connected once the hub has logged the subscriber and a marker
        // of the peer; until then a marker may be dropped, so it is sent again.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        bool subscribed = false;
        bool peered = false;
        while (!(subscribed && peered)) {
            if (std::chrono::steady_clock::now() > deadline) {
                fail("the clients did not connect", "");
            }
            peer_.send(zmq::str_buffer("\x02hello"), zmq::send_flags::none);
            hub_.poll_once();
            const std::string text = log_.raw();
            subscribed = subscribed || text.find("New Subscriber for\033[32m\\x01\033[0m") != std::string::npos;
            peered = peered || text.find("\\x02hello") != std::string::npos;
        }
    }

    void run(const uint8_t* data, size_t size)
    {
        log_.clear();
        std::vector<std::string> subscriptions;
        std::vector<std::string> notifications;
        for (size_t at = 0; at + 1 < size;) {
            const bool notification = (data[at] & 1) != 0;
            const size_t length = std::min<size_t>(data[at + 1], size - at - 2);
            std::string bytes(reinterpret_cast<const char*>(data + at + 2), length);
            at += 2 + length;
            (notification ? notifications : subscriptions).push_back(std::move(bytes));
        }

        for (const auto& bytes : subscriptions) {
            peer_.send(zmq::buffer(bytes), zmq::send_flags::none);
        }
        // Each subscription is taken back, so that the tables stay small over the run.
        for (const auto& bytes : subscriptions) {
            if (!bytes.empty() && bytes[0] == '\x01') {
                peer_.send(zmq::buffer('\0' + bytes.substr(1)), zmq::send_flags::none);
            }
        }
        char marker[16];
        snprintf(marker, sizeof marker, "\x02m%08x", static_cast<unsigned>(++inputs_));
        peer_.send(zmq::buffer(std::string(marker)), zmq::send_flags::none);
        for (const auto& bytes : notifications) {
            // The pair holds 1000 messages; when it is full, the hub's step makes room.
            while (!stand_in_.send(zmq::buffer(bytes), zmq::send_flags::dontwait)) {
                hub_.poll_once();
                take_received();
            }
        }

        // Poll steps until the hub has logged the marker and forwarded every notification.
        const std::string marker_log = "\\x02m" + std::string(marker + 2);
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        size_t forwarded = 0;
        while (log_.raw().find(marker_log) == std::string::npos || forwarded < notifications.size()) {
            if (std::chrono::steady_clock::now() > deadline) {
                fail("the hub did not take every message", std::string(reinterpret_cast<const char*>(data), size));
            }
            hub_.poll_once();
            forwarded = count_of(log_.raw(), " Value notification: ");
            take_received();
        }
        for (auto& bytes : notifications) {
            expected_.push_back(bytes.substr(0, message_area));
        }
        // What the hub sent reaches the subscriber over TCP a moment later.
        const auto arrival = std::chrono::steady_clock::now() + 20s;
        while (received_.size() < expected_.size()) {
            zmq::pollitem_t item{subscriber_.handle(), 0, ZMQ_POLLIN, 0};
            if (std::chrono::steady_clock::now() > arrival) {
                fail("a notification did not arrive", expected_[received_.size()]);
            }
            zmq::poll(&item, 1, 100ms);
            take_received();
        }
        for (size_t i = 0; i < received_.size(); ++i) {
            if (i >= expected_.size() || received_[i] != expected_[i]) {
                fail("forwarded other bytes than the notification", received_[i]);
            }
        }
        expected_.clear();
        received_.clear();
        drain_peer();

        std::istringstream lines(log_.raw());
        for (std::string line; std::getline(lines, line);) {
            if (!log_line_clean(line)) {
                fail("log line with bytes a terminal would act on", line);
            }
        }
    }

private:
    void attach_stand_in()
    {
        auto stand_in = stand_in_for_watcher(hub_, 20s);
        if (!stand_in) {
            fail("the hub took no connection on inproc://notify", "");
        }
        stand_in_ = std::move(*stand_in);
    }

    static size_t count_of(const std::string& text, const std::string& needle)
    {
        size_t count = 0;
        for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
            ++count;
        }
        return count;
    }

    void take_received()
    {
        zmq::message_t message;
        while (subscriber_.recv(message, zmq::recv_flags::dontwait)) {
            received_.push_back(message.to_string());
        }
    }

    // The peer gets whatever matches its own subscriptions; nothing is checked there.
    void drain_peer()
    {
        zmq::message_t message;
        while (peer_.recv(message, zmq::recv_flags::dontwait)) {}
    }

    LogCapture log_;
    Server hub_;
    zmq::socket_t stand_in_;
    zmq::context_t client_;
    zmq::socket_t subscriber_;
    zmq::socket_t peer_;
    std::vector<std::string> expected_;
    std::vector<std::string> received_;
    unsigned inputs_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Built once and kept for the whole run: the hub is a long-lived server.
    static Harness* const harness = new Harness();
    harness->run(data, size);
    return 0;
}
