// Line-wise reading with deadlines.
#include "line_reader.h"

#include <poll.h>
#include <unistd.h>

// Cuts a descriptor's byte stream into lines under a deadline. A line already in the buffer is
// handed out first; only when no newline is left there does the code poll and read more. The
// deadline is fixed once per call and the time left is worked out anew before each wait, so many
// small reads cannot stretch it.
int remaining_ms(std::chrono::steady_clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A negative time-out would make poll wait forever.
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

void LineReader::reset(int fd)
{
    close();
    fd_ = fd;
}

void LineReader::close()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

std::optional<std::string> LineReader::next_line(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const size_t end = buffer_.find('\n');
        if (end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            lines_.push_back(line);
            return line;
        }
        // Tested after the buffer, so whole lines read before the input ended still come out.
        if (fd_ < 0) {
            return std::nullopt;
        }
        pollfd item{fd_, POLLIN, 0};
        if (poll(&item, 1, remaining_ms(deadline)) <= 0) {
            return std::nullopt;
        }
        char chunk[4096];
        const ssize_t got = read(fd_, chunk, sizeof chunk);
        if (got <= 0) {
            close();
            continue;
        }
        buffer_.append(chunk, static_cast<size_t>(got));
    }
}

std::optional<std::string> LineReader::line_containing(const std::string& needle, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (auto line = next_line(std::chrono::milliseconds(remaining_ms(deadline)))) {
        if (line->find(needle) != std::string::npos) {
            return line;
        }
    }
    return std::nullopt;
}
