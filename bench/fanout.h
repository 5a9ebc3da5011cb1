// Fan-out: latency from the board's control request to the last of 1, 10, 100 and 1000
// subscribers, for the daemon and the floor, each on a fresh start.
#pragma once

#include <map>
#include <vector>

#include "bench/measure.h"

namespace bench {

class FanoutMeasure : public Measure {
public:
    const char* name() const override { return "fanout"; }
    void run(Session& session) override;
    void print(const Session& session) const override;
    void json_target(Json& j, const std::string& target) const override;

private:
    struct Result {
        std::map<int, std::vector<double>> latency_us;  // by number of subscribers
        std::map<int, int> lost;
    };
    std::map<std::string, Result> results_;
};

}  // namespace bench
