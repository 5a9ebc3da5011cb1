// Time stamps and the process-wide log stream.
#include "log/log.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>

namespace L {

Logstream::Logstream(std::ostream& destination) : std::ostream(nullptr), dest(&destination) {}

Logstream log(std::cout);

}  // namespace L

namespace pinpub {

namespace {

// The room strftime gets for the zone, date and time.
constexpr size_t kDateRoom = 60;

// The time stamp's text up to and including the point before the milliseconds, for one
// second and one time zone setting.
struct SecondText {
    bool valid = false;
    time_t second = 0;
    // The zone it was made in, as tzset() left it: localtime_r itself reads TZ once only,
    // so a new zone takes effect through tzset(), which sets these anew.
    const char* names[2] = {nullptr, nullptr};
    long offset = 0;
    int has_daylight = 0;
    char text[kDateRoom + 1] = {};
    size_t size = 0;
};

bool same_zone(const SecondText& cached)
{
    return cached.names[0] == tzname[0] && cached.names[1] == tzname[1] && cached.offset == timezone &&
           cached.has_daylight == daylight;
}

const SecondText& second_text(time_t second)
{
    thread_local SecondText cached;
    if (cached.valid && cached.second == second && same_zone(cached)) {
        return cached;
    }
    tm local{};
    localtime_r(&second, &local);
    // A zone abbreviation is a few letters, so the date text always fits; should it not,
    // strftime leaves an empty text and the stamp still carries the milliseconds.
    size_t size = strftime(cached.text, kDateRoom, "%Z %Y-%m-%d %H:%M:%S", &local);
    cached.text[size++] = '.';
    cached.size = size;
    cached.second = second;
    // Read after the conversion, which sets them up the first time.
    cached.names[0] = tzname[0];
    cached.names[1] = tzname[1];
    cached.offset = timezone;
    cached.has_daylight = daylight;
    cached.valid = true;
    return cached;
}

}  // namespace

size_t write_timestamp(const timeval& when, char* area)
{
    const SecondText& date = second_text(when.tv_sec);
    memcpy(area, date.text, date.size);
    size_t size = date.size;
    // The milliseconds in plain decimal, without leading zeros.
    const int millis = static_cast<int>(when.tv_usec / 1000);
    if (millis < 0 || millis > 999) {  // not a valid timeval: printed as it is
        return size + static_cast<size_t>(snprintf(area + size, kTimestampCapacity - size, "%d", millis));
    }
    if (millis >= 100) {
        area[size++] = static_cast<char>('0' + millis / 100);
    }
    if (millis >= 10) {
        area[size++] = static_cast<char>('0' + millis / 10 % 10);
    }
    area[size++] = static_cast<char>('0' + millis % 10);
    return size;
}

std::string format_timestamp(const timeval& when)
{
    char area[kTimestampCapacity];
    return std::string(area, write_timestamp(when, area));
}

std::string printable(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    char area[4];
    for (const char c : text) {
        out.append(area, write_printable(c, area));
    }
    return out;
}

size_t write_printable(char byte, char* out)
{
    static const char hex[] = "0123456789abcdef";
    const auto code = static_cast<unsigned char>(byte);
    if (code >= 0x20 && code < 0x7f) {
        out[0] = byte;
        return 1;
    }
    out[0] = '\\';
    out[1] = 'x';
    out[2] = hex[code >> 4];
    out[3] = hex[code & 0xf];
    return 4;
}

}  // namespace pinpub

std::string timestamp()
{
    timeval now{};
    gettimeofday(&now, nullptr);
    return pinpub::format_timestamp(now);
}
