// The pinpub binary as a process: its start, what a network subscriber causes in its log,
// its stop on each signal and its failures. It runs on the simulated board, which the
// launcher of this test mounts at /sys/class/gpio, in a network namespace of its own, since
// the daemon binds the fixed TCP port 12345.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <zmq.hpp>

#include "sim/board_client.h"
#include "process.h"

namespace {

using namespace std::chrono_literals;

const std::string endpoint = "tcp://127.0.0.1:12345";

// A subscriber on the daemon's public port. ZeroMQ reconnects until the daemon is bound and
// sends its subscriptions again on every connect.
class Subscriber {
public:
    Subscriber() : socket_(context_, zmq::socket_type::sub)
    {
        socket_.set(zmq::sockopt::linger, 0);
        socket_.connect(endpoint);
    }
    void subscribe(const std::string& prefix) { socket_.set(zmq::sockopt::subscribe, prefix); }

private:
    zmq::context_t context_;
    zmq::socket_t socket_;
};

std::unique_ptr<Process> start(const std::vector<std::string>& args = {}, bool closed_stdout = false)
{
    std::vector<std::string> argv{PINPUB_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Process>(argv, std::vector<std::string>{"TZ=UTC"}, closed_stdout);
}

// Subscribes to `prefix` and waits for the daemon's log line about it: proof that the daemon
// is up, bound and logging.
void expect_subscription_logged(Process& daemon, Subscriber& subscriber, const std::string& prefix)
{
    subscriber.subscribe(prefix);
    const auto line = daemon.line_containing("New Subscriber for\033[32m\\x01" + prefix + "\033[0m", 20s);
    ASSERT_TRUE(line) << "no subscription line for " << prefix;
    EXPECT_EQ(line->rfind("UTC ", 0), 0u) << *line;
}

// Holds TCP port 12345 on every interface for as long as it lives.
class PortBlocker {
public:
    PortBlocker() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        // Connections of earlier tests may linger in TIME_WAIT on the port.
        const int yes = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(12345);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 1) != 0) {
            ADD_FAILURE() << "cannot take port 12345: " << strerror(errno);
        }
    }
    ~PortBlocker() { close(fd_); }
    PortBlocker(const PortBlocker&) = delete;
    PortBlocker& operator=(const PortBlocker&) = delete;

private:
    int fd_;
};

// The daemon ends within `timeout` with exit `status` (not by a signal, so no core) and
// exactly `stderr_text` on standard error.
void expect_exit(Process& daemon, int status, const std::string& stderr_text, std::chrono::seconds timeout)
{
    const auto wait_status = daemon.wait(timeout);
    ASSERT_TRUE(wait_status) << "the daemon did not end";
    ASSERT_TRUE(WIFEXITED(*wait_status)) << "ended by signal " << WTERMSIG(*wait_status);
    EXPECT_EQ(WEXITSTATUS(*wait_status), status);
    EXPECT_EQ(daemon.error_text(), stderr_text);
}

// An orderly stop: status 0.
void expect_clean_exit(Process& daemon, const std::string& stderr_text)
{
    expect_exit(daemon, 0, stderr_text, 10s);
}

// A failed start: status 1.
void expect_failed_start(Process& daemon, const std::string& stderr_text)
{
    expect_exit(daemon, 1, stderr_text, 20s);
}

// Every test starts from a board with no line exported and an empty journal.
class DaemonTest : public ::testing::Test {
protected:
    DaemonTest() : board_() { board_.reset(); }

    pinpub::sim::BoardClient board_;
};

TEST_F(DaemonTest, StartupLogShowsEachLineThenItsLevel)
{
    board_.set(17, 1);
    board_.set(24, 1);
    auto daemon = start();
    const std::vector<std::string> expected{"17", "17has value 1", "", "23", "23has value 0", "",
                                            "24", "24has value 1", ""};
    for (const auto& message : expected) {
        const auto line = daemon->next_line(20s);
        ASSERT_TRUE(line) << "missing: " << message;
        if (message.empty()) {
            EXPECT_EQ(*line, "");
        } else {
            ASSERT_EQ(line->rfind("UTC ", 0), 0u) << *line;
            EXPECT_EQ(line->substr(line->find("  ") + 2), message);
        }
    }
    EXPECT_EQ(board_.journal(), (std::vector<std::string>{
                                    R"(export "17" ok)", R"(gpio17/direction "in" ok)", R"(gpio17/edge "both" ok)",
                                    R"(export "23" ok)", R"(gpio23/direction "in" ok)", R"(gpio23/edge "both" ok)",
                                    R"(export "24" ok)", R"(gpio24/direction "in" ok)", R"(gpio24/edge "both" ok)",
                                }));
    // The stop handler is in place once the daemon logs a subscription.
    Subscriber subscriber;
    expect_subscription_logged(*daemon, subscriber, "");
    daemon->signal(SIGTERM);
    expect_clean_exit(*daemon, "SIGTERM received\n");
}

TEST_F(DaemonTest, UnopenableValueFileEndsTheStartBeforeTheBind)
{
    board_.refuse(23, true);
    // With the port taken as well, the error shows which comes first: the opens or the bind.
    const PortBlocker blocker;
    auto daemon = start();
    expect_failed_start(*daemon, "pinpub: open /sys/class/gpio/gpio23/value: No such file or directory\n");
    std::vector<std::string> messages;
    while (auto line = daemon->next_line(5s)) {
        messages.push_back(line->empty() ? "" : line->substr(line->find("  ") + 2));
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"17", "17has value 0", "", "23"}));
}

TEST_F(DaemonTest, ArgumentsAreIgnored)
{
    const std::vector<std::string> argument_sets[] = {{}, {"--help"}, {"-p", "1", "extra", ""}};
    for (const auto& args : argument_sets) {
        auto daemon = start(args);
        Subscriber subscriber;
        expect_subscription_logged(*daemon, subscriber, "17:");
        daemon->signal(SIGINT);
        expect_clean_exit(*daemon, "SIGINT received\n");
    }
}

TEST_F(DaemonTest, SubscriptionOfAnIndependentClientIsLogged)
{
    auto daemon = start();
    // Debian's Python with its own ZeroMQ binding, as a user would subscribe.
    Process client({"/usr/bin/python3", "-c",
                    "import zmq\n"
                    "s = zmq.Context().socket(zmq.SUB)\n"
                    "s.connect('tcp://127.0.0.1:12345')\n"
                    "s.setsockopt(zmq.SUBSCRIBE, b'24:')\n"
                    "s.poll(30000)\n"});
    EXPECT_TRUE(daemon->line_containing("New Subscriber for\033[32m\\x0124:\033[0m", 20s))
        << "client: " << client.error_text();
    daemon->signal(SIGINT);
    expect_clean_exit(*daemon, "SIGINT received\n");
}

TEST_F(DaemonTest, EachStopSignalGivesItsMessageAndStatusZero)
{
    const struct {
        int number;
        const char* message;
    } cases[] = {
        {SIGHUP, "SIGHUP received\n"},
        {SIGINT, "SIGINT received\n"},
        {SIGTERM, "SIGTERM received\n"},
        {SIGCHLD, "SIGCHLD received\n"},
    };
    for (const auto& c : cases) {
        auto daemon = start();
        Subscriber subscriber;
        expect_subscription_logged(*daemon, subscriber, "");
        const auto sent = std::chrono::steady_clock::now();
        daemon->signal(c.number);
        expect_clean_exit(*daemon, c.message);
        // The poll step is interrupted or times out after 1000 ms; allow a slow machine.
        EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s) << c.message;
    }
}

TEST_F(DaemonTest, SecondSignalWritesItsMessageAgain)
{
    // The second SIGINT must come after the first was handled (two pending ones merge) and
    // before the process is gone; the teardown is short, so a few tries may be needed to
    // land it there. Every try must end with status 0.
    int landed = 0;
    for (int attempt = 0; attempt < 10 && landed == 0; ++attempt) {
        auto daemon = start();
        Subscriber subscriber;
        expect_subscription_logged(*daemon, subscriber, "");
        daemon->signal(SIGINT);
        ASSERT_TRUE(daemon->error_line(5s)) << "no message for the first SIGINT";
        daemon->signal(SIGINT);
        const auto status = daemon->wait(10s);
        ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "attempt " << attempt;
        if (daemon->error_text() == "SIGINT received\nSIGINT received\n") {
            ++landed;
        } else {
            EXPECT_EQ(daemon->error_text(), "SIGINT received\n");
        }
    }
    EXPECT_EQ(landed, 1) << "the second SIGINT never reached the running process";
}

TEST_F(DaemonTest, TakenPortEndsTheStartWithStatusOne)
{
    const PortBlocker blocker;
    auto daemon = start();
    expect_failed_start(*daemon, "pinpub: zmq_bind tcp://*:12345: Address already in use\n");
}

TEST_F(DaemonTest, ClosedLogReaderDoesNotStopIt)
{
    auto daemon = start();
    Subscriber subscriber;
    expect_subscription_logged(*daemon, subscriber, "a");
    daemon->close_stdout();
    // Each subscription now makes the daemon write to a pipe without a reader.
    subscriber.subscribe("b");
    subscriber.subscribe("c");
    EXPECT_FALSE(daemon->ends_within(2s)) << "the daemon died after its log reader went away";
    daemon->signal(SIGTERM);
    expect_clean_exit(*daemon, "SIGTERM received\n");
}

}  // namespace
