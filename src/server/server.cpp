// The hub's start, poll step, replay and teardown.
#include "server.h"

#include <arpa/inet.h>
#include <glob.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include "board_chip.h"
#include "device_edges.h"
#include "line_request.h"
#include "sysfs_edges.h"
#include "log.h"
#include "log_line.h"
#include "sys_error.h"

namespace {

constexpr int poll_timeout_ms = 1000;
// Largest message a network peer may send; a peer that sends a larger one is disconnected
// before it is read into memory. Subscription prefixes match texts of a few bytes, so this
// is far beyond any useful one, and no peer can make the daemon buffer megabytes.
constexpr int64_t peer_message_limit = 256;
// How many messages of one peer libzmq holds toward the hub before it stops reading that
// peer's connection: the peer then waits, nothing is lost, and what a flooding peer has sent
// waits in its own connection rather than in the daemon's memory. A subscriber sends a few.
constexpr int peer_queue_limit = 16;
// A message is taken into a 12-byte area: at most 11 bytes and a terminating zero.
constexpr size_t receive_limit = 11;
// How long one step may go on taking subscription messages, so that a flood of them cannot
// hold up the notification of the same step; and how long the public socket's subscriptions
// are left alone after a step that used all of that time. Under a flood the hub so takes at
// most about half of a core, and the watcher thread, the board and the subscribers get the
// rest: libzmq stops reading the flooding connection while its queue toward the hub is full,
// and the peer waits. Nothing builds up meanwhile, since libzmq moves a connection's messages
// into the socket's own list only while the hub uses the socket.
constexpr auto subscription_time_per_step = std::chrono::milliseconds(2);
constexpr auto subscription_pause = std::chrono::milliseconds(2);
// A flood of subscriptions from many peers at once: libzmq, told to pass on every
// subscription, copies each one into the socket's list as it arrives, and a hundred peers
// together fill that list faster than any hub empties it. Once a second brings more
// subscription messages than a board's subscribers ever send (a thousand subscribers
// connecting at once send a thousand), or more than may be logged, the socket passes on only
// subscriptions to prefixes that no peer holds yet, until a second after the last message
// that showed the flood. A subscription to a prefix already held still takes effect for its
// peer inside libzmq; leaving it out of the list costs only its log line, which the flood
// would have cost anyway.
constexpr std::size_t flood_messages_per_second = 2000;
constexpr auto repeats_left_out_for = std::chrono::seconds(1);
// Subscription log lines: a burst of 20,000 at once, then 100 a second. A thousand
// subscribers connecting at once, or a client's burst of thousands of subscribe and
// unsubscribe calls, stay inside the burst and are logged line by line, as is any sustained
// rate a board's few subscribers reach. Once a flood has spent the burst it is logged at 100
// lines and one summary a second, some 3,000 lines in 30 s, below journald's default limit
// of 10,000 lines in 30 s (the burst itself may pass that limit once).
constexpr double subscription_burst = 20000;
constexpr double subscription_rate = 100;
// Disconnect log lines: a burst of 5,000, then 100 a second.
constexpr double disconnect_burst = 5000;
constexpr double disconnect_rate = 100;
// Lines of failed accepts (e.g. no descriptor left): libzmq tries again at once and reports
// each failure, thousands a second, so a few lines, then one a second and the count.
constexpr double accept_failure_burst = 5;
constexpr double accept_failure_rate = 1;
// How long a connection may take to greet: one that never does goes after this, so that
// connections held open without a word do not use up the descriptors for long. A subscriber
// on a slow link greets within a fraction of it.
constexpr int handshake_limit_ms = 3000;
// A burst without end: every line is written.
constexpr double unbounded = std::numeric_limits<double>::infinity();
constexpr const char* monitor_endpoint = "inproc://publisher-monitor";
// How long the teardown may wait for notifications still queued toward slow subscribers;
// without a bound, a subscriber that stopped reading would hold up the stop for ever.
constexpr int stop_linger_ms = 200;

// Runs `call`, a receive or a send, again when a signal interrupted it: libzmq then fails
// it with EINTR before anything was taken or sent, so nothing is lost or doubled.
template <typename Call>
auto again_after_signal(Call call)
{
    for (;;) {
        try {
            return call();
        } catch (const zmq::error_t& e) {
            if (e.num() != EINTR) {
                throw;
            }
        }
    }
}

// Receives one message into `area`, keeping at most receive_limit bytes of it and a
// terminating zero after them. Returns the number of bytes kept (0 when none was waiting).
size_t receive(zmq::socket_t& socket, char (&area)[receive_limit + 1])
{
    const auto got = again_after_signal(
        [&] { return socket.recv(zmq::buffer(area, receive_limit), zmq::recv_flags::none); });
    const size_t size = got ? got->size : 0;
    area[size] = '\0';
    return size;
}

void send(zmq::socket_t& socket, zmq::const_buffer bytes)
{
    again_after_signal([&] { return socket.send(bytes, zmq::send_flags::none); });
}

// Binds `socket`; a failure names the endpoint, e.g. a TCP port already in use.
void bind(zmq::socket_t& socket, const std::string& endpoint)
{
    try {
        socket.bind(endpoint);
    } catch (const zmq::error_t& e) {
        throw sys_error("zmq_bind", endpoint, e.num());
    }
}

zmq_pollitem_t poll_item(zmq::socket_t& socket)
{
    return zmq_pollitem_t{socket.handle(), 0, ZMQ_POLLIN, 0};
}

// The remote address of a connection's descriptor, "127.0.0.1:54321" or "[::1]:54321";
// empty when it is no connected socket (any more).
std::string peer_address(int fd)
{
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return "";
    }
    char host[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        inet_ntop(AF_INET, &in.sin_addr, host, sizeof host);
        return std::string(host) + ":" + std::to_string(ntohs(in.sin_port));
    }
    if (address.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
        inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
        return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6.sin6_port));
    }
    return "";
}

// True when the kernel has no sysfs GPIO interface but GPIO character devices: then the lines
// are requested from a device. Wherever the sysfs interface exists, it is used.
bool sysfs_gone(const std::vector<int>& pins)
{
    const std::string export_file = gpio_root + "export";
    if (pins.empty() || access(export_file.c_str(), F_OK) == 0) {
        return false;
    }
    glob_t found{};
    const bool devices = glob("/dev/gpiochip[0-9]*", GLOB_NOSORT, nullptr, &found) == 0;
    globfree(&found);
    return devices;
}

// The board's pins become the kernel's sysfs numbers; where they differ, one line each says
// which line a pin became. Every line is exported and configured before the first is opened.
std::unique_ptr<EdgeSource> open_sysfs_lines(const std::vector<int>& pins, std::vector<Gpio>& lines)
{
    const BoardChip board_chip = BoardChip::of_kernel(pins);
    for (const int pin : pins) {
        const int kernel_line = board_chip.sysfs_line(pin);
        if (!board_chip.pins_as_is()) {
            log_begin(*L::log.dest, pin) << " is kernel line " << kernel_line << " of " << board_chip.main_chip().name()
                                         << std::endl;
        }
        lines.emplace_back(pin, kernel_line);
    }
    for (auto& line : lines) {
        log_begin(*L::log.dest, line.pin) << std::endl;
        line.open();
    }
    return std::make_unique<SysfsEdges>(lines);
}

// The pins are offsets on the board's main chip, all requested in one request, and the first
// reading is logged line by line as the sysfs path logs it.
std::unique_ptr<EdgeSource> open_device_lines(const std::vector<int>& pins, std::vector<Gpio>& lines)
{
    const BoardChip board_chip = BoardChip::of_kernel(pins, BoardChip::Interface::Device);
    const GpioChip& chip = board_chip.main_chip();
    log_begin(*L::log.dest, "no ") << gpio_root << "export: the lines are offsets of " << chip.name() << " ("
                                   << chip.device << "), watched through the GPIO character device" << std::endl;
    std::vector<unsigned> offsets;
    for (const int pin : pins) {
        offsets.push_back(board_chip.offset(pin));
        lines.emplace_back(pin, Gpio::by_events);
    }
    auto edges = std::make_unique<DeviceEdges>(
        lines, LineRequest(chip.device, offsets, "pinpub", DeviceEdges::queue_size));
    edges->open_lines([](const Gpio& line) { log_begin(*L::log.dest, line.pin) << std::endl; });
    return edges;
}

}  // namespace

Server::Server(ServerConfig config, Watching watching, Logging logging)
    : context(),
      running(true),
      publisher(context, zmq::socket_type::xpub),
      notify(context, zmq::socket_type::pair),
      monitor(context, zmq::socket_type::pair),
      subscription_lines_(logging == Logging::bounded ? subscription_burst : unbounded, subscription_rate),
      disconnect_lines_(logging == Logging::bounded ? disconnect_burst : unbounded, disconnect_rate),
      accept_failure_lines_(accept_failure_burst, accept_failure_rate)
{
    std::unique_ptr<EdgeSource> edges =
        sysfs_gone(config.pins) ? open_device_lines(config.pins, lines) : open_sysfs_lines(config.pins, lines);

    char port[16];
    snprintf(port, sizeof port, "%u", config.port);
    const std::string endpoint = config.endpoint_prefix + port;

    publisher.set(zmq::sockopt::xpub_verbose, 1);
    publisher.set(zmq::sockopt::maxmsgsize, peer_message_limit);
    publisher.set(zmq::sockopt::rcvhwm, peer_queue_limit);
    publisher.set(zmq::sockopt::linger, stop_linger_ms);
    publisher.set(zmq::sockopt::handshake_ivl, handshake_limit_ms);
    notify.set(zmq::sockopt::linger, 0);
    // Accepts and disconnects of the public socket's connections reach `monitor`; libzmq
    // reports no cause for a disconnect, so a peer dropped for an oversized message is seen
    // only as one.
    if (zmq_socket_monitor(publisher.handle(), monitor_endpoint, ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED | ZMQ_EVENT_ACCEPT_FAILED) != 0) {
        throw zmq::error_t();
    }
    monitor.set(zmq::sockopt::linger, 0);
    monitor.connect(monitor_endpoint);
    bind(publisher, endpoint);
    bind(notify, "inproc://notify");

    poll_items.push_back(poll_item(publisher));
    poll_items.push_back(poll_item(notify));
    // The monitor is watched through its descriptor alone: it is used by the hub only, and
    // each time the descriptor is readable every event is taken, until none is left. Its
    // descriptor then becomes readable with the next event, without asking the socket for
    // its events on every step. Taking what is there now (nothing) puts it in that state.
    const int monitor_fd = monitor.get(zmq::sockopt::fd);
    take_monitor_events(LineBudget::Clock::now());
    poll_items.push_back(zmq_pollitem_t{nullptr, monitor_fd, ZMQ_POLLIN, 0});
    for (const zmq_pollitem_t& item : poll_items) {
        zmq::fd_t fd = item.fd;
        if (item.socket != nullptr) {
            size_t size = sizeof fd;
            if (zmq_getsockopt(item.socket, ZMQ_FD, &fd, &size) != 0) {
                throw zmq::error_t();
            }
        }
        poll_fds_.push_back(pollfd{fd, POLLIN, 0});
    }

    if (watching == Watching::lines) {
        watcher.emplace(lines, context, std::move(edges));
    }
}

void Server::poll_once()
{
    if (watcher) {
        watcher->rethrow_failure();
    }
    // A count of held-back lines is written when its second is over, also without input.
    std::chrono::milliseconds timeout(poll_timeout_ms);
    const auto before = LineBudget::Clock::now();
    for (const LineBudget* budget : {&subscription_lines_, &disconnect_lines_, &accept_failure_lines_}) {
        if (const auto wait = budget->until_due(before)) {
            timeout = std::min(timeout, std::chrono::ceil<std::chrono::milliseconds>(*wait));
        }
    }
    // After a step that a flood of subscriptions kept busy, the public socket sits out.
    const bool paused = before < subscriptions_paused_until_;
    if (paused) {
        timeout = std::min(timeout, std::chrono::ceil<std::chrono::milliseconds>(subscriptions_paused_until_ - before));
        poll_items[0].revents = 0;
    }
    const size_t first = paused ? 1 : 0;
    if (wait_for_input(first, timeout) < 0) {
        return;  // a signal: the caller looks at `running`
    }
    // After a stop the public socket is about to be closed: nothing more is taken or sent.
    if (!running) {
        return;
    }

    const auto now = LineBudget::Clock::now();
    // Connection events first: a connection's accept comes before its subscriptions.
    if (poll_items[2].revents & ZMQ_POLLIN) {
        take_monitor_events(now);
    }
    if ((poll_items[0].revents & ZMQ_POLLIN) && !take_subscriptions(now)) {
        subscriptions_paused_until_ = LineBudget::Clock::now() + subscription_pause;
    } else if (!paused && !flood_.passing_repeats) {
        // While libzmq leaves out the repeats, a flood no longer reaches the hub to use up a
        // step, but each look at the socket still has libzmq take in all that waits: the
        // socket is looked at once every pause, so that the flooding peers wait meanwhile.
        subscriptions_paused_until_ = LineBudget::Clock::now() + subscription_pause;
    }
    if (!flood_.passing_repeats && now >= flood_.repeats_left_out_until) {
        publisher.set(zmq::sockopt::xpub_verbose, 1);
        flood_.passing_repeats = true;
    }
    write_summaries(now);
    if (poll_items[1].revents & ZMQ_POLLIN) {
        char area[receive_limit + 1] = {};
        const size_t size = receive(notify, area);
        // Escaped like every text that comes in on a socket; a notification of the watcher
        // ("24:1") is printable as it is.
        LogLine line(*L::log.dest);
        line << "\033[44m\033[33;1m Value notification: ";
        line.escaped(std::string_view(area, size)) << "\033[0m";
        line.end();
        if (running) {
            send(publisher, zmq::buffer(area, size));
        }
    }
}

// A ZeroMQ socket's descriptor becomes readable when commands reach the socket, and reading
// its ZMQ_EVENTS takes them; input that came before the last use of the socket may have no
// readable descriptor to show for it. So, like zmq_poll, every socket is asked for its events
// first, and only when none has input is the wait left to poll(2). Unlike zmq_poll, a socket
// whose descriptor stayed quiet in that wait is not asked again: nothing reached it. Items of
// a plain descriptor report what poll(2) says of it, as in zmq_poll.
int Server::wait_for_input(size_t first, std::chrono::milliseconds timeout)
{
    // Sets the revents of socket item `i` from its socket's events; false when a signal came.
    const auto take_events = [this](size_t i) {
        zmq_pollitem_t& item = poll_items[i];
        int events = 0;
        size_t size = sizeof events;
        if (zmq_getsockopt(item.socket, ZMQ_EVENTS, &events, &size) != 0) {
            if (zmq_errno() == EINTR) {
                return false;
            }
            throw zmq::error_t();
        }
        item.revents = static_cast<short>(events & item.events);
        return true;
    };
    // Polls the descriptors of items `first` on; the result of poll(2).
    const size_t count = poll_items.size();
    const auto poll_descriptors = [&](int timeout_ms) {
        const int woken = poll(poll_fds_.data() + first, count - first, timeout_ms);
        if (woken < 0 && errno != EINTR) {
            throw sys_error("poll", "the hub's sockets");
        }
        return woken;
    };
    // After a poll: the items its descriptors woke; -1 when a signal came.
    const auto take_woken = [&]() {
        int ready = 0;
        for (size_t i = first; i < count; ++i) {
            zmq_pollitem_t& item = poll_items[i];
            if (poll_fds_[i].revents == 0) {
                continue;
            }
            if (item.socket == nullptr) {
                item.revents = static_cast<short>(poll_fds_[i].revents & item.events);
            } else if (!take_events(i)) {
                return -1;
            }
            ready += item.revents != 0 ? 1 : 0;
        }
        return ready;
    };

    int ready = 0;
    bool plain = false;
    for (size_t i = first; i < count; ++i) {
        poll_items[i].revents = 0;
        if (poll_items[i].socket == nullptr) {
            plain = true;
        } else if (!take_events(i)) {
            return -1;
        } else {
            ready += poll_items[i].revents != 0 ? 1 : 0;
        }
    }
    if (ready > 0) {
        // Input on a socket: the plain descriptors are looked at without waiting, as zmq_poll does.
        if (plain) {
            const int woken = poll_descriptors(0);
            if (woken < 0) {
                return -1;
            }
            for (size_t i = first; woken > 0 && i < count; ++i) {
                if (poll_items[i].socket == nullptr) {
                    poll_items[i].revents = static_cast<short>(poll_fds_[i].revents & poll_items[i].events);
                    ready += poll_items[i].revents != 0 ? 1 : 0;
                }
            }
        }
        return ready;
    }
    // At least one poll, also when no time is left: the plain descriptors may be readable.
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(
                                                                      end - std::chrono::steady_clock::now()));
        const int woken = poll_descriptors(static_cast<int>(left.count()));
        if (woken < 0) {
            return -1;
        }
        if (woken > 0) {
            ready = take_woken();
        }
        if (ready != 0 || left.count() == 0) {
            return ready;
        }
    }
}

// Takes every subscription message that is waiting, for at most the time of one step; false
// when that time ran out first. libzmq keeps each message a peer sends in a list of the
// socket's until it is taken, so taking them as fast as they come is what bounds that list.
bool Server::take_subscriptions(LineBudget::Clock::time_point now)
{
    zmq::message_t message;
    const auto end = now + subscription_time_per_step;
    for (unsigned taken = 1;; ++taken) {
        if (!again_after_signal([&] { return publisher.recv(message, zmq::recv_flags::dontwait); })) {
            return true;
        }
        take_subscription(message, now);
        watch_for_flood(now);
        // The clock is read every 64 messages; a message takes well under a microsecond.
        if (taken % 64 == 0 && LineBudget::Clock::now() > end) {
            return false;
        }
    }
}

// At the first sign of a flood, in the middle of a step: each further libzmq call of the step
// would copy all that waits into the socket's list.
void Server::watch_for_flood(LineBudget::Clock::time_point now)
{
    flood_.count(now);
    if (flood_.taken_this_second <= flood_messages_per_second && !subscription_lines_.until_due(now)) {
        return;
    }
    flood_.repeats_left_out_until = now + repeats_left_out_for;
    if (flood_.passing_repeats) {
        publisher.set(zmq::sockopt::xpub_verbose, 0);
        flood_.passing_repeats = false;
        log_begin(*L::log.dest, "\033[33;1m")
            << "... a flood of subscription messages: for a second, subscriptions to prefixes already held"
               " are neither logged nor counted"
            << "\033[0m" << std::endl;
    }
}

void Server::take_subscription(const zmq::message_t& message, LineBudget::Clock::time_point now)
{
    // The text is the first receive_limit bytes, up to a zero byte among them.
    char area[receive_limit + 1] = {};
    memcpy(area, message.data(), std::min(message.size(), receive_limit));
    const std::string text = area;
    replay(text);
    if (subscription_lines_.take(now)) {
        log_begin(*L::log.dest, "\033[33;1m") << "New Subscriber for" << "\033[32m" << printable(text) << "\033[0m"
                                               << std::endl;
    }
}

void Server::take_monitor_events(LineBudget::Clock::time_point now)
{
    zmq::message_t event;
    zmq::message_t endpoint;
    // Each event is two parts: its number and value (6 bytes), then an endpoint.
    while (again_after_signal([&] { return monitor.recv(event, zmq::recv_flags::dontwait); })) {
        if (event.more()) {
            again_after_signal([&] { return monitor.recv(endpoint, zmq::recv_flags::none); });
        }
        if (event.size() < 6) {
            continue;
        }
        uint16_t number = 0;
        uint32_t value = 0;
        memcpy(&number, event.data(), sizeof number);
        memcpy(&value, event.data<char>() + sizeof number, sizeof value);
        const int fd = static_cast<int>(value);
        if (number == ZMQ_EVENT_ACCEPTED) {
            // The address is read at once: the connection may be gone by its disconnect.
            peer_addresses_[fd] = peer_address(fd);
        } else if (number == ZMQ_EVENT_DISCONNECTED) {
            const auto found = peer_addresses_.find(fd);
            std::string address = "(address unknown)";
            if (found != peer_addresses_.end()) {
                if (!found->second.empty()) {
                    address = found->second;
                }
                peer_addresses_.erase(found);
            }
            if (disconnect_lines_.take(now)) {
                log_begin(*L::log.dest, "\033[33;1m") << "Subscriber left: " << "\033[32m" << printable(address)
                                                       << "\033[0m" << " (it closed, or sent a message over "
                                                       << peer_message_limit << " bytes)" << std::endl;
            }
        } else if (number == ZMQ_EVENT_ACCEPT_FAILED) {
            log_accept_failure(static_cast<int>(value), now);
        }
    }
}

void Server::write_summaries(LineBudget::Clock::time_point now)
{
    if (const std::size_t count = subscription_lines_.due(now)) {
        log_begin(*L::log.dest, "\033[33;1m") << "... " << count << " more subscription messages in the last second"
                                               << "\033[0m" << std::endl;
    }
    if (const std::size_t count = disconnect_lines_.due(now)) {
        log_begin(*L::log.dest, "\033[33;1m") << "... " << count << " more disconnects in the last second"
                                               << "\033[0m" << std::endl;
    }
    if (const std::size_t count = accept_failure_lines_.due(now)) {
        log_begin(*L::log.dest, "\033[31;1m") << "... " << count << " more failed accepts in the last second"
                                               << "\033[0m" << std::endl;
    }
}

void Server::log_accept_failure(int error, LineBudget::Clock::time_point now)
{
    if (accept_failure_lines_.take(now)) {
        log_begin(*L::log.dest, "\033[31;1m") << "Cannot accept a subscriber on the public port: " << strerror(error)
                                               << "\033[0m" << std::endl;
    }
}

void Server::replay(const std::string& text)
{
    const auto entry = last_values.find(text);
    if (entry == last_values.end()) {
        replay_all();
        return;
    }
    send_replay(" sending ", entry->first, entry->second);
}

void Server::replay_all()
{
    for (const auto& [key, value] : last_values) {
        send_replay("mass_sending ", key, value);
    }
}

void Server::send_replay(const char* label, const std::string& key, int value)
{
    char number[16];
    snprintf(number, sizeof number, "%d", value);
    const std::string message = key + ":" + number;
    log_begin(*L::log.dest, label) << printable(message) << "to update chan" << std::endl;
    send(publisher, zmq::buffer(message));
}
