// One log line, built without a stream: the time stamp, two spaces, then the pieces appended
// to it, and a newline. end() hands the line to the destination's buffer in one piece and
// flushes it, so the destination sees exactly what
//     log_begin(out, first) << second << ... << std::endl
// gives it: the same bytes, one line at a time. It is the log's path for lines written
// for every edge. The text is built in an area of the line's own (on the stack), so a line
// costs no allocation, no locale look-up and no stream sentry per piece; a line longer than
// that area goes on in a string. Numbers are written in plain decimal, as a stream with its
// default format writes them. A line that is not ended is not written.
#pragma once

#include <cstddef>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>

namespace pinpub {

class LogLine {
public:
    // Starts a line for `out` (the log is *L::log.dest) with the current time stamp.
    explicit LogLine(std::ostream& out);
    LogLine(const LogLine&) = delete;
    LogLine& operator=(const LogLine&) = delete;

    LogLine& operator<<(std::string_view text)
    {
        add_bytes(text.data(), text.size());
        return *this;
    }
    LogLine& operator<<(const char* text) { return *this << std::string_view(text); }
    LogLine& operator<<(char c)
    {
        add_bytes(&c, 1);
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
    static constexpr size_t kAreaSize = 240;

    void add_bytes(const char* text, size_t size)
    {
        if (size <= kAreaSize - size_) {
            memcpy(area_ + size_, text, size);
            size_ += size;
        } else {
            append_long(text, size);
        }
    }
    // Moves the line into long_ once it no longer fits the area, and appends there.
    void append_long(const char* text, size_t size);
    template <typename Number>
    LogLine& decimal(Number number);

    std::ostream& out_;
    // The line while it fits. Once it does not, long_ holds it and size_ stays kAreaSize, so
    // that no piece but an empty one passes the test for room in the area again.
    char area_[kAreaSize];
    size_t size_ = 0;
    bool long_line_ = false;
    std::string long_;
};

}  // namespace pinpub
