// A stream buffer for standard output that keeps log lines whole when two threads log at
// once. Text is collected per thread; a flush (std::endl) writes the thread's collected text
// with one write(2), so the lines of the two threads never mix inside a line. Each thread's
// text stays in order. A failed write drops the text: the log never stops the daemon.
#pragma once

#include <streambuf>

class LineWriter : public std::streambuf {
public:
    explicit LineWriter(int fd);

protected:
    int_type overflow(int_type ch) override;
    std::streamsize xsputn(const char* text, std::streamsize count) override;
    int sync() override;

private:
    const int fd_;
};
