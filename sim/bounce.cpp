// How a contact bounces; see bounce.h.
#include "sim/bounce.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iomanip>
#include <sstream>
#include <stdexcept>

namespace pinpub::sim {

namespace {

// A number in [0, 1) from the generator's 53 high bits: unlike the standard distributions,
// the same on every standard library.
double unit(std::mt19937_64& random)
{
    // Dropping 11 of 64 bits leaves 53, which a double holds exactly. The largest result is 1 -
    // 2^-53, so 1 itself is never returned.
    return static_cast<double>(random() >> 11) * 0x1.0p-53;
}

double parse_ms(const std::string& word)
{
    char* end = nullptr;
    // strtod() sets errno on a range error but does not clear it on success, so an old ERANGE
    // would otherwise refuse a good number.
    errno = 0;
    const double value = std::strtod(word.c_str(), &end);
    // The end pointer must reach the end of the word, so "3ms" is refused. An empty word would
    // pass that test and needs its own.
    if (word.empty() || end != word.c_str() + word.size() || errno == ERANGE || !std::isfinite(value)) {
        throw std::invalid_argument("--bounce-ms takes LOW..HIGH or one time, in ms, got \"" + word + "\"");
    }
    return value;
}

}  // namespace

void Bounce::validate(const std::string& option) const
{
    if (count < 0 || count > kMaxCount) {
        throw std::invalid_argument(option + " must be 0.." + std::to_string(kMaxCount));
    }
    // The comparisons are negated so that a NaN, for which each of them is false, is refused too.
    if (!(low_ms > 0.0) || !(low_ms <= high_ms) || !(high_ms <= kMaxMs)) {
        throw std::invalid_argument("--bounce-ms must be LOW..HIGH with 0 < LOW <= HIGH <= 1000");
    }
}

void Bounce::parse_range(const std::string& text)
{
    // "0.3..3" gives 0.3 and 3, and "5" gives 5 for both ends. A missing end, as in "..3", reaches
    // parse_ms() as an empty word and throws.
    const std::size_t dots = text.find("..");
    if (dots == std::string::npos) {
        low_ms = high_ms = parse_ms(text);
        return;
    }
    low_ms = parse_ms(text.substr(0, dots));
    high_ms = parse_ms(text.substr(dots + 2));
}

std::string Bounce::range() const
{
    std::ostringstream out;
    out << std::setprecision(15) << low_ms << ".." << high_ms;
    return out.str();
}

std::chrono::microseconds Bounce::longest() const
{
    // Rounds up so that no drawn bounce is longer than this: 0.0004 ms gives 1 microsecond, not 0.
    return std::chrono::microseconds(static_cast<long long>(std::ceil(high_ms * 1000.0)));
}

void Bounce::add(std::vector<LevelStep>& steps, std::chrono::microseconds at, int line, int level, int bounces,
                 std::mt19937_64& random) const
{
    steps.push_back({at, line, level});
    // A clean change draws nothing, so it leaves the generator where it was for the changes after
    // it.
    if (bounces <= 0) {
        return;
    }
    const double length_us = (low_ms + (high_ms - low_ms) * unit(random)) * 1000.0;
    std::vector<long long> offsets;
    // Yields 2 * bounces - 1 moments, and the end of the bounce makes the number even. With 2
    // bounces to level 1 the steps after the first are 0, 1, 0, 1, so the line always ends on the
    // new level.
    for (int i = 0; i + 1 < 2 * bounces; ++i) {
        offsets.push_back(std::llround(length_us * unit(random)));
    }
    std::sort(offsets.begin(), offsets.end());
    offsets.push_back(std::llround(length_us));
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        steps.push_back({at + std::chrono::microseconds(offsets[i]), line, i % 2 == 0 ? 1 - level : level});
    }
}

}  // namespace pinpub::sim
