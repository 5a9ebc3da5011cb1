// pinpub-bench: measures the daemon against floor programs on the simulated board, in one
// run, prints a table and writes the raw figures as JSON (OUT/results.json). It must run
// where the board is mounted at /sys/class/gpio and port 12345 is free, i.e. under
// `scripts/run-simulated --private --net`. Each program's log goes to OUT/NAME.log.
//
// This driver only runs the measurements in turn and assembles their table rows and JSON;
// each measurement is a file of its own (latency, throughput, fanout, resources,
// instructions). Every
// wait is bounded; nothing here asserts a timing.
//
// usage: pinpub-bench --daemon PATH --floor PATH --architecture-floor PATH --valgrind PATH
//                     --out DIR [--quick] [--only MEASURE]... [--floor-pause-us N]
// --only runs the named measurements alone (latency, throughput, fanout, resources,
// instructions), e.g. while working on one of them. --floor-pause-us gives the minimal floor
// a pause of N us after each turn, as the daemon's watcher has (100 us).
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/fanout.h"
#include "bench/instructions.h"
#include "bench/latency.h"
#include "bench/resources.h"
#include "bench/session.h"
#include "bench/subscription_flood.h"
#include "bench/throughput.h"

namespace {

using namespace bench;

// Lets the fan-out's thousand connections (two descriptors each here, one in the daemon,
// which inherits the limit) fit.
void raise_file_limit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

Settings parse(int argc, char** argv)
{
    Settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                throw std::invalid_argument(a + " needs a value");
            }
            return argv[++i];
        };
        if (a == "--daemon") {
            s.daemon = value();
        } else if (a == "--floor") {
            s.floor = value();
        } else if (a == "--architecture-floor") {
            s.architecture_floor = value();
        } else if (a == "--valgrind") {
            s.valgrind = value();
        } else if (a == "--out") {
            s.out = value();
        } else if (a == "--only") {
            s.only.push_back(value());
        } else if (a == "--floor-pause-us") {
            s.floor_pause_us = std::stoi(value());
        } else if (a == "--quick") {
            s.quick = true;
        } else {
            throw std::invalid_argument("unknown argument " + a);
        }
    }
    if (s.daemon.empty() || s.floor.empty() || s.architecture_floor.empty() || s.valgrind.empty() || s.out.empty()) {
        throw std::invalid_argument(
            "usage: pinpub-bench --daemon PATH --floor PATH --architecture-floor PATH --valgrind PATH --out DIR "
            "[--quick]");
    }
    if (s.quick) {
        s.latency_edges = 300;
        s.trial_seconds = 0.4;
        s.bisect_steps = 1;
        s.search_seconds = 4;
        s.fanout_edges = 20;
        s.idle_seconds = 5;
        s.many_edges = 5000;
        s.flood_seconds = 3;
        s.startups = 3;
        s.pings = 300;
        s.instruction_edges = 300;
    }
    return s;
}

void write_results(const Session& session, const std::vector<std::unique_ptr<Measure>>& measures)
{
    const Settings& s = session.s;
    Json j;
    j.open('{');
    j.key("mode");
    j.string(s.quick ? "quick" : "full");
    j.field("latency_edges", s.latency_edges);
    j.field("latency_rate_per_s", s.latency_rate);
    j.field("trial_seconds", s.trial_seconds);
    j.field("idle_seconds", s.idle_seconds);
    j.field("many_edges", s.many_edges);
    j.field("instruction_edges", s.instruction_edges);
    j.field("floor_pause_us", s.floor_pause_us);
    for (const auto& m : measures) {
        m->json_top(j);
    }
    j.key("ratios");
    j.open('{');
    for (const auto& m : measures) {
        m->json_ratios(j);
    }
    j.close('}');
    for (const Target* t : {&session.daemon, &session.floor, &session.architecture_floor}) {
        j.key(t->name);
        j.open('{');
        for (const auto& m : measures) {
            m->json_target(j, t->name);
        }
        j.close('}');
    }
    j.close('}');
    const std::string path = s.out + "/results.json";
    std::ofstream out(path);
    out << j.text << "\n";
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
    printf("\nraw figures: %s\n", path.c_str());
}

}  // namespace

int main(int argc, char** argv)
{
    try {
        Settings settings = parse(argc, argv);
        raise_file_limit();
        mkdir(settings.out.c_str(), 0755);
        Session session(std::move(settings), pinpub::sim::BoardClient::default_dir());

        // The measurements, in the order they run and appear in the table.
        std::vector<std::unique_ptr<Measure>> measures;
        measures.push_back(std::make_unique<LatencyMeasure>());
        measures.push_back(std::make_unique<ThroughputMeasure>());
        measures.push_back(std::make_unique<FanoutMeasure>());
        measures.push_back(std::make_unique<ResourcesMeasure>());
        measures.push_back(std::make_unique<SubscriptionFloodMeasure>());
        measures.push_back(std::make_unique<InstructionsMeasure>());
        if (!session.s.only.empty()) {
            std::vector<std::unique_ptr<Measure>> chosen;
            for (auto& m : measures) {
                if (std::find(session.s.only.begin(), session.s.only.end(), m->name()) != session.s.only.end()) {
                    chosen.push_back(std::move(m));
                }
            }
            if (chosen.size() != session.s.only.size()) {
                throw std::invalid_argument("--only: unknown measurement among the names given");
            }
            measures = std::move(chosen);
        }
        for (const auto& m : measures) {
            m->run(session);
        }

        printf("\npinpub-bench (%s mode): daemon vs floor on the simulated board\n",
               session.s.quick ? "quick" : "full");
        if (session.s.floor_pause_us > 0) {
            printf("(the minimal floor pauses %d us after each turn)\n", session.s.floor_pause_us);
        }
        row("", "daemon", "floor", "ratio");
        for (const auto& m : measures) {
            m->print(session);
        }
        write_results(session, measures);
        fflush(stdout);
    } catch (const std::exception& e) {
        fprintf(stderr, "pinpub-bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
