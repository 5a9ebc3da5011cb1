// The watcher's start, its loop, and the thread it runs on with its stop and failure hand-over.
#include "watch/watcher.h"

#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <functional>

#include "base/retry.h"
#include "base/stop_signals_blocked.h"
#include "base/sys_error.h"
#include "log/log.h"
#include "log/log_line.h"
#include "watch/dial_contacts.h"
#include "watch/sysfs_edges.h"

namespace pinpub {

namespace {

constexpr useconds_t kPauseUs = 100;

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
        if (retry_after_signal<zmq::error_t>(
                [&] { return socket.send(zmq::buffer(text), zmq::send_flags::dontwait); })) {
            return true;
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
constexpr int kDialPin = 23;
constexpr int kPulsePin = 24;

// Hooks a dial decoder that lives on the watcher's stack to lines 23 and 24, behind the
// filters that keep the contacts' bounce from it, and takes its handlers off again when the
// watcher ends, so that no line keeps a handler whose decoder has gone. Its handlers are
// told apart from any other by their type and owner, wherever they stand among the others.
class DialerHookup {
public:
    // Room for every line, so that recording a hooked line cannot fail.
    explicit DialerHookup(const std::vector<Gpio>& lines) { hooked_.reserve(lines.size()); }
    ~DialerHookup()
    {
        for (Gpio* line : hooked_) {
            auto& handlers = line->handlers;
            handlers.erase(std::remove_if(handlers.begin(), handlers.end(),
                                          [this](const std::function<void(int)>& handler) {
                                              const Handler* ours = handler.target<Handler>();
                                              return ours != nullptr && ours->owner == this;
                                          }),
                           handlers.end());
        }
    }
    DialerHookup(const DialerHookup&) = delete;
    DialerHookup& operator=(const DialerHookup&) = delete;

    // Appends the decoder's handler to `line` when it is one of the dial's lines; the decoder
    // learns the level the line has now. Each change reaches it with the time the line was
    // read, so bounce is told by when the watcher saw it, not by when the handler runs.
    void hook(Gpio& line)
    {
        if (line.pin == kDialPin) {
            contacts_.start_dial(line.level);
        } else if (line.pin == kPulsePin) {
            contacts_.start_pulse(line.level);
        } else {
            return;
        }
        line.handlers.push_back(Handler{this, &line});
        hooked_.push_back(&line);
    }

private:
    struct Handler {
        DialerHookup* owner;
        const Gpio* line;

        void operator()(int value) const
        {
            if (line->pin == kDialPin) {
                owner->contacts_.dial_changed(value, line->read_at);
            } else {
                owner->contacts_.pulse_changed(value, line->read_at);
            }
        }
    };

    DialContacts contacts_;
    std::vector<Gpio*> hooked_;
};

// The loop: waits through the source, logs the heartbeat, reports every refreshed line.
void run_turns(std::vector<Gpio>& lines, EdgeSource& edges, zmq::socket_t& socket, int stop_fd)
{
    // One more reading of every line before the first wait, each before its line has a
    // handler: the decoder learns the dial's levels from it and sees only the changes that
    // follow.
    DialerHookup dial(lines);
    edges.read_all([&dial](Gpio& line) { dial.hook(line); });

    // Every report, whatever its source: the line's level as refreshed, logged and sent.
    const auto report = [&socket, stop_fd](Gpio& line) {
        (LogLine(*L::log.dest) << line.pin << " said " << line.value()).end();
        return send_unless_stopped(socket, notification_text(line), stop_fd);
    };
    for (;;) {
        if (!edges.wait(stop_fd)) {
            take_stop(stop_fd);
            return;
        }
        (LogLine(*L::log.dest) << "♥").end();
        if (!edges.take_reports(report)) {
            return;
        }
        usleep(kPauseUs);
    }
}

}  // namespace

std::string notification_text(const Gpio& line)
{
    // Two ints in decimal (at most 11 characters each) and the colon: short enough for the
    // string's own room in every case that occurs, and never more than the area.
    char area[24];
    char* next = std::to_chars(area, area + 11, line.pin).ptr;
    *next++ = ':';
    next = std::to_chars(next, area + sizeof area, line.value()).ptr;
    return std::string(area, static_cast<size_t>(next - area));
}

Watcher::Watcher(std::vector<Gpio>& lines, zmq::context_t& context)
    : Watcher(lines, context, std::make_unique<SysfsEdges>(lines))
{
}

Watcher::Watcher(std::vector<Gpio>& lines, zmq::context_t& context, std::unique_ptr<EdgeSource> edges)
    : context_(context), edges_(std::move(edges)), stop_fd_(eventfd(0, EFD_CLOEXEC))
{
    if (!stop_fd_) {
        throw sys_error("eventfd", "watcher stop");
    }
    const StopSignalsBlocked blocked;
    thread_ = std::thread(&Watcher::run, this, std::ref(lines));
}

Watcher::~Watcher()
{
    stop();
}

void Watcher::stop()
{
    if (!thread_.joinable()) {
        return;
    }
    const uint64_t one = 1;
    // An eventfd write of 1 fails only when the counter would overflow, which a single stop
    // cannot do. Without it the join below would wait for ever, so a failure is thrown (and
    // ends the process when the destructor is the caller) rather than passed over.
    if (write(stop_fd_.get(), &one, sizeof one) != sizeof one) {
        throw sys_error("write", "watcher stop");
    }
    thread_.join();
}

void Watcher::rethrow_failure() const
{
    if (failed_.load(std::memory_order_acquire)) {
        std::rethrow_exception(failure_);
    }
}

void Watcher::run(std::vector<Gpio>& lines)
{
    try {
        watch_gpios(lines, *edges_, context_, stop_fd_.get());
    } catch (...) {
        failure_ = std::current_exception();
        failed_.store(true, std::memory_order_release);
    }
}

}  // namespace pinpub

void watch_gpios(std::vector<Gpio>& lines, pinpub::EdgeSource& edges, zmq::context_t& context, int stop_fd)
{
    // The pause after each turn is 100 us; with the kernel's default timer slack for this
    // thread (50 us) it would last about 150 us, and changes that come 125 us apart would merge.
    prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
    zmq::socket_t socket(context, zmq::socket_type::pair);
    // At the stop nothing queued toward the hub is worth waiting for.
    socket.set(zmq::sockopt::linger, 0);
    socket.connect("inproc://notify");
    pinpub::run_turns(lines, edges, socket, stop_fd);
}
