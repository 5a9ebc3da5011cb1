// The delaying relay's thread: accept, connect upstream, pass bytes on with their delays.
#include "relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

namespace {

using Clock = std::chrono::steady_clock;

int loopback_socket()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "socket");
    }
    const int one = 1;
    // Without this, Nagle's algorithm could hold back a small chunk until an earlier one is
    // acknowledged, adding a delay nobody drew. On Linux, accepted sockets inherit the option from
    // the listener, so both sides of a connection have it.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

sockaddr_in loopback(unsigned int port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// send may take only part of the data, so the loop continues from `done` until all of it is handed
// over. MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE would
// end the whole test program.
bool write_all(int fd, const std::string& data)
{
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

DelayingRelay::DelayingRelay(unsigned int upstream_port, std::chrono::milliseconds low, std::chrono::milliseconds high,
                             std::uint64_t seed)
    : upstream_port_(upstream_port), low_(low), high_(high), seed_(seed)
{
    listener_ = loopback_socket();
    // Port 0 lets the kernel pick a free port. getsockname then overwrites `address` with the real
    // one, which endpoint() gives out.
    sockaddr_in address = loopback(0);
    socklen_t size = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        throw std::system_error(errno, std::generic_category(), "relay bind");
    }
    port_ = ntohs(address.sin_port);
    if (pipe2(wake_, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe2");
    }
    // Started last, because run() polls the listener and the wake pipe from its first step.
    thread_ = std::thread([this] { run(); });
}

DelayingRelay::~DelayingRelay()
{
    // One byte wakes run() from either of its polls. It is never read out, so the pipe stays
    // readable whichever poll comes next. The descriptors are closed only after the join, as the
    // thread uses them until it returns.
    const char stop = 0;
    (void)!write(wake_[1], &stop, 1);
    thread_.join();
    close(listener_);
    close(wake_[0]);
    close(wake_[1]);
}

void DelayingRelay::run()
{
    // A LAN's switch forwards in hardware; this thread stands in for it and must not add a
    // loaded machine's scheduling delays of its own on top of the delays it draws, which
    // would stretch a contact's bounce past the settle time. A real-time priority (root
    // only, as the suite runs) keeps it on time; without one it runs as it can.
    const sched_param priority{1};
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority);
    std::mt19937_64 random(seed_);
    // Drawn in microseconds with both ends included: 5 ms to 20 ms gives 5000 to 20000. `low` must
    // not exceed `high`.
    std::uniform_int_distribution<long> delay_us(low_.count() * 1000, high_.count() * 1000);
    for (;;) {
        pollfd waiting[] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(waiting, 2, -1) < 0 || (waiting[1].revents & POLLIN)) {
            return;
        }
        const int down = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (down < 0) {
            continue;
        }
        const int up = loopback_socket();
        const sockaddr_in target = loopback(upstream_port_);
        // With nothing listening upstream, the client just sees its connection closed, and the
        // relay waits for the next one.
        if (connect(up, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
            close(up);
            close(down);
            continue;
        }
        // Chunks from the board with their release times. The times never decrease from front to
        // back, so looking at the front is enough.
        std::deque<std::pair<Clock::time_point, std::string>> pending;
        Clock::time_point last_release = Clock::now();
        bool open = true;
        while (open) {
            // To the microsecond: a poll in whole milliseconds would release late or spin.
            timespec timeout{};
            // Sleeps until the front chunk is due: 2.5 ms left gives tv_sec 0 and tv_nsec 2500000.
            // An overdue chunk gives zero, so ppoll returns at once; with nothing pending there is
            // no timeout.
            if (!pending.empty()) {
                const auto left = std::max<Clock::duration>(Clock::duration(0), pending.front().first - Clock::now());
                const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
                timeout.tv_sec = static_cast<time_t>(ns / 1000000000);
                timeout.tv_nsec = static_cast<long>(ns % 1000000000);
            }
            pollfd items[] = {{up, POLLIN, 0}, {down, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (ppoll(items, 3, pending.empty() ? nullptr : &timeout, nullptr) < 0 && errno != EINTR) {
                break;
            }
            if (items[2].revents & POLLIN) {
                close(up);
                close(down);
                return;
            }
            char buffer[4096];
            // A hang-up or error also leads to read, whose result of 0 or less then ends the
            // connection.
            if (items[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t n = read(up, buffer, sizeof buffer);
                if (n <= 0) {
                    open = false;
                } else {
                    // The maximum keeps the order. A chunk read at 0 ms with a delay of 20 is due
                    // at 20; one read at 5 ms with a delay of 3 would be due at 8, but is moved to
                    // 20 and follows right behind.
                    const auto at = std::max(last_release, Clock::now() + std::chrono::microseconds(delay_us(random)));
                    last_release = at;
                    pending.emplace_back(at, std::string(buffer, static_cast<size_t>(n)));
                }
            }
            if (items[1].revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t n = read(down, buffer, sizeof buffer);
                // n is tested first, since a negative one must not become a string's length.
                if (n <= 0 || !write_all(up, std::string(buffer, static_cast<size_t>(n)))) {
                    open = false;
                }
            }
            while (!pending.empty() && pending.front().first <= Clock::now()) {
                if (!write_all(down, pending.front().second)) {
                    open = false;
                    break;
                }
                pending.pop_front();
                // Counts completed writes of what one read returned, up to 4096 bytes, so a chunk
                // need not be one message.
                ++chunks_;
            }
        }
        close(up);
        close(down);
    }
}
