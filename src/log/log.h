// The daemon's log: every line is a local time stamp with milliseconds, two spaces, the
// message and a newline, flushed as soon as it is complete. L::log names the destination
// (standard output); log_begin starts a line, the caller inserts the rest and ends it with
// std::endl. Nothing here reports or reacts to failed output: a broken stdout drops text.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

namespace L {

// A stream that only names where log text goes. Its own std::ostream part has no buffer,
// so anything inserted into it directly is discarded; all text goes to *dest.
class Logstream : public std::ostream {
public:
    explicit Logstream(std::ostream& destination);

    std::ostream* const dest;
};

// The process-wide log; dest is std::cout for the whole life of the process.
extern Logstream log;

}  // namespace L

namespace pinpub {

// Time stamp of the instant `when`, e.g. "CET 2026-12-31 09:03:27.45": zone, date, time and
// the milliseconds without leading zeros (7 ms give .7, 70 give .70).
std::string format_timestamp(const timeval& when);

// Room write_timestamp needs.
constexpr size_t kTimestampCapacity = 80;

// The same text as format_timestamp, written to `area` (kTimestampCapacity bytes) without an
// allocation; returns its length. The zone, date and time part is formatted once per second
// in each thread and reused while the zone stays as tzset() left it (its names and offset).
size_t write_timestamp(const timeval& when, char* area);

// `text` with every byte outside printable ASCII written as a \xNN escape, so that text a
// network peer chose cannot put control sequences into an operator's terminal.
std::string printable(std::string_view text);
// One byte of that text, written to `out` (room for 4 bytes); returns its length.
size_t write_printable(char byte, char* out);

}  // namespace pinpub

// Time stamp of the current instant.
std::string timestamp();

// Starts a log line on `out`: the time stamp, two spaces, then `value`.
template <typename T>
std::ostream& log_begin(std::ostream& out, const T& value)
{
    char area[pinpub::kTimestampCapacity + 2];
    timeval now{};
    gettimeofday(&now, nullptr);
    size_t size = pinpub::write_timestamp(now, area);
    area[size++] = ' ';
    area[size++] = ' ';
    out << std::string_view(area, size) << value;
    return out;
}
