// The watcher's start and its loop.
#include "watch.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <sstream>

#include "dialer.h"
#include "log.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int poll_timeout_ms = 8000;
constexpr useconds_t pause_us = 100;
// How soon a line whose read failed is read again. A failed read takes the file's edge
// report with it, so without a new edge nothing else would read the line again, and its
// subscribers would keep a level it may no longer have.
constexpr std::chrono::milliseconds retry_interval{1000};

// Takes the stop request off `stop_fd`. Nothing depends on its count; reading it makes the
// stopping thread's write and this thread's return one visible hand-over (an eventfd write
// and read order memory as a release and an acquire, which thread checkers also see).
void take_stop(int stop_fd)
{
    uint64_t count = 0;
    if (read(stop_fd, &count, sizeof count) < 0) {
        // Readable was reported, so it cannot fail; the stop stands either way.
    }
}

// Sends `text` as one message and, like a blocking send, waits while the pair cannot take
// it: its peer is missing or its queue toward the peer is full. The wait also ends when
// `stop_fd` becomes readable; then the text is dropped and the result is false.
bool send_unless_stopped(zmq::socket_t& socket, const std::string& text, int stop_fd)
{
    for (;;) {
        try {
            if (socket.send(zmq::buffer(text), zmq::send_flags::dontwait)) {
                return true;
            }
        } catch (const zmq::error_t& e) {
            // A signal interrupted it before anything was sent.
            if (e.num() != EINTR) {
                throw;
            }
            continue;
        }
        zmq_pollitem_t items[] = {{socket.handle(), 0, ZMQ_POLLOUT, 0}, {nullptr, stop_fd, ZMQ_POLLIN, 0}};
        if (zmq_poll(items, 2, -1) < 0 && zmq_errno() != EINTR) {
            throw zmq::error_t();
        }
        if (items[1].revents != 0) {
            take_stop(stop_fd);
            return false;
        }
    }
}

// The dial contact and the pulse contact of the rotary dial, whatever the settings say.
constexpr int dial_pin = 23;
constexpr int pulse_pin = 24;

// Hooks a dial decoder that lives on the watcher's stack to lines 23 and 24, and takes the
// handlers off again when the watcher ends, so that no line keeps a handler whose decoder
// has gone.
class DialerHookup {
public:
    // Room for every line, so that recording a hooked line cannot fail.
    explicit DialerHookup(const std::vector<Gpio>& lines) { hooked_.reserve(lines.size()); }
    ~DialerHookup()
    {
        for (Gpio* line : hooked_) {
            line->handlers.pop_back();
        }
    }
    DialerHookup(const DialerHookup&) = delete;
    DialerHookup& operator=(const DialerHookup&) = delete;

    // Appends the decoder's handler to `line` when it is one of the dial's lines.
    void hook(Gpio& line)
    {
        using std::placeholders::_1;
        if (line.pin == dial_pin) {
            line.handlers.push_back(std::bind(&dialer::on_dial, &decoder_, _1));
        } else if (line.pin == pulse_pin) {
            line.handlers.push_back(std::bind(&dialer::on_pulse, &decoder_, _1));
        } else {
            return;
        }
        hooked_.push_back(&line);
    }

private:
    dialer decoder_;
    std::vector<Gpio*> hooked_;
};

// Takes a line whose value file is dead out of the poll, once and for good, so that the
// file's endless reports cannot make the loop spin, flood the log or the subscribers.
// poll(2) passes over an entry with a negative descriptor.
void retire(pollfd& entry, const Gpio& line)
{
    log_begin(*L::log.dest, line.pin) << " is gone: no longer watched" << std::endl;
    entry.fd = -1;
}

void watch(std::vector<Gpio>& lines, zmq::socket_t& socket, int stop_fd)
{
    // One more reading of every line before the first poll, each before its line has a
    // handler: the decoder sees only the changes that follow.
    DialerHookup dial(lines);
    for (auto& line : lines) {
        line.update();
        dial.hook(line);
    }

    // One entry per line, in the order of `lines`, and one last entry for the stop request.
    std::vector<pollfd> poll_set;
    std::map<int, Gpio*> by_fd;
    for (auto& line : lines) {
        poll_set.push_back(pollfd{line.fd, POLLPRI | POLLERR, 0});
        by_fd[line.fd] = &line;
    }
    poll_set.push_back(pollfd{stop_fd, POLLIN, 0});
    const size_t line_entries = lines.size();

    // A line whose last read failed for a reason that may pass (not a file that has gone).
    const auto unsettled = [&by_fd](const pollfd& entry) {
        if (entry.fd < 0) {
            return false;
        }
        const int error = by_fd.at(entry.fd)->read_error;
        return error != 0 && error != ENODEV;
    };
    // While a line is unsettled: when such lines are read again, edge or not.
    constexpr Clock::time_point no_retry = Clock::time_point::max();
    Clock::time_point retry_at = no_retry;

    for (;;) {
        // A failed poll (EINTR) leaves revents untouched; cleared, they report nothing.
        for (auto& entry : poll_set) {
            entry.revents = 0;
        }
        int timeout_ms = poll_timeout_ms;
        if (retry_at != no_retry) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(retry_at - Clock::now()).count();
            timeout_ms = static_cast<int>(std::clamp<decltype(left)>(left, 0, poll_timeout_ms));
        }
        poll(poll_set.data(), poll_set.size(), timeout_ms);
        if (poll_set.back().revents != 0) {
            take_stop(stop_fd);
            return;
        }
        log_begin(*L::log.dest, "♥") << std::endl;

        const bool retry_now = retry_at != no_retry && Clock::now() >= retry_at;
        for (size_t i = 0; i < line_entries; ++i) {
            pollfd& entry = poll_set[i];
            if (!(entry.revents & POLLPRI)) {
                // An error without an edge report is not how a value file reports: the
                // file is no longer served (the board went away). It would report so on
                // every poll, so it is watched no more.
                if (entry.revents & (POLLERR | POLLHUP | POLLNVAL)) {
                    retire(entry, *by_fd.at(entry.fd));
                    continue;
                }
                if (!(retry_now && unsettled(entry))) {
                    continue;
                }
            }
            Gpio& line = *by_fd.at(entry.fd);
            line.update();
            // A timed retry that failed again has nothing new to say: sent, its old level
            // would look like an edge to the subscribers. An edge report always sends.
            if (!(entry.revents & POLLPRI) && line.read_error != 0) {
                continue;
            }
            log_begin(*L::log.dest, line.pin) << " said " << line.value() << std::endl;
            if (!send_unless_stopped(socket, notification_text(line), stop_fd)) {
                return;
            }
            // A value file that has gone reports an edge on every poll, and every read of it
            // fails: refreshed once, with its last level sent, it is watched no more.
            if (line.read_error == ENODEV) {
                retire(entry, line);
            }
        }

        if (std::none_of(poll_set.begin(), poll_set.begin() + static_cast<long>(line_entries), unsettled)) {
            retry_at = no_retry;
        } else if (retry_at == no_retry || retry_now) {
            retry_at = Clock::now() + retry_interval;
        }
        usleep(pause_us);
    }
}

}  // namespace

std::string notification_text(const Gpio& line)
{
    std::ostringstream text;
    text << line.pin << ":" << line.value();
    return text.str();
}

void watch_gpios(std::vector<Gpio>& lines, zmq::context_t& context, int stop_fd)
{
    zmq::socket_t socket(context, zmq::socket_type::pair);
    // At the stop nothing queued toward the hub is worth waiting for.
    socket.set(zmq::sockopt::linger, 0);
    socket.connect("inproc://notify");
    watch(lines, socket, stop_fd);
}
