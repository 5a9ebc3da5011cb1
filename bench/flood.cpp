// pinpub-bench's subscription-flood measurement; see flood.h.
#include "flood.h"

#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>
#include <zmq.hpp>

namespace {

using Clock = std::chrono::steady_clock;

long rss_kib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return -1;
}

long file_size(const std::string& path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? static_cast<long>(info.st_size) : 0;
}

// Newlines in the file from `offset` on.
long lines_from(const std::string& path, long offset)
{
    std::ifstream file(path, std::ios::binary);
    file.seekg(offset);
    return static_cast<long>(std::count(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>(), '\n'));
}

}  // namespace

FloodFigures measure_subscription_flood(pid_t pid, int port, const std::string& log_path,
                                        std::chrono::duration<double> duration)
{
    FloodFigures figures;
    zmq::context_t context;
    zmq::socket_t peer(context, zmq::socket_type::xsub);
    peer.set(zmq::sockopt::linger, 0);
    peer.connect("tcp://127.0.0.1:" + std::to_string(port));

    figures.rss_before_kib = rss_kib(pid);
    figures.rss_peak_kib = figures.rss_before_kib;
    const long log_start = file_size(log_path);
    std::atomic<bool> stop{false};
    std::atomic<long> taken{0};
    // The peer sends on a thread of its own; the memory is read on this one.
    std::thread sender([&] {
        while (!stop) {
            if (peer.send(zmq::str_buffer("\x01x"), zmq::send_flags::dontwait)) {
                ++taken;
            }
        }
    });
    const auto begin = Clock::now();
    const auto end = begin + std::chrono::duration_cast<Clock::duration>(duration);
    while (Clock::now() < end) {
        poll(nullptr, 0, 10);  // the sampling period, not a wait for anything
        figures.rss_peak_kib = std::max(figures.rss_peak_kib, rss_kib(pid));
    }
    stop = true;
    sender.join();
    figures.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    figures.messages_per_second = static_cast<double>(taken) / figures.seconds;
    figures.log_lines_per_second = static_cast<double>(lines_from(log_path, log_start)) / figures.seconds;
    return figures;
}
