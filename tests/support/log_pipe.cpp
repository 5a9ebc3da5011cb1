// The pipe behind a LogPipe.
#include "log_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <iostream>
#include <stdexcept>

using namespace pinpub;

namespace {

int make_pipe(int& write_end)
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 for the log failed");
    }
    // Room for a long burst of log lines. Should a test ever stop reading, text is dropped
    // rather than blocking the logging thread, so a stop can never hang on the log.
    fcntl(ends[1], F_SETPIPE_SZ, 1 << 20);
    fcntl(ends[1], F_SETFL, O_NONBLOCK);
    write_end = ends[1];
    return ends[0];
}

}  // namespace

std::string message_of(const std::string& line)
{
    const size_t gap = line.find("  ");
    return gap == std::string::npos ? line : line.substr(gap + 2);
}

LogPipe::LogPipe() : write_fd_(-1), reader_(make_pipe(write_fd_)), writer_(write_fd_), old_(std::cout.rdbuf(&writer_))
{
}

LogPipe::~LogPipe()
{
    std::cout.rdbuf(old_);
    close(write_fd_);
}

std::optional<std::string> LogPipe::next_message(std::chrono::milliseconds timeout)
{
    const auto line = reader_.next_line(timeout);
    if (!line) {
        return std::nullopt;
    }
    return message_of(*line);
}

std::optional<std::string> LogPipe::message_containing(const std::string& needle, std::chrono::milliseconds timeout)
{
    const auto line = reader_.line_containing(needle, timeout);
    if (!line) {
        return std::nullopt;
    }
    return message_of(*line);
}
