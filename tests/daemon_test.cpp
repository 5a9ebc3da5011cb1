// The pinpub binary as a process: its start, what a network subscriber causes in its log,
// its stop on each signal and its failures. It runs on the simulated board, which the
// launcher of this test mounts at /sys/class/gpio, in a network namespace of its own, since
// the daemon binds the fixed TCP port 12345.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "daemon.h"
#include "sim/board_control.h"

namespace {

using namespace std::chrono_literals;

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

// The daemon's binary, open for as long as this lives, under a path that any user may execute
// when the file itself allows it: /proc/self/fd/N needs no search permission on the folders
// above the binary, which a clone in a home folder (mode 0700) or a package build's
// temporary folder denies to every other user. The descriptor is inherited by the
// processes started meanwhile, so that the path is theirs too.
class OpenBinary {
public:
    explicit OpenBinary(const char* path) : fd_(open(path, O_RDONLY))
    {
        if (fd_ < 0) {
            ADD_FAILURE() << "open " << path << ": " << strerror(errno);
        }
    }
    ~OpenBinary()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    OpenBinary(const OpenBinary&) = delete;
    OpenBinary& operator=(const OpenBinary&) = delete;

    std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

private:
    int fd_;
};

// A failed start: status 1.
void expect_failed_start(Process& daemon, const std::string& stderr_text)
{
    expect_exit(daemon, 1, stderr_text, 20s);
}

// Every test starts from a board with no line exported and an empty journal.
class DaemonTest : public ::testing::Test {
protected:
    DaemonTest() { board_.reset(); }

    const pinpub::sim::BoardControl& board_ = pinpub::sim::board_control();
};

TEST_F(DaemonTest, StartupLogShowsEachLineThenItsLevel)
{
    board_.set(17, 1);
    board_.set(24, 1);
    auto daemon = start_daemon();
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
                                    R"(export "17" ok)",
                                    R"(gpio17/direction "in" ok)",
                                    R"(gpio17/edge "both" ok)",
                                    R"(export "23" ok)",
                                    R"(gpio23/direction "in" ok)",
                                    R"(gpio23/edge "both" ok)",
                                    R"(export "24" ok)",
                                    R"(gpio24/direction "in" ok)",
                                    R"(gpio24/edge "both" ok)",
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
    // With the port taken as well, the error shows which comes first: the lines or the bind.
    const PortBlocker blocker;
    auto daemon = start_daemon();
    // On a kernel that numbers its chip from 512 the message names the kernel line too, and
    // each pin's kernel line is logged before its export; the chip's label ends those lines,
    // so only what comes before it is compared.
    const int kernel_23 = board_.line_number(23);
    const std::string line_23 = kernel_23 == 23 ? "line 23" : "line 23 (kernel line " + std::to_string(kernel_23) + ")";
    expect_failed_start(*daemon, "pinpub: " + line_23 +
                                     ": write /sys/class/gpio/export: Device or resource busy "
                                     "(the line is held by a kernel driver or another program)\n");
    std::vector<std::string> messages;
    while (auto line = daemon->next_line(5s)) {
        messages.push_back(line->substr(line->find("  ") + 2));
    }
    std::vector<std::string> expected;
    for (const int pin : {17, 23}) {
        if (board_.line_number(pin) != pin) {
            expected.push_back(std::to_string(pin) + " is kernel line " + std::to_string(board_.line_number(pin)) +
                               " of ");
        }
    }
    for (size_t i = 0; i < expected.size() && i < messages.size(); ++i) {
        messages[i] = messages[i].substr(0, messages[i].find(" of ") + 4);
    }
    // Every line is exported and configured before the first is logged and opened.
    EXPECT_EQ(messages, expected);
}

// The causes a user meets most: not root, and a kernel without the sysfs GPIO interface.
TEST_F(DaemonTest, StartThatCannotWorkHereSaysWhy)
{
    const OpenBinary binary(PINPUB_BINARY);
    const struct {
        const char* name;
        std::vector<std::string> command;
        std::string error;
    } cases[] = {
        {"not root",
         {"/usr/sbin/runuser", "-u", "nobody", "--", binary.path()},
         "pinpub: open /sys/class/gpio/unexport: Permission denied (not permitted: run pinpub as root)\n"},
        // A mount namespace of its own where /sys/class holds no gpio folder.
        {"no sysfs GPIO interface",
         {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
          "mount -t tmpfs none /sys/class && exec \"$0\"", PINPUB_BINARY},
         "pinpub: line 17: write /sys/class/gpio/export: No such file or directory "
         "(this kernel has no sysfs GPIO interface)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        board_.clear_journal();
        Process daemon(c.command, {"TZ=UTC"});
        expect_failed_start(daemon, c.error);
        EXPECT_EQ(board_.journal(), std::vector<std::string>{});
    }
}

TEST_F(DaemonTest, ArgumentsAreIgnored)
{
    // Anything but --help and --version, including look-alikes of them.
    const std::vector<std::string> argument_sets[] = {
        {}, {"-h"}, {"help", "-V", "--versions"}, {"-p", "1", "extra", ""}};
    for (const auto& args : argument_sets) {
        auto daemon = start_daemon(args);
        Subscriber subscriber;
        expect_subscription_logged(*daemon, subscriber, "17:");
        daemon->signal(SIGINT);
        expect_clean_exit(*daemon, "SIGINT received\n");
    }
}

TEST_F(DaemonTest, HelpAndVersionTouchNoLineAndNoPort)
{
    const struct {
        std::vector<std::string> args;
        std::string first_line;
    } cases[] = {
        {{"--help"}, "Usage: pinpub [--help | --version]"},
        {{"--version"}, "pinpub " PINPUB_VERSION},
        {{"extra", "--version", "--help"}, "pinpub " PINPUB_VERSION},
    };
    // A daemon that bound or configured anything would fail on the taken port.
    const PortBlocker blocker;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        auto daemon = start_daemon(c.args);
        EXPECT_EQ(daemon->next_line(20s), c.first_line);
        expect_exit(*daemon, 0, "", 20s);
    }
    EXPECT_EQ(board_.journal(), std::vector<std::string>{});
}

TEST_F(DaemonTest, SecondDaemonOnTheBoardTouchesNothing)
{
    auto first = start_daemon();
    Subscriber subscriber;
    expect_subscription_logged(*first, subscriber, "17:");
    board_.clear_journal();

    auto second = start_daemon();
    expect_failed_start(*second, "pinpub: already running (pid " + std::to_string(first->pid()) + ")\n");
    EXPECT_EQ(second->next_line(5s), std::nullopt) << "the second daemon logged something";
    EXPECT_EQ(board_.journal(), std::vector<std::string>{});

    // The first one still has its lines as they were.
    board_.set(17, 1);
    EXPECT_EQ(subscriber.receive(20s), "17:1");
    first->signal(SIGTERM);
    expect_clean_exit(*first, "SIGTERM received\n");

    // Its lock ended with it.
    auto third = start_daemon();
    Subscriber later;
    expect_subscription_logged(*third, later, "23:");
    third->signal(SIGTERM);
    expect_clean_exit(*third, "SIGTERM received\n");
}

TEST_F(DaemonTest, DaemonsOnTwoBoardsDoNotSeeEachOthersLock)
{
    auto here = start_daemon();
    Subscriber subscriber;
    expect_subscription_logged(*here, subscriber, "");
    // A second board in a mount and network namespace of its own, as a parallel suite has.
    Process elsewhere({PINPUB_RUN_SIMULATED, "--private", "--net", "--sim", PINPUB_SIM_BINARY, "--", PINPUB_BINARY},
                      {"TZ=UTC"});
    // It reads its last line only after it has taken its lock and configured its lines.
    EXPECT_TRUE(elsewhere.line_containing("24has value 0", 30s)) << "stderr: " << elsewhere.error_text();
    // It may still be starting, when SIGTERM ends it by the default action: any end will do.
    elsewhere.signal(SIGTERM);
    EXPECT_TRUE(elsewhere.ends_within(20s));
    EXPECT_EQ(elsewhere.error_text().find("already running"), std::string::npos) << elsewhere.error_text();
    here->signal(SIGTERM);
    expect_clean_exit(*here, "SIGTERM received\n");
}

TEST_F(DaemonTest, SubscriptionOfAnIndependentClientIsLogged)
{
    auto daemon = start_daemon();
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
    for (const auto& c : stop_signals) {
        auto daemon = start_daemon();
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
        auto daemon = start_daemon();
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
    auto daemon = start_daemon();
    expect_failed_start(*daemon, "pinpub: zmq_bind tcp://*:12345: Address already in use\n");
}

TEST_F(DaemonTest, ClosedLogReaderDoesNotStopIt)
{
    auto daemon = start_daemon();
    Subscriber subscriber;
    expect_subscription_logged(*daemon, subscriber, "a");
    daemon->close_stdout();
    // Each subscription now makes the daemon write to a pipe without a reader.
    subscriber.subscribe("b");
    subscriber.subscribe("c");
    const auto status = daemon->wait(2s);
    ASSERT_FALSE(status) << "the daemon died after its log reader went away, wait status " << *status
                         << ", stderr: " << daemon->error_text();
    daemon->signal(SIGTERM);
    expect_clean_exit(*daemon, "SIGTERM received\n");
}

}  // namespace
