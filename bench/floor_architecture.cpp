// pinpub-bench-floor-architecture: the floor with the daemon's architecture and nothing
// else. A watcher thread exports the given lines (inputs, both edges), polls their value
// files for POLLPRI, reads each reported file, seeks it back and sends "LINE:LEVEL" over an
// inproc PAIR socket; the main thread polls that socket and an XPUB socket bound to
// tcp://*:PORT, publishes each text on the XPUB socket and takes (and discards) subscription
// messages. No log, no last values, no decoding. It runs until SIGTERM or SIGINT, taken
// through a signalfd in the main thread's poll, and then exits 0. Exit 1 with one line on
// standard error when it cannot start.
//
// usage: pinpub-bench-floor-architecture PORT LINE...
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "bench/floor_line.h"
#include "sim/fd.h"

namespace {

using bench::FloorLine;
using pinpub::sim::Fd;

const char* const edges_endpoint = "inproc://edges";

// The watcher thread's loop: ends when `stop` becomes readable. Its PAIR socket is created,
// used and closed in this thread only.
void watch(zmq::context_t& context, const std::vector<FloorLine>& lines, int stop)
{
    zmq::socket_t edges(context, zmq::socket_type::pair);
    edges.set(zmq::sockopt::linger, 0);
    edges.connect(edges_endpoint);
    std::vector<pollfd> poll_set;
    for (const FloorLine& line : lines) {
        poll_set.push_back(pollfd{line.fd.get(), POLLPRI | POLLERR, 0});
    }
    poll_set.push_back(pollfd{stop, POLLIN, 0});
    for (;;) {
        if (poll(poll_set.data(), poll_set.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            fprintf(stderr, "pinpub-bench-floor-architecture: poll: %s\n", strerror(errno));
            return;
        }
        if (poll_set.back().revents != 0) {
            return;
        }
        for (size_t i = 0; i < lines.size(); ++i) {
            if (!(poll_set[i].revents & POLLPRI)) {
                continue;
            }
            char text[16];
            if (const size_t size = bench::read_floor_text(lines[i], text)) {
                edges.send(zmq::buffer(text, size), zmq::send_flags::none);
            }
        }
    }
}

int run(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: pinpub-bench-floor-architecture PORT LINE...\n");
        return 2;
    }
    // Blocked before the watcher starts, so that it inherits the mask and the signals reach
    // the signalfd.
    const Fd stop_fd = bench::stop_signals();
    const Fd watcher_stop(eventfd(0, EFD_CLOEXEC));
    if (!watcher_stop) {
        throw std::runtime_error(std::string("eventfd: ") + strerror(errno));
    }

    std::vector<FloorLine> lines;
    for (int i = 2; i < argc; ++i) {
        lines.push_back(bench::open_floor_line(atoi(argv[i])));
    }

    zmq::context_t context;
    zmq::socket_t edges(context, zmq::socket_type::pair);
    edges.set(zmq::sockopt::linger, 0);
    edges.bind(edges_endpoint);
    zmq::socket_t publisher(context, zmq::socket_type::xpub);
    publisher.set(zmq::sockopt::linger, 0);
    publisher.bind(std::string("tcp://*:") + argv[1]);

    std::thread watcher(watch, std::ref(context), std::cref(lines), watcher_stop.get());
    zmq_pollitem_t items[] = {
        {edges.handle(), 0, ZMQ_POLLIN, 0},
        {publisher.handle(), 0, ZMQ_POLLIN, 0},
        {nullptr, stop_fd.get(), ZMQ_POLLIN, 0},
    };
    for (;;) {
        if (zmq_poll(items, 3, -1) < 0) {
            if (zmq_errno() == EINTR) {
                continue;
            }
            break;
        }
        if (items[2].revents != 0) {
            break;
        }
        zmq::message_t message;
        if ((items[0].revents & ZMQ_POLLIN) && edges.recv(message, zmq::recv_flags::dontwait)) {
            publisher.send(message, zmq::send_flags::dontwait);
        }
        if ((items[1].revents & ZMQ_POLLIN) && publisher.recv(message, zmq::recv_flags::dontwait)) {
            // A subscription message: the floor keeps no last values, so there is nothing to do.
        }
    }
    const uint64_t one = 1;
    if (write(watcher_stop.get(), &one, sizeof one) < 0) {
        fprintf(stderr, "pinpub-bench-floor-architecture: cannot stop the watcher: %s\n", strerror(errno));
        std::terminate();
    }
    watcher.join();
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        fprintf(stderr, "pinpub-bench-floor-architecture: %s\n", e.what());
        return 1;
    }
}
