// Instructions per edge: each program runs under callgrind (every thread counted), once with
// a number of edges, each awaited at a subscriber before the next, and once without them;
// the difference over the difference in edges is the cost of one edge, without the start and
// the stop. A count of instructions does not depend on the machine's load, unlike a time.
// For the daemon, the minimal floor and the architecture floor (the daemon's threads and
// sockets and nothing else), so that the table shows what the thread hop costs and what the
// daemon's own work costs.
#pragma once

#include <map>
#include <string>

#include "bench/measure.h"

namespace bench {

class InstructionsMeasure : public Measure {
public:
    const char* name() const override { return "instructions"; }
    void run(Session& session) override;
    void print(const Session& session) const override;
    void json_ratios(Json& j) const override;
    void json_target(Json& j, const std::string& target) const override;

private:
    struct Count {
        double instructions = 0;
        int edges = 0;  // warm-up edges included
        int lost = 0;  // edges without a notification in 5 s
    };
    struct Result {
        Count with_edges, without_edges;
        double per_edge() const;
    };
    static Count count(Session& session, const Target& t, int edges, const std::string& tag);

    std::map<std::string, Result> results_;
};

}  // namespace bench
