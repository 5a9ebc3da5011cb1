// A log reader that stops reading must not stop the edges: the daemon's standard output is a
// pipe the test keeps open and leaves unread while the line changes many times; every change
// must still reach a subscriber. Once the test reads again, the log must be whole and in
// order up to one line that counts the lines dropped meanwhile, and go on after it.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "daemon.h"
#include "log_pipe.h"
#include "log_text.h"
#include "sim/board_client.h"

namespace {

using namespace std::chrono_literals;

const std::string notification_start = "\033[44m\033[33;1m Value notification: 17:";
const std::regex drop_line(R"(([1-9][0-9]*) log lines dropped: the log reader was stalled)");

TEST(StalledLogTest, UnreadLogNeitherStopsEdgesNorLosesOrderBeforeTheDropLine)
{
    constexpr int edges = 10000;
    pinpub::sim::BoardClient board;
    board.reset();
    const auto daemon = start_daemon();
    Subscriber subscriber;
    expect_subscription_logged(*daemon, subscriber, "17:");

    // From here on nobody reads the daemon's standard output until every edge has arrived:
    // its pipe fills after a few hundred edges.
    int level = 0;
    for (int i = 0; i < edges; ++i) {
        level = 1 - level;
        board.set(17, level);
        const auto got = subscriber.receive(10s);
        ASSERT_EQ(got, "17:" + std::to_string(level)) << "edge " << i + 1 << " of " << edges << " not published";
    }

    // The reader drains: every line is a whole log line; the watcher's and the hub's lines of
    // line 17 each alternate in level with none missing, until the one drop line.
    int said = 0;  // " said " lines of line 17 read so far
    int notified = 0;  // the hub's notification lines of line 17
    long dropped = 0;
    while (dropped == 0) {
        const auto line = daemon->next_line(20s);
        ASSERT_TRUE(line) << "the log ended or stalled before the drop line, after " << said << " edges";
        std::string bad;
        ASSERT_TRUE(log_line_clean(*line, &bad)) << bad;
        if (line->empty()) {
            continue;
        }
        const std::string message = message_of(*line);
        ASSERT_NE(message, *line) << "a line without a time stamp: " << *line;
        std::smatch match;
        if (std::regex_search(message, match, drop_line)) {
            ASSERT_EQ(match.position(0), 0) << message;
            ASSERT_EQ(static_cast<size_t>(match.length(0)), message.size()) << message;
            dropped = std::stol(match[1]);
        } else if (message.rfind("17 said ", 0) == 0) {
            ++said;
            ASSERT_EQ(message, "17 said " + std::to_string(said % 2)) << "a watcher line missing before it";
        } else if (message.rfind(notification_start, 0) == 0) {
            ++notified;
            ASSERT_EQ(message, notification_start + std::to_string(notified % 2) + "\033[0m")
                << "a hub line missing before it";
        }
    }
    // The pipe's own room and the buffer's were both used before anything was dropped.
    EXPECT_GT(said, 2000);
    EXPECT_LT(said, edges);

    // Logging goes on: the next edge's lines follow the drop line.
    level = 1 - level;
    board.set(17, level);
    ASSERT_EQ(subscriber.receive(10s), "17:" + std::to_string(level));
    EXPECT_TRUE(daemon->line_containing(notification_start + std::to_string(level), 20s));
    daemon->signal(SIGTERM);
    expect_clean_exit(*daemon, "SIGTERM received\n");
}

}  // namespace
