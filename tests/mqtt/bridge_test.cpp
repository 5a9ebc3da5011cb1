// pinpub-mqtt end to end: the real daemon on the simulated board, the real bridge, a real
// mosquitto on a free loopback port and mosquitto_sub as the observer. Runs through the
// launcher, in a network namespace of its own, so the daemon's fixed port is the test's; a
// second daemon, on a board of its own, is a host of its own (far_board.h).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "base/fd.h"
#include "broker.h"
#include "daemon.h"
#include "far_board.h"
#include "relay.h"
#include "sim/board_control.h"
#include "sim/dial_plan.h"

namespace {

using namespace std::chrono_literals;

const std::string kBridgeStatus = "pinpub/bridge/test/status";

// A TCP listener on 127.0.0.1:`port` that accepts nothing by itself (empty when it could not
// be made): a host that takes connections and never answers, until the test accepts one.
pinpub::Fd loopback_listener(unsigned int port)
{
    pinpub::Fd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int one = 1;
    setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!listener || bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener.get(), 16) != 0) {
        return pinpub::Fd();
    }
    return listener;
}

class BridgeTest : public ::testing::Test {
protected:
    BridgeTest() { board_.reset(); }

    // The daemon, once its watcher has read every line at its start: a level set before
    // that reading would never be notified.
    void start_board_daemon()
    {
        daemon_ = start_daemon();
        for (int reading = 0; reading < 2; ++reading) {
            ASSERT_TRUE(daemon_->line_containing("24has value", 60s)) << "the watcher's start reading";
        }
    }

    std::unique_ptr<Process> start_bridge(std::vector<std::string> options)
    {
        std::vector<std::string> argv{PINPUB_MQTT_BINARY, "--broker", broker_.url(), "--id", "test"};
        argv.insert(argv.end(), options.begin(), options.end());
        return std::make_unique<Process>(argv, std::vector<std::string>{"TZ=UTC"});
    }

    // The observer's lines up to "TOPIC PAYLOAD", asserted to come.
    void expect_message(Process& observer, const std::string& topic, const std::string& payload,
                        std::chrono::milliseconds timeout = 30s)
    {
        EXPECT_TRUE(await_line(observer, topic + " " + payload, timeout)) << topic;
    }

    static void expect_stop(Process& process)
    {
        process.signal(SIGTERM);
        const auto status = process.wait(20s);
        ASSERT_TRUE(status) << "did not stop";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << process.error_text();
    }

    const pinpub::sim::BoardControl& board_ = pinpub::sim::board_control();
    Broker broker_;
    std::unique_ptr<Process> daemon_;
};

const std::string kHall = "hall=" + daemon_endpoint;

TEST_F(BridgeTest, EdgesBecomeRetainedLevelsAndTheWillMarksTheBridgeOffline)
{
    broker_.start();
    start_board_daemon();
    auto observer = broker_.subscribe({"pinpub/#"});
    auto bridge = start_bridge({"--board", kHall});
    expect_message(*observer, kBridgeStatus, "online");
    expect_message(*observer, "pinpub/hall/status", "online");

    board_.set(17, 1);
    expect_message(*observer, "pinpub/hall/17", "1");
    board_.set(23, 1);
    expect_message(*observer, "pinpub/hall/23", "1");
    board_.set(17, 0);
    expect_message(*observer, "pinpub/hall/17", "0");

    // A client that comes later gets each line's last level at once, and the statuses.
    auto late = broker_.subscribe({"pinpub/hall/+", kBridgeStatus});
    std::vector<std::string> seen;
    for (int i = 0; i < 4; ++i) {
        const auto line = late->next_line(20s);
        ASSERT_TRUE(line) << "retained messages missing";
        seen.push_back(*line);
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"pinpub/bridge/test/status online", "pinpub/hall/17 0",
                                              "pinpub/hall/23 1", "pinpub/hall/status online"}));

    // A bridge that dies says nothing; the broker sends its will.
    bridge->signal(SIGKILL);
    ASSERT_TRUE(bridge->ends_within(10s));
    expect_message(*observer, kBridgeStatus, "offline");
}

// Two boards, each with its own daemon, the second on a host of its own (a network namespace
// joined by a veth pair): each board's edges and digits go to its own topics, one board's
// loss leaves the other online and flowing, and SIGTERM publishes the bridge offline (an
// orderly disconnect sends no will) before the bridge ends.
TEST_F(BridgeTest, BoardsOnTwoHostsKeepToTheirOwnTopicsAndSigtermPublishesOffline)
{
    broker_.start();
    start_board_daemon();
    FarBoard cellar(1);
    auto observer = broker_.subscribe({"pinpub/#"});
    auto bridge = start_bridge({"--board", kHall, "--board", "cellar=" + cellar.endpoint(), "--no-discovery"});
    std::vector<std::string> seen;
    for (const char* status : {"pinpub/hall/status online", "pinpub/cellar/status online"}) {
        ASSERT_TRUE(std::find(seen.begin(), seen.end(), status) != seen.end() ||
                    await_line(*observer, status, 40s, &seen))
            << testing::PrintToString(bridge->lines());
    }

    board_.set(17, 1);
    expect_message(*observer, "pinpub/hall/17", "1");
    cellar.board().set(24, 1);
    expect_message(*observer, "pinpub/cellar/24", "1");
    cellar.board().set(24, 0);
    expect_message(*observer, "pinpub/cellar/24", "0");
    pinpub::sim::DialPlan plan = pinpub::sim::DialPlan::for_digit(4);
    plan.bounce.count = 2;
    plan.bounce.parse_range("1..3");
    cellar.board().dial(plan);
    seen.clear();
    ASSERT_TRUE(await_line(*observer, "pinpub/cellar/dial 4", 30s, &seen));
    for (const auto& line : seen) {
        EXPECT_EQ(line.rfind("pinpub/hall/", 0), std::string::npos)
            << "the far board's dial reached the hall: " << line;
    }

    // The retained state a client that comes now gets: both boards' own levels.
    auto late = broker_.subscribe({"pinpub/+/+"});
    std::vector<std::string> retained;
    for (int i = 0; i < 5; ++i) {
        const auto line = late->next_line(20s);
        ASSERT_TRUE(line) << "retained messages missing";
        retained.push_back(*line);
    }
    std::sort(retained.begin(), retained.end());
    EXPECT_EQ(retained,
              (std::vector<std::string>{"pinpub/cellar/23 0", "pinpub/cellar/24 0", "pinpub/cellar/status online",
                                        "pinpub/hall/17 1", "pinpub/hall/status online"}));

    cellar.daemon().signal(SIGTERM);
    seen.clear();
    expect_message(*observer, "pinpub/cellar/status", "offline", 40s);
    board_.set(17, 0);
    ASSERT_TRUE(await_line(*observer, "pinpub/hall/17 0", 30s, &seen));
    EXPECT_EQ(std::find(seen.begin(), seen.end(), "pinpub/hall/status offline"), seen.end());

    bridge->signal(SIGTERM);
    expect_message(*observer, kBridgeStatus, "offline");
    const auto status = bridge->wait(20s);
    ASSERT_TRUE(status) << "did not stop";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << bridge->error_text();
}

// Each digit as the daemon decodes it, from a dial whose contacts bounce, straight from the
// board and through a relay that delays every chunk of the board's stream by a varying time.
// A hand on a real dial rests between turns: the next turn begins once the digit is out.
TEST_F(BridgeTest, DialedDigitsWithBounceArriveInOrderAlsoUnderDelayAndJitter)
{
    broker_.start();
    start_board_daemon();
    const struct {
        const char* name;
        std::chrono::milliseconds low;
        std::chrono::milliseconds high;
    } networks[] = {
        {"straight from the board", 0ms, 0ms},
        {"a wired LAN: 0 to 1 ms", 0ms, 1ms},
        {"a busy wireless LAN: 2 to 7 ms", 2ms, 7ms},
        {"a long path of little jitter: 60 to 63 ms", 60ms, 63ms},
    };
    const std::vector<int> digits{3, 0, 7, 1, 9};
    for (const auto& network : networks) {
        SCOPED_TRACE(network.name);
        std::unique_ptr<DelayingRelay> relay;
        std::string endpoint = daemon_endpoint;
        if (network.high.count() > 0) {  // else straight from the board
            relay = std::make_unique<DelayingRelay>(12345, network.low, network.high, 7);
            endpoint = relay->endpoint();
        }
        auto observer = broker_.subscribe({"pinpub/hall/dial", kBridgeStatus});
        auto bridge = start_bridge({"--board", "hall=" + endpoint, "--no-discovery"});
        ASSERT_TRUE(bridge->line_containing("board hall: online", 30s));
        // The bridge's status of this run is retained after this subscription: it is in place.
        expect_message(*observer, kBridgeStatus, "online");
        std::vector<std::string> got;
        std::vector<std::string> daemon_got;
        for (const int digit : digits) {
            pinpub::sim::DialPlan plan = pinpub::sim::DialPlan::for_digit(digit);
            plan.bounce.count = 3;
            plan.dial_bounce = 1;
            plan.bounce.parse_range("1..3");
            plan.seed = static_cast<std::uint64_t>(digit) + 11;
            board_.dial(plan);
            const auto line = observer->next_line(30s);
            ASSERT_TRUE(line) << "no digit for " << digit;
            got.push_back(*line);
            // The daemon's own decoding of the same turn, on the board's side of the network.
            const auto own = daemon_->line_containing("found you dialed a ", 30s);
            ASSERT_TRUE(own) << "the daemon decoded no digit for " << digit;
            daemon_got.push_back("pinpub/hall/dial " + own->substr(own->size() - 1));
        }
        std::vector<std::string> expected;
        for (const int digit : digits) {
            expected.push_back("pinpub/hall/dial " + std::to_string(digit));
        }
        EXPECT_EQ(daemon_got, expected) << "the daemon itself";
        EXPECT_EQ(got, expected) << "the bridge";
        if (relay) {
            EXPECT_GT(relay->chunks(), 40u) << "the relay passed on too little to be the path";
        }
        expect_stop(*bridge);
    }
}

// Broker down at start, killed (losing everything), and stopped with digits dialed meanwhile:
// the bridge says each change once, reconnects by itself, publishes its state again and
// delivers the digits it held.
TEST_F(BridgeTest, BrokerOutagesAreSurvivedAndHeldDigitsDelivered)
{
    start_board_daemon();
    auto bridge = start_bridge({"--board", kHall, "--no-discovery", "--digit-queue", "2"});
    ASSERT_TRUE(bridge->line_containing("cannot connect to broker", 20s));
    ASSERT_TRUE(bridge->line_containing("board hall: online", 20s));
    broker_.start();
    ASSERT_TRUE(bridge->line_containing("connected to broker", 60s));
    auto observer = broker_.subscribe({"pinpub/hall/+", kBridgeStatus});
    expect_message(*observer, kBridgeStatus, "online");
    board_.set(17, 1);
    expect_message(*observer, "pinpub/hall/17", "1");

    // Killed, the broker forgets every retained message: what a new client sees after the
    // restart the bridge published again.
    observer.reset();
    broker_.kill();
    ASSERT_TRUE(bridge->line_containing("connection to broker", 20s));
    broker_.start();
    ASSERT_TRUE(bridge->line_containing("connected to broker", 60s));
    auto after = broker_.subscribe({"pinpub/hall/+", kBridgeStatus});
    std::vector<std::string> seen;
    for (int i = 0; i < 3; ++i) {
        const auto line = after->next_line(20s);
        ASSERT_TRUE(line);
        seen.push_back(*line);
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"pinpub/bridge/test/status online", "pinpub/hall/17 1",
                                              "pinpub/hall/status online"}));
    after.reset();

    // Digits dialed while the broker is away wait in the bridge, up to its bound; the rest
    // are dropped and counted. The observer's persistent session (saved by the broker's
    // orderly stop) receives the held ones once both are back.
    auto watcher = broker_.subscribe({"pinpub/hall/dial", kBridgeStatus}, "watcher");
    expect_message(*watcher, kBridgeStatus, "online");
    watcher->signal(SIGTERM);
    ASSERT_TRUE(watcher->ends_within(10s));
    watcher.reset();
    broker_.stop();
    ASSERT_TRUE(bridge->line_containing("connection to broker", 20s));
    for (const int digit : {5, 2, 8}) {
        board_.dial(pinpub::sim::DialPlan::for_digit(digit));
        ASSERT_TRUE(bridge->line_containing("found you dialed a " + std::to_string(digit), 30s));
    }
    broker_.start();
    ASSERT_TRUE(bridge->line_containing("connected to broker", 60s));
    watcher = broker_.subscribe({"pinpub/hall/dial", kBridgeStatus}, "watcher");
    std::vector<std::string> digits;
    for (;;) {
        const auto line = watcher->next_line(30s);
        ASSERT_TRUE(line) << "the held digits did not come";
        if (line->rfind("pinpub/hall/dial ", 0) == 0) {
            digits.push_back(*line);
        }
        if (digits.size() == 2) {
            break;
        }
    }
    EXPECT_EQ(digits, (std::vector<std::string>{"pinpub/hall/dial 5", "pinpub/hall/dial 2"}));
    EXPECT_TRUE(bridge->line_containing("1 digit dropped while the broker was away (at most 2 are held)", 20s))
        << testing::PrintToString(bridge->lines());

    // One line per change, never one per retry.
    expect_stop(*bridge);
    int cannot = 0;
    for (const auto& line : bridge->lines()) {
        cannot += line.find("cannot connect to broker") != std::string::npos;
    }
    EXPECT_LE(cannot, 3) << "the retries were logged one by one";
}

// A broker address whose host takes the connection and never answers in MQTT (a listening
// socket that nobody accepts from): the attempt is given up and made again, and once a
// broker is there the bridge connects.
TEST_F(BridgeTest, BrokerThatNeverAnswersIsGivenUpAndTriedAgain)
{
    pinpub::Fd listener = loopback_listener(broker_.port());
    ASSERT_TRUE(listener) << "no listener on port " << broker_.port();
    auto bridge = start_bridge({"--board", "gone=tcp://127.0.0.1:" + std::to_string(free_port()), "--no-discovery"});
    ASSERT_TRUE(bridge->line_containing("cannot connect to broker " + broker_.url() + " (no answer within 10 s)", 40s))
        << testing::PrintToString(bridge->lines());
    listener.reset();
    broker_.start();
    ASSERT_TRUE(bridge->line_containing("connected to broker", 60s));
    auto observer = broker_.subscribe({kBridgeStatus});
    expect_message(*observer, kBridgeStatus, "online");
    expect_stop(*bridge);
}

// A digit on its way when the broker died (published, not yet acknowledged), and a broker
// address that then takes the connection and never answers, so that the bridge gives the
// attempt up with a new handle: the digit is not lost with the old handle, it reaches the
// next broker.
TEST_F(BridgeTest, DigitUnacknowledgedWhenTheBrokerDiedSurvivesAGivenUpAttempt)
{
    broker_.start();
    start_board_daemon();
    auto bridge = start_bridge({"--board", kHall, "--no-discovery"});
    ASSERT_TRUE(bridge->line_containing("board hall: online", 30s));
    // The watcher's persistent session, saved by the broker's orderly stop, waits for it.
    auto watcher = broker_.subscribe({"pinpub/hall/dial", kBridgeStatus}, "watcher");
    expect_message(*watcher, kBridgeStatus, "online");
    watcher->signal(SIGTERM);
    ASSERT_TRUE(watcher->ends_within(10s));
    broker_.stop();
    broker_.start();
    ASSERT_TRUE(bridge->line_containing("connection to broker", 20s));
    ASSERT_TRUE(bridge->line_containing("connected to broker", 60s));

    broker_.pause(true);
    board_.dial(pinpub::sim::DialPlan::for_digit(6));
    ASSERT_TRUE(bridge->line_containing("board hall: dialed 6", 30s));
    broker_.kill();
    ASSERT_TRUE(bridge->line_containing("connection to broker", 20s));

    pinpub::Fd listener = loopback_listener(broker_.port());
    ASSERT_TRUE(listener) << "no listener on port " << broker_.port();
    // The next attempt reaches this listener, which answers nothing; the attempt's end is
    // the bridge closing the connection.
    pollfd waiting{listener.get(), POLLIN, 0};
    ASSERT_EQ(poll(&waiting, 1, 30000), 1) << "no attempt came";
    const int peer = accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(peer, 0);
    for (;;) {
        pollfd reading{peer, POLLIN, 0};
        ASSERT_EQ(poll(&reading, 1, 60000), 1) << "the attempt was never given up";
        char buffer[256];
        if (read(peer, buffer, sizeof buffer) <= 0) {
            break;
        }
    }
    close(peer);
    listener.reset();
    broker_.start();
    ASSERT_TRUE(bridge->line_containing("connected to broker", 60s));
    watcher = broker_.subscribe({"pinpub/hall/dial"}, "watcher");
    expect_message(*watcher, "pinpub/hall/dial", "6");
    expect_stop(*bridge);
}

// A stopped daemon (SIGSTOP: the connection stays, only the heartbeats go unanswered) is
// offline within the heartbeat time; a daemon that ends is offline at once; both come back
// by themselves and their edges flow again.
TEST_F(BridgeTest, BoardGoesOfflineAndComesBackByItself)
{
    broker_.start();
    start_board_daemon();
    auto observer = broker_.subscribe({"pinpub/hall/+"});
    auto bridge = start_bridge({"--board", kHall, "--no-discovery"});
    expect_message(*observer, "pinpub/hall/status", "online");

    daemon_->signal(SIGSTOP);
    expect_message(*observer, "pinpub/hall/status", "offline", 40s);
    daemon_->signal(SIGCONT);
    expect_message(*observer, "pinpub/hall/status", "online", 40s);
    board_.set(17, 1);
    expect_message(*observer, "pinpub/hall/17", "1");

    daemon_->signal(SIGTERM);
    expect_clean_exit(*daemon_, "SIGTERM received\n");
    expect_message(*observer, "pinpub/hall/status", "offline");
    start_board_daemon();
    expect_message(*observer, "pinpub/hall/status", "online", 40s);
    board_.set(17, 0);
    expect_message(*observer, "pinpub/hall/17", "0");
}

// A second board whose address first answers with something that is not ZeroMQ: libzmq
// gives such an endpoint up, the bridge makes a new connection after a back-off, and once a
// publisher speaking the daemon's wire is there, that board is online beside the first.
TEST_F(BridgeTest, BoardThatRefusedTheHandshakeIsTriedAgain)
{
    broker_.start();
    start_board_daemon();
    const unsigned int port = free_port();
    pinpub::Fd listener = loopback_listener(port);
    ASSERT_TRUE(listener) << "no listener on port " << port;

    auto observer = broker_.subscribe({"pinpub/+/status", "pinpub/odd/17"});
    auto bridge =
        start_bridge({"--board", kHall, "--board", "odd=tcp://127.0.0.1:" + std::to_string(port), "--no-discovery"});
    pollfd waiting{listener.get(), POLLIN, 0};
    ASSERT_EQ(poll(&waiting, 1, 20000), 1) << "the bridge did not connect";
    const int peer = accept(listener.get(), nullptr, nullptr);
    ASSERT_GE(peer, 0);
    // A ZMTP greeting that asks for the CURVE mechanism, which a bridge without keys cannot
    // speak: libzmq ends such a handshake for good.
    std::string junk(64, '\0');
    junk[0] = '\xff';
    junk[9] = '\x7f';
    junk[10] = 3;
    junk.replace(12, 5, "CURVE");
    ASSERT_EQ(write(peer, junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
    ASSERT_TRUE(
        bridge->line_containing("board odd: tcp://127.0.0.1:" + std::to_string(port) + " does not speak ZeroMQ", 20s))
        << testing::PrintToString(bridge->lines());
    close(peer);
    listener.reset();

    zmq::context_t context;
    zmq::socket_t publisher(context, zmq::socket_type::xpub);
    publisher.set(zmq::sockopt::linger, 0);
    publisher.bind("tcp://127.0.0.1:" + std::to_string(port));
    zmq::message_t subscription;
    publisher.set(zmq::sockopt::rcvtimeo, 60000);
    ASSERT_TRUE(publisher.recv(subscription)) << "the bridge did not come back";
    expect_message(*observer, "pinpub/odd/status", "online");
    publisher.send(zmq::str_buffer("17:1"), zmq::send_flags::none);
    expect_message(*observer, "pinpub/odd/17", "1");
    // The first board was online all along (its retained status, for a client that comes now).
    auto late = broker_.subscribe({"pinpub/hall/status"});
    expect_message(*late, "pinpub/hall/status", "online");
    expect_stop(*bridge);
}

// A board that refused the bridge (its authentication handler said no, as a board that
// requires keys says to a stranger): libzmq never tries such a connection again by itself;
// the bridge makes a new one after a back-off, and once the board lets it in it is online
// and its edges flow.
TEST_F(BridgeTest, BoardThatRefusedTheConnectionIsOnlineOnceItLetsTheBridgeIn)
{
    broker_.start();
    zmq::context_t context;
    zmq::socket_t handler(context, zmq::socket_type::rep);
    handler.set(zmq::sockopt::linger, 0);
    handler.bind("inproc://zeromq.zap.01");
    zmq::socket_t publisher(context, zmq::socket_type::xpub);
    publisher.set(zmq::sockopt::linger, 0);
    publisher.set(zmq::sockopt::zap_domain, "pinpub");
    const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(free_port());
    publisher.bind(endpoint);
    auto observer = broker_.subscribe({"pinpub/locked/+"});
    auto bridge = start_bridge({"--board", "locked=" + endpoint, "--no-discovery"});

    // One authentication request answered: status 400 first, 200 for the next.
    handler.set(zmq::sockopt::rcvtimeo, 60000);
    for (const char* answer : {"400", "200"}) {
        SCOPED_TRACE(answer);
        std::vector<zmq::message_t> request;
        ASSERT_TRUE(zmq::recv_multipart(handler, std::back_inserter(request))) << "no connection (again)";
        ASSERT_GE(request.size(), 2u);
        std::vector<zmq::message_t> reply;
        reply.emplace_back(request[0].data(), request[0].size());
        reply.emplace_back(request[1].data(), request[1].size());
        reply.emplace_back(answer, 3);
        reply.emplace_back("", 0);
        reply.emplace_back("", 0);
        reply.emplace_back("", 0);
        zmq::send_multipart(handler, reply);
        if (answer[0] == '4') {
            ASSERT_TRUE(bridge->line_containing("board locked: " + endpoint + " refused our connection", 20s))
                << testing::PrintToString(bridge->lines());
        }
    }
    zmq::message_t subscription;
    publisher.set(zmq::sockopt::rcvtimeo, 30000);
    ASSERT_TRUE(publisher.recv(subscription)) << "the bridge did not subscribe once let in";
    expect_message(*observer, "pinpub/locked/status", "online");
    publisher.send(zmq::str_buffer("17:1"), zmq::send_flags::none);
    expect_message(*observer, "pinpub/locked/17", "1");
    expect_stop(*bridge);
}

// Discovery entries for each line and the dial, bound to both statuses; a board left out
// of the next run's settings loses its entries, found from what the broker kept; discovery
// switched off takes back the rest.
TEST_F(BridgeTest, DiscoveryEntriesFollowTheConfiguredBoardsAcrossRestarts)
{
    broker_.start();
    auto observer = broker_.subscribe({"homeassistant/#"});
    const std::string gone = "gone=tcp://127.0.0.1:" + std::to_string(free_port());
    auto first = start_bridge({"--board", kHall, "--board", gone});
    std::vector<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        const auto line = observer->next_line(20s);
        ASSERT_TRUE(line) << "discovery entries missing";
        seen.push_back(line->substr(0, line->find(' ')));
        if (line->rfind("homeassistant/binary_sensor/pinpub_hall_23/config ", 0) == 0) {
            EXPECT_NE(line->find("\"unique_id\":\"pinpub_hall_23\""), std::string::npos) << *line;
            EXPECT_NE(line->find("\"state_topic\":\"pinpub/hall/23\""), std::string::npos) << *line;
            EXPECT_NE(line->find("{\"topic\":\"pinpub/hall/status\"},{\"topic\":\"" + kBridgeStatus + "\"}"),
                      std::string::npos)
                << *line;
        }
    }
    std::sort(seen.begin(), seen.end());
    const std::vector<std::string> entries_of_gone{
        "homeassistant/binary_sensor/pinpub_gone_17/config", "homeassistant/binary_sensor/pinpub_gone_23/config",
        "homeassistant/binary_sensor/pinpub_gone_24/config", "homeassistant/event/pinpub_gone_dial/config"};
    const std::vector<std::string> entries_of_hall{
        "homeassistant/binary_sensor/pinpub_hall_17/config", "homeassistant/binary_sensor/pinpub_hall_23/config",
        "homeassistant/binary_sensor/pinpub_hall_24/config", "homeassistant/event/pinpub_hall_dial/config"};
    std::vector<std::string> all = entries_of_gone;
    all.insert(all.end(), entries_of_hall.begin(), entries_of_hall.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(seen, all);
    expect_stop(*first);

    // Removal: an empty retained message on each entry of the board that went.
    const struct {
        const char* name;
        std::vector<std::string> options;
        std::vector<std::string> removed;
    } runs[] = {
        {"board left out", {"--board", kHall}, entries_of_gone},
        {"discovery off", {"--board", kHall, "--discovery", "off"}, entries_of_hall},
    };
    for (const auto& run : runs) {
        SCOPED_TRACE(run.name);
        auto bridge = start_bridge(run.options);
        std::vector<std::string> removed;
        while (removed.size() < run.removed.size()) {
            const auto line = observer->next_line(20s);
            ASSERT_TRUE(line) << "entries not removed";
            if (line->size() > 7 && line->compare(line->size() - 7, 7, " (null)") == 0) {
                removed.push_back(line->substr(0, line->size() - 7));
            }
        }
        std::sort(removed.begin(), removed.end());
        EXPECT_EQ(removed, run.removed);
        expect_stop(*bridge);
    }
}

}  // namespace
