// Edge -> subscriber latency of the daemon and the floor.
#include "latency.h"

#include <thread>

namespace bench {

namespace {
// Blocks per program, so run() makes eight fresh starts in all.
constexpr int latency_blocks = 4;
}

void LatencyMeasure::run(Session& session)
{
    const Settings& s = session.s;
    // The board's own request time, on the same persistent connection: ping does no work.
    for (int i = 0; i < s.pings; ++i) {
        const auto before = Clock::now();
        session.control.request("ping");
        pings_.push_back(micros(Clock::now() - before));
    }
    fprintf(stderr, "pinpub-bench: latency, daemon and floor in %d alternating blocks\n", latency_blocks);
    for (int block = 0; block < latency_blocks; ++block) {
        for (const Target* target : {&session.daemon, &session.floor}) {
            session.reset();
            const auto child = session.start(*target);
            // The same Result is passed for all blocks of a program, so its percentiles cover them
            // together. The division is a whole-number one: 300 edges make 75 per block, and a
            // total that is no multiple of the block count loses its remainder.
            measure(session, *target, results_[target->name], s.latency_edges / latency_blocks);
        }
    }
}

void LatencyMeasure::measure(Session& session, const Target& t, Result& r, int edges)
{
    Receivers receivers(t.port, 1);
    int level = session.level[latency_line];
    // Warm-up edges are not recorded, which keeps the program's start out of the samples.
    session.warm_up(receivers, level);
    // The cast turns fractional seconds into the clock's own ticks; a rate of 100 per second gives
    // 10 ms.
    const auto period =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / session.s.latency_rate));
    auto next = Clock::now();
    for (int i = 0; i < edges; ++i) {
        std::this_thread::sleep_until(next);  // pacing at the modest rate, not a wait for a result
        // The schedule advances by a fixed period, not from the end of the last wait. At 10 ms, if
        // the first edge takes 25 ms, the next two go out without a sleep and the pace then
        // resumes at 30 ms.
        next += period;
        level = 1 - level;
        receivers.arm(std::to_string(latency_line) + ":" + std::to_string(level));
        const auto before = Clock::now();
        session.control.set({{latency_line, level}});
        const auto answered = Clock::now();
        // Recorded for lost edges too, so request_us can hold more entries than latency_us.
        r.request_us.push_back(micros(answered - before));
        // The limit runs from before the request, so the time of the request itself uses up part
        // of the 2 s.
        const auto got = receivers.wait_all(before + 2s);
        if (got) {
            r.latency_us.push_back(micros(*got - before));
        } else {
            // Lost edges leave no latency sample, so the percentiles describe delivered edges only
            // and the loss has to be reported beside them.
            ++r.lost;
        }
    }
    // Handed back to the session, where the next measurement looks up the line's level before it
    // toggles.
    session.level[latency_line] = level;
}

void LatencyMeasure::print(const Session& session) const
{
    const Result& d = results_.at(session.daemon.name);
    const Result& f = results_.at(session.floor.name);
    const Percentiles dl = percentiles(d.latency_us);
    const Percentiles fl = percentiles(f.latency_us);
    const Percentiles dr = percentiles(d.request_us);
    const Percentiles fr = percentiles(f.request_us);
    const Percentiles pp = percentiles(pings_);
    printf("  edge -> SUB over TCP, %d edges at %.0f/s on line %d (us)\n", session.s.latency_edges,
           session.s.latency_rate, latency_line);
    row("  p50", num(dl.p50), num(fl.p50), ratio(dl.p50, fl.p50));
    row("  p99", num(dl.p99), num(fl.p99), ratio(dl.p99, fl.p99));
    row("  max", num(dl.max), num(fl.max), ratio(dl.max, fl.max));
    row("  edges without a notification in 2 s", num(d.lost), num(f.lost), "");
    printf("  board control request alone, in both figures (us)\n");
    row("  set request p50", num(dr.p50), num(fr.p50), "");
    row("  set request p99", num(dr.p99), num(fr.p99), "");
    row("  ping round trip p50 / p99", num(pp.p50) + " / " + num(pp.p99), "", "");
    // A difference of two medians, not the median of per-edge differences: 300 us and 200 us give
    // 100 us.
    row("  p50 less the set request's p50", num(dl.p50 - dr.p50), num(fl.p50 - fr.p50),
        ratio(dl.p50 - dr.p50, fl.p50 - fr.p50));
}

// The pings time the board and not a program, so they belong on the top level and not in a
// target's object.
void LatencyMeasure::json_top(Json& j) const
{
    j.stats("ping", percentiles(pings_));
    j.key("ping_us");
    j.numbers(pings_);
}

void LatencyMeasure::json_ratios(Json& j) const
{
    const Percentiles dl = percentiles(results_.at("daemon").latency_us);
    const Percentiles fl = percentiles(results_.at("floor").latency_us);
    j.field("latency_p50", dl.p50 / fl.p50);
    j.field("latency_p99", dl.p99 / fl.p99);
}

void LatencyMeasure::json_target(Json& j, const std::string& target) const
{
    const auto found = results_.find(target);
    // The driver also asks for the architecture floor, which this measurement does not run; its
    // object then gets no latency fields.
    if (found == results_.end()) {
        return;
    }
    const Result& r = found->second;
    j.stats("latency", percentiles(r.latency_us));
    j.stats("set_request", percentiles(r.request_us));
    j.field("lost", r.lost);
    j.key("latency_us");
    j.numbers(r.latency_us);
    j.key("set_request_us");
    j.numbers(r.request_us);
}

}  // namespace bench
