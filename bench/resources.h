// Resources: CPU time over a quiet period, resident memory after the start and after many
// edges, and start-up (exec to the port accepting TCP connections), for the daemon and the
// floor.
#pragma once

#include <map>
#include <vector>

#include "bench/measure.h"

namespace bench {

class ResourcesMeasure : public Measure {
public:
    const char* name() const override { return "resources"; }
    void run(Session& session) override;
    void print(const Session& session) const override;
    void json_target(Json& j, const std::string& target) const override;

private:
    struct Result {
        double idle_cpu = 0;
        long rss_start = 0, rss_many = 0;
        double many_seconds = 0;
        std::vector<double> startup_us;
    };
    static void idle_and_many(Session& session, const Target& t, Result& r);
    static void startup(Session& session, const Target& t, Result& r);

    std::map<std::string, Result> results_;
};

}  // namespace bench
