// The shared parts of the measurements.
#include "session.h"

#include <stdexcept>

namespace bench {

namespace {

std::vector<std::string> floor_argv(const Settings& s)
{
    std::vector<std::string> argv{s.floor};
    if (s.floor_pause_us > 0) {
        argv.insert(argv.end(), {"--pause-us", std::to_string(s.floor_pause_us)});
    }
    argv.insert(argv.end(), {std::to_string(floor_port), "17", "23", "24"});
    return argv;
}

}  // namespace

Session::Session(Settings settings, const std::string& board_dir)
    : s(std::move(settings)),
      daemon{"daemon", {s.daemon}, daemon_port},
      floor{"floor", floor_argv(s), floor_port},
      architecture_floor{"architecture_floor",
                         {s.architecture_floor, std::to_string(architecture_floor_port), "17", "23", "24"},
                         architecture_floor_port},
      board(board_dir),
      control(board_dir)
{
}

void Session::reset()
{
    board.reset();
    level.clear();
}

std::unique_ptr<Child> Session::start(const Target& t)
{
    auto child = std::make_unique<Child>(t.argv, log_path(t));
    if (!wait_for_port(t.port, 20s)) {
        throw std::runtime_error(t.name + " did not accept connections on its port within 20 s");
    }
    return child;
}

int Session::warm_up(Receivers& receivers, int& line_level)
{
    const auto deadline = Clock::now() + 60s;
    for (int toggles = 1; Clock::now() < deadline; ++toggles) {
        line_level = 1 - line_level;
        receivers.arm(std::to_string(latency_line) + ":" + std::to_string(line_level));
        control.set({{latency_line, line_level}});
        if (receivers.wait_all(Clock::now() + 300ms)) {
            return toggles;
        }
    }
    throw std::runtime_error("subscribers got no notification within 60 s");
}

}  // namespace bench
