// Time stamps and the process-wide log stream.
#include "log.h"

#include <cstdio>
#include <ctime>
#include <iostream>

namespace L {

Logstream::Logstream(std::ostream& destination) : std::ostream(nullptr), dest(&destination) {}

Logstream log(std::cout);

}  // namespace L

std::string format_timestamp(const timeval& when)
{
    const int millis = static_cast<int>(when.tv_usec / 1000);
    const time_t seconds = when.tv_sec;
    tm local{};
    localtime_r(&seconds, &local);
    // A zone abbreviation is a few letters, so the date text always fits; should it not,
    // strftime leaves an empty text and the stamp still carries the milliseconds.
    char date[60];
    if (strftime(date, sizeof date, "%Z %Y-%m-%d %H:%M:%S", &local) == 0) {
        date[0] = '\0';
    }
    char stamp[80];
    snprintf(stamp, sizeof stamp, "%s.%0d", date, millis);
    return stamp;
}

std::string timestamp()
{
    timeval now{};
    gettimeofday(&now, nullptr);
    return format_timestamp(now);
}

std::string printable(std::string_view text)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f) {
            out += c;
        } else {
            out += "\\x";
            out += hex[byte >> 4];
            out += hex[byte & 0xf];
        }
    }
    return out;
}
