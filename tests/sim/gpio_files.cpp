// Test helpers for the simulated board; see gpio_files.h.
#include "gpio_files.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

namespace pinpub::sim::test {

// Runs plain system calls on the board's files and waits on them. write_file and read_error hand
// errno back so that a test can expect a certain refusal; read_file, read_at and open_file record
// a test failure and still return, so the caller must check what it got. Reads at an offset use
// pread, which leaves the descriptor's position alone, so one open file can be polled and reread.
int write_file(const std::string& path, std::string_view bytes)
{
    const Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd) {
        return errno;
    }
    const ssize_t written = ::write(fd.get(), bytes.data(), bytes.size());
    if (written < 0) {
        return errno;
    }
    // A short write sets no errno, so it is reported as EIO.
    return static_cast<std::size_t>(written) == bytes.size() ? 0 : EIO;
}

std::string read_file(const std::string& path)
{
    const Fd fd = open_file(path, O_RDONLY);
    std::string text;
    if (!fd) {
        return text;
    }
    char buffer[256];
    // The end must show within 64 reads of at most 256 bytes, so a file of 16384 bytes or more
    // counts as endless.
    for (int reads = 0; reads < 64; ++reads) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof(buffer));
        if (n < 0) {
            ADD_FAILURE() << "read " << path << ": " << std::strerror(errno);
            return text;
        }
        if (n == 0) {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ADD_FAILURE() << path << " does not end";
    return text;
}

std::string read_at(int fd, off_t offset)
{
    char buffer[256];
    const ssize_t n = ::pread(fd, buffer, sizeof(buffer), offset);
    if (n < 0) {
        ADD_FAILURE() << "read at " << offset << " failed: " << std::strerror(errno);
        return "<read failed>";
    }
    return std::string(buffer, static_cast<std::size_t>(n));
}

int read_error(int fd)
{
    char buffer[256];
    return ::pread(fd, buffer, sizeof(buffer), 0) < 0 ? errno : 0;
}

Fd open_file(const std::string& path, int flags)
{
    Fd fd(::open(path.c_str(), flags | O_CLOEXEC));
    if (!fd) {
        ADD_FAILURE() << "open " << path << ": " << std::strerror(errno);
    }
    return fd;
}

short poll_events(int fd, short events, std::chrono::milliseconds timeout)
{
    pollfd waiting{fd, events, 0};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Rounded up: a poll that runs to its timeout then returns at or after the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Clamped because a negative timeout would make poll wait forever, as after a signal that
        // arrives past the deadline.
        const int ready = ::poll(&waiting, 1, static_cast<int>(std::max<long long>(0, left.count())));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // At its timeout the kernel looks at the file once more, so a report found only then
        // means nobody woke the poller: count it as nothing.
        if (ready <= 0 || (timeout.count() > 0 && std::chrono::steady_clock::now() >= deadline)) {
            // A zero timeout skips the deadline test: its deadline has passed by the time poll
            // returns, and every report would be lost.
            return 0;
        }
        return waiting.revents;
    }
}

bool wait_until_in_poll(pid_t tid, std::chrono::milliseconds limit)
{
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(path);
        // For a running thread the file holds a word, not a number; extraction fails, nothing
        // matches and the loop looks again.
        long number = -1;
        in >> number;
#ifdef SYS_poll
        if (number == SYS_poll) {
            return true;
        }
#endif
        // Some architectures, such as arm64, have no poll call and enter the kernel through ppoll.
        if (number == SYS_ppoll) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

void SimulatedBoard::SetUp()
{
    // A fatal failure here returns before the reset, and gtest then skips the test body.
    ASSERT_NE(std::getenv("PINPUB_BOARD"), nullptr) << "run this test through scripts/run-simulated";
    board.reset();
}

}  // namespace pinpub::sim::test
