// A child process for tests: started with its standard output and error on pipes, read
// line by line with deadlines, signalled, and waited for with a deadline. Every wait is a
// poll on a descriptor, never a sleep. The destructor kills and reaps a child still running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "line_reader.h"

class Process {
public:
    using Clock = std::chrono::steady_clock;

    // Starts argv[0] (a path) with the given arguments; `extra_env` entries ("NAME=value")
    // are added to this process's environment. With `closed_stdout` the child's standard
    // output is a pipe whose reading end is already closed.
    explicit Process(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {},
                     bool closed_stdout = false);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }

    // The next whole line of standard output (without its newline), or nothing when the
    // deadline passes or the output ends first.
    std::optional<std::string> next_line(std::chrono::milliseconds timeout) { return out_.next_line(timeout); }

    // Reads output lines until one contains `needle`; returns it, or nothing on timeout.
    std::optional<std::string> line_containing(const std::string& needle, std::chrono::milliseconds timeout)
    {
        return out_.line_containing(needle, timeout);
    }

    // All output lines read so far.
    const std::vector<std::string>& lines() const { return out_.lines(); }

    // Closes the reading end of standard output.
    void close_stdout() { out_.close(); }

    void signal(int number) const;

    // Waits for the child to end; returns its wait status, or nothing on timeout. Reads
    // standard error meanwhile so that it never blocks on a full pipe.
    std::optional<int> wait(std::chrono::milliseconds timeout);

    // True when the child ends within `timeout`.
    bool ends_within(std::chrono::milliseconds timeout) { return wait(timeout).has_value(); }

    // Waits until standard error holds a whole line that was not returned before; returns
    // it, or nothing on timeout.
    std::optional<std::string> error_line(std::chrono::milliseconds timeout);

    // Everything the child wrote to standard error until now (complete after wait()).
    const std::string& error_text() const { return stderr_text_; }

private:
    void drain_stderr();

    pid_t pid_ = -1;
    int pidfd_ = -1;
    LineReader out_;
    int err_ = -1;
    std::string stderr_text_;
    size_t stderr_taken_ = 0;
    std::optional<int> status_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
unsigned int free_port();
