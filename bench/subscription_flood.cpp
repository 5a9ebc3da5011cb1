// Subscription floods against the daemon and the floor, and the daemon's flooding peer that
// is shed or leaves.
#include "subscription_flood.h"

#include <poll.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>
#include <zmq.hpp>

namespace bench {

namespace {

constexpr int kQuietSubscribers = 100;
constexpr int kEdgesPerSecond = 100;
// After the flood the edges go on for this long, so that a stall when the peer leaves at
// its end shows as a gap.
constexpr auto kEdgesAfterFlood = 2s;

long lines_containing(const std::string& path, const std::string& needle)
{
    std::ifstream file(path);
    long count = 0;
    for (std::string line; std::getline(file, line);) {
        count += line.find(needle) != std::string::npos ? 1 : 0;
    }
    return count;
}

}  // namespace

void SubscriptionFloodMeasure::run(Session& session)
{
    for (const Target* t : {&session.daemon, &session.floor}) {
        fprintf(stderr, "pinpub-bench: %s: subscription flood of one peer, %.0f s\n", t->name.c_str(),
                session.s.flood_seconds);
        session.reset();
        auto child = session.start(*t);
        // Settled, as for the idle figures: the start's own work is over.
        std::this_thread::sleep_for(200ms);
        results_[t->name] = measure_subscription_flood(child->pid(), t->port, session.log_path(*t),
                                                       std::chrono::duration<double>(session.s.flood_seconds));
    }
    fprintf(stderr, "pinpub-bench: %s: %d quiet subscribers %.0f s, then a peer of ever new prefixes %.0f s\n",
            session.daemon.name.c_str(), kQuietSubscribers, session.s.idle_seconds, session.s.flood_seconds);
    leaving_ = leaving_flood(session);
    daemon_name_ = session.daemon.name;
}

LeavingFloodFigures SubscriptionFloodMeasure::leaving_flood(Session& session)
{
    LeavingFloodFigures r;
    const Target& t = session.daemon;
    session.reset();
    auto child = session.start(t);
    const std::string port = std::to_string(t.port);
    zmq::context_t context;
    zmq::socket_t good(context, zmq::socket_type::sub);
    good.set(zmq::sockopt::rcvhwm, 0);
    good.connect("tcp://127.0.0.2:0;127.0.0.1:" + port);
    good.set(zmq::sockopt::subscribe, "17:");
    std::vector<zmq::socket_t> quiet;
    for (int i = 0; i < kQuietSubscribers; ++i) {
        quiet.emplace_back(context, zmq::socket_type::sub);
        quiet.back().set(zmq::sockopt::linger, 0);
        quiet.back().connect("tcp://127.0.0.1:" + port);
        quiet.back().set(zmq::sockopt::subscribe, "23:");
    }
    r.quiet_subscribers = kQuietSubscribers;
    // Settled: every connection and subscription has been taken by then.
    std::this_thread::sleep_for(2s);
    const double cpu_before = cpu_seconds(child->pid());
    std::this_thread::sleep_for(std::chrono::duration<double>(session.s.idle_seconds));  // the quiet period itself
    r.quiet_cpu_seconds = cpu_seconds(child->pid()) - cpu_before;

    std::mutex mutex;
    std::vector<Clock::time_point> arrivals;
    std::atomic<bool> stop{false};
    std::thread receiver([&] {
        zmq::pollitem_t item{good.handle(), 0, ZMQ_POLLIN, 0};
        while (!stop) {
            if (zmq::poll(&item, 1, 100ms) > 0) {
                zmq::message_t message;
                while (good.recv(message, zmq::recv_flags::dontwait)) {
                    const std::lock_guard<std::mutex> lock(mutex);
                    arrivals.push_back(Clock::now());
                }
            }
        }
    });
    r.rss_before_kib = rss_kib(child->pid());
    r.rss_peak_kib = r.rss_before_kib;
    const auto flood_time =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(session.s.flood_seconds));
    std::atomic<bool> flood_over{false};
    std::thread flooder([&] {
        zmq::context_t own;
        zmq::socket_t peer(own, zmq::socket_type::xsub);
        peer.set(zmq::sockopt::linger, 0);
        peer.connect("tcp://127.0.0.1:" + port);
        std::uint64_t n = 0;
        while (!flood_over) {
            const std::string message = "\x01" + std::to_string(n) + ":";
            if (peer.send(zmq::buffer(message), zmq::send_flags::dontwait)) {
                ++n;
            } else {
                poll(nullptr, 0, 1);  // its connection is full or gone
            }
        }
    });
    int level = session.level[latency_line];
    const auto begin = Clock::now();
    const auto flood_end = begin + flood_time;
    const auto end = flood_end + kEdgesAfterFlood;
    const auto period = std::chrono::microseconds(1000000 / kEdgesPerSecond);
    for (auto next = begin; next < end; next += period) {
        if (next >= flood_end && !flood_over) {
            flood_over = true;
        }
        level = 1 - level;
        session.control.set({{latency_line, level}});
        ++r.edges_sent;
        r.rss_peak_kib = std::max(r.rss_peak_kib, rss_kib(child->pid()));
        std::this_thread::sleep_until(next + period);
    }
    flood_over = true;
    flooder.join();
    session.level[latency_line] = level;
    // The last edges on their way.
    std::this_thread::sleep_for(1s);
    stop = true;
    receiver.join();
    r.edges_received = arrivals.size();
    for (std::size_t i = 1; i < arrivals.size(); ++i) {
        r.longest_gap_ms = std::max(r.longest_gap_ms, micros(arrivals[i] - arrivals[i - 1]) / 1000.0);
    }
    const auto before_stop = Clock::now();
    const int status = child->stop();
    r.sigterm_ms = micros(Clock::now() - before_stop) / 1000.0;
    r.exit_zero = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    r.shed_lines = lines_containing(session.log_path(t), "Shed subscriber");
    return r;
}

void SubscriptionFloodMeasure::print(const Session& session) const
{
    const FloodFigures& d = results_.at(session.daemon.name);
    const FloodFigures& f = results_.at(session.floor.name);
    printf("  subscription flood of one peer, %s s\n", num(session.s.flood_seconds).c_str());
    row("  VmRSS before / peak (KiB)",
        num(static_cast<double>(d.rss_before_kib)) + " / " + num(static_cast<double>(d.rss_peak_kib)),
        num(static_cast<double>(f.rss_before_kib)) + " / " + num(static_cast<double>(f.rss_peak_kib)),
        ratio(static_cast<double>(d.rss_peak_kib), static_cast<double>(f.rss_peak_kib)));
    row("  log lines it caused (per s)", num(d.log_lines_per_second), num(f.log_lines_per_second), "");
    const LeavingFloodFigures& l = leaving_;
    printf("  the daemon with %d quiet subscribers, then a peer of ever new prefixes for %s s\n", l.quiet_subscribers,
           num(session.s.flood_seconds).c_str());
    const std::string quiet_label = "  CPU seconds over " + num(session.s.idle_seconds) + " s quiet";
    row(quiet_label.c_str(), num(l.quiet_cpu_seconds, "%.2f"), "", "");
    row("  VmRSS before / peak (KiB)",
        num(static_cast<double>(l.rss_before_kib)) + " / " + num(static_cast<double>(l.rss_peak_kib)), "", "");
    row("  edges received / sent",
        num(static_cast<double>(l.edges_received)) + " / " + num(static_cast<double>(l.edges_sent)), "", "");
    row("  longest gap between edges (ms)", num(l.longest_gap_ms), "", "");
    row("  SIGTERM to exit (ms)", num(l.sigterm_ms) + (l.exit_zero ? ", status 0" : ", NOT status 0"), "", "");
    row("  connections shed", num(static_cast<double>(l.shed_lines)), "", "");
}

void SubscriptionFloodMeasure::json_target(Json& j, const std::string& target) const
{
    const auto found = results_.find(target);
    if (found == results_.end()) {
        return;
    }
    const FloodFigures& r = found->second;
    j.field("flood_rss_before_kib", static_cast<double>(r.rss_before_kib));
    j.field("flood_rss_peak_kib", static_cast<double>(r.rss_peak_kib));
    j.field("flood_seconds", r.seconds);
    j.field("flood_messages_per_second", r.messages_per_second);
    j.field("flood_log_lines_per_second", r.log_lines_per_second);
    if (target == daemon_name_) {
        const LeavingFloodFigures& l = leaving_;
        j.field("quiet_subscribers", static_cast<double>(l.quiet_subscribers));
        j.field("quiet_cpu_seconds", l.quiet_cpu_seconds);
        j.field("distinct_flood_rss_before_kib", static_cast<double>(l.rss_before_kib));
        j.field("distinct_flood_rss_peak_kib", static_cast<double>(l.rss_peak_kib));
        j.field("distinct_flood_edges_sent", static_cast<double>(l.edges_sent));
        j.field("distinct_flood_edges_received", static_cast<double>(l.edges_received));
        j.field("distinct_flood_longest_gap_ms", l.longest_gap_ms);
        j.field("distinct_flood_sigterm_ms", l.sigterm_ms);
        j.field("distinct_flood_shed", static_cast<double>(l.shed_lines));
    }
}

}  // namespace bench
