// Subscription floods: one XSUB peer of a program's port sends the same subscription message
// as fast as it can for a while (flood.h), and the program's resident memory before and at
// its peak and the rate of the lines its log gains are taken, for the daemon and the floor.
// Then, for the daemon alone (the floor has no bound): its CPU time while quiet subscribers
// are connected, and a peer that subscribes to ever new prefixes until the daemon sheds it
// (or it leaves), while line 17 changes 100 times a second for a good subscriber on another
// address: the daemon's peak memory, the edges the good subscriber got, the longest gap
// between two of them, and how long the daemon then takes to end on SIGTERM.
#pragma once

#include <map>
#include <string>

#include "bench/flood.h"
#include "bench/measure.h"

namespace bench {

struct LeavingFloodFigures {
    int quiet_subscribers = 0;
    double quiet_cpu_seconds = 0;  // over Settings::idle_seconds
    long rss_before_kib = 0;
    long rss_peak_kib = 0;
    std::size_t edges_sent = 0;
    std::size_t edges_received = 0;
    double longest_gap_ms = 0;
    double sigterm_ms = 0;
    bool exit_zero = false;
    long shed_lines = 0;
};

class SubscriptionFloodMeasure : public Measure {
public:
    const char* name() const override { return "flood"; }
    void run(Session& session) override;
    void print(const Session& session) const override;
    void json_target(Json& j, const std::string& target) const override;

private:
    LeavingFloodFigures leaving_flood(Session& session);

    std::map<std::string, FloodFigures> results_;
    LeavingFloodFigures leaving_;
    std::string daemon_name_;
};

}  // namespace bench
