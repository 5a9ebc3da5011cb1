// Throughput and share: the highest sustained edge rate (one line, three lines at once) at
// which the subscriber ends with the final levels and resident memory stays flat; and, at a
// few fixed rates, the share of changes that reach the subscriber each as a notification of
// its own. For the daemon and the floor, each on a fresh start.
#pragma once

#include <map>
#include <vector>

#include "bench/measure.h"

namespace bench {

class ThroughputMeasure : public Measure {
public:
    const char* name() const override { return "throughput"; }
    void run(Session& session) override;
    void print(const Session& session) const override;
    void json_ratios(Json& j) const override;
    void json_target(Json& j, const std::string& target) const override;

private:
    struct Trial {
        double target = 0, achieved = 0, delivered = 0;
        long rss_before = 0, rss_after = 0;
        bool final_ok = false, flat = false;
        bool good() const { return final_ok && flat; }
    };
    struct Rate {
        double best = 0;
        bool board_limited = false;
        // The search's time ran out before any rate failed: the best is a lower bound.
        bool time_limited = false;
        std::vector<Trial> trials;
    };
    struct Result {
        Rate rate1, rate3;
        // Trials at fixed rates: the share of changes notified each on its own.
        std::vector<Trial> sweep1, sweep3;
    };

    static Trial trial(Session& session, Child& child, Receivers& receivers, const std::vector<int>& lines,
                       double rate);
    static Rate search(Session& session, const Target& t, Child& child, const std::vector<int>& lines);
    static std::vector<Trial> sweep(Session& session, const Target& t, Child& child, const std::vector<int>& lines);
    static void write_trials(Json& j, const std::vector<Trial>& trials);

    std::map<std::string, Result> results_;
};

}  // namespace bench
