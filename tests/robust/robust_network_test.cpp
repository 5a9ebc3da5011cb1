// Bad and heavy network input on the daemon's public port, from 127.0.0.1 only: raw TCP
// connections with random bytes and broken protocol greetings, a 1 MiB subscription, floods
// of subscribe and unsubscribe messages, a thousand subscribers at once, connect-subscribe-
// close churn and a subscriber that never reads. Through all of it the daemon stays up, its
// memory and descriptors stay bounded, its log holds no stray bytes, and a well-behaved
// subscriber ends at the board's level of every line it subscribed to. Every loop is bounded
// in count and time; random choices use a printed seed (ROBUST_SEED repeats a run).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <dirent.h>

#include <functional>
#include <random>

#include "robust_support.h"
#include "sim/fd.h"

namespace {

using namespace robust;
using pinpub::sim::Fd;

// Sends what the socket takes at once; the daemon may already have closed the connection.
void send_some(const Fd& fd, const std::string& bytes)
{
    if (send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
        // A refused or reset connection is one of the expected outcomes.
    }
}

// Open descriptors of a process.
std::size_t fd_count(pid_t pid)
{
    std::size_t count = 0;
    if (DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (readdir(dir) != nullptr) {
            ++count;
        }
        closedir(dir);
    }
    return count;
}

// Waits until the daemon holds at most `limit` descriptors. Nothing reports a closed
// connection to the test, so /proc is read again every 10 ms until the deadline.
bool fds_back_to(pid_t pid, std::size_t limit, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (fd_count(pid) > limit) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        poll(nullptr, 0, 10);
    }
    return true;
}

// The start of a ZeroMQ 3.0 greeting: signature, version, mechanism padded to 20 bytes,
// the as-server flag and the filler.
std::string greeting(const std::string& mechanism, char major = 3)
{
    std::string text("\xff\0\0\0\0\0\0\0\x01\x7f", 10);
    text += major;
    text += '\0';
    text += mechanism;
    text.resize(64, '\0');
    return text;
}

std::string random_bytes(std::mt19937_64& random, std::size_t size)
{
    std::string bytes(size, '\0');
    for (auto& byte : bytes) {
        byte = static_cast<char>(random() & 0xff);
    }
    return bytes;
}

class NetworkTest : public ::testing::Test {
protected:
    NetworkTest() { board_.reset(); }

    // The daemon with a well-behaved subscriber to every line, up and logging.
    void start()
    {
        daemon_ = std::make_unique<Daemon>();
        watcher_ = std::make_unique<LevelSubscriber>(context_);
        watcher_->subscribe("");
        ASSERT_TRUE(daemon_->subscription_logged("\\x01")) << "the daemon did not come up";
        rss_start_ = rss_kib(daemon_->pid());
    }

    // Edges after the bad input: the well-behaved subscriber (and `others`) end at the
    // board's levels; the daemon is up, its memory bounded, its log clean; then it stops.
    void expect_unharmed(std::vector<LevelSubscriber*> others = {}, const std::vector<int>& pins = daemon_pins)
    {
        {
            EdgeFlood flood(seed("edges"), 5s, 300);
            ASSERT_TRUE(flood.wait_for(300, 30s)) << flood.failure();
        }
        const auto levels = board_levels(board_);
        EXPECT_EQ(wait_for_levels({watcher_.get()}, levels, daemon_pins, 30s), "");
        if (!others.empty()) {
            EXPECT_EQ(wait_for_levels(others, levels, pins, 60s), "");
        }
        EXPECT_TRUE(daemon_->running());
        EXPECT_LT(rss_kib(daemon_->pid()), rss_bound_kib(rss_start_));
        for (const auto& line : daemon_->log().lines_so_far()) {
            std::string bad;
            EXPECT_TRUE(log_line_clean(line, &bad)) << bad;
            EXPECT_LT(line.size(), 1024u) << "a peer's long message reached the log";
        }
        daemon_->stop(SIGTERM, "SIGTERM received\n");
    }

    const pinpub::sim::BoardControl& board_ = pinpub::sim::board_control();
    zmq::context_t context_;
    std::unique_ptr<Daemon> daemon_;
    std::unique_ptr<LevelSubscriber> watcher_;
    long rss_start_ = 0;
};

// Hundreds of raw connections, each with one kind of bad input; some are closed at once,
// the others stay open, silent after it, until the end of their batch.
TEST_F(NetworkTest, RandomBytesAndBrokenGreetings)
{
    start();
    std::mt19937_64 random(seed("connections"));
    const std::string long_frame("\x02\x3f\xff\xff\xff\xff\xff\xff\xff", 9);
    const std::vector<std::function<std::string()>> kinds = {
        [&] { return random_bytes(random, random() % 4096); },
        [&] { return std::string("\xff\0\0\0\0\0\0\0\x01\x7f", 10) + random_bytes(random, random() % 512); },
        [&] { return greeting("NULL") + random_bytes(random, random() % 512); },
        [&] { return greeting("UNKNOWN") + random_bytes(random, 64); },
        [&] { return greeting("NULL", 1) + random_bytes(random, 64); },
        [&] { return greeting("NULL") + long_frame + random_bytes(random, 256); },
        [&] { return greeting("NULL").substr(0, random() % 64); },
        [&] { return std::string(); },
    };
    constexpr int batches = 10;
    constexpr int per_batch = 40;
    for (int batch = 0; batch < batches; ++batch) {
        std::vector<Fd> open_connections;
        for (int i = 0; i < per_batch; ++i) {
            Fd fd = connect_raw();
            ASSERT_TRUE(fd) << "connection refused: the daemon no longer listens";
            send_some(fd, kinds[static_cast<size_t>(random() % kinds.size())]());
            if (random() % 2 == 0) {
                open_connections.push_back(std::move(fd));
            }
        }
        ASSERT_TRUE(daemon_->running());
    }
    expect_unharmed();
}

// Reads up to `size` bytes within `timeout`; fewer when the peer closes first.
std::string read_some(const Fd& fd, std::size_t size, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string bytes;
    while (bytes.size() < size) {
        pollfd item{fd.get(), POLLIN, 0};
        if (poll(&item, 1, remaining_ms(deadline)) <= 0) {
            break;
        }
        char chunk[4096];
        const ssize_t got = recv(fd.get(), chunk, std::min(sizeof chunk, size - bytes.size()), 0);
        if (got <= 0) {
            break;
        }
        bytes.append(chunk, static_cast<size_t>(got));
    }
    return bytes;
}

// True once the peer has closed the connection (end of file or reset) within `timeout`.
bool closed_by_peer(const Fd& fd, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        pollfd item{fd.get(), POLLIN, 0};
        if (poll(&item, 1, remaining_ms(deadline)) <= 0) {
            return false;
        }
        char chunk[4096];
        if (recv(fd.get(), chunk, sizeof chunk, 0) <= 0) {
            return true;
        }
    }
}

// A frame header: flags, then a one-byte or (flag 0x02) eight-byte big-endian size.
std::string frame_header(char flags, std::uint64_t size)
{
    if (size < 256) {
        return std::string{flags, static_cast<char>(size)};
    }
    std::string header(1, static_cast<char>(flags | 0x02));
    for (int shift = 56; shift >= 0; shift -= 8) {
        header += static_cast<char>((size >> shift) & 0xff);
    }
    return header;
}

// A subscription of 1 MiB over a raw connection that completes the protocol handshake as a
// subscriber would, as a message and as a subscribe command. (ZeroMQ's own subscriber
// sockets keep their subscriptions in a tree one level per byte, so the test cannot use
// them for this.) The daemon drops the peer before it reads the body, logs nothing of it,
// and serves the others as before.
TEST_F(NetworkTest, OneMebibyteSubscription)
{
    start();
    const std::string huge(1 << 20, 'x');
    const struct {
        const char* name;
        char minor_version;
        char flags;
        std::string body;
    } cases[] = {
        {"message", 0, 0x00, "\x01" + huge},
        {"subscribe command", 1, 0x04, "\x09SUBSCRIBE" + huge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fd fd = connect_raw();
        ASSERT_TRUE(fd);
        std::string hello = greeting("NULL");
        hello[11] = c.minor_version;
        const std::string property = std::string("\x0bSocket-Type") + std::string("\0\0\0\x03", 4) + "SUB";
        const std::string ready = "\x05READY" + property;
        send_some(fd, hello + frame_header(0x04, ready.size()) + ready);
        ASSERT_EQ(read_some(fd, 64, 20s).size(), 64u) << "no greeting from the daemon";
        const std::string message = frame_header(c.flags, c.body.size()) + c.body;
        // The daemon may close the connection before the whole body is sent.
        size_t sent = 0;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (sent < message.size() && std::chrono::steady_clock::now() < deadline) {
            pollfd item{fd.get(), POLLOUT, 0};
            if (poll(&item, 1, remaining_ms(deadline)) <= 0 || (item.revents & (POLLERR | POLLHUP))) {
                break;
            }
            const ssize_t n = send(fd.get(), message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                break;
            }
            sent += static_cast<size_t>(n);
        }
        EXPECT_TRUE(closed_by_peer(fd, 20s)) << "the daemon kept a peer that sent 1 MiB";
    }
    // A subscriber that comes after them is served: the hub was not held up by them.
    LevelSubscriber after(context_);
    after.subscribe("after");
    ASSERT_TRUE(daemon_->subscription_logged("\\x01after"));
    expect_unharmed();
}

// Floods of subscribe and unsubscribe messages, from a subscriber's own socket option calls
// and as raw messages; the flooding subscriber ends subscribed to lines 23 and 24 only and
// gets exactly those.
TEST_F(NetworkTest, SubscribeUnsubscribeFlood)
{
    start();
    std::mt19937_64 random(seed("subscriptions"));
    const std::vector<std::string> prefixes{"", "1", "17", "17:", "2", "23:", "24:1", "x", std::string(200, 'p')};
    LevelSubscriber flooding(context_);
    zmq::socket_t raw(context_, zmq::socket_type::xsub);
    raw.set(zmq::sockopt::linger, 0);
    raw.set(zmq::sockopt::sndhwm, 0);
    raw.connect(daemon_endpoint);
    for (int i = 0; i < 5000; ++i) {
        const std::string& prefix = prefixes[static_cast<size_t>(random() % prefixes.size())];
        if (random() % 2 == 0) {
            flooding.subscribe(prefix);
        } else {
            flooding.socket().set(zmq::sockopt::unsubscribe, prefix);
        }
        const char kind = static_cast<char>(random() % 3);  // 0 unsubscribe, 1 subscribe, 2 a plain message
        raw.send(zmq::buffer(std::string(1, kind) + random_bytes(random, random() % 16)), zmq::send_flags::none);
    }
    // Whatever the flood left, the flooding subscriber now takes lines 23 and 24 only.
    for (const auto& prefix : prefixes) {
        for (int i = 0; i < 5000; ++i) {
            flooding.socket().set(zmq::sockopt::unsubscribe, prefix);
        }
    }
    flooding.subscribe("2");
    ASSERT_TRUE(daemon_->subscription_logged("\\x012", 60s));
    raw.send(zmq::buffer(std::string("\x01last")), zmq::send_flags::none);
    ASSERT_TRUE(daemon_->subscription_logged("\\x01last", 60s)) << "the raw flood was not read through";
    expect_unharmed({&flooding}, {23, 24});
    EXPECT_EQ(flooding.last().count("17"), 0u) << "line 17 reached a subscriber of \"2\"";
}

// A thousand subscribers at once, in four groups (every line, and each line alone).
TEST_F(NetworkTest, ThousandSubscribersAtOnce)
{
    // The test's sockets and the daemon's connections need more descriptors than the usual
    // soft limit of 1024; the daemon inherits the raised limit.
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 16384);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    ASSERT_GE(limit.rlim_cur, 4096u) << "the hard limit leaves no room for 1000 subscribers";
    zmq::context_t many;
    many.set(zmq::ctxopt::max_sockets, 2048);
    start();

    const std::vector<std::string> prefixes{"", "17:", "23:", "24:"};
    std::vector<std::unique_ptr<LevelSubscriber>> crowd;
    for (int i = 0; i < 1000; ++i) {
        crowd.push_back(std::make_unique<LevelSubscriber>(many));
        crowd.back()->subscribe(prefixes[static_cast<size_t>(i) % prefixes.size()]);
    }
    std::size_t logged = 0;
    while (logged < crowd.size()) {
        ASSERT_TRUE(daemon_->log().line_containing("New Subscriber for", 60s))
            << "only " << logged << " subscriptions logged";
        ++logged;
    }
    {
        EdgeFlood flood(seed("edges"), 5s, 300);
        ASSERT_TRUE(flood.wait_for(300, 30s)) << flood.failure();
    }
    const auto levels = board_levels(board_);
    for (size_t group = 0; group < prefixes.size(); ++group) {
        std::vector<LevelSubscriber*> members;
        for (size_t i = group; i < crowd.size(); i += prefixes.size()) {
            members.push_back(crowd[i].get());
        }
        const std::vector<int> pins = group == 0 ? daemon_pins : std::vector<int>{daemon_pins[group - 1]};
        EXPECT_EQ(wait_for_levels(members, levels, pins, 60s), "") << "group \"" << prefixes[group] << "\"";
    }
    crowd.clear();
    expect_unharmed();
}

// Subscribers that connect, subscribe and close at once, hundreds of times: the daemon lets
// go of every connection and serves the others as before.
TEST_F(NetworkTest, ConnectSubscribeCloseChurn)
{
    start();
    const std::size_t fds_start = fd_count(daemon_->pid());
    std::mt19937_64 random(seed("churn"));
    for (int i = 0; i < 500; ++i) {
        LevelSubscriber passing(context_);
        passing.subscribe(random() % 2 == 0 ? "" : "17:");
        if (i % 50 == 0) {
            // Now and then one that waits for a notification before it goes.
            board_.set(17, static_cast<int>(random() % 2));
            passing.drain(100ms);
        }
    }
    EXPECT_TRUE(fds_back_to(daemon_->pid(), fds_start + 10, 30s))
        << "the daemon holds " << fd_count(daemon_->pid()) << " descriptors, " << fds_start << " at the start";
    expect_unharmed();
}

// One subscriber never reads while edges flood: the others still end at the board's levels
// and the daemon's memory stays bounded.
TEST_F(NetworkTest, SubscriberThatNeverReads)
{
    start();
    LevelSubscriber stalled(context_);
    stalled.subscribe("");
    ASSERT_TRUE(daemon_->subscription_logged("\\x01"));
    LevelSubscriber line24(context_);
    line24.subscribe("24:");
    ASSERT_TRUE(daemon_->subscription_logged("\\x0124:"));
    long rss_most = rss_start_;
    {
        EdgeFlood flood(seed("flood"), 8s, 1000000);
        const auto end = std::chrono::steady_clock::now() + 8s;
        while (std::chrono::steady_clock::now() < end) {
            watcher_->drain(100ms);
            line24.drain(0ms);
            rss_most = std::max(rss_most, rss_kib(daemon_->pid()));
        }
        flood.stop();
        ASSERT_EQ(flood.failure(), "");
    }
    EXPECT_LT(rss_most, rss_bound_kib(rss_start_));
    expect_unharmed({&line24}, {24});
}

}  // namespace
