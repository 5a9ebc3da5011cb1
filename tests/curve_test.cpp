// CURVE keys on the public port: the key files of curve/curve_keys.h read, checked and
// written in a folder of the test's own, and the hub in this process with that folder (real
// ZeroMQ sockets over TCP on 127.0.0.1): a listed client key is served, an unlisted one and
// a peer without CURVE are refused, a refused key is logged once a minute per address, and
// pinpub-sub with its key options gets the edges.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "curve/curve_keys.h"
#include "log_capture.h"
#include "process.h"
#include "server/server.h"
#include "stand_in.h"

namespace {

using namespace std::chrono_literals;

class Folder {
public:
    Folder()
    {
        char name[] = "/tmp/pinpub-curve.XXXXXX";
        if (mkdtemp(name) == nullptr) {
            throw std::runtime_error("mkdtemp");
        }
        path_ = std::string(name) + "/";
    }
    ~Folder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    const std::string& path() const { return path_; }
    void write(const std::string& name, const std::string& text, mode_t mode = 0600) const
    {
        std::ofstream(path_ + name) << text;
        chmod((path_ + name).c_str(), mode);
    }

private:
    std::string path_;
};

TEST(CurveKeyFileTest, WrittenPairReadsBackAndIsNotReplaced)
{
    const Folder folder;
    const pinpub::CurveKeyPair keys = pinpub::make_curve_key_pair();
    pinpub::write_curve_key_pair(folder.path() + "board", keys);
    struct stat status {};
    ASSERT_EQ(stat((folder.path() + "board.key").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    const pinpub::CurveKeyPair back = pinpub::read_curve_key_pair(folder.path() + "board.key");
    EXPECT_EQ(back.secret_key, keys.secret_key);
    EXPECT_EQ(back.public_key, keys.public_key);
    EXPECT_EQ(pinpub::read_curve_public_key(folder.path() + "board.pub"), keys.public_key);
    EXPECT_EQ(pinpub::read_curve_public_key(keys.public_key), keys.public_key);
    EXPECT_THROW(pinpub::write_curve_key_pair(folder.path() + "board", pinpub::make_curve_key_pair()),
                 std::runtime_error);
    EXPECT_EQ(pinpub::read_curve_key_pair(folder.path() + "board.key").secret_key, keys.secret_key);
}

// Each bad file is refused with its path in the text, so that the daemon does not start
// open by mistake when its keys are there but wrong.
TEST(CurveKeyFileTest, BadFilesAreRefusedNamingThem)
{
    const std::string key = pinpub::make_curve_key_pair().secret_key;
    const struct {
        const char* what;
        std::string text;
        mode_t mode;
    } cases[] = {
        {"readable by others", key + "\n", 0644},        {"too short", key.substr(1) + "\n", 0600},
        {"two keys", key + "\n" + key + "\n", 0600},     {"no key", "# nothing\n\n", 0600},
        {"not Z85", std::string(39, 'a') + "~\n", 0600},
    };
    for (const auto& c : cases) {
        const Folder folder;
        folder.write("server.key", c.text, c.mode);
        try {
            pinpub::read_curve_server_keys(folder.path());
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const std::exception& e) {
            EXPECT_NE(std::string(e.what()).find(folder.path() + "server.key"), std::string::npos)
                << c.what << ": " << e.what();
        }
    }
}

TEST(CurveKeyFileTest, ServerFolderWithAndWithoutKeys)
{
    const Folder folder;
    EXPECT_FALSE(pinpub::read_curve_server_keys(folder.path()));
    ASSERT_EQ(mkdir((folder.path() + "clients").c_str(), 0755), 0);
    const pinpub::CurveKeyPair alice = pinpub::make_curve_key_pair();
    folder.write("clients/alice.pub", "# alice's laptop\n" + alice.public_key + "\n", 0644);
    // Client keys alone switch nothing on.
    EXPECT_FALSE(pinpub::read_curve_server_keys(folder.path()));
    pinpub::write_curve_key_pair(folder.path() + "server", pinpub::make_curve_key_pair());
    // A secret key among the clients is no client's public key.
    pinpub::write_curve_key_pair(folder.path() + "clients/bob", pinpub::make_curve_key_pair());
    ASSERT_EQ(unlink((folder.path() + "clients/bob.pub").c_str()), 0);
    const auto keys = pinpub::read_curve_server_keys(folder.path());
    ASSERT_TRUE(keys);
    ASSERT_EQ(keys->clients.size(), 1u);
    EXPECT_EQ(keys->clients.begin()->first, pinpub::curve_key_bytes(alice.public_key));
    EXPECT_EQ(keys->clients.begin()->second, "alice");
}

// The hub with a server key and one allowed client in the test's folder.
class CurveHubTest : public ::testing::Test {
protected:
    CurveHubTest()
        : server_(make_folder(folder_, allowed_)),
          port_(free_port()),
          hub_(ServerConfig{{}, port_, "tcp://127.0.0.1:"}, Server::Watching::none, Server::Logging::bounded,
               folder_.path())
    {
        auto stand_in = stand_in_for_watcher(hub_, 10s);
        if (stand_in) {
            watcher_ = std::move(*stand_in);
        }
    }

    static pinpub::CurveKeyPair make_folder(const Folder& folder, const pinpub::CurveKeyPair& allowed)
    {
        const pinpub::CurveKeyPair server = pinpub::make_curve_key_pair();
        pinpub::write_curve_key_pair(folder.path() + "server", server);
        mkdir((folder.path() + "clients").c_str(), 0755);
        folder.write("clients/allowed.pub", allowed.public_key + "\n", 0644);
        return server;
    }

    // A SUB socket of the test's context to the hub, with `keys` under CURVE or without.
    zmq::socket_t client(const std::optional<pinpub::CurveKeyPair>& keys, zmq::socket_t& monitor)
    {
        zmq::socket_t socket(context_, zmq::socket_type::sub);
        socket.set(zmq::sockopt::linger, 0);
        socket.set(zmq::sockopt::rcvtimeo, 5000);
        if (keys) {
            socket.set(zmq::sockopt::curve_serverkey, server_.public_key);
            socket.set(zmq::sockopt::curve_publickey, keys->public_key);
            socket.set(zmq::sockopt::curve_secretkey, keys->secret_key);
        }
        const std::string endpoint = "inproc://client-monitor-" + std::to_string(++monitors_);
        zmq_socket_monitor(socket.handle(), endpoint.c_str(),
                           ZMQ_EVENT_HANDSHAKE_SUCCEEDED | ZMQ_EVENT_HANDSHAKE_FAILED_AUTH |
                               ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL | ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL);
        monitor = zmq::socket_t(context_, zmq::socket_type::pair);
        monitor.set(zmq::sockopt::rcvtimeo, 10000);
        monitor.connect(endpoint);
        socket.set(zmq::sockopt::subscribe, "");
        socket.connect("tcp://127.0.0.1:" + std::to_string(port_));
        return socket;
    }

    // The first handshake event of a client's monitor (0 when none came within 10 s); the
    // hub is not stepped meanwhile: its guard thread answers the handshake's question.
    static int handshake(zmq::socket_t& monitor)
    {
        zmq::message_t head;
        zmq::message_t endpoint;
        if (!monitor.recv(head) || !monitor.recv(endpoint) || head.size() < 2) {
            return 0;
        }
        std::uint16_t number = 0;
        std::memcpy(&number, head.data(), sizeof number);
        return number;
    }

    std::size_t lines_with(const std::string& needle) const
    {
        std::size_t count = 0;
        for (const std::string& line : log_.messages()) {
            count += line.find(needle) != std::string::npos ? 1 : 0;
        }
        return count;
    }

    // Steps the hub until `socket` receives a message; "<none>" after 10 s.
    std::string step_until_received(zmq::socket_t& socket, const std::string& send)
    {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            hub_.poll_once();
            if (lines_with("New Subscriber for") > 0) {
                watcher_.send(zmq::buffer(send), zmq::send_flags::none);
                hub_.poll_once();
                zmq::message_t message;
                return socket.recv(message) ? message.to_string() : "<none>";
            }
        }
        return "<none>";
    }

    Folder folder_;
    const pinpub::CurveKeyPair allowed_ = pinpub::make_curve_key_pair();
    const pinpub::CurveKeyPair server_;
    unsigned int port_;
    LogCapture log_;
    Server hub_;
    zmq::socket_t watcher_;
    zmq::context_t context_;
    int monitors_ = 0;
};

TEST_F(CurveHubTest, ListedKeyIsServed)
{
    ASSERT_TRUE(watcher_) << "the hub took no connection on inproc://notify";
    EXPECT_EQ(lines_with("Subscribers need a CURVE key: 1 allowed in " + folder_.path() + "clients/"), 1u);
    zmq::socket_t monitor;
    zmq::socket_t socket = client(allowed_, monitor);
    EXPECT_EQ(handshake(monitor), ZMQ_EVENT_HANDSHAKE_SUCCEEDED);
    EXPECT_EQ(step_until_received(socket, "17:1"), "17:1");
}

// An unlisted key is refused by the hub's answer; a peer without CURVE fails the handshake
// itself. Two refused connections from one address make one line.
TEST_F(CurveHubTest, UnlistedKeyAndPlainPeerAreRefused)
{
    const pinpub::CurveKeyPair stranger = pinpub::make_curve_key_pair();
    zmq::socket_t first_monitor;
    zmq::socket_t first = client(stranger, first_monitor);
    EXPECT_EQ(handshake(first_monitor), ZMQ_EVENT_HANDSHAKE_FAILED_AUTH);
    zmq::socket_t second_monitor;
    zmq::socket_t second = client(stranger, second_monitor);
    EXPECT_EQ(handshake(second_monitor), ZMQ_EVENT_HANDSHAKE_FAILED_AUTH);
    zmq::socket_t plain_monitor;
    zmq::socket_t plain = client(std::nullopt, plain_monitor);
    const int plain_event = handshake(plain_monitor);
    EXPECT_TRUE(plain_event == ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL ||
                plain_event == ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL)
        << "event " << plain_event;
    EXPECT_EQ(lines_with("Refused a subscriber from 127.0.0.1: its key " + stranger.public_key +
                         " is not among the allowed keys (logged once a minute)"),
              1u);
    // Nothing of theirs reaches the hub.
    for (int i = 0; i < 3; ++i) {
        hub_.poll_once();
    }
    EXPECT_EQ(lines_with("New Subscriber for"), 0u);
}

TEST_F(CurveHubTest, SubscriberProgramWithItsKeyOptions)
{
    ASSERT_TRUE(watcher_) << "the hub took no connection on inproc://notify";
    const Folder own;
    pinpub::write_curve_key_pair(own.path() + "client", allowed_);
    own.write("server.pub", server_.public_key + "\n", 0644);
    Process sub({PINPUB_SUB_BINARY, "-b", "-C", "1", "--server-key", own.path() + "server.pub", "--key",
                 own.path() + "client.key", "tcp://127.0.0.1:" + std::to_string(port_), "17:"});
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (lines_with("New Subscriber for") == 0 && std::chrono::steady_clock::now() < deadline) {
        hub_.poll_once();
    }
    watcher_.send(zmq::str_buffer("17:1"), zmq::send_flags::none);
    hub_.poll_once();
    EXPECT_EQ(sub.next_line(10s), std::optional<std::string>("17:1"));
    EXPECT_EQ(sub.wait(10s), std::optional<int>(0));
}

// The MQTT bridge takes the same key options as pinpub-sub; its board is online once the
// hub has let it in (no broker is needed for that).
TEST_F(CurveHubTest, BridgeProgramWithTheSameKeyOptions)
{
    ASSERT_TRUE(watcher_) << "the hub took no connection on inproc://notify";
    const Folder own;
    pinpub::write_curve_key_pair(own.path() + "bridge", allowed_);
    own.write("server.pub", server_.public_key + "\n", 0644);
    Process bridge({PINPUB_MQTT_BINARY, "--board", "hub=tcp://127.0.0.1:" + std::to_string(port_), "--broker",
                    "mqtt://127.0.0.1:1", "--no-discovery", "--server-key", own.path() + "server.pub", "--key",
                    own.path() + "bridge.key"});
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (lines_with("New Subscriber for") == 0 && std::chrono::steady_clock::now() < deadline) {
        hub_.poll_once();
    }
    EXPECT_EQ(lines_with("New Subscriber for"), 1u) << "the bridge was not let in";
    bool online = false;
    while (!online) {
        const auto line = bridge.next_line(10s);
        if (!line) {
            break;
        }
        online = line->find("board hub: online") != std::string::npos;
    }
    EXPECT_TRUE(online) << "the bridge did not say its board is online";
    bridge.signal(SIGTERM);
    EXPECT_EQ(bridge.wait(10s), std::optional<int>(0));
}

TEST_F(CurveHubTest, SubscriberProgramSaysItsKeyWasRefused)
{
    const Folder own;
    pinpub::write_curve_key_pair(own.path() + "stranger", pinpub::make_curve_key_pair());
    const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(port_);
    Process sub(
        {PINPUB_SUB_BINARY, "--server-key", server_.public_key, "--key", own.path() + "stranger.key", endpoint});
    std::optional<std::string> line;
    for (int i = 0; i < 5 && (!line || line->find("refused") == std::string::npos); ++i) {
        line = sub.error_line(10s);
    }
    EXPECT_EQ(line, std::optional<std::string>("pinpub-sub: " + endpoint +
                                               " refused this subscriber (its key is not on the daemon's list, or its"
                                               " address was shed for flooding), retrying"));
}

}  // namespace
