// pinpub-bench-mqtt: what the MQTT bridge costs, in one run on the simulated board (under
// `scripts/run-simulated --private --net`, as bench/run starts it), printed as table rows:
//  - latency of one edge from the board's control request to an MQTT subscriber (board ->
//    daemon -> bridge -> mosquitto -> subscriber), against the same edge's arrival at a direct
//    ZeroMQ subscriber of the daemon, and beside it one broker round trip (publish and receive
//    through the same mosquitto), the most the bridge should add;
//  - edges per second through one bridge, from a stand-in publisher that speaks the daemon's
//    wire as fast as it can, until every edge is at the MQTT subscriber;
//  - one bridge with 50 such stand-in boards: its memory and CPU while they are idle and
//    while each sends one edge a second (a house's load), against the same with one board.
// Every wait is bounded; nothing here asserts a timing.
//
// usage: pinpub-bench-mqtt --daemon PATH --bridge PATH --broker PATH --out DIR [--quick]
#include <mosquitto.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "bench/child.h"
#include "bench/clock.h"
#include "bench/figures.h"
#include "sim/board_client.h"

namespace {

using namespace bench;

struct Options {
    std::string daemon, bridge, broker, out;
    bool quick = false;
};

// An MQTT subscriber on its own libmosquitto thread; it notes when each message arrived.
class Observer {
public:
    Observer(int port, const std::vector<std::string>& topics) : topics_(topics)
    {
        handle_ = mosquitto_new(nullptr, true, this);
        mosquitto_connect_callback_set(handle_, [](mosquitto* m, void* self, int rc) {
            if (rc == 0) {
                for (const auto& topic : static_cast<Observer*>(self)->topics_) {
                    mosquitto_subscribe(m, nullptr, topic.c_str(), 0);
                }
            }
        });
        mosquitto_subscribe_callback_set(handle_, [](mosquitto*, void* self, int, int, const int*) {
            static_cast<Observer*>(self)->subscribed_.store(true);
        });
        mosquitto_message_callback_set(handle_, [](mosquitto*, void* self, const mosquitto_message* m) {
            auto& me = *static_cast<Observer*>(self);
            const auto at = Clock::now();
            std::lock_guard<std::mutex> lock(me.mutex_);
            me.messages_.push_back(
                {m->topic,
                 std::string(static_cast<const char*>(m->payload), static_cast<size_t>(std::max(0, m->payloadlen))),
                 at});
            me.arrived_.notify_all();
        });
        if (mosquitto_connect(handle_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS ||
            mosquitto_loop_start(handle_) != MOSQ_ERR_SUCCESS) {
            throw std::runtime_error("observer cannot connect to the broker");
        }
        const auto end = Clock::now() + 10s;
        while (!subscribed_.load() && Clock::now() < end) {
            std::this_thread::sleep_for(1ms);  // bounded poll of a flag set by the library's thread
        }
    }
    ~Observer()
    {
        mosquitto_disconnect(handle_);
        mosquitto_loop_stop(handle_, false);
        mosquitto_destroy(handle_);
    }

    struct Message {
        std::string topic, payload;
        Clock::time_point at;
    };

    // The first message from index `from` on with this topic and payload, waiting up to `limit`.
    std::optional<std::pair<size_t, Clock::time_point>> await(const std::string& topic, const std::string& payload,
                                                              size_t from, Clock::duration limit)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        const auto end = Clock::now() + limit;
        for (size_t i = from;; ++i) {
            while (i >= messages_.size()) {
                if (arrived_.wait_until(lock, end) == std::cv_status::timeout && i >= messages_.size()) {
                    return std::nullopt;
                }
            }
            if (messages_[i].topic == topic && messages_[i].payload == payload) {
                return std::make_pair(i + 1, messages_[i].at);
            }
        }
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_.size();
    }
    void publish(const std::string& topic, const std::string& payload)
    {
        mosquitto_publish(handle_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0, false);
    }

private:
    std::vector<std::string> topics_;
    mosquitto* handle_ = nullptr;
    std::atomic<bool> subscribed_{false};
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Message> messages_;
};

int free_local_port()
{
    zmq::context_t context;
    zmq::socket_t probe(context, zmq::socket_type::pub);
    probe.bind("tcp://127.0.0.1:*");
    const std::string endpoint = probe.get(zmq::sockopt::last_endpoint);
    return std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
}

void write_config(const std::string& path, int port)
{
    FILE* file = fopen(path.c_str(), "w");
    if (!file) {
        throw std::runtime_error("cannot write " + path);
    }
    fprintf(file, "listener %d 127.0.0.1\nallow_anonymous true\nmax_queued_messages 100000\n", port);
    fclose(file);
}

std::unique_ptr<Child> start_bridge(const Options& o, int broker_port, const std::vector<std::string>& boards,
                                    const std::string& log)
{
    std::vector<std::string> argv{o.bridge, "--broker", "mqtt://127.0.0.1:" + std::to_string(broker_port),
                                  "--id",   "bench",    "--no-discovery"};
    for (const auto& board : boards) {
        argv.insert(argv.end(), {"--board", board});
    }
    return std::make_unique<Child>(argv, o.out + "/" + log);
}

// Latency of edges on the board, at a direct ZeroMQ subscriber and at an MQTT subscriber.
void latency(const Options& o, int broker_port, int edges)
{
    Child daemon({o.daemon}, o.out + "/mqtt-daemon.log");
    if (!wait_for_port(12345, 30s)) {
        throw std::runtime_error("the daemon did not bind its port");
    }
    auto bridge = start_bridge(o, broker_port, {"hall=tcp://127.0.0.1:12345"}, "mqtt-bridge-latency.log");
    Observer observer(broker_port, {"pinpub/hall/17", "pinpub/hall/status", "bench/ping"});
    zmq::context_t context;
    zmq::socket_t direct(context, zmq::socket_type::sub);
    direct.set(zmq::sockopt::subscribe, "17:");
    direct.connect("tcp://127.0.0.1:12345");
    if (!observer.await("pinpub/hall/status", "online", 0, 30s)) {
        throw std::runtime_error("the bridge did not reach the daemon");
    }
    const pinpub::sim::BoardClient board;
    std::vector<double> via_zmq, via_mqtt, added, pings;
    size_t from = 0;
    int lost = 0;
    // The first edges also wait out the watcher's start and the subscriptions.
    for (int i = 0; i < edges + 20; ++i) {
        const int level = (i + 1) % 2;
        const auto start = Clock::now();
        board.set(17, level);
        const std::string text = "17:" + std::to_string(level);
        zmq::message_t message;
        direct.set(zmq::sockopt::rcvtimeo, 2000);
        std::optional<Clock::time_point> zmq_at;
        while (direct.recv(message)) {
            if (message.to_string() == text) {
                zmq_at = Clock::now();
                break;
            }
        }
        const auto mqtt = observer.await("pinpub/hall/17", std::to_string(level), from, 2s);
        if (!zmq_at || !mqtt) {
            lost += i >= 20;
            continue;
        }
        from = mqtt->first;
        if (i >= 20) {
            via_zmq.push_back(micros(*zmq_at - start));
            via_mqtt.push_back(micros(mqtt->second - start));
            added.push_back(micros(mqtt->second - *zmq_at));
        }
    }
    for (int i = 0; i < edges; ++i) {
        const std::string payload = std::to_string(i);
        const auto start = Clock::now();
        observer.publish("bench/ping", payload);
        if (const auto back = observer.await("bench/ping", payload, from, 2s)) {
            from = back->first;
            pings.push_back(micros(back->second - start));
        }
    }
    const auto z = percentiles(via_zmq);
    const auto m = percentiles(via_mqtt);
    const auto p = percentiles(pings);
    const auto a = percentiles(added);
    printf(
        "\nMQTT bridge: latency of %d edges, board request -> receive (us)   MQTT subscriber  ZeroMQ subscriber  ratio\n",
        edges);
    row("edge -> subscriber p50", num(m.p50), num(z.p50), ratio(m.p50, z.p50));
    row("edge -> subscriber p99", num(m.p99), num(z.p99), ratio(m.p99, z.p99));
    // Per edge: its MQTT arrival after its ZeroMQ arrival, against a message's trip from a
    // client through the broker back to it.
    row("MQTT later than ZeroMQ p50 / broker round trip p50", num(a.p50), num(p.p50), ratio(a.p50, p.p50));
    row("MQTT later than ZeroMQ p99 / broker round trip p99", num(a.p99), num(p.p99), ratio(a.p99, p.p99));
    printf(
        "  (goal: the bridge adds at most a broker round trip, i.e. the last ratio near 1 or below; %d edges lost)\n",
        lost);
}

// Stand-in boards: XPUB sockets on free ports, speaking the daemon's wire ("LINE:LEVEL").
struct StandIns {
    zmq::context_t context;
    std::vector<zmq::socket_t> sockets;
    std::vector<std::string> boards;
    explicit StandIns(int count)
    {
        for (int i = 0; i < count; ++i) {
            sockets.emplace_back(context, zmq::socket_type::xpub);
            sockets.back().set(zmq::sockopt::sndhwm, 0);
            sockets.back().bind("tcp://127.0.0.1:*");
            const std::string endpoint = sockets.back().get(zmq::sockopt::last_endpoint);
            boards.push_back("b" + std::to_string(i) + "=" + endpoint);
        }
    }
    // Waits until the bridge subscribed to each.
    bool subscribed(Clock::duration limit)
    {
        for (auto& socket : sockets) {
            socket.set(zmq::sockopt::rcvtimeo,
                       static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));
            zmq::message_t subscription;
            if (!socket.recv(subscription)) {
                return false;
            }
        }
        return true;
    }
};

void throughput(const Options& o, int broker_port, int edges)
{
    StandIns board(1);
    auto bridge = start_bridge(o, broker_port, board.boards, "mqtt-bridge-throughput.log");
    Observer observer(broker_port, {"pinpub/b0/17"});
    if (!board.subscribed(30s)) {
        throw std::runtime_error("the bridge did not subscribe to the stand-in");
    }
    const auto start = Clock::now();
    for (int i = 0; i < edges; ++i) {
        const std::string text = "17:" + std::to_string((i + 1) % 2);
        board.sockets[0].send(zmq::buffer(text), zmq::send_flags::none);
    }
    const auto sent = Clock::now();
    // Every edge is a change, so every one is published; the last is the edges-th message.
    const auto end = Clock::now() + 120s;
    while (observer.count() < static_cast<size_t>(edges) && Clock::now() < end) {
        observer.await("", "", observer.count(), 100ms);
    }
    const auto done = Clock::now();
    const size_t got = observer.count();
    printf("\nMQTT bridge: throughput, one stand-in board sending %d edges at once\n", edges);
    row("edges/s at the MQTT subscriber",
        num(static_cast<double>(got) / std::chrono::duration<double>(done - start).count()),
        num(edges / std::chrono::duration<double>(sent - start).count()), "-");
    printf("  (second column: edges/s the stand-in sent; %zu of %d arrived)\n", got, edges);
}

struct Usage {
    long rss_kib = 0;
    double cpu_percent = 0;
};

// The bridge with `count` stand-in boards: idle, then each sending one edge a second.
std::pair<Usage, Usage> boards_load(const Options& o, int broker_port, int count, double seconds)
{
    StandIns boards(count);
    auto bridge = start_bridge(o, broker_port, boards.boards, "mqtt-bridge-" + std::to_string(count) + ".log");
    if (!boards.subscribed(30s)) {
        throw std::runtime_error("the bridge did not subscribe to every stand-in");
    }
    const auto measure = [&](bool sending) {
        const double cpu0 = cpu_seconds(bridge->pid());
        const auto start = Clock::now();
        int tick = 0;
        while (Clock::now() - start < std::chrono::duration<double>(seconds)) {
            if (sending) {
                for (auto& socket : boards.sockets) {
                    const std::string text = "17:" + std::to_string(tick % 2);
                    socket.send(zmq::buffer(text), zmq::send_flags::none);
                }
            }
            ++tick;
            std::this_thread::sleep_for(1s);  // the load's own pace, not a synchronisation
        }
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        return Usage{rss_kib(bridge->pid()), 100.0 * (cpu_seconds(bridge->pid()) - cpu0) / wall};
    };
    const Usage idle = measure(false);
    const Usage busy = measure(true);
    return {idle, busy};
}

void fleet(const Options& o, int broker_port, double seconds)
{
    const auto one = boards_load(o, broker_port, 1, seconds);
    const auto fifty = boards_load(o, broker_port, 50, seconds);
    printf("\nMQTT bridge: one bridge, stand-in boards (%.0f s each)          50 boards      1 board   ratio\n",
           seconds);
    row("resident memory, idle (KiB)", num(static_cast<double>(fifty.first.rss_kib)),
        num(static_cast<double>(one.first.rss_kib)),
        ratio(static_cast<double>(fifty.first.rss_kib), static_cast<double>(one.first.rss_kib)));
    row("resident memory, 1 edge/s per board (KiB)", num(static_cast<double>(fifty.second.rss_kib)),
        num(static_cast<double>(one.second.rss_kib)),
        ratio(static_cast<double>(fifty.second.rss_kib), static_cast<double>(one.second.rss_kib)));
    row("CPU idle (% of a core)", num(fifty.first.cpu_percent, "%.2f"), num(one.first.cpu_percent, "%.2f"),
        ratio(fifty.first.cpu_percent, one.first.cpu_percent));
    row("CPU, 1 edge/s per board (% of a core)", num(fifty.second.cpu_percent, "%.2f"),
        num(one.second.cpu_percent, "%.2f"), ratio(fifty.second.cpu_percent, one.second.cpu_percent));
}

Options parse(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                throw std::invalid_argument(a + " needs a value");
            }
            return argv[++i];
        };
        if (a == "--daemon") {
            o.daemon = value();
        } else if (a == "--bridge") {
            o.bridge = value();
        } else if (a == "--broker") {
            o.broker = value();
        } else if (a == "--out") {
            o.out = value();
        } else if (a == "--quick") {
            o.quick = true;
        } else {
            throw std::invalid_argument("unknown argument " + a);
        }
    }
    if (o.daemon.empty() || o.bridge.empty() || o.broker.empty() || o.out.empty()) {
        throw std::invalid_argument(
            "usage: pinpub-bench-mqtt --daemon PATH --bridge PATH --broker PATH --out DIR [--quick]");
    }
    return o;
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        const Options o = parse(argc, argv);
        mosquitto_lib_init();
        const int port = free_local_port();
        const std::string config = o.out + "/mqtt-broker.conf";
        write_config(config, port);
        Child broker({o.broker, "-c", config}, o.out + "/mqtt-broker.log");
        if (!wait_for_port(port, 30s)) {
            throw std::runtime_error("mosquitto did not listen");
        }
        latency(o, port, o.quick ? 200 : 1000);
        throughput(o, port, o.quick ? 5000 : 50000);
        fleet(o, port, o.quick ? 5 : 20);
        mosquitto_lib_cleanup();
        return 0;
    } catch (const std::exception& e) {
        fprintf(stderr, "pinpub-bench-mqtt: %s\n", e.what());
        return 1;
    }
}
