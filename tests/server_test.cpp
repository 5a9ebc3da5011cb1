// The hub in this process, with real ZeroMQ sockets: a SUB client over TCP on 127.0.0.1 and
// a PAIR peer on "inproc://notify" in the hub's own context. Its log (standard output) is
// captured and read line by line without time stamps.
#include <gtest/gtest.h>

#include "log_capture.h"
#include "process.h"
#include "server/server.h"
#include "stand_in.h"
#include <algorithm>
#include <chrono>
#include <functional>
#include <regex>

namespace {

using namespace std::chrono_literals;

const std::string sub_prefix = "\033[33;1mNew Subscriber for\033[32m";
const std::string notice_prefix = "\033[44m\033[33;1m Value notification: ";
const std::string reset = "\033[0m";

class HubTest : public ::testing::Test {
protected:
    HubTest()
        : port_(free_port()),
          hub_(ServerConfig{{}, port_, "tcp://127.0.0.1:"}, Server::Watching::none),
          subscriber_(client_, zmq::socket_type::sub)
    {
        // The hub has no lines and no watcher; the test sends the notifications itself.
        attach_stand_in();
        subscriber_.set(zmq::sockopt::rcvtimeo, 5000);
        subscriber_.connect("tcp://127.0.0.1:" + std::to_string(port_));
    }

    std::vector<std::string> messages() const { return log_.messages(); }

    void attach_stand_in()
    {
        auto stand_in = stand_in_for_watcher(hub_, 10s);
        ASSERT_TRUE(stand_in) << "the hub took no connection on inproc://notify";
        watcher_ = std::move(*stand_in);
    }

    // Runs poll steps until the log holds `count` lines; false after 10 s.
    bool step_until_lines(size_t count)
    {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (messages().size() < count) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            hub_.poll_once();
        }
        return true;
    }

    // Steps the hub (at most 10 s) until a log line satisfies `wanted`.
    bool step_until_line(const std::function<bool(const std::string&)>& wanted)
    {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        for (;;) {
            const auto log = messages();
            if (std::any_of(log.begin(), log.end(), wanted)) {
                return true;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            hub_.poll_once();
        }
    }

    void subscribe(const std::string& prefix) { subscriber_.set(zmq::sockopt::subscribe, prefix); }

    // Subscribes to every message and waits until the hub has logged it.
    void subscribe_all()
    {
        const size_t before = messages().size();
        subscribe("");
        ASSERT_TRUE(step_until_lines(before + 1));
    }

    void notify(const std::string& bytes) { watcher_.send(zmq::buffer(bytes), zmq::send_flags::none); }

    // The next message at the subscriber, or "<none>" after its 5 s receive timeout.
    std::string received()
    {
        zmq::message_t message;
        if (!subscriber_.recv(message)) {
            return "<none>";
        }
        return message.to_string();
    }

    // True when a message is waiting at the subscriber within `timeout`.
    bool subscriber_has_message(std::chrono::milliseconds timeout)
    {
        zmq::pollitem_t item{subscriber_.handle(), 0, ZMQ_POLLIN, 0};
        return zmq::poll(&item, 1, timeout) > 0;
    }

    // Waits until both of the hub's sockets have input, without taking any.
    bool both_ready()
    {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        std::vector<zmq_pollitem_t> items = hub_.poll_items;
        while (std::chrono::steady_clock::now() < deadline) {
            zmq::poll(items.data(), items.size(), 100ms);
            if ((items[0].revents & ZMQ_POLLIN) && (items[1].revents & ZMQ_POLLIN)) {
                return true;
            }
        }
        return false;
    }

    unsigned int port_;
    LogCapture log_;
    Server hub_;
    zmq::socket_t watcher_;
    zmq::context_t client_;
    zmq::socket_t subscriber_;
};

TEST_F(HubTest, SubscriptionMessagesAreLoggedWithTheirFirstByte)
{
    const struct {
        std::string prefix;
        std::string text;
    } cases[] = {
        {"17:", "\\x0117:"},
        {"", "\\x01"},
        {"0123456789abcdef", "\\x010123456789"},  // cut to 11 bytes with the first
        {"\x1b]0;owned\x07", "\\x01\\x1b]0;owned\\x07"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        subscribe(cases[i].prefix);
        ASSERT_TRUE(step_until_lines(i + 1)) << cases[i].text;
        EXPECT_EQ(messages()[i], sub_prefix + cases[i].text + reset);
    }
}

// The line of a peer's disconnect, with the address libzmq's connection had. A connection
// that libzmq has dropped and closed before the hub takes its accept event has no address
// left to read; its line says so.
bool is_left_line(const std::string& line)
{
    static const std::regex form("\033\\[33;1mSubscriber left: \033\\[32m(127\\.0\\.0\\.1:[0-9]+|\\(address unknown\\))"
                                 "\033\\[0m \\(it closed, or sent a message over 256 bytes\\)");
    return std::regex_match(line, form);
}

// A peer whose message is over the limit is disconnected before it is read; the log shows
// the disconnect with the peer's address, and nothing of the message.
TEST_F(HubTest, PeerSendingAHugeMessageIsDisconnectedUnread)
{
    zmq::socket_t flooder(client_, zmq::socket_type::sub);
    flooder.set(zmq::sockopt::linger, 0);
    flooder.set(zmq::sockopt::reconnect_ivl, 60000);
    flooder.connect("tcp://127.0.0.1:" + std::to_string(port_));
    flooder.set(zmq::sockopt::subscribe, std::string(4096, 'x'));
    subscribe("ok");
    ASSERT_TRUE(step_until_lines(2));
    for (int i = 0; i < 3; ++i) {
        hub_.poll_once();
    }
    const auto log = messages();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(std::count(log.begin(), log.end(), sub_prefix + "\\x01ok" + reset), 1);
    EXPECT_EQ(std::count_if(log.begin(), log.end(), is_left_line), 1) << log[0] << "\n" << log[1];
}

// A client of every line that then subscribes to a prefix over the limit is cut off; the
// log says so, and the hub serves the others as before.
TEST_F(HubTest, LongPrefixAfterEverythingShowsTheDrop)
{
    subscribe_all();
    zmq::socket_t client(client_, zmq::socket_type::sub);
    client.set(zmq::sockopt::linger, 0);
    client.set(zmq::sockopt::reconnect_ivl, 60000);
    client.connect("tcp://127.0.0.1:" + std::to_string(port_));
    client.set(zmq::sockopt::subscribe, "");
    ASSERT_TRUE(step_until_lines(2));
    EXPECT_EQ(messages()[1], sub_prefix + "\\x01" + reset);
    // libzmq 4.3 sends a subscription as a command of 10 bytes and the prefix: 200 bytes of
    // prefix are within the limit, 300 are not.
    client.set(zmq::sockopt::subscribe, std::string(200, 'y'));
    ASSERT_TRUE(step_until_lines(3));
    EXPECT_EQ(messages()[2], sub_prefix + "\\x01yyyyyyyyyy" + reset);
    client.set(zmq::sockopt::subscribe, std::string(300, 'y'));
    // The drop shows as a disconnect line; libzmq also passes up the unsubscription of the
    // dropped client's 200-byte prefix, before or after it.
    ASSERT_TRUE(step_until_line(is_left_line)) << messages().back();
    notify("24:1");
    ASSERT_TRUE(step_until_line([](const std::string& line) { return line.rfind(notice_prefix, 0) == 0; }));
    EXPECT_EQ(received(), "24:1");
}

// A flood of subscription messages from one peer: the first 2,000 of a second are logged line
// by line. Then the hub says that repeats of a prefix already held go unlogged, the socket
// passes no more of them on, and the lines stay within their bound (20,000 at once, then 100
// a second, the rest counted); a second after the flood a repeat is logged again.
TEST_F(HubTest, SubscriptionFloodIsLoggedInABoundedNumberOfLines)
{
    zmq::socket_t flooder(client_, zmq::socket_type::xsub);
    flooder.set(zmq::sockopt::linger, 0);
    flooder.set(zmq::sockopt::sndhwm, 0);
    flooder.connect("tcp://127.0.0.1:" + std::to_string(port_));
    constexpr size_t sent = 50000;
    for (size_t i = 0; i < sent; ++i) {
        flooder.send(zmq::str_buffer("\x01x"), zmq::send_flags::none);
    }
    const std::regex summary("\033\\[33;1m\\.\\.\\. ([0-9]+) more subscription messages in the last second\033\\[0m");
    const std::string flood_line = "\033[33;1m... a flood of subscription messages: for a second, subscriptions to "
                                   "prefixes already held are neither logged nor counted\033[0m";
    const std::string repeat = sub_prefix + "\\x01x" + reset;
    size_t lines = 0;
    size_t counted = 0;
    size_t summaries = 0;
    size_t flood_lines = 0;
    auto read_log = [&] {
        lines = counted = summaries = flood_lines = 0;
        for (const auto& line : messages()) {
            std::smatch match;
            if (line == repeat) {
                ++lines;
            } else if (line == flood_line) {
                ++flood_lines;
            } else if (std::regex_match(line, match, summary)) {
                counted += std::stoul(match[1]);
                ++summaries;
            } else {
                ADD_FAILURE() << "unexpected line: " << line;
            }
        }
    };
    // The flood is over for the hub when, after its flood line, a step writes nothing.
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + 30s;
    for (size_t before = 0; std::chrono::steady_clock::now() < deadline;) {
        hub_.poll_once();
        const size_t now = messages().size();
        if (now == before) {
            read_log();
            if (flood_lines > 0) {
                break;
            }
        }
        before = now;
    }
    read_log();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    std::cerr << "[ figures  ] " << lines << " lines, " << flood_lines << " flood lines, " << summaries
              << " summaries counting " << counted << ", in " << seconds.count() << " s" << std::endl;
    EXPECT_GE(lines, 2000u);
    EXPECT_LE(lines, 20000u + 100u * (static_cast<size_t>(seconds.count()) + 1));
    EXPECT_GE(flood_lines, 1u);
    EXPECT_LE(flood_lines + summaries, 2 * (static_cast<size_t>(seconds.count()) + 1));
    EXPECT_LE(lines + counted, sent);

    // A second after the flood, a repeat is passed on and logged again.
    const auto quiet = std::chrono::steady_clock::now() + 1100ms;
    while (std::chrono::steady_clock::now() < quiet) {
        hub_.poll_once();
    }
    const size_t logged = lines;
    flooder.send(zmq::str_buffer("\x01x"), zmq::send_flags::none);
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (lines == logged && std::chrono::steady_clock::now() < end) {
        hub_.poll_once();
        read_log();
    }
    EXPECT_EQ(lines, logged + 1) << "a repeat after the flood was not logged line by line";
}

TEST_F(HubTest, UnsubscriptionIsLoggedWithEmptyText)
{
    subscribe("23:");
    ASSERT_TRUE(step_until_lines(1));
    subscriber_.set(zmq::sockopt::unsubscribe, "23:");
    ASSERT_TRUE(step_until_lines(2));
    EXPECT_EQ(messages()[1], sub_prefix + reset);
}

TEST_F(HubTest, NotificationIsLoggedAndForwardedAsItsBytes)
{
    subscribe_all();
    const struct {
        std::string sent;
        std::string logged;
        std::string forwarded;
    } cases[] = {
        {"24:1", "24:1", "24:1"},
        {"17:0", "17:0", "17:0"},
        {"0123456789ABCDEF", "0123456789A", "0123456789A"},  // at most 11 bytes are taken
        // Logged escaped, whole, in one line; forwarded unchanged.
        {std::string("17:\0x", 5), "17:\\x00x", std::string("17:\0x", 5)},
        {"\x1b[2J\n1", "\\x1b[2J\\x0a1", "\x1b[2J\n1"},
    };
    for (const auto& c : cases) {
        const size_t before = messages().size();
        notify(c.sent);
        ASSERT_TRUE(step_until_lines(before + 1));
        EXPECT_EQ(messages().back(), notice_prefix + c.logged + reset);
        EXPECT_EQ(received(), c.forwarded);
    }
}

TEST_F(HubTest, SubscriptionIsHandledBeforeNotificationInOneStep)
{
    subscribe_all();
    subscribe("17:");
    notify("17:1");
    ASSERT_TRUE(both_ready());
    hub_.poll_once();
    const auto log = messages();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[1], sub_prefix + "\\x0117:" + reset);
    EXPECT_EQ(log[2], notice_prefix + "17:1" + reset);
    EXPECT_EQ(received(), "17:1");
}

TEST_F(HubTest, QueuedNotificationsTakeOneStepEach)
{
    subscribe_all();
    const std::string texts[] = {"17:1", "23:0", "24:1"};
    for (const auto& text : texts) {
        notify(text);
    }
    for (size_t i = 0; i < std::size(texts); ++i) {
        const size_t before = messages().size();
        // The first step may come before the queue is there; once a step has taken one
        // notification, each step takes exactly one.
        ASSERT_TRUE(step_until_lines(before + 1));
        EXPECT_EQ(messages().size(), before + 1);
        EXPECT_EQ(messages().back(), notice_prefix + texts[i] + reset);
        EXPECT_EQ(received(), texts[i]);
    }
}

TEST_F(HubTest, IdleStepDoesNothing)
{
    subscribe_all();
    hub_.poll_once();
    EXPECT_EQ(messages().size(), 1u);
    EXPECT_FALSE(subscriber_has_message(0ms));
}

TEST_F(HubTest, NothingIsForwardedAfterStop)
{
    subscribe_all();
    hub_.running = false;
    notify("24:1");
    hub_.poll_once();
    hub_.poll_once();
    EXPECT_EQ(messages().size(), 1u);
    EXPECT_FALSE(subscriber_has_message(200ms));
}

TEST_F(HubTest, ReplaySendsTheEntryOfAnExactKey)
{
    hub_.last_values = {{"\x01", 5}, {"a", 1}};
    subscribe("");
    ASSERT_TRUE(step_until_lines(2));
    EXPECT_EQ(messages()[0], " sending \\x01:5to update chan");
    EXPECT_EQ(messages()[1], sub_prefix + "\\x01" + reset);
    EXPECT_EQ(received(), "\x01:5");
    EXPECT_FALSE(subscriber_has_message(200ms));
}

TEST_F(HubTest, ReplaySendsEveryEntryInKeyOrderWithoutExactKey)
{
    hub_.last_values = {{"b", 2}, {"a", 1}};
    subscribe("");
    ASSERT_TRUE(step_until_lines(3));
    EXPECT_EQ(messages()[0], "mass_sending a:1to update chan");
    EXPECT_EQ(messages()[1], "mass_sending b:2to update chan");
    EXPECT_EQ(messages()[2], sub_prefix + "\\x01" + reset);
    EXPECT_EQ(received(), "a:1");
    EXPECT_EQ(received(), "b:2");
}

TEST(Hub, BindFailureNamesTheEndpoint)
{
    const unsigned int port = free_port();
    const ServerConfig config{{}, port, "tcp://127.0.0.1:"};
    Server first(config);
    try {
        Server second(config);
        FAIL() << "second bind succeeded";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), EADDRINUSE);
        EXPECT_NE(std::string(e.what()).find("zmq_bind tcp://127.0.0.1:" + std::to_string(port) + ": "),
                  std::string::npos)
            << e.what();
    }
}

}  // namespace
