// A subscription flood against the daemon and the floor.
#include "subscription_flood.h"

#include <cstdio>
#include <thread>

namespace bench {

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
}

}  // namespace bench
