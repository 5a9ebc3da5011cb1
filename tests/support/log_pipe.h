// Captures the log of in-process code that logs from another thread: while a LogPipe lives,
// standard output goes, line by line, through the daemon's own LineWriter into a pipe, which
// the test reads with deadlines. Unlike a string buffer, the pipe is safe to fill from one
// thread and read from another.
#pragma once

#include <chrono>
#include <optional>
#include <streambuf>
#include <string>

#include "line_reader.h"
#include "log/line_writer.h"

class LogPipe {
public:
    LogPipe();
    ~LogPipe();
    LogPipe(const LogPipe&) = delete;
    LogPipe& operator=(const LogPipe&) = delete;

    // The message of the next log line (without time stamp and the two spaces; an empty line
    // stays empty), or nothing on timeout.
    std::optional<std::string> next_message(std::chrono::milliseconds timeout);

    // Reads messages until one contains `needle`; returns it, or nothing on timeout.
    std::optional<std::string> message_containing(const std::string& needle, std::chrono::milliseconds timeout);

private:
    int write_fd_;
    LineReader reader_;
    pinpub::LineWriter writer_;
    std::streambuf* old_;
};

// The message of a log line: what follows the time stamp and its two spaces.
std::string message_of(const std::string& line);
