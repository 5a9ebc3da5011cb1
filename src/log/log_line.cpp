// The stream-free log line: time stamp, pieces, one hand-over to the destination's buffer.
#include "log/log_line.h"

#include <sys/time.h>

#include <charconv>
#include <typeinfo>

#include "log/line_writer.h"
#include "log/log.h"

namespace pinpub {

LogLine::LogLine(std::ostream& out) : out_(out)
{
    static_assert(kAreaSize >= kTimestampCapacity + 2, "the time stamp always fits the area");
    timeval now{};
    gettimeofday(&now, nullptr);
    size_ = write_timestamp(now, area_);
    area_[size_++] = ' ';
    area_[size_++] = ' ';
}

void LogLine::append_long(const char* text, size_t size)
{
    if (!long_line_) {
        long_.assign(area_, size_);
        size_ = kAreaSize;
        long_line_ = true;
    }
    long_.append(text, size);
}

template <typename Number>
LogLine& LogLine::decimal(Number number)
{
    char area[24];
    const auto result = std::to_chars(area, area + sizeof area, number);
    add_bytes(area, static_cast<size_t>(result.ptr - area));
    return *this;
}

template LogLine& LogLine::decimal(int);
template LogLine& LogLine::decimal(long);
template LogLine& LogLine::decimal(long long);
template LogLine& LogLine::decimal(unsigned);
template LogLine& LogLine::decimal(unsigned long);
template LogLine& LogLine::decimal(unsigned long long);

LogLine& LogLine::escaped(std::string_view text)
{
    char area[4];
    for (const char c : text) {
        add_bytes(area, write_printable(c, area));
    }
    return *this;
}

// What a stream's insert and flush do, without their per-piece work: nothing is written to
// a stream that is not good (L::log itself has no buffer and so writes nothing); a buffer
// that takes less than the whole line, or fails its sync, marks the stream bad.
void LogLine::end()
{
    *this << '\n';
    std::streambuf* const buffer = out_.rdbuf();
    if (buffer == nullptr || !out_.good()) {
        return;
    }
    if (std::ostream* const tied = out_.tie()) {
        tied->flush();
    }
    const char* const text = long_line_ ? long_.data() : area_;
    const size_t size = long_line_ ? long_.size() : size_;
    // The daemon's own output takes the line as it is, without collecting it once more.
    if (typeid(*buffer) == typeid(LineWriter)) {
        static_cast<LineWriter*>(buffer)->write_lines(text, size);
        return;
    }
    const auto count = static_cast<std::streamsize>(size);
    if (buffer->sputn(text, count) != count || buffer->pubsync() == -1) {
        out_.setstate(std::ios_base::badbit);
    }
}

}  // namespace pinpub
