// A stream buffer for standard output that keeps log lines whole when two threads log at
// once, and never lets a stalled reader stop a thread that logs. Each thread's text is
// collected apart and handed over at its flush, one write(2) while the reader keeps up. A
// line the output cannot take at once waits in a bounded backlog, written out by a thread of
// the writer's own as soon as there is room; lines that come while it is full are dropped and
// counted in one time-stamped line ("N log lines dropped: the log reader was stalled"), and
// the order of the lines written stays the order they were handed over in.
//
// The output is never waited for, and the descriptor shared with other processes keeps its
// flags: a terminal, or a pipe once it has no room for a line (until then the writer holds
// no reference of its own to the pipe), is opened a second time with O_NONBLOCK; a socket
// gets send(2) with MSG_DONTWAIT; a regular file is written as it is. A failed write (reader
// gone, output broken) drops the text: the log never stops the daemon.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>

#include "base/fd.h"

namespace pinpub {

class LineWriter : public std::streambuf {
public:
    static constexpr size_t kDefaultBacklogLimit = 1 << 20;

    // Writes to `fd`, which stays open and unchanged; `backlog_limit` bounds the bytes kept
    // while the output cannot take them.
    explicit LineWriter(int fd, size_t backlog_limit = kDefaultBacklogLimit);
    // Writes what is left of the backlog while the output takes it, for at most half a
    // second, then stops the writer's thread.
    ~LineWriter() override;
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    // Hands over `size` bytes of whole lines at once, exactly as collecting them and flushing
    // would (one write while the reader keeps up, the backlog otherwise), without collecting
    // them first. Text this thread has collected and not flushed yet goes out first with it.
    void write_lines(const char* text, size_t size);

protected:
    int_type overflow(int_type ch) override;
    std::streamsize xsputn(const char* text, std::streamsize count) override;
    int sync() override;

private:
    enum class Kind { Waiting, Socket, Pipe, Private };

    // The hand-over of a flush: writes `text` now, or keeps it in the backlog, or drops it.
    void hand_over(const char* text, size_t size);
    // Writes as much of `text` as the output takes now; returns the bytes written. A failed
    // write returns `size` too: that text is dropped.
    size_t write_now(const char* text, size_t size);
    // For a pipe: true when `size` bytes surely fit now, so that a write cannot wait.
    bool pipe_has_room(size_t size);
    // Switches to a non-blocking description of our own of the pipe or terminal; false
    // (and writes that wait from then on) when it cannot be opened.
    bool open_private();
    // Writes the backlog as far as the output takes it, then the drop count's line. Called
    // with mutex_ held.
    void write_backlog();
    // The writer's thread: waits for a backlog and for room in the output.
    void drain();

    Kind kind_ = Kind::Waiting;
    int out_;  // the descriptor written: the one given, or the private one
    const int fd_;  // the descriptor given
    Fd private_fd_;  // the description of our own
    size_t pipe_room_ = 0;  // bytes the pipe surely has room for
    Fd wake_fd_;  // an eventfd that ends the thread's wait for room
    const size_t limit_;

    std::mutex mutex_;
    std::condition_variable backlog_ready_;
    std::string backlog_;
    long dropped_ = 0;
    bool stopping_ = false;
    std::thread drainer_;  // started at the first backlog
};

}  // namespace pinpub
