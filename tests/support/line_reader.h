// Reads the lines of a pipe or socket with deadlines. It owns the reading descriptor; every
// wait is a poll on it, never a sleep.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

class LineReader {
public:
    explicit LineReader(int fd = -1) : fd_(fd) {}
    ~LineReader() { close(); }
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // Takes over `fd` (closing the one held before).
    void reset(int fd);
    void close();

    // The next whole line (without its newline), or nothing when the deadline passes or the
    // input ends first.
    std::optional<std::string> next_line(std::chrono::milliseconds timeout);

    // Reads lines until one contains `needle`; returns it, or nothing on timeout.
    std::optional<std::string> line_containing(const std::string& needle, std::chrono::milliseconds timeout);

    // All lines read so far.
    const std::vector<std::string>& lines() const { return lines_; }

private:
    int fd_;
    std::string buffer_;
    std::vector<std::string> lines_;
};

// Milliseconds from now until `deadline`, 0 when it has passed: a poll(2) time-out.
int remaining_ms(std::chrono::steady_clock::time_point deadline);
