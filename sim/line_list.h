// The set of line numbers a board has, written as a list of numbers and ranges: "0-27",
// "17,23,24,500-540". Parsing rejects anything else with std::invalid_argument.
#pragma once

#include <set>
#include <string>

namespace pinpub::sim {

constexpr int kMaxLineNumber = 65535;

std::set<int> parse_line_list(const std::string& list);

// The shortest list that gives `lines` back, e.g. "0-27" or "17,23-24".
std::string format_line_list(const std::set<int>& lines);

}  // namespace pinpub::sim
