// The set of line numbers a board has, written as a list of numbers and ranges: "0-27",
// "17,23,24,500-540"; and a board's GPIO chips, written as BASE:NGPIO[:LABEL] items:
// "512:58:pinctrl-bcm2711,570:8". Parsing rejects anything else with std::invalid_argument.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace pinpub::sim {

constexpr int kMaxLineNumber = 65535;

std::set<int> parse_line_list(const std::string& list);

// The shortest list that gives `lines` back, e.g. "0-27" or "17,23-24".
std::string format_line_list(const std::set<int>& lines);

// One GPIO chip of the board: lines base .. base+ngpio-1. A chip given without a label gets
// the kernel's label for such a chip, "unknown".
struct Chip {
    int base = 0;
    int ngpio = 0;
    std::string label;
};

// Chips in the order given; they must not share a line.
std::vector<Chip> parse_chip_list(const std::string& list);

// The lines of all `chips`.
std::set<int> chip_lines(const std::vector<Chip>& chips);

}  // namespace pinpub::sim
