// The stream-free log line: time stamp, pieces, one hand-over to the destination's buffer.
#include "log_line.h"

#include <sys/time.h>

#include <charconv>
#include <typeinfo>

#include "line_writer.h"
#include "log.h"

namespace {

std::string& thread_text()
{
    thread_local std::string text;
    return text;
}

}  // namespace

LogLine::LogLine(std::ostream& out) : out_(out), text_(thread_text()), start_(text_.size())
{
    char area[timestamp_capacity + 2];
    timeval now{};
    gettimeofday(&now, nullptr);
    size_t size = write_timestamp(now, area);
    area[size++] = ' ';
    area[size++] = ' ';
    text_.append(area, size);
}

LogLine::~LogLine()
{
    text_.resize(start_);
}

template <typename Number>
LogLine& LogLine::decimal(Number number)
{
    char area[24];
    const auto result = std::to_chars(area, area + sizeof area, number);
    text_.append(area, static_cast<size_t>(result.ptr - area));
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
    append_printable(text_, text);
    return *this;
}

// What a stream's insert and flush do, without their per-piece work: nothing is written to
// a stream that is not good (L::log itself has no buffer and so writes nothing); a buffer
// that takes less than the whole line, or fails its sync, marks the stream bad.
void LogLine::end()
{
    text_.push_back('\n');
    std::streambuf* const buffer = out_.rdbuf();
    if (buffer == nullptr || !out_.good()) {
        return;
    }
    if (std::ostream* const tied = out_.tie()) {
        tied->flush();
    }
    // The daemon's own output takes the line as it is, without collecting it once more.
    if (typeid(*buffer) == typeid(LineWriter)) {
        static_cast<LineWriter*>(buffer)->write_lines(text_.data() + start_, text_.size() - start_);
        return;
    }
    const auto size = static_cast<std::streamsize>(text_.size() - start_);
    if (buffer->sputn(text_.data() + start_, size) != size || buffer->pubsync() == -1) {
        out_.setstate(std::ios_base::badbit);
    }
}
