// Sustained edge rates and the share of changes notified each on its own.
#include "throughput.h"

#include <algorithm>
#include <stdexcept>
#include <thread>
#include <tuple>

namespace bench {

namespace {

const std::vector<double> sweep_rates{1000, 2000, 4000, 8000};

std::string rate_text(double best, bool open_ended)
{
    char area[48];
    snprintf(area, sizeof area, "%s%.0f", open_ended ? ">=" : "", best);
    return area;
}

}  // namespace

void ThroughputMeasure::run(Session& session)
{
    for (const Target* t : {&session.daemon, &session.floor}) {
        fprintf(stderr, "pinpub-bench: %s: edge rate\n", t->name.c_str());
        session.reset();
        auto child = session.start(*t);
        Result& r = results_[t->name];
        r.rate1 = search(session, *t, *child, {latency_line});
        r.rate3 = search(session, *t, *child, all_lines);
        r.sweep1 = sweep(session, *t, *child, {latency_line});
        r.sweep3 = sweep(session, *t, *child, all_lines);
        if (child->has_ended()) {
            throw std::runtime_error(t->name + " ended during the measurements; see its log");
        }
    }
}

// Changes `lines` together at `rate` changes per second for the trial's duration, then
// checks that the subscriber ends with the final levels and that memory stayed flat.
ThroughputMeasure::Trial ThroughputMeasure::trial(Session& session, Child& child, Receivers& receivers,
                                                  const std::vector<int>& lines, double rate)
{
    Trial trial;
    trial.target = rate;
    trial.rss_before = rss_kib(child.pid());
    const long received_before = receivers.received();
    const auto count = static_cast<long>(rate * session.s.trial_seconds);
    const auto begin = Clock::now();
    std::vector<std::pair<int, int>> levels;
    for (long i = 0; i < count; ++i) {
        const auto due = begin + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(static_cast<double>(i) / rate));
        if (Clock::now() < due) {
            std::this_thread::sleep_until(due);  // pacing of the edges
        }
        levels.clear();
        for (const int pin : lines) {
            session.level[pin] = 1 - session.level[pin];
            levels.emplace_back(pin, session.level[pin]);
        }
        session.control.set(levels);
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
    trial.achieved = static_cast<double>(count) / elapsed;
    trial.final_ok = receivers.wait_levels(levels, Clock::now() + 1s);
    trial.delivered = static_cast<double>(receivers.received() - received_before) /
                      static_cast<double>(count * static_cast<long>(lines.size()));
    trial.rss_after = rss_kib(child.pid());
    // Flat: less than 512 KiB more after the trial than before it.
    trial.flat = trial.rss_after - trial.rss_before < 512;
    return trial;
}

// Doubles the rate from 500/s until a trial fails or the board cannot go faster, then halves
// the interval between the last good and the first bad rate a few times; bounded in time.
ThroughputMeasure::Rate ThroughputMeasure::search(Session& session, const Target& t, Child& child,
                                                  const std::vector<int>& lines)
{
    Rate result;
    Receivers receivers(t.port, 1);
    int level = session.level[latency_line];
    session.warm_up(receivers, level);
    session.level[latency_line] = level;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(session.s.search_seconds));
    // One trial at a low rate first, so that allocations made once are not counted as growth.
    trial(session, child, receivers, lines, 200);
    double good = 0;
    double bad = 0;
    for (double rate = 500; Clock::now() < deadline; rate *= 2) {
        const Trial tried = trial(session, child, receivers, lines, rate);
        result.trials.push_back(tried);
        if (tried.achieved < 0.9 * rate) {
            // The board's control channel is the limit: the rate that was reached counts.
            if (tried.good()) {
                good = std::max(good, tried.achieved);
                result.board_limited = true;
            } else {
                bad = tried.achieved;
            }
            break;
        }
        if (!tried.good()) {
            bad = rate;
            break;
        }
        good = rate;
    }
    result.time_limited = bad == 0 && !result.board_limited;
    for (int step = 0; bad > 0 && step < session.s.bisect_steps && Clock::now() < deadline; ++step) {
        const double rate = (good + bad) / 2;
        const Trial tried = trial(session, child, receivers, lines, rate);
        result.trials.push_back(tried);
        if (tried.good() && tried.achieved >= 0.9 * rate) {
            good = rate;
        } else {
            bad = rate;
        }
    }
    result.best = good;
    return result;
}

// One trial at each of a few fixed rates. Unlike a search for the best rate, the share of
// changes that reached the subscriber as notifications of their own is then compared at the
// same rates for both programs, which a single scheduling hiccup cannot shift.
std::vector<ThroughputMeasure::Trial> ThroughputMeasure::sweep(Session& session, const Target& t, Child& child,
                                                               const std::vector<int>& lines)
{
    Receivers receivers(t.port, 1);
    int level = session.level[latency_line];
    session.warm_up(receivers, level);
    session.level[latency_line] = level;
    std::vector<Trial> trials;
    for (const double rate : sweep_rates) {
        trials.push_back(trial(session, child, receivers, lines, rate));
    }
    return trials;
}

void ThroughputMeasure::print(const Session& session) const
{
    const Result& d = results_.at(session.daemon.name);
    const Result& f = results_.at(session.floor.name);
    printf("  sustained edge rate (level changes/s per line; final level reached, RSS flat)\n");
    row("  one line", rate_text(d.rate1.best, d.rate1.board_limited || d.rate1.time_limited),
        rate_text(f.rate1.best, f.rate1.board_limited || f.rate1.time_limited), ratio(d.rate1.best, f.rate1.best));
    row("  three lines at once", rate_text(d.rate3.best, d.rate3.board_limited || d.rate3.time_limited),
        rate_text(f.rate3.best, f.rate3.board_limited || f.rate3.time_limited), ratio(d.rate3.best, f.rate3.best));
    printf("  changes notified each on its own (%% of changes, per line)\n");
    for (const auto& [label, dt, ft] : {std::tuple<const char*, const std::vector<Trial>*, const std::vector<Trial>*>{
                                            "one line", &d.sweep1, &f.sweep1},
                                        {"three lines", &d.sweep3, &f.sweep3}}) {
        for (size_t i = 0; i < dt->size() && i < ft->size(); ++i) {
            const std::string text = std::string("  ") + label + " at " + num((*dt)[i].target) + "/s";
            row(text.c_str(), num(100 * (*dt)[i].delivered, "%.1f"), num(100 * (*ft)[i].delivered, "%.1f"),
                ratio((*dt)[i].delivered, (*ft)[i].delivered));
        }
    }
}

void ThroughputMeasure::json_ratios(Json& j) const
{
    const Result& d = results_.at("daemon");
    const Result& f = results_.at("floor");
    j.field("rate_one_line", f.rate1.best > 0 ? d.rate1.best / f.rate1.best : 0);
    j.field("rate_three_lines", f.rate3.best > 0 ? d.rate3.best / f.rate3.best : 0);
}

void ThroughputMeasure::write_trials(Json& j, const std::vector<Trial>& trials)
{
    j.open('[');
    for (const Trial& t : trials) {
        j.open('{');
        j.field("target_per_s", t.target);
        j.field("achieved_per_s", t.achieved);
        j.field("delivered_fraction", t.delivered);
        j.field("rss_before_kib", static_cast<double>(t.rss_before));
        j.field("rss_after_kib", static_cast<double>(t.rss_after));
        j.key("final_level_reached");
        j.boolean(t.final_ok);
        j.key("rss_flat");
        j.boolean(t.flat);
        j.close('}');
    }
    j.close(']');
}

void ThroughputMeasure::json_target(Json& j, const std::string& target) const
{
    const auto found = results_.find(target);
    if (found == results_.end()) {
        return;
    }
    const Result& r = found->second;
    for (const auto& [key, rate] :
         {std::pair<const char*, const Rate*>{"rate_one_line", &r.rate1}, {"rate_three_lines", &r.rate3}}) {
        j.key(key);
        j.open('{');
        j.field("best_per_s", rate->best);
        j.key("board_limited");
        j.boolean(rate->board_limited);
        j.key("time_limited");
        j.boolean(rate->time_limited);
        j.key("trials");
        write_trials(j, rate->trials);
        j.close('}');
    }
    for (const auto& [key, trials] : {std::pair<const char*, const std::vector<Trial>*>{"sweep_one_line", &r.sweep1},
                                      {"sweep_three_lines", &r.sweep3}}) {
        j.key(key);
        write_trials(j, *trials);
    }
}

}  // namespace bench
