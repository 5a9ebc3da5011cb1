// Per-thread line collection, its single write, and the bounded backlog of a stalled output.
#include "log/line_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>

#include "base/retry.h"
#include "log/log.h"

namespace pinpub {

namespace {

// The text this thread has collected since its last flush. One buffer per thread, so no
// lock is needed and no thread sees another's partial line.
std::string& pending()
{
    thread_local std::string text;
    return text;
}

}  // namespace

LineWriter::LineWriter(int fd, size_t backlog_limit) : out_(fd), fd_(fd), limit_(backlog_limit)
{
    struct stat info {};
    if (fstat(fd, &info) == 0) {
        if (S_ISSOCK(info.st_mode)) {
            kind_ = Kind::Socket;
        } else if (S_ISFIFO(info.st_mode)) {
            kind_ = Kind::Pipe;
        } else if (S_ISCHR(info.st_mode)) {
            open_private();
        }
    }
}

// Opening the descriptor's /proc entry opens the object itself anew (a pipe, a terminal),
// unlike dup(2), which would share the description and so its flags with every process that
// writes to it. O_NOCTTY: a daemon must not gain a controlling terminal this way.
bool LineWriter::open_private()
{
    const std::string path = "/proc/self/fd/" + std::to_string(fd_);
    private_fd_.reset(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!private_fd_) {
        kind_ = Kind::Waiting;
        return false;
    }
    kind_ = Kind::Private;
    out_ = private_fd_.get();
    return true;
}

// The pipe's free room is its size less what it holds, less two pages: a partly read page
// and a partly written one may leave room unused.
bool LineWriter::pipe_has_room(size_t size)
{
    if (size > pipe_room_) {
        int held = 0;
        const int capacity = fcntl(fd_, F_GETPIPE_SZ);
        if (capacity < 0 || ioctl(fd_, FIONREAD, &held) < 0) {
            return true;  // unknown: write as before
        }
        const long room = static_cast<long>(capacity) - held - 2 * 4096;
        pipe_room_ = room > 0 ? static_cast<size_t>(room) : 0;
        if (size > pipe_room_) {
            return false;
        }
    }
    pipe_room_ -= size;
    return true;
}

LineWriter::~LineWriter()
{
    std::unique_lock<std::mutex> lock(mutex_);
    stopping_ = true;
    if (wake_fd_) {
        const uint64_t one = 1;
        if (write(wake_fd_.get(), &one, sizeof one) < 0) {
            // An eventfd's counter cannot overflow from one write; nothing else can fail.
        }
    }
    backlog_ready_.notify_all();
    lock.unlock();
    if (drainer_.joinable()) {
        drainer_.join();
    }
    lock.lock();
    // What is left goes out while the output takes it, within a bound: the process is ending.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    for (write_backlog(); !backlog_.empty(); write_backlog()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd item{out_, POLLOUT, 0};
        if (left.count() <= 0 || poll(&item, 1, static_cast<int>(left.count())) <= 0) {
            break;
        }
    }
}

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
    if (text.empty()) {
        return 0;
    }
    hand_over(text.data(), text.size());
    text.clear();
    return 0;
}

void LineWriter::write_lines(const char* text, size_t size)
{
    std::string& collected = pending();
    if (!collected.empty()) {
        collected.append(text, size);
        sync();
        return;
    }
    if (size > 0) {
        hand_over(text, size);
    }
}

void LineWriter::hand_over(const char* text, size_t size)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!backlog_.empty()) {
        write_backlog();  // the reader may have drained since the last attempt
    }
    if (backlog_.empty()) {
        const size_t done = write_now(text, size);
        if (done < size) {
            // The rest waits, and goes out before anything else, so the line stays whole.
            backlog_.append(text + done, size - done);
            if (!drainer_.joinable()) {
                // Started with every signal blocked, so that the thread inherits the mask and
                // signals keep reaching the daemon's own threads.
                sigset_t all;
                sigset_t old;
                sigfillset(&all);
                pthread_sigmask(SIG_SETMASK, &all, &old);
                if (!wake_fd_) {
                    wake_fd_.reset(eventfd(0, EFD_CLOEXEC));
                }
                try {
                    drainer_ = std::thread(&LineWriter::drain, this);
                } catch (const std::system_error&) {
                    // No thread now: the backlog goes out with the next lines, and the next
                    // line that waits tries again.
                }
                pthread_sigmask(SIG_SETMASK, &old, nullptr);
            }
            backlog_ready_.notify_one();
        }
    } else if (dropped_ == 0 && backlog_.size() + size <= limit_) {
        backlog_.append(text, size);
    } else {
        // Once a line is dropped, later ones are too until the backlog is out, so that the
        // line saying how many comes exactly where they are missing.
        ++dropped_;
    }
}

size_t LineWriter::write_now(const char* text, size_t size)
{
    if (kind_ == Kind::Pipe && !pipe_has_room(size)) {
        open_private();
    }
    size_t done = 0;
    while (done < size) {
        const ssize_t wrote = retry_on_eintr([&] {
            return kind_ == Kind::Socket ? send(out_, text + done, size - done, MSG_DONTWAIT | MSG_NOSIGNAL)
                                         : write(out_, text + done, size - done);
        });
        if (wrote > 0) {
            done += static_cast<size_t>(wrote);
        } else if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;  // no room now
        } else {
            return size;  // reader gone or output broken: the text is dropped
        }
    }
    return done;
}

void LineWriter::write_backlog()
{
    while (!backlog_.empty()) {
        const size_t done = write_now(backlog_.data(), backlog_.size());
        backlog_.erase(0, done);
        if (!backlog_.empty()) {
            return;
        }
        if (dropped_ > 0) {
            backlog_ =
                timestamp() + "  " + std::to_string(dropped_) + " log lines dropped: the log reader was stalled\n";
            dropped_ = 0;
        }
    }
}

void LineWriter::drain()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        backlog_ready_.wait(lock, [this] { return stopping_ || !backlog_.empty(); });
        if (stopping_) {
            return;
        }
        pollfd items[] = {{out_, POLLOUT, 0}, {wake_fd_.get(), POLLIN, 0}};
        lock.unlock();
        const int ready = poll(items, 2, -1);
        lock.lock();
        if (ready < 0 && errno != EINTR) {
            backlog_.clear();  // the output cannot be waited for: drop rather than spin
            continue;
        }
        const size_t before = backlog_.size();
        write_backlog();
        if (!backlog_.empty() && backlog_.size() == before && !stopping_) {
            // Room was reported, yet nothing went out: wait a little rather than spin.
            backlog_ready_.wait_for(lock, std::chrono::milliseconds(10), [this] { return stopping_; });
        }
    }
}

}  // namespace pinpub
