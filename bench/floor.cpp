// pinpub-bench-floor: the minimal floor the benchmark compares the daemon with. One thread,
// no logging: it exports the given lines (inputs, both edges), polls their value files for
// POLLPRI, reads each reported file, seeks it back and sends "LINE:LEVEL" on a ZeroMQ PUB
// socket bound to tcp://*:PORT. It runs until SIGTERM or SIGINT, taken through a signalfd
// in the same poll, and then exits 0. Exit 1 with one line on standard error when it cannot
// start. With --pause-us N it sleeps N us after each turn (poll and the lines it reported),
// with a timer slack of 1 us, as the daemon's watcher does: the floor with the daemon's pause.
//
// usage: pinpub-bench-floor [--pause-us N] PORT LINE...
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>
#include <zmq.hpp>

#include "bench/floor_line.h"
#include "sim/fd.h"

namespace {

using bench::FloorLine;
using pinpub::sim::Fd;

int run(int argc, char** argv)
{
    useconds_t pause_us = 0;
    if (argc >= 3 && std::string(argv[1]) == "--pause-us") {
        pause_us = static_cast<useconds_t>(atoi(argv[2]));
        prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
        argc -= 2;
        argv += 2;
    }
    if (argc < 3) {
        fprintf(stderr, "usage: pinpub-bench-floor [--pause-us N] PORT LINE...\n");
        return 2;
    }
    const Fd stop_fd = bench::stop_signals();

    std::vector<FloorLine> lines;
    for (int i = 2; i < argc; ++i) {
        lines.push_back(bench::open_floor_line(atoi(argv[i])));
    }

    zmq::context_t context;
    zmq::socket_t publisher(context, zmq::socket_type::pub);
    publisher.set(zmq::sockopt::linger, 0);
    publisher.bind(std::string("tcp://*:") + argv[1]);

    std::vector<pollfd> poll_set;
    for (const FloorLine& line : lines) {
        poll_set.push_back(pollfd{line.fd.get(), POLLPRI | POLLERR, 0});
    }
    poll_set.push_back(pollfd{stop_fd.get(), POLLIN, 0});

    for (;;) {
        if (poll(poll_set.data(), poll_set.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error(std::string("poll: ") + strerror(errno));
        }
        if (poll_set.back().revents != 0) {
            return 0;
        }
        for (size_t i = 0; i < lines.size(); ++i) {
            if (!(poll_set[i].revents & POLLPRI)) {
                continue;
            }
            char text[16];
            if (const size_t size = bench::read_floor_text(lines[i], text)) {
                publisher.send(zmq::buffer(text, size), zmq::send_flags::dontwait);
            }
        }
        if (pause_us > 0) {
            usleep(pause_us);
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        fprintf(stderr, "pinpub-bench-floor: %s\n", e.what());
        return 1;
    }
}
