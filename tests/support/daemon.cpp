// Starting, watching and stopping the daemon in tests.
#include "daemon.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "receive.h"

using namespace std::chrono_literals;

Subscriber::Subscriber() : socket_(context_, zmq::socket_type::sub)
{
    // Without linger, destroying the subscriber cannot block on a subscription still queued for a
    // daemon that has gone.
    socket_.set(zmq::sockopt::linger, 0);
    // Returns before any connection exists; libzmq connects in the background and sends the
    // subscriptions once it has.
    socket_.connect(daemon_endpoint);
}

void Subscriber::subscribe(const std::string& prefix)
{
    socket_.set(zmq::sockopt::subscribe, prefix);
}

std::optional<std::string> Subscriber::receive(std::chrono::milliseconds timeout)
{
    return receive_within(socket_, timeout);
}

std::unique_ptr<Process> start_daemon(const std::vector<std::string>& args, bool closed_stdout)
{
    std::vector<std::string> argv{PINPUB_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Process>(argv, std::vector<std::string>{"TZ=UTC"}, closed_stdout);
}

// Waits for the daemon's own log line, since subscribing returns before the daemon has heard of
// it. A failed ASSERT leaves only this helper, so the caller runs on.
void expect_subscription_logged(Process& daemon, Subscriber& subscriber, const std::string& prefix)
{
    subscriber.subscribe(prefix);
    // The backslash is literal: for "17:" the text between the colour codes is \x0117:, the
    // subscribe byte 1 in escaped form, then the prefix.
    const auto line = daemon.line_containing("New Subscriber for\033[32m\\x01" + prefix + "\033[0m", 20s);
    ASSERT_TRUE(line) << "no subscription line for " << prefix;
    // rfind from position 0 matches only at the start of the line.
    EXPECT_EQ(line->rfind("UTC ", 0), 0u) << *line;
}

void expect_exit(Process& daemon, int status, const std::string& stderr_text, std::chrono::seconds timeout)
{
    const auto wait_status = daemon.wait(timeout);
    ASSERT_TRUE(wait_status) << "the daemon did not end";
    // WEXITSTATUS means something only after a normal exit, so this must come first.
    ASSERT_TRUE(WIFEXITED(*wait_status)) << "ended by signal " << WTERMSIG(*wait_status);
    EXPECT_EQ(WEXITSTATUS(*wait_status), status);
    EXPECT_EQ(daemon.error_text(), stderr_text);
}

void expect_clean_exit(Process& daemon, const std::string& stderr_text)
{
    expect_exit(daemon, 0, stderr_text, 10s);
}
