// Instruction counts per edge from callgrind runs with and without edges.
#include "instructions.h"

#include <fstream>
#include <stdexcept>

namespace bench {

namespace {

// The total of all threads' instructions in a callgrind output file ("totals:" or, from
// older versions, "summary:").
double total_instructions(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    // A negative start value means no total was found, so a file that cannot be opened, which
    // yields no lines, ends in the throw below as well.
    double summary = -1;
    while (std::getline(in, line)) {
        if (line.rfind("totals:", 0) == 0) {
            // Seven characters are the length of the prefix; stod skips the blanks after it and
            // stops after the first number. Returning here lets this line win over a "summary:"
            // line read earlier.
            return std::stod(line.substr(7));
        }
        if (line.rfind("summary:", 0) == 0) {
            summary = std::stod(line.substr(8));
        }
    }
    if (summary < 0) {
        throw std::runtime_error("no instruction total in " + path + "; see the callgrind log beside it");
    }
    return summary;
}

}  // namespace

// Subtracting the two runs removes what both contain: start, warm-up and stop. The edge counts are
// subtracted too, since the warm-ups may differ in length. With 305 edges at 4,000,000
// instructions and 5 edges at 1,000,000, the result is 3,000,000 / 300 = 10,000. It is 0 when the
// first run had no more edges than the second.
double InstructionsMeasure::Result::per_edge() const
{
    const int edges = with_edges.edges - without_edges.edges;
    return edges > 0 ? (with_edges.instructions - without_edges.instructions) / edges : 0;
}

void InstructionsMeasure::run(Session& session)
{
    for (const Target* t : {&session.daemon, &session.floor, &session.architecture_floor}) {
        fprintf(stderr, "pinpub-bench: %s: instructions per edge (callgrind)\n", t->name.c_str());
        Result& r = results_[t->name];
        r.with_edges = count(session, *t, session.s.instruction_edges, "edges");
        // Zero edges still means a full start, warm-up and stop, which is the base that per_edge()
        // subtracts.
        r.without_edges = count(session, *t, 0, "none");
    }
}

// One run of `t` under callgrind: start, a subscriber warmed up, `edges` edges, stop.
InstructionsMeasure::Count InstructionsMeasure::count(Session& session, const Target& t, int edges,
                                                      const std::string& tag)
{
    // The tag keeps the files of a program's two runs apart.
    const std::string base = session.s.out + "/callgrind." + t.name + "." + tag;
    std::vector<std::string> argv{session.s.valgrind, "--tool=callgrind", "--callgrind-out-file=" + base + ".out",
                                  "--log-file=" + base + ".log"};
    argv.insert(argv.end(), t.argv.begin(), t.argv.end());
    // Same name and port as the target, but the command line now begins with valgrind and ends
    // with the program's own arguments.
    const Target measured{t.name, argv, t.port};
    session.reset();
    Count result;
    {
        const auto child = session.start(measured);
        Receivers receivers(t.port, 1);
        int level = session.level[latency_line];
        // Every toggle of the warm-up is an edge the program handled too.
        result.edges = edges + session.warm_up(receivers, level);
        for (int i = 0; i < edges; ++i) {
            // Each step must flip the level, because setting the level the line already has makes
            // no edge.
            level = 1 - level;
            // Armed before the level is set, so that a fast notification cannot arrive before it
            // is expected.
            receivers.arm(std::to_string(latency_line) + ":" + std::to_string(level));
            const auto sent = Clock::now();
            session.control.set({{latency_line, level}});
            if (!receivers.wait_all(sent + 5s)) {
                // A lost edge stays in result.edges, so it still counts in the divisor of
                // per_edge().
                ++result.lost;
            }
        }
        session.level[latency_line] = level;
        // The program must have ended before the total is read, as callgrind writes its totals at
        // exit.
        if (child->stop() != 0) {
            throw std::runtime_error(t.name + " under callgrind did not end cleanly; see " + base + ".log");
        }
    }
    result.instructions = total_instructions(base + ".out");
    return result;
}

void InstructionsMeasure::print(const Session& session) const
{
    const double d = results_.at(session.daemon.name).per_edge();
    const double f = results_.at(session.floor.name).per_edge();
    const double a = results_.at(session.architecture_floor.name).per_edge();
    printf("  instructions per edge, all threads (callgrind; %d edges less a run without them)\n",
           session.s.instruction_edges);
    row("  minimal floor: one thread, no log", num(d), num(f), ratio(d, f));
    row("  architecture floor: + thread hop, XPUB", num(d), num(a), ratio(d, a));
    int lost = 0;
    for (const auto& [name, r] : results_) {
        // The run without edges adds 0 here, since its loop never turns.
        lost += r.with_edges.lost + r.without_edges.lost;
    }
    if (lost > 0) {
        printf("  (%d of those edges reached no subscriber in 5 s)\n", lost);
    }
}

// The keys must equal the target names that run() stored, or at() throws. A floor cost of 0 or
// less gives the ratio 0 instead of a division.
void InstructionsMeasure::json_ratios(Json& j) const
{
    const double d = results_.at("daemon").per_edge();
    const double f = results_.at("floor").per_edge();
    const double a = results_.at("architecture_floor").per_edge();
    j.field("instructions_per_edge", f > 0 ? d / f : 0);
    j.field("instructions_per_edge_architecture", a > 0 ? d / a : 0);
}

void InstructionsMeasure::json_target(Json& j, const std::string& target) const
{
    const auto found = results_.find(target);
    if (found == results_.end()) {
        return;
    }
    const Result& r = found->second;
    j.field("instructions_per_edge", r.per_edge());
    j.key("instructions");
    j.open('{');
    for (const auto& [key, c] :
         {std::pair<const char*, const Count*>{"with_edges", &r.with_edges}, {"without_edges", &r.without_edges}}) {
        j.key(key);
        j.open('{');
        j.field("instructions", c->instructions);
        j.field("edges", c->edges);
        j.field("lost", c->lost);
        j.close('}');
    }
    j.close('}');
}

}  // namespace bench
