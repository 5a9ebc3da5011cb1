// Latency: from just before the board's control request to the receive in a SUB client over
// TCP on 127.0.0.1, for the daemon and the floor, in alternating blocks each on a fresh start
// (so that a change in the shared machine's load falls on both alike); and the board's own
// request time, which both figures contain.
#pragma once

#include <map>
#include <vector>

#include "bench/measure.h"

namespace bench {

class LatencyMeasure : public Measure {
public:
    const char* name() const override { return "latency"; }
    void run(Session& session) override;
    void print(const Session& session) const override;
    void json_top(Json& j) const override;
    void json_ratios(Json& j) const override;
    void json_target(Json& j, const std::string& target) const override;

private:
    struct Result {
        std::vector<double> latency_us, request_us;
        int lost = 0;  // edges without a notification in 2 s
    };
    void measure(Session& session, const Target& t, Result& r, int edges);

    std::vector<double> pings_;
    std::map<std::string, Result> results_;
};

}  // namespace bench
