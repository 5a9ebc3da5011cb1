// Test helpers for the simulated board: plain system calls on its sysfs files, and the fixture
// that resets the board (reached through $PINPUB_BOARD) before each test.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

#include "sim/board_client.h"
#include "sim/fd.h"

namespace pinpub::sim::test {

inline const std::string kGpio = "/sys/class/gpio";
// What an open value file reports while it has an unread event (or has died).
constexpr short kReport = POLLPRI | POLLERR;

// Writes `bytes` with a single write(2) as a daemon would; 0 or the errno of the failure.
int write_file(const std::string& path, std::string_view bytes);
// The whole text of a file, read as cat does (bounded: a file that never ends is a failure).
std::string read_file(const std::string& path);
// The text of a read at `offset` (records a test failure when the read fails).
std::string read_at(int fd, off_t offset);
// The errno of a read at offset 0, or 0 when it succeeds.
int read_error(int fd);
Fd open_file(const std::string& path, int flags);
// poll(2) on one descriptor: the returned events, or 0 when the timeout ran out first.
short poll_events(int fd, short events, std::chrono::milliseconds timeout);
// Waits (bounded) until thread `tid` of this process sits in poll/ppoll; false on timeout.
bool wait_until_in_poll(pid_t tid, std::chrono::milliseconds limit);

class SimulatedBoard : public ::testing::Test {
protected:
    void SetUp() override;

    BoardClient board;
};

}  // namespace pinpub::sim::test
