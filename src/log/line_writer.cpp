// Per-thread line collection and its single write.
#include "line_writer.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

// The text this thread has collected since its last flush. One buffer per thread, so no
// lock is needed and no thread sees another's partial line.
std::string& pending()
{
    thread_local std::string text;
    return text;
}

}  // namespace

LineWriter::LineWriter(int fd) : fd_(fd) {}

LineWriter::int_type LineWriter::overflow(int_type ch)
{
    if (!traits_type::eq_int_type(ch, traits_type::eof())) {
        pending().push_back(traits_type::to_char_type(ch));
    }
    return traits_type::not_eof(ch);
}

std::streamsize LineWriter::xsputn(const char* text, std::streamsize count)
{
    pending().append(text, static_cast<size_t>(count));
    return count;
}

int LineWriter::sync()
{
    std::string& text = pending();
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = write(fd_, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            break;  // reader gone or output broken: the text is dropped
        }
        done += static_cast<size_t>(wrote);
    }
    text.clear();
    return 0;
}
