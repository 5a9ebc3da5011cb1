// Latency to the last of many subscribers.
#include "fanout.h"

#include <stdexcept>
#include <thread>

namespace bench {

void FanoutMeasure::run(Session& session)
{
    for (const Target* t : {&session.daemon, &session.floor}) {
        fprintf(stderr, "pinpub-bench: %s: fan-out\n", t->name.c_str());
        session.reset();
        const auto child = session.start(*t);
        Result& r = results_[t->name];
        for (const int count : {1, 10, 100, 1000}) {
            Receivers receivers(t->port, count);
            int level = session.level[latency_line];
            session.warm_up(receivers, level);
            auto& samples = r.latency_us[count];
            int lost = 0;
            const auto period = std::chrono::milliseconds(count >= 1000 ? 20 : 10);
            auto next = Clock::now();
            for (int i = 0; i < session.s.fanout_edges; ++i) {
                std::this_thread::sleep_until(next);
                next += period;
                level = 1 - level;
                receivers.arm(std::to_string(latency_line) + ":" + std::to_string(level));
                const auto before = Clock::now();
                session.control.set({{latency_line, level}});
                const auto got = receivers.wait_all(before + 5s);
                if (got) {
                    samples.push_back(micros(*got - before));
                } else {
                    ++lost;
                }
            }
            r.lost[count] = lost;
            session.level[latency_line] = level;
        }
        if (child->has_ended()) {
            throw std::runtime_error(t->name + " ended during the measurements; see its log");
        }
    }
}

void FanoutMeasure::print(const Session& session) const
{
    const Result& d = results_.at(session.daemon.name);
    const Result& f = results_.at(session.floor.name);
    printf("  fan-out: latency to the last subscriber, %d edges each (us, p50 / p99)\n", session.s.fanout_edges);
    for (const auto& [count, samples] : d.latency_us) {
        const Percentiles dp = percentiles(samples);
        const Percentiles fp = percentiles(f.latency_us.at(count));
        const std::string label = "  " + std::to_string(count) + " subscriber" + (count > 1 ? "s" : "");
        row(label.c_str(), num(dp.p50) + " / " + num(dp.p99), num(fp.p50) + " / " + num(fp.p99), ratio(dp.p50, fp.p50));
    }
}

void FanoutMeasure::json_target(Json& j, const std::string& target) const
{
    const auto found = results_.find(target);
    if (found == results_.end()) {
        return;
    }
    const Result& r = found->second;
    j.key("fanout");
    j.open('{');
    for (const auto& [count, samples] : r.latency_us) {
        j.key(std::to_string(count));
        j.open('{');
        j.stats("latency_to_last", percentiles(samples));
        j.field("lost", r.lost.at(count));
        j.key("latency_to_last_us");
        j.numbers(samples);
        j.close('}');
    }
    j.close('}');
}

}  // namespace bench
