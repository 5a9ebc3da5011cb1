// Line number lists for `pinpub-sim serve --lines`; see line_list.h.
#include "sim/line_list.h"

#include <sstream>
#include <stdexcept>

namespace pinpub::sim {

namespace {

// Takes one to five digits and nothing else, so an empty text, a sign or a blank is refused. The
// length test stands before std::stoi and keeps its input at 99999 or less, which fits an int;
// 70000 gets that far and is then refused by range. `list` serves only the error message.
int parse_number(const std::string& text, const std::string& list)
{
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(text) > kMaxLineNumber) {
        throw std::invalid_argument("bad line list \"" + list + "\": \"" + text + "\" is not a line number 0.." +
                                    std::to_string(kMaxLineNumber));
    }
    return std::stoi(text);
}

}  // namespace

std::set<int> parse_line_list(const std::string& list)
{
    std::set<int> lines;
    std::istringstream in(list);
    for (std::string item; std::getline(in, item, ',');) {
        // Without a dash, substr(0, npos) takes the whole item, so "17" gives first = last = 17.
        // Only the first dash splits: "1-2-3" leaves "2-3" as the end, which parse_number refuses.
        const std::size_t dash = item.find('-');
        const int first = parse_number(item.substr(0, dash), list);
        const int last = dash == std::string::npos ? first : parse_number(item.substr(dash + 1), list);
        if (last < first) {
            throw std::invalid_argument("bad line list \"" + list + "\": range " + item + " runs backwards");
        }
        for (int line = first; line <= last; ++line) {
            lines.insert(line);
        }
    }
    // std::getline gives no item after a final comma, so "17," would pass as "17" without the test
    // of the last character. An empty list leaves `lines` empty, and that test comes first because
    // back() must not be called on an empty string.
    if (lines.empty() || list.back() == ',') {
        throw std::invalid_argument("bad line list \"" + list + "\": expected e.g. 0-27 or 17,23,24");
    }
    return lines;
}

std::string format_line_list(const std::set<int>& lines)
{
    std::string list;
    for (auto it = lines.begin(); it != lines.end();) {
        const int first = *it;
        int last = first;
        // The set is in ascending order, so a run ends at the first gap: 17, 23, 24 becomes
        // "17,23-24". This loop moves `it` on to the next run, which is why the outer loop has no
        // step of its own.
        for (++it; it != lines.end() && *it == last + 1; ++it) {
            last = *it;
        }
        list += (list.empty() ? "" : ",") + std::to_string(first);
        if (last != first) {
            list += "-" + std::to_string(last);
        }
    }
    return list;
}

std::vector<Chip> parse_chip_list(const std::string& list)
{
    // Returns the exception instead of throwing it, so each caller writes `throw bad(...)`.
    const auto bad = [&](const std::string& why) {
        return std::invalid_argument("bad chip list \"" + list + "\": " + why +
                                     "; expected BASE:NGPIO[:LABEL] items, e.g. 512:58:pinctrl-bcm2711,570:8");
    };
    std::vector<Chip> chips;
    std::set<int> lines;
    std::istringstream in(list);
    for (std::string item; std::getline(in, item, ',');) {
        const std::size_t colon = item.find(':');
        if (colon == std::string::npos) {
            throw bad("\"" + item + "\" has no NGPIO");
        }
        // Only the first two colons split the item; a later one stays in the label, so
        // "512:58:a:b" has the label "a:b".
        const std::size_t second = item.find(':', colon + 1);
        Chip chip;
        chip.base = parse_number(item.substr(0, colon), list);
        chip.ngpio = parse_number(
            item.substr(colon + 1, second == std::string::npos ? std::string::npos : second - colon - 1), list);
        chip.label = second == std::string::npos ? "unknown" : item.substr(second + 1);
        if (chip.ngpio == 0 || chip.base + chip.ngpio - 1 > kMaxLineNumber) {
            throw bad("chip " + item + " has no lines or ends beyond " + std::to_string(kMaxLineNumber));
        }
        if (chip.label.empty() || chip.label.find_first_of("\n/") != std::string::npos) {
            throw bad("chip " + item + " has an empty label or one with a newline or slash");
        }
        // `lines` gathers the lines of the chips so far, and insert() reports one already there:
        // in "512:58,569:8" the first chip ends at 569, so the second is refused.
        for (int line = chip.base; line < chip.base + chip.ngpio; ++line) {
            if (!lines.insert(line).second) {
                throw bad("chip " + item + " shares line " + std::to_string(line) + " with another chip");
            }
        }
        chips.push_back(chip);
    }
    if (chips.empty() || list.back() == ',') {
        throw bad("no chip");
    }
    return chips;
}

std::set<int> chip_lines(const std::vector<Chip>& chips)
{
    std::set<int> lines;
    for (const Chip& chip : chips) {
        for (int line = chip.base; line < chip.base + chip.ngpio; ++line) {
            lines.insert(line);
        }
    }
    return lines;
}

}  // namespace pinpub::sim
