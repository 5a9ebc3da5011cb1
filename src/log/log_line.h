// One log line, built without a stream: the time stamp, two spaces, then the pieces appended
// to it, and a newline. end() hands the line to the destination's buffer in one piece and
// flushes it, so the destination sees exactly what
//     log_begin(out, first) << second << ... << std::endl
// gives it: the same bytes, one line at a time. It is the log's path for lines written
// for every edge. The text is built in one buffer per thread, kept from line to line, so a
// line costs no allocation once that buffer has grown, no locale look-up and no stream
// sentry per piece. Numbers are written in plain decimal, as a stream with its default
// format writes them. A line that is not ended is not written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

class LogLine {
public:
    // Starts a line for `out` (the log is *L::log.dest) with the current time stamp.
    explicit LogLine(std::ostream& out);
    ~LogLine();
    LogLine(const LogLine&) = delete;
    LogLine& operator=(const LogLine&) = delete;

    LogLine& operator<<(std::string_view text)
    {
        text_.append(text.data(), text.size());
        return *this;
    }
    LogLine& operator<<(const char* text) { return *this << std::string_view(text); }
    LogLine& operator<<(char c)
    {
        text_.push_back(c);
        return *this;
    }
    LogLine& operator<<(int number) { return decimal(number); }
    LogLine& operator<<(long number) { return decimal(number); }
    LogLine& operator<<(long long number) { return decimal(number); }
    LogLine& operator<<(unsigned number) { return decimal(number); }
    LogLine& operator<<(unsigned long number) { return decimal(number); }
    LogLine& operator<<(unsigned long long number) { return decimal(number); }

    // Appends `text` as printable() writes it: bytes outside printable ASCII as \xNN.
    LogLine& escaped(std::string_view text);

    // Appends the newline and writes the line, as std::endl does.
    void end();

private:
    template <typename Number>
    LogLine& decimal(Number number);

    std::ostream& out_;
    // The thread's buffer; this line is the part from start_ on, so that a line built while
    // another is being built on the same thread leaves the other's text as it was.
    std::string& text_;
    const size_t start_;
};
