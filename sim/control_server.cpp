// The board's control channel; see control_server.h and sim/request.h.
#include "sim/control_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace pinpub::sim {

namespace {

// Listens on a Unix stream socket, gives each accepted connection a thread of its own and turns
// request lines into calls on the Board. accept_loop() starts the workers, serve() cuts the byte
// stream into lines, and answer() parses one, acts on it and builds the reply. Timed requests go
// through play(), which blocks its worker until the last step is set. Stopping takes two signals:
// the stop event wakes threads waiting in poll(), and stop_changed_ wakes a play() waiting for its
// next step.
constexpr std::size_t kMaxRequestLength = 4096;

std::string system_error(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

}  // namespace

ControlServer::ControlServer(Board& board, std::string socket_path)
    : board_(board), socket_path_(std::move(socket_path))
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket_path_.size() >= sizeof(address.sun_path)) {
        throw std::runtime_error("control socket path is too long (at most " +
                                 std::to_string(sizeof(address.sun_path) - 1) + " bytes): " + socket_path_);
    }
    std::memcpy(address.sun_path, socket_path_.c_str(), socket_path_.size() + 1);

    // Non-blocking, because a client may be gone between poll() and accept4(); a blocking accept
    // would then hang without seeing the stop event.
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener_) {
        throw std::runtime_error(system_error("socket"));
    }
    ::unlink(socket_path_.c_str());  // a socket file left by a board that died
    if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        throw std::runtime_error(system_error("bind " + socket_path_));
    }
    if (::listen(listener_.get(), 16) != 0) {
        // The message is built before unlink(), which may overwrite errno.
        const std::string error = system_error("listen " + socket_path_);
        ::unlink(socket_path_.c_str());
        throw std::runtime_error(error);
    }
    stop_event_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop_event_) {
        const std::string error = system_error("eventfd");
        ::unlink(socket_path_.c_str());
        throw std::runtime_error(error);
    }
    // Started last, since the thread uses the listener and the stop event at once.
    acceptor_ = std::thread([this] { accept_loop(); });
}

ControlServer::~ControlServer()
{
    {
        // The flag changes under the mutex so that a play() that has just checked it but is not
        // yet asleep cannot miss the notification.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stop_changed_.notify_all();
    const std::uint64_t one = 1;
    // Nothing reads the eventfd, so this one write keeps it readable for the acceptor and for
    // every worker, however late they poll.
    [[maybe_unused]] const ssize_t written = ::write(stop_event_.get(), &one, sizeof(one));
    acceptor_.join();
    // No new workers can appear now; the remaining ones see the stop event and finish.
    for (Worker& worker : workers_) {
        worker.thread.join();
    }
    ::unlink(socket_path_.c_str());
}

void ControlServer::accept_loop()
{
    for (;;) {
        pollfd waiting[2] = {{listener_.get(), POLLIN, 0}, {stop_event_.get(), POLLIN, 0}};
        if (::poll(waiting, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (waiting[1].revents != 0) {
            return;
        }
        Fd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection) {
            continue;  // EAGAIN after a client gave up, or a transient error
        }
        const timeval send_timeout{5, 0};  // a client that stops reading cannot hold a worker forever
        ::setsockopt(connection.get(), SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof(send_timeout));
        // Finished threads are collected only when a new connection comes in; those left at the
        // end are joined by the destructor. It runs before the lock below because it takes mutex_
        // itself.
        reap_finished_workers();
        std::lock_guard lock(mutex_);
        // A std::list keeps its elements in place, so the reference the thread captures stays
        // valid while other workers are added or removed.
        Worker& worker = workers_.emplace_back();
        // release() passes the bare descriptor to the lambda, and serve() receives it in a new Fd,
        // so the connection outlives this round of the loop.
        worker.thread = std::thread([this, &worker, fd = connection.release()] { serve(Fd(fd), worker); });
    }
}

void ControlServer::reap_finished_workers()
{
    std::list<Worker> finished;
    {
        std::lock_guard lock(mutex_);
        for (auto it = workers_.begin(); it != workers_.end();) {
            // Taken before the splice, which moves the node into the other list and with it the
            // iterator's way to the next worker.
            const auto next = std::next(it);
            if (it->done) {
                finished.splice(finished.end(), workers_, it);
            }
            it = next;
        }
    }
    // Joined after the lock is released, since a worker marks itself done while holding mutex_ and
    // other threads need it meanwhile.
    for (Worker& worker : finished) {
        worker.thread.join();
    }
}

// Serves any number of requests on one connection, in order, until the client closes it, a send
// fails, the line grows too long or the server stops. A request being played is not cut short by
// the client leaving, as the socket is looked at again only after the answer.
void ControlServer::serve(Fd connection, Worker& worker)
{
    std::string pending;
    char buffer[1024];
    bool open = true;
    while (open) {
        pollfd waiting[2] = {{connection.get(), POLLIN, 0}, {stop_event_.get(), POLLIN, 0}};
        if (::poll(waiting, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (waiting[1].revents != 0) {
            break;
        }
        const ssize_t n = ::recv(connection.get(), buffer, sizeof(buffer), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        pending.append(buffer, static_cast<std::size_t>(n));
        for (std::size_t end; open && (end = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            open = send_all(connection.get(), answer(line));
        }
        // With the complete lines taken out, what remains is an unfinished one; the limit stops a
        // client that sends no newline from growing it without end.
        if (pending.size() > kMaxRequestLength) {
            send_all(connection.get(), "error request line too long\n");
            break;
        }
    }
    // Must stay the last use of worker: once done is set, the acceptor may join this thread and
    // destroy the element.
    std::lock_guard lock(mutex_);
    worker.done = true;
}

// Failures become an "error" line instead of leaving the worker thread, where an uncaught
// exception would end the process. Data collected before a failure is dropped.
std::string ControlServer::answer(const std::string& line)
{
    std::string data;
    try {
        const Request request = Request::parse(line);
        switch (request.kind) {
        case Request::Kind::Ping: data = "- pong\n"; break;
        case Request::Kind::Set: board_.set_levels(request.levels); break;
        case Request::Kind::Get: data = "- " + std::to_string(board_.level(request.line)) + "\n"; break;
        case Request::Kind::Dial:
            play(
                request.dial.steps_from(level_or_rest(request.dial.dial_line), level_or_rest(request.dial.pulse_line)));
            break;
        case Request::Kind::Press: play(request.press.steps()); break;
        case Request::Kind::Fail: board_.fail_reads(request.line, request.on); break;
        case Request::Kind::Refuse: board_.refuse_export(request.line, request.on); break;
        case Request::Kind::Unplug: board_.unplug(request.on); break;
        case Request::Kind::Journal:
            for (const std::string& entry : board_.journal()) {
                data += "- " + entry + "\n";
            }
            break;
        case Request::Kind::ClearJournal: board_.clear_journal(); break;
        case Request::Kind::Reset: board_.reset(); break;
        }
    } catch (const std::exception& error) {
        // One status line: the usage text that follows a parse error stays with the client.
        std::string message = error.what();
        // When there is no newline, find() returns npos and substr() keeps the whole message.
        message = message.substr(0, message.find('\n'));
        return "error " + message + "\n";
    }
    return data + "ok\n";
}

// A line that is not on the board is named by play().
int ControlServer::level_or_rest(int line) const
{
    return board_.has_line(line) ? board_.level(line) : 0;
}

void ControlServer::play(const std::vector<LevelStep>& steps)
{
    // All steps are checked before the first is played, so an unknown line leaves the board
    // untouched.
    for (const LevelStep& step : steps) {
        if (!board_.has_line(step.line)) {
            throw std::invalid_argument("line " + std::to_string(step.line) + " is not on this board");
        }
    }
    std::lock_guard dial_lock(dial_mutex_);
    // Every step is due at a fixed offset from the start, so delays do not add up.
    const auto start = std::chrono::steady_clock::now();
    for (const LevelStep& step : steps) {
        {
            std::unique_lock lock(mutex_);
            // Returns true only when the server stops; false means the step's time has come. A
            // step already due is set without delay, so lateness is caught up. The lock ends with
            // this block, before the board is called.
            if (stop_changed_.wait_until(lock, start + step.at, [this] { return stopping_; })) {
                throw std::runtime_error("the board is stopping");
            }
        }
        board_.set_level(step.line, step.level);
    }
}

}  // namespace pinpub::sim
