// The pinpub-sub binary as a process, against a real XPUB socket of the test's own that plays
// the daemon: what it subscribes to, what it prints for what is published, how it survives a
// restart of the publisher and a hostile one, how it stops and how it fails. The test waits
// for the client's subscription messages before it publishes, so no wait is a sleep.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>
#include <zmq.hpp>

#include "process.h"

namespace {

using namespace std::chrono_literals;

constexpr auto line_timeout = 20s;
const std::string usage_line = "Usage: pinpub-sub [OPTION...] [ENDPOINT] [PREFIX...]";

std::string local_endpoint(unsigned int port)
{
    return "tcp://127.0.0.1:" + std::to_string(port);
}

// An XPUB socket bound to `endpoint`, in a context of its own: destroying a Publisher
// terminates that context, which closes the listening port before the destructor returns,
// so that a new Publisher can bind the same port at once. Verbose, so that every
// subscription message a client sends reaches the test, also one for a prefix it already
// holds from an earlier connection.
class Publisher {
public:
    explicit Publisher(const std::string& endpoint) : socket_(context_, zmq::socket_type::xpub)
    {
        socket_.set(zmq::sockopt::linger, 0);
        socket_.set(zmq::sockopt::ipv6, 1);
        socket_.set(zmq::sockopt::xpub_verbose, 1);
        socket_.bind(endpoint);
    }

    // Receives subscription messages until `count` of them have arrived or `timeout` has
    // passed, and returns their prefixes, sorted. Unsubscriptions are passed over.
    std::vector<std::string> subscriptions(size_t count, std::chrono::milliseconds timeout = line_timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::vector<std::string> prefixes;
        while (prefixes.size() < count) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            zmq::pollitem_t item{socket_.handle(), 0, ZMQ_POLLIN, 0};
            if (left.count() <= 0 || zmq::poll(&item, 1, left) == 0) {
                break;
            }
            zmq::message_t message;
            if (socket_.recv(message, zmq::recv_flags::dontwait) && message.size() > 0 &&
                message.data<char>()[0] == 1) {
                prefixes.emplace_back(message.data<char>() + 1, message.size() - 1);
            }
        }
        std::sort(prefixes.begin(), prefixes.end());
        return prefixes;
    }

    void publish(const std::string& text) { socket_.send(zmq::buffer(text), zmq::send_flags::none); }

    void publish_parts(const std::vector<std::string>& parts)
    {
        for (size_t i = 0; i < parts.size(); ++i) {
            socket_.send(zmq::buffer(parts[i]),
                         i + 1 < parts.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
        }
    }

private:
    zmq::context_t context_;
    zmq::socket_t socket_;
};

std::unique_ptr<Process> start_client(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{PINPUB_SUB_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Process>(argv, std::vector<std::string>{"TZ=UTC"});
}

// The next lines of the client are `texts`, each after a time stamp in ISO 8601 with three
// digits of milliseconds and the offset of UTC, in which the client runs, and two spaces.
void expect_lines(Process& client, const std::vector<std::string>& texts)
{
    static const std::regex stamp("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}\\+00:00  ");
    for (const auto& text : texts) {
        const auto line = client.next_line(line_timeout);
        ASSERT_TRUE(line) << "no line for " << text << "; stderr: " << client.error_text();
        std::smatch match;
        ASSERT_TRUE(std::regex_search(*line, match, stamp, std::regex_constants::match_continuous)) << *line;
        EXPECT_EQ(line->substr(static_cast<size_t>(match.length())), text);
    }
}

// The client ends within a generous bound with exit `status`, not by a signal.
void expect_exit(Process& client, int status)
{
    const auto wait_status = client.wait(10s);
    ASSERT_TRUE(wait_status) << "the client did not end";
    ASSERT_TRUE(WIFEXITED(*wait_status)) << "ended by signal " << WTERMSIG(*wait_status);
    EXPECT_EQ(WEXITSTATUS(*wait_status), status);
}

using Texts = std::vector<std::string>;

// What --help prints, whole.
std::string usage_text()
{
    auto client = start_client({"--help"});
    std::string text;
    while (const auto line = client->next_line(line_timeout)) {
        text += *line + "\n";
    }
    expect_exit(*client, 0);
    return text;
}

// The client started with `args` ends with status 2, having printed nothing on standard
// output and, on standard error, "pinpub-sub: WHY" and the usage.
void expect_usage_error(const Texts& args, const std::string& why)
{
    static const std::string usage = usage_text();
    auto client = start_client(args);
    expect_exit(*client, 2);
    EXPECT_FALSE(client->next_line(1s));
    EXPECT_EQ(client->error_text(), "pinpub-sub: " + why + "\n" + usage);
}

TEST(SubTest, PrintsWhatItsPrefixesMatch)
{
    const struct {
        const char* name;
        Texts prefixes;  // arguments after the endpoint
        Texts subscriptions;  // what the publisher sees, sorted
        Texts published;
        Texts printed;
    } cases[] = {
        {"no prefix: every text", {}, {""}, {"17:1", "23:0", "24:1"}, {"17:1", "23:0", "24:1"}},
        // The last text is one it wants, so a filtered text would have come before it.
        {"prefixes 17: and 23:",
         {"17:", "23:"},
         {"17:", "23:"},
         {"24:1", "17:1", "2", "23:0", "1", "17:0"},
         {"17:1", "23:0", "17:0"}},
        {"control bytes escaped, a newline too",
         {},
         {""},
         {"23:\x1b[2J\a", std::string("\xff\0x\n1", 5), "\r24:1"},
         {"23:\\x1b[2J\\x07", "\\xff\\x00x\\x0a1", "\\x0d24:1"}},
        // Far longer than any notification, under the size limit: printed whole, not cut.
        {"long text", {}, {""}, {std::string(200, '7')}, {std::string(200, '7')}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string endpoint = local_endpoint(free_port());
        Publisher publisher(endpoint);
        Texts args{endpoint};
        args.insert(args.end(), c.prefixes.begin(), c.prefixes.end());
        auto client = start_client(args);
        ASSERT_EQ(publisher.subscriptions(c.subscriptions.size()), c.subscriptions);
        for (const auto& text : c.published) {
            publisher.publish(text);
        }
        expect_lines(*client, c.printed);
    }
}

TEST(SubTest, DefaultEndpointIsTheDaemonPortOnThisMachine)
{
    std::unique_ptr<Publisher> publisher;
    try {
        publisher = std::make_unique<Publisher>("tcp://127.0.0.1:12345");
    } catch (const zmq::error_t& e) {
        // Under CI a test that cannot run fails, so that a taken port never passes unnoticed.
        const char* ci = std::getenv("CI");
        if (ci != nullptr && std::string(ci) == "true") {
            FAIL() << "port 12345 is taken here (" << e.what() << "), perhaps by a running daemon";
        }
        GTEST_SKIP() << "port 12345 is taken here (" << e.what() << "), perhaps by a running daemon";
    }
    auto client = start_client({});
    ASSERT_EQ(publisher->subscriptions(1), Texts{""});
    publisher->publish("24:1");
    expect_lines(*client, {"24:1"});
}

TEST(SubTest, OnlyTheFirstPartOfAMessageIsPrinted)
{
    // The prefix filter sees only the first part, so later parts must not reach the output.
    const std::string endpoint = local_endpoint(free_port());
    Publisher publisher(endpoint);
    auto client = start_client({endpoint, "23:"});
    ASSERT_EQ(publisher.subscriptions(1), Texts{"23:"});
    publisher.publish_parts({"23:1", "\x1b[2Jnot a notification"});
    publisher.publish("23:0");
    expect_lines(*client, {"23:1", "23:0"});
}

TEST(SubTest, ResubscribesByItselfWhenThePublisherRestarts)
{
    const std::string endpoint = local_endpoint(free_port());
    auto publisher = std::make_unique<Publisher>(endpoint);
    auto client = start_client({endpoint, "17:", "23:"});
    ASSERT_EQ(publisher->subscriptions(2), (Texts{"17:", "23:"}));
    publisher->publish("17:1");
    expect_lines(*client, {"17:1"});

    publisher.reset();
    publisher = std::make_unique<Publisher>(endpoint);
    ASSERT_EQ(publisher->subscriptions(2), (Texts{"17:", "23:"})) << "no new subscriptions after the restart";
    publisher->publish("24:1");
    publisher->publish("23:1");
    expect_lines(*client, {"23:1"});
}

TEST(SubTest, OversizedMessageDropsTheConnectionUnprinted)
{
    const std::string endpoint = local_endpoint(free_port());
    Publisher publisher(endpoint);
    auto client = start_client({endpoint});
    ASSERT_EQ(publisher.subscriptions(1), Texts{""});
    publisher.publish(std::string(4096, 'x'));
    // The client refuses it unread, disconnects and subscribes again on a new connection.
    ASSERT_EQ(publisher.subscriptions(1), Texts{""}) << "the client kept the connection";
    publisher.publish("17:1");
    expect_lines(*client, {"17:1"});
}

TEST(SubTest, StopSignalGivesStatusZero)
{
    for (const int number : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(number));
        const std::string endpoint = local_endpoint(free_port());
        Publisher publisher(endpoint);
        auto client = start_client({endpoint});
        // Its stop handler is in place before it connects.
        ASSERT_EQ(publisher.subscriptions(1), Texts{""});
        client->signal(number);
        expect_exit(*client, 0);
        // Nothing but what the connection did; the stop may come before it has read that
        // the connection was made.
        const std::string connecting = "pinpub-sub: connecting to " + endpoint + "\n";
        EXPECT_TRUE(client->error_text() == connecting ||
                    client->error_text() == connecting + "pinpub-sub: connected to " + endpoint + "\n")
            << client->error_text();
    }
}

TEST(SubTest, EndpointNotTcpHostPortIsRejectedWithTheExpectedForm)
{
    for (const char* endpoint :
         {"nope://127.0.0.1:1", "ipc:///tmp/pinpub", "tcp://127.0.0.1", "tcp://:12345", "tcp://board:0",
          "tcp://board:65536", "tcp://board:12a", "tcp://board:", "tcp://a:b:12345", "tcp://\x1b[2J:1x"}) {
        SCOPED_TRACE(endpoint);
        const std::string shown = std::string(endpoint) == "tcp://\x1b[2J:1x" ? "tcp://\\x1b[2J:1x" : endpoint;
        expect_usage_error({endpoint, "17:"},
                           "not an endpoint of the form tcp://HOST:PORT (e.g. tcp://myboard:12345): " + shown);
    }
}

TEST(SubTest, EndpointsOfEveryHostFormAreTaken)
{
    // Each is connected to, which a stop signal then ends with status 0.
    for (const char* endpoint : {"tcp://localhost:1", "tcp://127.0.0.1:65535", "tcp://[::1]:1"}) {
        SCOPED_TRACE(endpoint);
        auto client = start_client({endpoint});
        EXPECT_EQ(client->error_line(line_timeout), std::string("pinpub-sub: connecting to ") + endpoint);
        client->signal(SIGTERM);
        expect_exit(*client, 0);
    }
}

// What the client says on standard error, in order, as the publisher comes and goes.
TEST(SubTest, SaysWhatTheConnectionDoes)
{
    const std::string endpoint = local_endpoint(free_port());
    auto client = start_client({endpoint, "23:"});
    EXPECT_EQ(client->error_line(line_timeout), "pinpub-sub: connecting to " + endpoint);
    EXPECT_EQ(client->error_line(line_timeout), "pinpub-sub: connection refused, retrying");

    auto publisher = std::make_unique<Publisher>(endpoint);
    ASSERT_EQ(publisher->subscriptions(1), Texts{"23:"});
    EXPECT_EQ(client->error_line(line_timeout), "pinpub-sub: connected to " + endpoint);
    publisher.reset();
    EXPECT_EQ(client->error_line(line_timeout), "pinpub-sub: connection lost, reconnecting");
    EXPECT_EQ(client->error_line(line_timeout), "pinpub-sub: connection refused, retrying");
    // Said once per change, not at every retry (libzmq retries at least every 2 s).
    EXPECT_FALSE(client->error_line(5s)) << client->error_text();

    publisher = std::make_unique<Publisher>(endpoint);
    ASSERT_EQ(publisher->subscriptions(1), Texts{"23:"});
    EXPECT_EQ(client->error_line(line_timeout), "pinpub-sub: connected to " + endpoint);
    publisher->publish("23:1");
    expect_lines(*client, {"23:1"});
}

// The client started with `hosts` as its /etc/hosts, in a mount namespace of its own; or
// nothing, after a skip (a failure under CI), where that cannot be made.
std::unique_ptr<Process> start_client_with_hosts(const std::string& hosts, const std::vector<std::string>& args)
{
    const char* ci = std::getenv("CI");
    const bool under_ci = ci != nullptr && std::string(ci) == "true";
    if (geteuid() != 0) {
        if (under_ci) {
            ADD_FAILURE() << "needs root for a mount namespace with its own /etc/hosts";
        }
        return nullptr;
    }
    char path[] = "/tmp/pinpub-sub-hosts.XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        ADD_FAILURE() << "mkstemp: " << strerror(errno);
        return nullptr;
    }
    close(fd);
    std::ofstream(path) << hosts;
    std::vector<std::string> argv{"/usr/bin/unshare",
                                  "-m",
                                  "--propagation",
                                  "private",
                                  "/bin/sh",
                                  "-c",
                                  "mount --bind \"$1\" /etc/hosts && rm -f \"$1\" && shift && exec \"$0\" \"$@\"",
                                  PINPUB_SUB_BINARY,
                                  path};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Process>(argv, std::vector<std::string>{"TZ=UTC"});
}

// A name that resolves to several addresses reaches the publisher at whichever of them it
// listens on, over one connection: the other address refuses, whichever order the resolver
// gives them in (::1 first is what localhost gives on a stock Debian).
TEST(SubTest, ReachesThePublisherAtAnyAddressOfItsName)
{
    const struct {
        const char* name;
        const char* hosts;
        const char* listening;
    } cases[] = {
        {"IPv6 first, publisher on IPv4", "::1 pinpub-test-board\n127.0.0.1 pinpub-test-board\n", "127.0.0.1"},
        {"IPv4 first, publisher on IPv6", "127.0.0.1 pinpub-test-board\n::1 pinpub-test-board\n", "[::1]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string port = std::to_string(free_port());
        Publisher publisher(std::string("tcp://") + c.listening + ":" + port);
        const std::string endpoint = "tcp://pinpub-test-board:" + port;
        auto client = start_client_with_hosts(c.hosts, {endpoint, "23:"});
        if (!client) {
            GTEST_SKIP() << "needs root for a mount namespace with its own /etc/hosts";
        }
        ASSERT_EQ(publisher.subscriptions(1), Texts{"23:"}) << client->error_text();
        publisher.publish("23:1");
        publisher.publish("23:0");
        expect_lines(*client, {"23:1", "23:0"});
        EXPECT_EQ(client->error_line(line_timeout), "pinpub-sub: connecting to " + endpoint);
        EXPECT_EQ(client->error_line(line_timeout),
                  "pinpub-sub: connected to " + endpoint + " at tcp://" + c.listening + ":" + port);
        client->signal(SIGTERM);
        expect_exit(*client, 0);
    }
}

// A name whose first address takes no connection and answers nothing (here a listener whose
// queue of connections is full, so that the kernel drops every new attempt) reaches the
// publisher at its next address, once the first attempt has had no answer for 10 s.
TEST(SubTest, MovesOnFromAnAddressThatDoesNotAnswer)
{
    const std::string port = std::to_string(free_port());
    Process silent({"/usr/bin/python3", "-c",
                    "import socket, sys, time\n"
                    "s = socket.socket()\n"
                    "s.bind(('127.0.0.1', int(sys.argv[1])))\n"
                    "s.listen(0)\n"
                    "held = []\n"
                    "for _ in range(2):\n"
                    "    c = socket.socket()\n"
                    "    c.setblocking(False)\n"
                    "    c.connect_ex(('127.0.0.1', int(sys.argv[1])))\n"
                    "    held.append(c)\n"
                    "print('full', flush=True)\n"
                    "time.sleep(600)\n",
                    port});
    ASSERT_EQ(silent.next_line(line_timeout), "full") << silent.error_text();
    Publisher publisher("tcp://127.0.0.2:" + port);
    const std::string endpoint = "tcp://pinpub-test-board:" + port;
    // The resolver gives 127.0.0.1 first whatever the order of the lines.
    auto client =
        start_client_with_hosts("127.0.0.1 pinpub-test-board\n127.0.0.2 pinpub-test-board\n", {endpoint, "23:"});
    if (!client) {
        GTEST_SKIP() << "needs root for a mount namespace with its own /etc/hosts";
    }
    ASSERT_EQ(publisher.subscriptions(1, 40s), Texts{"23:"}) << client->error_text();
    publisher.publish("23:1");
    expect_lines(*client, {"23:1"});
    EXPECT_EQ(client->error_line(line_timeout), "pinpub-sub: connecting to " + endpoint);
    EXPECT_EQ(client->error_line(line_timeout), "pinpub-sub: connected to " + endpoint + " at tcp://127.0.0.2:" + port);
    client->signal(SIGTERM);
    expect_exit(*client, 0);
}

// An IPv6 address cannot reach the daemon, which listens on IPv4 only: said once, for an
// address given as such and for a name that has no other.
TEST(SubTest, RefusingIpv6AddressIsSaidToBeUnreachableOnce)
{
    const std::string port = std::to_string(free_port());
    const struct {
        const char* host;
        const char* hosts;  // the client's /etc/hosts, or none of its own
        const char* why;
    } cases[] = {
        {"[::1]", nullptr, "[::1] is an IPv6 address"},
        {"pinpub-test-board", "::1 pinpub-test-board\n", "pinpub-test-board has only an IPv6 address here"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        const std::string endpoint = std::string("tcp://") + c.host + ":" + port;
        auto client = c.hosts ? start_client_with_hosts(c.hosts, {endpoint}) : start_client({endpoint});
        if (!client) {
            GTEST_SKIP() << "needs root for a mount namespace with its own /etc/hosts";
        }
        EXPECT_EQ(client->error_line(line_timeout), "pinpub-sub: connecting to " + endpoint);
        EXPECT_EQ(client->error_line(line_timeout), "pinpub-sub: connection refused, retrying");
        EXPECT_EQ(client->error_line(line_timeout), std::string("pinpub-sub: pinpub listens on IPv4 only, and ") +
                                                        c.why +
                                                        ": give the board's IPv4 address, or a name that has one");
        // libzmq retries at least every 2 s: none of its retries says it again.
        EXPECT_FALSE(client->error_line(5s)) << client->error_text();
        client->signal(SIGTERM);
        expect_exit(*client, 0);
    }
}

TEST(SubTest, SaysWhenTheHostCannotBeResolved)
{
    // .invalid never resolves.
    auto client = start_client({"tcp://no-such-board.invalid:12345"});
    EXPECT_EQ(client->error_line(line_timeout), "pinpub-sub: connecting to tcp://no-such-board.invalid:12345");
    EXPECT_EQ(client->error_line(line_timeout), "pinpub-sub: cannot resolve host no-such-board.invalid, retrying");
    client->signal(SIGINT);
    expect_exit(*client, 0);
}

// A program of another kind on the port, one that answers with text and one that takes the
// connection and says nothing: both said within a few seconds (line_timeout, a generous bound
// for a loaded machine, is still below libzmq's default handshake time of 30 s).
TEST(SubTest, SaysWhenThePeerDoesNotSpeakZeroMq)
{
    const struct {
        const char* name;
        const char* serve;  // the peer's loop over its listening socket s
    } cases[] = {
        {"answers with text", "while True:\n"
                              "    c, _ = s.accept()\n"
                              "    c.sendall(b'HTTP/1.1 400 Bad Request\\r\\n\\r\\n' * 8)\n"
                              "    c.close()\n"},
        {"says nothing", "held = []\n"
                         "while True:\n"
                         "    held.append(s.accept()[0])\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const unsigned int port = free_port();
        Process peer({"/usr/bin/python3", "-c",
                      std::string("import socket, sys\n"
                                  "s = socket.create_server(('127.0.0.1', int(sys.argv[1])))\n"
                                  "print('listening', flush=True)\n") +
                          c.serve,
                      std::to_string(port)});
        ASSERT_EQ(peer.next_line(line_timeout), "listening") << peer.error_text();
        const std::string endpoint = local_endpoint(port);
        auto client = start_client({endpoint});
        EXPECT_EQ(client->error_line(line_timeout), "pinpub-sub: connecting to " + endpoint);
        EXPECT_EQ(client->error_line(line_timeout), "pinpub-sub: " + endpoint + " does not speak ZeroMQ, retrying");
        client->signal(SIGTERM);
        expect_exit(*client, 0);
    }
}

TEST(SubTest, FirstArgumentWithoutSchemeIsAPrefixForTheDefaultEndpoint)
{
    std::unique_ptr<Publisher> publisher;
    try {
        publisher = std::make_unique<Publisher>("tcp://127.0.0.1:12345");
    } catch (const zmq::error_t& e) {
        GTEST_SKIP() << "port 12345 is taken here (" << e.what() << "), perhaps by a running daemon";
    }
    auto client = start_client({"23:", "24:"});
    ASSERT_EQ(publisher->subscriptions(2), (Texts{"23:", "24:"}));
    publisher->publish("17:1");
    publisher->publish("24:1");
    expect_lines(*client, {"24:1"});
    EXPECT_EQ(client->error_line(line_timeout), "pinpub-sub: connecting to tcp://127.0.0.1:12345");
}

TEST(SubTest, UsageErrorsEndWithStatusTwoAndTheUsage)
{
    const struct {
        Texts args;
        std::string why;
    } cases[] = {
        // Typos and the options of other tools are not taken as prefixes.
        {{"-V"}, "unknown option -V (a prefix that starts with \"-\" goes after --)"},
        {{"--host", "myboard"}, "unknown option --host (a prefix that starts with \"-\" goes after --)"},
        {{"tcp://127.0.0.1:1", "23:", "-p", "1"}, "unknown option -p (a prefix that starts with \"-\" goes after --)"},
        {{"--he"}, "unknown option --he (a prefix that starts with \"-\" goes after --)"},
        {{"23:", "tcp://127.0.0.1:1"}, "the endpoint comes before every prefix: tcp://127.0.0.1:1"},
        {{"-C"}, "-C needs a value"},
        {{"-C", "0"}, "-C needs a whole number of messages from 1 on, not 0"},
        {{"--count=x"}, "--count needs a whole number of messages from 1 on, not x"},
        {{"-W", "-1"}, "-W needs a whole number of seconds from 1 on, not -1"},
        {{"--bare=yes"}, "--bare takes no value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        expect_usage_error(c.args, c.why);
    }
}

// Prefixes that look like options, after --; the count; the bare output.
TEST(SubTest, OptionsForScripts)
{
    const struct {
        const char* name;
        Texts options;
        Texts subscriptions;
        Texts published;
        Texts printed;  // bare: as they are; else after the time stamp
        bool bare;
    } cases[] = {
        {"-- ends the options", {"--", "-x", "--bare"}, {"--bare", "-x"}, {"-x1", "--bare"}, {"-x1", "--bare"}, false},
        {"-C 2 ends after two", {"-C", "2", "2"}, {"2"}, {"23:1", "24:1", "23:0"}, {"23:1", "24:1"}, false},
        {"-b prints the texts alone", {"-b", "--count=2"}, {""}, {"17:1", "\x1b"}, {"17:1", "\\x1b"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string endpoint = local_endpoint(free_port());
        Publisher publisher(endpoint);
        Texts args{endpoint};
        args.insert(args.end(), c.options.begin(), c.options.end());
        auto client = start_client(args);
        ASSERT_EQ(publisher.subscriptions(c.subscriptions.size()), c.subscriptions);
        for (const auto& text : c.published) {
            publisher.publish(text);
        }
        if (c.bare) {
            for (const auto& text : c.printed) {
                EXPECT_EQ(client->next_line(line_timeout), text);
            }
        } else {
            expect_lines(*client, c.printed);
        }
        if (std::find(c.options.begin(), c.options.end(), "--") != c.options.end()) {
            client->signal(SIGTERM);
        }
        // -C: it ends by itself, and prints nothing after its count.
        expect_exit(*client, 0);
        EXPECT_FALSE(client->next_line(1s));
    }
}

TEST(SubTest, TimeoutWithoutMessageEndsWithStatusThree)
{
    const std::string endpoint = local_endpoint(free_port());
    Publisher publisher(endpoint);
    auto client = start_client({endpoint, "-W", "2", "23:"});
    ASSERT_EQ(publisher.subscriptions(1), Texts{"23:"});
    // A message starts the time again; another prefix's message is not one for it.
    publisher.publish("23:1");
    expect_lines(*client, {"23:1"});
    publisher.publish("24:1");
    const auto status = client->wait(line_timeout);
    ASSERT_TRUE(status && WIFEXITED(*status)) << "the client did not end by itself";
    EXPECT_EQ(WEXITSTATUS(*status), 3);
    EXPECT_NE(client->error_text().find("pinpub-sub: no message within 2 s\n"), std::string::npos)
        << client->error_text();
    EXPECT_FALSE(client->next_line(1s));
}

TEST(SubTest, HelpPrintsUsageWithStatusZero)
{
    for (const Texts& args : {Texts{"--help"}, Texts{"tcp://127.0.0.1:1", "-h"}}) {
        SCOPED_TRACE(args.back());
        auto client = start_client(args);
        EXPECT_EQ(client->next_line(line_timeout), usage_line);
        expect_exit(*client, 0);
        EXPECT_EQ(client->error_text(), "");
    }
}

TEST(SubTest, VersionPrintsTheVersionWithStatusZero)
{
    for (const Texts& args : {Texts{"--version"}, Texts{"tcp://127.0.0.1:1", "23:", "--version"}}) {
        auto client = start_client(args);
        EXPECT_EQ(client->next_line(line_timeout), "pinpub-sub " PINPUB_VERSION);
        expect_exit(*client, 0);
        EXPECT_EQ(client->error_text(), "");
    }
}

}  // namespace
