// An output that a signal handler may write to without ever waiting: the stop handler's line
// on standard error must not hold up the stop when the reader of that output has paused
// (`pinpub 2>&1 | less`, stopped), a log socket is stalled, or a pipe is full.
//
// Everything is prepared at construction, outside signal context: a terminal, a pipe or a
// FIFO is opened a second time through /proc, a description of its own with O_NONBLOCK, so
// that the flags of the description shared with other writers stay as they are; a socket is
// written with send(2) and MSG_DONTWAIT; a regular file, which never stalls, as it is. Where
// the second open fails, a write goes out only when poll(2) says the output has room now.
// write() itself uses only async-signal-safe calls and takes what the output takes at once;
// the rest is dropped.
#pragma once

#include <cstddef>

namespace pinpub {

class UnblockedOutput {
public:
    // `fd` stays open and unchanged; it must outlive this object.
    explicit UnblockedOutput(int fd);
    ~UnblockedOutput();
    UnblockedOutput(const UnblockedOutput&) = delete;
    UnblockedOutput& operator=(const UnblockedOutput&) = delete;

    // Async-signal-safe; keeps errno as it was.
    void write(const char* text, size_t size) const noexcept;

private:
    enum class Kind { Plain, Socket, Private, Polled };

    int fd_;
    int private_fd_ = -1;
    Kind kind_ = Kind::Plain;
};

}  // namespace pinpub
