// What every measurement shares: the settings, the programs under measurement, the board and
// its control channel, the last level set on each line, and the two steps every measurement
// starts with (start a program and wait for its port; warm its subscribers up).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/child.h"
#include "bench/control.h"
#include "bench/receivers.h"
#include "sim/board_client.h"

namespace bench {

constexpr int daemon_port = 12345;
constexpr int floor_port = 12346;
constexpr int architecture_floor_port = 12347;
constexpr int latency_line = 17;
const std::vector<int> all_lines{17, 23, 24};

struct Settings {
    std::string daemon;
    std::string floor;
    std::string architecture_floor;
    std::string valgrind;
    std::string out;
    bool quick = false;
    std::vector<std::string> only;  // measurements to run; all when empty
    // Counts and durations; the quick mode shrinks them.
    int latency_edges = 2000;
    double latency_rate = 200;
    double trial_seconds = 1.5;
    int bisect_steps = 3;
    double search_seconds = 40;
    int fanout_edges = 200;
    double idle_seconds = 30;
    int many_edges = 100000;
    double flood_seconds = 10;
    int startups = 10;
    int pings = 2000;
    int instruction_edges = 2000;
    // A pause after each turn of the minimal floor (0: none), to compare with the daemon's.
    int floor_pause_us = 0;
};

// One program under measurement: its name in the table and results.json, how to start it
// and where it publishes.
struct Target {
    std::string name;
    std::vector<std::string> argv;
    int port;
};

class Session {
public:
    Session(Settings settings, const std::string& board_dir);

    const Settings s;
    // The daemon and the minimal floor (one thread: poll, read, rewind, send; no log).
    const Target daemon;
    const Target floor;
    // The daemon's architecture and nothing else: a watcher thread polls and sends each text
    // over an inproc PAIR to the main thread, which publishes it on an XPUB socket; no log.
    const Target architecture_floor;
    pinpub::sim::BoardClient board;
    Control control;
    std::map<int, int> level;  // last level set on each line

    // The board back to its start state (nothing exported, every line low).
    void reset();
    std::string log_path(const Target& t) const { return s.out + "/" + t.name + ".log"; }
    // Starts `t` and waits (at most 20 s) until its port accepts connections.
    std::unique_ptr<Child> start(const Target& t);
    // Toggles the latency line until every subscriber has a notification, so that every
    // connection and subscription is in place before anything is measured.
    // Returns the number of toggles it made.
    int warm_up(Receivers& receivers, int& line_level);
};

}  // namespace bench
