// Idle CPU, memory and start-up time.
#include "resources.h"

#include <stdexcept>
#include <thread>

namespace bench {

void ResourcesMeasure::run(Session& session)
{
    for (const Target* t : {&session.daemon, &session.floor}) {
        Result& r = results_[t->name];
        fprintf(stderr, "pinpub-bench: %s: idle cost, memory after %d edges\n", t->name.c_str(), session.s.many_edges);
        idle_and_many(session, *t, r);
        fprintf(stderr, "pinpub-bench: %s: start-up\n", t->name.c_str());
        startup(session, *t, r);
    }
}

void ResourcesMeasure::idle_and_many(Session& session, const Target& t, Result& r)
{
    session.reset();
    auto child = session.start(t);
    // Settled: the start's own work is over once the port accepts connections and a moment
    // has passed; the idle period begins then.
    std::this_thread::sleep_for(200ms);
    r.rss_start = rss_kib(child->pid());
    const double cpu_before = cpu_seconds(child->pid());
    const auto idle = std::chrono::duration<double>(session.s.idle_seconds);
    std::this_thread::sleep_for(idle);  // the measured idle period itself
    r.idle_cpu = cpu_seconds(child->pid()) - cpu_before;

    Receivers receivers(t.port, 1);
    int level = session.level[latency_line];
    session.warm_up(receivers, level);
    const auto begin = Clock::now();
    for (int i = 0; i < session.s.many_edges; ++i) {
        level = 1 - level;
        session.control.set({{latency_line, level}});
    }
    r.many_seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    receivers.wait_levels({{latency_line, level}}, Clock::now() + 5s);
    session.level[latency_line] = level;
    r.rss_many = rss_kib(child->pid());
}

void ResourcesMeasure::startup(Session& session, const Target& t, Result& r)
{
    for (int i = 0; i < session.s.startups; ++i) {
        session.reset();
        Child child(t.argv, session.log_path(t));
        const auto ready = wait_for_port(t.port, 20s);
        if (!ready) {
            throw std::runtime_error(t.name + " did not accept connections within 20 s of its start");
        }
        r.startup_us.push_back(micros(*ready - child.started()));
    }
}

void ResourcesMeasure::print(const Session& session) const
{
    const Settings& s = session.s;
    const Result& d = results_.at(session.daemon.name);
    const Result& f = results_.at(session.floor.name);
    printf("  idle and memory\n");
    const std::string idle_label = "  CPU seconds over " + num(s.idle_seconds) + " s idle";
    row(idle_label.c_str(), num(d.idle_cpu, "%.2f"), num(f.idle_cpu, "%.2f"), "");
    row("  VmRSS after start (KiB)", num(static_cast<double>(d.rss_start)), num(static_cast<double>(f.rss_start)),
        ratio(static_cast<double>(d.rss_start), static_cast<double>(f.rss_start)));
    const std::string many_label = "  VmRSS after " + std::to_string(s.many_edges) + " edges (KiB)";
    row(many_label.c_str(), num(static_cast<double>(d.rss_many)), num(static_cast<double>(f.rss_many)),
        ratio(static_cast<double>(d.rss_many), static_cast<double>(f.rss_many)));
    row("  those edges took (s)", num(d.many_seconds, "%.1f"), num(f.many_seconds, "%.1f"), "");
    const Percentiles ds = percentiles(d.startup_us);
    const Percentiles fs = percentiles(f.startup_us);
    const std::string start_label = "  start-up to port open, " + std::to_string(s.startups) + " runs (ms p50/max)";
    row(start_label.c_str(), num(ds.p50 / 1000, "%.1f") + " / " + num(ds.max / 1000, "%.1f"),
        num(fs.p50 / 1000, "%.1f") + " / " + num(fs.max / 1000, "%.1f"), ratio(ds.p50, fs.p50));
}

void ResourcesMeasure::json_target(Json& j, const std::string& target) const
{
    const auto found = results_.find(target);
    if (found == results_.end()) {
        return;
    }
    const Result& r = found->second;
    j.field("idle_cpu_seconds", r.idle_cpu);
    j.field("rss_start_kib", static_cast<double>(r.rss_start));
    j.field("rss_after_many_kib", static_cast<double>(r.rss_many));
    j.field("many_edges_seconds", r.many_seconds);
    j.stats("startup", percentiles(r.startup_us));
    j.key("startup_us");
    j.numbers(r.startup_us);
}

}  // namespace bench
