// One measurement of the benchmark, a file of its own beside this one (latency.cpp,
// throughput.cpp, ...). The driver (main.cpp) runs each in turn, then asks each for its rows
// of the table and its parts of results.json. A new measurement is a new class of this
// shape, added to the driver's list.
#pragma once

#include <string>

#include "bench/figures.h"
#include "bench/session.h"

namespace bench {

class Measure {
public:
    virtual ~Measure() = default;

    // Its name for --only: "latency", "throughput", ...
    virtual const char* name() const = 0;

    // Measures the programs it compares; progress goes to standard error.
    virtual void run(Session& session) = 0;
    // Prints its rows of the table.
    virtual void print(const Session& session) const = 0;
    // Its fields on the top level of results.json, if any.
    virtual void json_top(Json&) const {}
    // Its entries of the top level's "ratios" object, if any.
    virtual void json_ratios(Json&) const {}
    // Its fields in the object of the program named `target` ("daemon", "floor", ...), if any.
    virtual void json_target(Json&, const std::string& /*target*/) const {}
};

}  // namespace bench
