// A stop signal must stop the daemon also when nobody reads its standard error: here that is
// a FIFO the test holds open and has filled, as a paused `pinpub 2>&1 | less` leaves its
// pipe. The daemon must end with status 0 within the usual bound; the signal's line is
// dropped, since the output cannot take it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "daemon.h"

namespace {

using namespace std::chrono_literals;

class FullFifo {
public:
    FullFifo()
    {
        char name[] = "/tmp/pinpub-stderr.XXXXXX";
        if (mkdtemp(name) == nullptr) {
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        }
        dir_ = name;
        path_ = dir_ + "/stderr";
        if (mkfifo(path_.c_str(), 0600) != 0) {
            throw std::system_error(errno, std::generic_category(), "mkfifo");
        }
        // The reading end first, so that the daemon's open for writing does not wait.
        read_fd_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        write_fd_ = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (read_fd_ < 0 || write_fd_ < 0) {
            throw std::system_error(errno, std::generic_category(), "open " + path_);
        }
    }
    ~FullFifo()
    {
        close(read_fd_);
        close(write_fd_);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    FullFifo(const FullFifo&) = delete;
    FullFifo& operator=(const FullFifo&) = delete;

    const std::string& path() const { return path_; }
    // Writes until the FIFO takes no more; returns the bytes it took.
    size_t fill() const
    {
        const std::string chunk(4096, 'x');
        size_t total = 0;
        for (;;) {
            const ssize_t written = write(write_fd_, chunk.data(), chunk.size());
            if (written > 0) {
                total += static_cast<size_t>(written);
                continue;
            }
            // A last page may take a part of a chunk.
            const ssize_t one = write(write_fd_, chunk.data(), 1);
            if (one <= 0) {
                return total;
            }
            total += 1;
        }
    }

private:
    std::string dir_;
    std::string path_;
    int read_fd_ = -1;
    int write_fd_ = -1;
};

TEST(StalledStderrTest, StopSignalEndsTheDaemonWhenStandardErrorIsFull)
{
    for (const StopSignal& stop : stop_signals) {
        SCOPED_TRACE(stop.message);
        const FullFifo fifo;
        Process daemon(std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" 2>\"$1\"", PINPUB_BINARY, fifo.path()},
                       std::vector<std::string>{"TZ=UTC"});
        Subscriber subscriber;
        expect_subscription_logged(daemon, subscriber, "17:");
        ASSERT_GT(fifo.fill(), 0u);
        daemon.signal(stop.number);
        expect_exit(daemon, 0, "", 10s);
    }
}

}  // namespace
