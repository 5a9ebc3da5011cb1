// Hostile peers of the daemon's public port, each case a CTest entry of its own: libzmq peers
// sending the same subscription as fast as they can (one, a hundred), one sending distinct
// prefixes, peers that write the protocol's bytes themselves with long distinct prefixes (one,
// many at once), and 1,100 connections held open without a word. Meanwhile a well-behaved
// subscriber of line 17 on another address (127.0.0.2) receives a steady stream of 50 edges
// a second: every edge where no connection was shed, at least 90% where the daemon shed the
// flooding ones (a shed peer's prefixes go in one libzmq call of the hub's). The daemon's
// resident memory must stay within 16 MiB of its figure before the flood, its subscription
// log lines within their bound, and at the end it must stop with status 0.
// ROBUST_FLOOD_SECONDS shortens a run by hand.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <stdexcept>
#include <thread>

#include "base/fd.h"
#include "robust_support.h"

namespace {

using namespace robust;

constexpr long rss_margin_kib = 16 * 1024;
// 20 ms apart: a watcher of sysfs reads two changes closer than its own delay as one, and on
// a machine of two cores that the flood's peers, the daemon's I/O thread and the board share,
// the watcher has been seen held up for over 10 ms now and then (one edge of 6,000 merged).
constexpr int edges_per_second = 50;
// The daemon's subscription lines: a burst of 20,000, then 100 a second, and one summary
// line a second.
constexpr std::size_t line_burst = 20000;
constexpr std::size_t lines_per_second = 100;

using pinpub::Fd;

// The well-behaved subscriber's endpoint: from another address than the hostile peers.
const std::string good_endpoint = "tcp://127.0.0.2:0;127.0.0.1:12345";

std::chrono::seconds flood_time(std::chrono::seconds usual)
{
    if (const char* given = std::getenv("ROBUST_FLOOD_SECONDS")) {
        return std::chrono::seconds(std::max(1L, std::strtol(given, nullptr, 10)));
    }
    return usual;
}

// The peers of a case, on a thread of their own until stop().
class Hostile {
public:
    virtual ~Hostile() = default;
    // Ends the peers; returns the number of messages (or connections) offered.
    virtual std::size_t stop() = 0;
};

// A thread at the lowest priority: the peers stand for machines elsewhere on the network and
// must not take the processor that the daemon, its board and the test's edges need. At that
// priority they still send far faster than the daemon takes.
class PeerThread : public Hostile {
public:
    ~PeerThread() override { stop(); }
    std::size_t stop() override
    {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        return sent_;
    }

protected:
    // `lowest`: at the lowest priority, for peers that send.
    template <typename Body>
    void start(Body body, bool lowest = true)
    {
        thread_ = std::thread([this, body, lowest] {
            if (lowest) {
                setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
            }
            body();
        });
    }
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> sent_{0};

private:
    std::thread thread_;
};

// Peers of the daemon's port that send subscription messages as fast as the connections
// take them. A peer whose queue is full is skipped for the moment, so that one slow
// connection does not hold up the others.
class SubscriptionFlood : public PeerThread {
public:
    SubscriptionFlood(int peers, bool distinct, std::uint64_t seed)
    {
        start([this, peers, distinct, seed] { run(peers, distinct, seed); });
    }

private:
    void run(int peers, bool distinct, std::uint64_t seed)
    {
        // The libzmq threads of this context, started from this thread, inherit its priority.
        zmq::context_t context;
        std::vector<zmq::socket_t> sockets;
        for (int i = 0; i < peers; ++i) {
            sockets.emplace_back(context, zmq::socket_type::xsub);
            sockets.back().set(zmq::sockopt::linger, 0);
            sockets.back().connect(daemon_endpoint);
        }
        std::mt19937_64 random(seed);
        std::string message = "\x01x";
        while (!stop_) {
            for (auto& socket : sockets) {
                if (distinct) {
                    // A counter makes each prefix new; random bytes after it make the tree
                    // of prefixes branch where the counter ends.
                    message = "\x01" + std::to_string(sent_);
                    message.resize(200, '\0');
                    for (size_t i = message.size() - 16; i < message.size(); ++i) {
                        message[i] = static_cast<char>(random());
                    }
                }
                if (socket.send(zmq::buffer(message), zmq::send_flags::dontwait)) {
                    ++sent_;
                }
            }
        }
    }
};

// Reads exactly `size` bytes within `timeout`; false when the connection ended first.
bool read_exactly(int fd, char* area, std::size_t size, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (std::size_t got = 0; got < size;) {
        pollfd item{fd, POLLIN, 0};
        if (poll(&item, 1, remaining_ms(deadline)) <= 0) {
            return false;
        }
        const ssize_t n = read(fd, area + got, size - got);
        if (n <= 0) {
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// Peers that write the protocol's bytes themselves, as an attacker does: each greets as a
// NULL-mechanism XSUB, waits for the daemon's greeting and READY, then writes subscriptions
// to distinct prefixes of `prefix_length` bytes as fast as its connection takes them. A
// peer whose connection ends (shed, or refused) connects again at once, as an attacker
// would.
class ProtocolFlood : public PeerThread {
public:
    static constexpr std::size_t kLongestPrefix = 254;

    ProtocolFlood(int peers, std::size_t prefix_length)
    {
        if (prefix_length > kLongestPrefix) {
            throw std::invalid_argument("a short frame holds a prefix of at most 254 bytes");
        }
        start([this, peers, prefix_length] { run(peers, prefix_length); });
    }
    std::size_t reconnects() const { return reconnects_; }

private:
    struct Peer {
        Fd fd;
        std::string pending;
    };

    // The handshake: a 64-byte greeting, then a READY command naming the socket type.
    static Fd greet()
    {
        Fd fd = connect_raw();
        if (!fd) {
            return fd;
        }
        std::string hello(64, '\0');
        hello[0] = '\xff';
        hello[9] = '\x7f';
        hello[10] = 3;
        hello[11] = 0;
        hello.replace(12, 4, "NULL");
        const std::string ready_body = std::string("\x05READY\x0bSocket-Type\0\0\0\x04XSUB", 26);
        hello += std::string("\x04") + static_cast<char>(ready_body.size()) + ready_body;
        char reply[64 + 2 + 255];
        if (send(fd.get(), hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size()) ||
            !read_exactly(fd.get(), reply, 66, 5s) ||
            !read_exactly(fd.get(), reply + 66, static_cast<unsigned char>(reply[65]), 5s) ||
            std::string(reply + 66, 6) != "\x05READY") {
            return Fd();  // refused (an ERROR command) or cut
        }
        fcntl(fd.get(), F_SETFL, O_NONBLOCK);
        return fd;
    }

    void run(int count, std::size_t prefix_length)
    {
        std::vector<Peer> peers(static_cast<std::size_t>(count));
        std::size_t number = 0;
        while (!stop_) {
            std::vector<pollfd> items;
            for (Peer& peer : peers) {
                if (!peer.fd) {
                    peer.fd = greet();
                    ++reconnects_;
                    peer.pending.clear();
                    if (!peer.fd || stop_) {
                        continue;
                    }
                }
                items.push_back(pollfd{peer.fd.get(), POLLOUT, 0});
            }
            if (items.empty() || poll(items.data(), items.size(), 100) <= 0) {
                continue;
            }
            for (Peer& peer : peers) {
                if (!peer.fd) {
                    continue;
                }
                // A few hundred messages at a time: a message is a flag byte, a size byte,
                // the subscribe byte and the prefix (a short frame: 255 bytes at most).
                while (peer.pending.size() < 65536) {
                    std::string prefix = std::to_string(number++) + ":";
                    prefix.resize(prefix_length, 'z');
                    peer.pending += '\0';
                    peer.pending += static_cast<char>(prefix.size() + 1);
                    peer.pending += '\x01';
                    peer.pending += prefix;
                    ++sent_;
                }
                // A shed connection must end the peer's writes, not the test (SIGPIPE).
                const ssize_t written = send(peer.fd.get(), peer.pending.data(), peer.pending.size(), MSG_NOSIGNAL);
                if (written > 0) {
                    peer.pending.erase(0, static_cast<std::size_t>(written));
                } else if (written < 0 && errno != EAGAIN) {
                    peer.fd = Fd();
                }
            }
        }
    }

    std::atomic<std::size_t> reconnects_{0};
};

// Connections held open without a word, as many as `count`; the daemon drops each after its
// handshake limit, and the holder opens it again at once. It sends nothing, so it keeps its
// priority: its connects must keep up with the drops.
class HeldConnections : public PeerThread {
public:
    explicit HeldConnections(std::size_t count)
    {
        start([this, count] { run(count); }, false);
    }
    // Waits until at least `count` connections at once have had the daemon's greeting, i.e.
    // the daemon held them all at once.
    bool wait_greeted(std::size_t count, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return greeted_.wait_for(lock, timeout, [&] { return most_greeted_ >= count; });
    }
    std::size_t most_greeted() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return most_greeted_;
    }
    std::size_t dropped_by_daemon() const { return dropped_; }

private:
    void run(std::size_t count)
    {
        std::vector<Fd> held(count);
        std::vector<bool> greeted(count, false);
        while (!stop_) {
            std::size_t greeted_now = 0;
            std::vector<pollfd> items;
            for (std::size_t i = 0; i < count && !stop_; ++i) {
                if (!held[i]) {
                    held[i] = connect_raw();
                    greeted[i] = false;
                    ++sent_;
                }
                greeted_now += greeted[i] ? 1 : 0;
                items.push_back(pollfd{held[i] ? held[i].get() : -1, POLLIN, 0});
            }
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                if (greeted_now > most_greeted_) {
                    most_greeted_ = greeted_now;
                    greeted_.notify_all();
                }
            }
            if (poll(items.data(), items.size(), 100) <= 0) {
                continue;
            }
            for (std::size_t i = 0; i < count; ++i) {
                if (items[i].revents == 0) {
                    continue;
                }
                char area[256];
                const ssize_t got = read(held[i].get(), area, sizeof area);
                if (got > 0) {
                    greeted[i] = true;
                } else {
                    held[i] = Fd();
                    ++dropped_;
                }
            }
        }
    }

    mutable std::mutex mutex_;
    std::condition_variable greeted_;
    std::size_t most_greeted_ = 0;
    std::atomic<std::size_t> dropped_{0};
};

struct LogFigures {
    std::size_t subscription_lines = 0;
    std::size_t summary_lines = 0;
    std::size_t counted = 0;  // the messages the summary lines count
    std::size_t shed_lines = 0;
    std::size_t good_address_shed = 0;
};

LogFigures read_log(const std::string& path)
{
    static const std::regex summary(".*\\.\\.\\. ([0-9]+) more subscription messages in the last second.*");
    LogFigures figures;
    std::ifstream log(path);
    for (std::string line; std::getline(log, line);) {
        std::smatch match;
        if (line.find("New Subscriber for") != std::string::npos) {
            ++figures.subscription_lines;
        } else if (line.find("Shed subscriber ") != std::string::npos) {
            ++figures.shed_lines;
            figures.good_address_shed += line.find("Shed subscriber 127.0.0.2:") != std::string::npos ? 1 : 0;
        } else if (std::regex_match(line, match, summary)) {
            ++figures.summary_lines;
            figures.counted += std::stoul(match[1]);
        }
    }
    return figures;
}

// What a case expects of the well-behaved subscriber: every edge, or at least 90% of them
// (where the daemon sheds the flooding connections, or where a churn of connections at
// hundreds a second shares the machine with the watcher).
enum class Shed { never, allowed };

struct FloodFigures {
    long idle_kib = 0;
    long peak_kib = 0;
    std::size_t edges = 0;
    std::size_t received = 0;
    std::size_t summary_lines = 0;
    std::size_t shed_lines = 0;
};

// Runs `make_hostile`'s peers against the daemon for `time` while line 17 changes 100 times a
// second, and checks the daemon's memory, the good subscriber's edges, the log and the stop.
// `ready` runs once the peers have started, before the edges (false fails the case).
FloodFigures flood_the_daemon(const std::function<std::unique_ptr<Hostile>()>& make_hostile, std::chrono::seconds time,
                              Shed shed, const std::string& shell_before = "",
                              const std::function<bool(Hostile&)>& ready = nullptr)
{
    FloodFigures result;
    const pinpub::sim::BoardClient board;
    board.reset();
    Daemon daemon(shell_before);
    zmq::context_t context;
    zmq::socket_t subscriber(context, zmq::socket_type::sub);
    subscriber.set(zmq::sockopt::linger, 0);
    subscriber.set(zmq::sockopt::rcvhwm, 0);
    subscriber.connect(good_endpoint);
    subscriber.set(zmq::sockopt::subscribe, "17:");
    EXPECT_TRUE(daemon.subscription_logged("\\x0117:")) << "the daemon did not come up";
    if (::testing::Test::HasFailure()) {
        return result;
    }
    const long idle_kib = rss_kib(daemon.pid());
    result.idle_kib = idle_kib;
    std::cout << "[ figures  ] idle VmRSS " << idle_kib << " KiB" << std::endl;

    const auto started = std::chrono::steady_clock::now();
    const std::unique_ptr<Hostile> hostile = make_hostile();
    std::vector<std::string> received;
    auto take_received = [&](std::chrono::milliseconds timeout) {
        zmq::pollitem_t item{subscriber.handle(), 0, ZMQ_POLLIN, 0};
        if (zmq::poll(&item, 1, timeout) <= 0) {
            return;
        }
        zmq::message_t message;
        while (subscriber.recv(message, zmq::recv_flags::dontwait)) {
            received.push_back(message.to_string());
        }
    };
    long peak_kib = idle_kib;
    if (ready) {
        const bool up = ready(*hostile);
        peak_kib = std::max(peak_kib, rss_kib(daemon.pid()));
        EXPECT_TRUE(up) << "the hostile peers did not get in";
    }
    // A steady stream of edges on line 17 all through the flood; between two edges the
    // subscriber's messages are taken and the daemon's memory is read.
    const auto period = std::chrono::microseconds(1000000 / edges_per_second);
    const auto edges = static_cast<std::size_t>(time.count() * edges_per_second);
    for (std::size_t i = 0; i < edges && !::testing::Test::HasFailure(); ++i) {
        board.set(17, static_cast<int>((i + 1) % 2));
        // Each edge a period after the last one really came: a test thread that the machine
        // held up must not make up for it with edges that come at once, which any watcher of
        // sysfs reads as one.
        const auto next = std::chrono::steady_clock::now() + period;
        while (std::chrono::steady_clock::now() < next) {
            take_received(
                std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now()));
        }
        peak_kib = std::max(peak_kib, rss_kib(daemon.pid()));
        EXPECT_TRUE(daemon.running()) << "the daemon ended during the flood";
    }
    const auto sent = hostile->stop();
    const auto flood_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cout << "[ figures  ] " << sent << " messages or connections offered in " << flood_seconds << " s; peak VmRSS "
              << peak_kib << " KiB" << std::endl;
    result.peak_kib = peak_kib;
    result.edges = edges;

    // Every edge sent is in order; where a shed peer's prefixes held up the hub, the watcher
    // may have read two quick changes as one, so only the alternation and the share count.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    const std::size_t enough = shed == Shed::never ? edges : edges * 9 / 10;
    while (received.size() < edges && std::chrono::steady_clock::now() < deadline) {
        take_received(100ms);
        if (shed == Shed::allowed && received.size() >= enough &&
            received.back() == "17:" + std::to_string(edges % 2)) {
            break;
        }
    }
    result.received = received.size();
    std::cout << "[ figures  ] " << received.size() << " of " << edges << " edges received" << std::endl;
    for (std::size_t i = 0; shed == Shed::never && i < std::min(edges, received.size()); ++i) {
        EXPECT_EQ(received[i], "17:" + std::to_string((i + 1) % 2)) << "edge " << i << " of " << edges;
        if (::testing::Test::HasFailure()) {
            break;
        }
    }
    if (shed == Shed::never) {
        EXPECT_EQ(received.size(), edges) << "edges lost or doubled during the flood";
    } else {
        EXPECT_GE(received.size(), enough) << "the good subscriber lost more than a tenth of the edges";
        EXPECT_LE(received.size(), edges);
    }
    EXPECT_LE(peak_kib, idle_kib + rss_margin_kib) << "idle " << idle_kib << " KiB";

    // The lines it wrote stay within the bound; no connection of the good subscriber's
    // address was shed.
    daemon.stop(SIGTERM, "SIGTERM received\n");
    const auto figures = read_log(daemon.log_path());
    std::cout << "[ figures  ] " << figures.subscription_lines << " subscription lines, " << figures.summary_lines
              << " summary lines counting " << figures.counted << " messages, " << figures.shed_lines << " shed lines"
              << std::endl;
    result.summary_lines = figures.summary_lines;
    result.shed_lines = figures.shed_lines;
    const auto seconds = static_cast<std::size_t>(flood_seconds) + 5;
    EXPECT_LE(figures.subscription_lines, line_burst + lines_per_second * seconds);
    EXPECT_LE(figures.summary_lines, seconds);
    EXPECT_EQ(figures.good_address_shed, 0u);
    if (shed == Shed::never) {
        EXPECT_EQ(figures.shed_lines, 0u);
    }
    return result;
}

FloodFigures flood_with_subscriptions(int peers, bool distinct, std::chrono::seconds usual_time, Shed shed)
{
    const auto time = flood_time(usual_time);
    return flood_the_daemon([&] { return std::make_unique<SubscriptionFlood>(peers, distinct, seed("prefixes")); },
                            time, shed);
}

TEST(SubscriptionFloodTest, OnePeerSendingTheSamePrefix)
{
    // The flood reached the daemon at a rate beyond the bound of its lines.
    EXPECT_GE(flood_with_subscriptions(1, false, 60s, Shed::never).summary_lines, 1u);
}

// libzmq keeps every prefix a peer subscribes to until the peer leaves, and fills its tree
// inside the hub's own calls: the daemon's memory guard sheds the peer once the memory
// passes its budget.
TEST(SubscriptionFloodTest, OnePeerSendingDistinctPrefixes)
{
    flood_with_subscriptions(1, true, 20s, Shed::allowed);
}

// A hundred peers at once fill libzmq's list of subscription messages toward the daemon
// faster than any hub empties it; the daemon has the socket leave out repeats of a prefix
// already held once it sees the flood, and the guard sheds the peers should the memory grow
// past its budget meanwhile.
TEST(SubscriptionFloodTest, HundredPeersAtOnce)
{
    flood_with_subscriptions(100, false, 20s, Shed::allowed);
}

// Peers that write the protocol's bytes themselves send far faster than a libzmq peer, with
// the longest prefixes a message may hold (254 bytes and the subscribe byte in the largest short frame).
TEST(SubscriptionFloodTest, PeerWritingItsOwnProtocolBytesWithLongPrefixes)
{
    flood_the_daemon([] { return std::make_unique<ProtocolFlood>(1, ProtocolFlood::kLongestPrefix); }, flood_time(20s),
                     Shed::allowed);
}

TEST(SubscriptionFloodTest, ManyPeersWritingTheirOwnProtocolBytesAtOnce)
{
    flood_the_daemon([] { return std::make_unique<ProtocolFlood>(25, ProtocolFlood::kLongestPrefix); }, flood_time(20s),
                     Shed::allowed);
}

// 1,100 connections held open without a word by a daemon started with the soft descriptor
// limit a service gets (1,024): more than that limit are held at once (the daemon raises
// it), each goes after the handshake limit, and a new subscriber gets in meanwhile.
TEST(SubscriptionFloodTest, ThousandHeldConnectionsLeaveRoomForASubscriber)
{
    // The test's own connections need more than the usual soft limit.
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 16384);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    ASSERT_GE(limit.rlim_cur, 4096u) << "the hard limit leaves no room for 1,100 connections";
    HeldConnections* held = nullptr;
    const FloodFigures figures = flood_the_daemon(
        [&] {
            auto peers = std::make_unique<HeldConnections>(1100);
            held = peers.get();
            return peers;
        },
        flood_time(20s), Shed::allowed, "ulimit -Sn 1024; ",
        [&](Hostile&) {
            // The good subscriber connected before them; a new one must get in now.
            // More than the soft limit the daemon was started with allows.
            if (!held->wait_greeted(1050, 60s)) {
                std::cout << "[ figures  ] at most " << held->most_greeted() << " held connections at once"
                          << std::endl;
                return false;
            }
            zmq::context_t context;
            zmq::socket_t late(context, zmq::socket_type::sub);
            late.set(zmq::sockopt::linger, 0);
            late.connect(good_endpoint);
            late.set(zmq::sockopt::subscribe, "23:");
            late.set(zmq::sockopt::rcvtimeo, 1000);
            // Line 23 changes once a second until the new subscriber has one of its edges;
            // its subscription may reach the daemon after the first changes.
            const pinpub::sim::BoardClient board;
            for (int i = 0; i < 30; ++i) {
                board.set(23, (i + 1) % 2);
                zmq::message_t message;
                if (late.recv(message, zmq::recv_flags::none)) {
                    return true;
                }
            }
            return false;
        });
    ASSERT_NE(held, nullptr);
    std::cout << "[ figures  ] " << held->dropped_by_daemon() << " held connections dropped by the daemon, at most "
              << held->most_greeted() << " held at once" << std::endl;
    // Each held connection goes after 3 s: in 20 s, most of the 1,100 went at least once.
    EXPECT_GE(held->dropped_by_daemon(), 1100u);
    EXPECT_EQ(figures.shed_lines, 0u) << "a connection that sent nothing was shed";
}

}  // namespace
