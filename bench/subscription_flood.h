// Subscription flood: one XSUB peer of a program's port sends the same subscription message
// as fast as it can for a while (flood.h), and the program's resident memory before and at
// its peak and the rate of the lines its log gains are taken, for the daemon and the floor.
#pragma once

#include <map>
#include <string>

#include "bench/flood.h"
#include "bench/measure.h"

namespace bench {

class SubscriptionFloodMeasure : public Measure {
public:
    const char* name() const override { return "flood"; }
    void run(Session& session) override;
    void print(const Session& session) const override;
    void json_target(Json& j, const std::string& target) const override;

private:
    std::map<std::string, FloodFigures> results_;
};

}  // namespace bench
