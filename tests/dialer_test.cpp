// The rotary dial decoder alone: scripts of line changes, played on its two handlers, and the
// digits it logs and the state it ends in; then the decoder behind the filters that keep
// contact bounce from it, fed with trains of timed changes as a dial makes them and as the
// watcher reads them, on a clock the test drives.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "log_capture.h"
#include "watch/dial_contacts.h"
#include "watch/dialer.h"
#include "watch/settle_filter.h"

using namespace pinpub;

namespace {

// Plays `script` on `decoder`: "d<v>" is a change of the dial contact to v, "p<v>" one of the
// pulse contact, "P<n>" n whole pulses (the pulse contact to 1 and back to 0, n times), "s<v>"
// the dial contact's level as the watcher's start reads it.
void play(dialer& decoder, const std::string& script)
{
    std::istringstream words(script);
    for (std::string word; words >> word;) {
        const int number = std::stoi(word.substr(1));
        if (word[0] == 's') {
            decoder.learn_dial(number);
        } else if (word[0] == 'd') {
            decoder.on_dial(number);
        } else if (word[0] == 'p') {
            decoder.on_pulse(number);
        } else {
            ASSERT_EQ(word[0], 'P') << word;
            for (int i = 0; i < number; ++i) {
                decoder.on_pulse(1);
                decoder.on_pulse(0);
            }
        }
    }
}

TEST(DialerTest, TurnsOfTheDialLogTheirDigits)
{
    const std::string digit = "found you dialed a ";
    const struct {
        const char* name;
        const char* script;  // played on a fresh decoder
        std::vector<std::string> log;
        int state;  // at the end
    } cases[] = {
        {"five pulses", "d0 d1 P5 d0", {digit + "5"}, 1},
        {"one to nine pulses give that digit", "d0 d1 P1 d0 d1 P9 d0", {digit + "1", digit + "9"}, 1},
        {"ten pulses give 0", "d0 d1 P10 d0", {digit + "0"}, 1},
        {"eleven pulses give 1", "d0 d1 P11 d0", {digit + "1"}, 1},
        {"a turn without pulses logs nothing", "d0 d1 d0", {}, 1},
        {"256 pulses wrap to none", "d0 d1 P256 d0", {}, 1},
        {"257 pulses give 1", "d0 d1 P257 d0", {digit + "1"}, 1},
        // A start that read the dial at rest: its first turn is decoded.
        {"first turn after a start at rest", "s0 d1 P3 d0 d1 P4 d0", {digit + "3", digit + "4"}, 1},
        // A turn under way at the start is not decoded; its end makes the decoder ready.
        {"first turn under way at the start", "s1 P3 d0 d1 P4 d0", {digit + "4"}, 1},
        // Nothing learned (the start could not read the contact): the same.
        {"first turn before rest is seen", "d1 P3 d0 d1 P4 d0", {digit + "4"}, 1},
        {"turn under way stays in state 2", "d0 d1 P2", {}, 2},
        {"a value other than 1 is rest", "d0 d1 P6 d7", {digit + "6"}, 1},
        {"a repeated dial contact 1 keeps counting", "d0 d1 P2 d1 P1 d0", {digit + "3"}, 1},
        // Counted at rest, then dropped by the next turn's begin.
        {"pulses at rest are discarded", "d0 P4 d1 P2 d0", {digit + "2"}, 1},
        // The last pulse handled after the return to rest counts toward nothing.
        {"late pulse after rest", "d0 d1 P2 d0 p1 p0 d1 P1 d0", {digit + "2", digit + "1"}, 1},
        // The pulse contact must fall before the next rise counts.
        {"a rise without a fall counts once", "d0 d1 p1 p1 p1 p0 p1 p0 d0", {digit + "2"}, 1},
        {"any value but 1 re-arms", "d0 d1 p1 p5 p1 p-1 d0", {digit + "2"}, 1},
    };
    // With a digit handler the log stays the same and the handler gets each logged digit.
    for (const bool handed_on : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << (handed_on ? ", with a digit handler" : ""));
            const LogCapture log;
            dialer decoder;
            std::vector<std::string> handed;
            if (handed_on) {
                decoder.digit_handler = [&handed, &digit](int value) {
                    handed.push_back(digit + std::to_string(value));
                };
            }
            play(decoder, c.script);
            EXPECT_EQ(log.messages(), c.log);
            EXPECT_EQ(decoder.state, c.state);
            EXPECT_EQ(handed, handed_on ? c.log : std::vector<std::string>{});
        }
    }
}

TEST(DialerTest, StartsNotYetReadyWithNothingCounted)
{
    const dialer decoder;
    EXPECT_EQ(decoder.pulses, 0);
    EXPECT_EQ(decoder.state, 0);
    EXPECT_TRUE(decoder.armed);
}

TEST(DialerTest, PulseCountWrapsAt256InEveryState)
{
    dialer decoder;
    play(decoder, "P255");
    EXPECT_EQ(decoder.pulses, 255) << "pulses count also before the dial was seen at rest";
    play(decoder, "P1");
    EXPECT_EQ(decoder.pulses, 0);
    play(decoder, "p1");
    EXPECT_EQ(decoder.pulses, 1);
    EXPECT_FALSE(decoder.armed);
}

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;

// One change of a dial contact, `at` from the start of the train.
struct Change {
    microseconds at;
    bool dial;  // the dial contact, else the pulse contact
    int level;
};

// How a dial makes its changes: rate, break ratio, and how its contacts bounce. The pulse
// contact is 1 during each break, the dial contact 1 while a turn is under way.
struct Dialing {
    double rate;  // pulses per second
    double break_ratio;  // part of each pulse the pulse contact is 1
    int bounces;  // returns to the old level after each change, pulse contact
    int dial_bounces;  // the same for the dial contact
    double bounce_low_ms;  // each change's bounce lasts this long or longer
    double bounce_high_ms;  // and at most this long
};

microseconds micros(double seconds)
{
    return microseconds(static_cast<long long>(seconds * 1e6 + 0.5));
}

// Adds to `train` the change of a contact to `level` at `at` and its bounce: `bounces` returns
// to the old level and back, at random times within a bounce time drawn from the range, the
// last change at its end.
void add_change(std::vector<Change>& train, microseconds at, bool dial, int level, int bounces, const Dialing& how,
                std::mt19937& random)
{
    train.push_back({at, dial, level});
    if (bounces == 0) {
        return;
    }
    std::uniform_real_distribution<double> length(how.bounce_low_ms, how.bounce_high_ms);
    const double bounce_ms = length(random);
    std::uniform_real_distribution<double> within(0.0, bounce_ms);
    std::vector<double> times;
    for (int i = 0; i + 1 < 2 * bounces; ++i) {
        times.push_back(within(random));
    }
    std::sort(times.begin(), times.end());
    times.push_back(bounce_ms);
    for (size_t i = 0; i < times.size(); ++i) {
        train.push_back({at + micros(times[i] / 1000), dial, i % 2 == 0 ? 1 - level : level});
    }
}

// The changes of dialing `digits`, one turn each, sorted by time: the dial contact goes to
// 1, 100 ms later the pulses begin, 100 ms after the last pulse it returns to 0; `rest` between
// turns.
std::vector<Change> train_of(const std::vector<int>& digits, const Dialing& how, std::mt19937& random,
                             microseconds rest_between = microseconds(500000))
{
    std::vector<Change> train;
    microseconds turn{0};
    for (const int digit : digits) {
        const int pulses = digit == 0 ? 10 : digit;
        const microseconds first = turn + microseconds(100000);
        add_change(train, turn, true, 1, how.dial_bounces, how, random);
        for (int i = 0; i < pulses; ++i) {
            add_change(train, first + micros(i / how.rate), false, 1, how.bounces, how, random);
            add_change(train, first + micros((i + how.break_ratio) / how.rate), false, 0, how.bounces, how, random);
        }
        const microseconds rest = first + micros(pulses / how.rate) + microseconds(100000);
        add_change(train, rest, true, 0, how.dial_bounces, how, random);
        turn = rest + rest_between;
    }
    std::stable_sort(train.begin(), train.end(), [](const Change& a, const Change& b) { return a.at < b.at; });
    return train;
}

std::vector<std::string> digit_lines(const std::vector<int>& digits)
{
    std::vector<std::string> lines;
    for (const int digit : digits) {
        lines.push_back("found you dialed a " + std::to_string(digit));
    }
    return lines;
}

// The decoder behind its filters, both contacts read at rest at the start, fed with readings
// at times from a fixed start. A reading reaches it only when the contact's level differs from
// the one read before, as a line's handlers run.
class FilteredDialer {
public:
    FilteredDialer()
    {
        contacts_.start_dial(0);
        contacts_.start_pulse(0);
    }

    void read(bool dial, int level, microseconds at)
    {
        int& last = dial ? dial_level_ : pulse_level_;
        if (level != last) {
            last = level;
            if (dial) {
                contacts_.dial_changed(level, start_ + at);
            } else {
                contacts_.pulse_changed(level, start_ + at);
            }
        }
    }

    const dialer& decoder() const { return contacts_.decoder(); }

private:
    // Any fixed point serves: the filters only compare times with each other.
    const Clock::time_point start_ = Clock::time_point() + std::chrono::hours(1);
    DialContacts contacts_;
    int dial_level_ = 0;
    int pulse_level_ = 0;
};

// Dials 0 to 9 in every way of the table, each change read at the moment it happens: the
// digits come out exactly, bounce or not, and the train did bounce as asked.
TEST(FilteredDialerTest, BouncingTrainsDecodeToTheDigitsDialed)
{
    const std::vector<int> digits{1, 2, 3, 4, 5, 6, 7, 8, 9, 0};
    std::mt19937 random(20261231);
    for (const double rate : {8.0, 10.0, 12.0}) {
        for (const double break_ratio : {0.55, 0.58, 0.61, 0.64, 0.70}) {
            for (const int bounces : {0, 1, 2, 3}) {
                for (const auto& range : {std::pair{0.3, 3.0}, std::pair{3.0, 3.0}}) {
                    const Dialing how{rate, break_ratio, bounces, bounces % 2, range.first, range.second};
                    SCOPED_TRACE(testing::Message() << rate << " pulses/s, break " << break_ratio << ", " << bounces
                                                    << " bounces of " << range.first << ".." << range.second << " ms");
                    const auto train = train_of(digits, how, random);
                    // 2 dial and 2 * 55 pulse changes, each with its bounces.
                    ASSERT_EQ(train.size(), 20 * (1 + 2 * how.dial_bounces) + 110 * (1 + 2 * bounces));
                    const LogCapture log;
                    FilteredDialer dial;
                    for (const Change& change : train) {
                        dial.read(change.dial, change.level, change.at);
                    }
                    EXPECT_EQ(log.messages(), digit_lines(digits));
                    EXPECT_EQ(dial.decoder().state, 1);
                    EXPECT_TRUE(dial.decoder().armed) << "the pulse contact is known to be back at 0";
                }
            }
        }
    }
}

// The same trains read as the watcher reads a sysfs line: a change wakes it, it reads each
// contact that changed (the dial contact first) as it is at that moment, so bounce it is too
// slow for merges into one reading or none, and its turn takes 0.2 ms. Each wake-up comes
// late by a random delay up to 10 ms, as on a busy machine.
TEST(FilteredDialerTest, TrainsReadLateAndMergedStillDecode)
{
    const std::vector<int> digits{1, 2, 3, 4, 5, 6, 7, 8, 9, 0};
    std::mt19937 random(42);
    std::uniform_real_distribution<double> delay_ms(0.0, 10.0);
    for (const double rate : {8.0, 10.0, 12.0}) {
        for (const double break_ratio : {0.55, 0.64, 0.70}) {
            for (const int bounces : {0, 1, 3}) {
                const Dialing how{rate, break_ratio, bounces, bounces, 0.3, 3.0};
                SCOPED_TRACE(testing::Message()
                             << rate << " pulses/s, break " << break_ratio << ", " << bounces << " bounces");
                const auto train = train_of(digits, how, random);
                // The level of a contact at a moment: that of its last change up to then.
                const auto level_at = [&train](bool dial, microseconds at) {
                    int level = 0;
                    for (const Change& change : train) {
                        if (change.at > at) {
                            break;
                        }
                        if (change.dial == dial) {
                            level = change.level;
                        }
                    }
                    return level;
                };
                const LogCapture log;
                FilteredDialer dial;
                microseconds free{0};
                for (size_t next = 0; next < train.size();) {
                    const microseconds wake = std::max(free, train[next].at) + micros(delay_ms(random) / 1000);
                    bool changed[2] = {false, false};
                    for (; next < train.size() && train[next].at <= wake; ++next) {
                        changed[train[next].dial ? 0 : 1] = true;
                    }
                    if (changed[0]) {
                        dial.read(true, level_at(true, wake), wake);
                    }
                    if (changed[1]) {
                        dial.read(false, level_at(false, wake), wake);
                    }
                    free = wake + microseconds(200);
                }
                EXPECT_EQ(log.messages(), digit_lines(digits));
            }
        }
    }
}

// The fastest real dial, 11 pulses a second with 64 % break (a make of 32.7 ms), read at its
// worst: every change to one level read late, every change to the other read at once, so
// that two readings come closer together than the two changes. Up to 20 ms late, each real
// change is still counted when it comes. Later than that the change comes within the settle
// time of the one before and is held back; the contact's next change hands it on then, and
// the digit still comes out right.
TEST(FilteredDialerTest, RealPulsesReadLateAreNotTakenForBounce)
{
    const std::vector<int> digits{1, 5, 0};
    const Dialing fastest{11.0, 0.64, 0, 0, 0.3, 3.0};
    std::mt19937 random(7);
    const auto train = train_of(digits, fastest, random);
    for (const int late_level : {0, 1}) {
        for (const int late_ms : {5, 15, 20, 25}) {
            SCOPED_TRACE(testing::Message() << "changes to " << late_level << " read " << late_ms << " ms late");
            const LogCapture log;
            FilteredDialer dial;
            for (const Change& change : train) {
                const bool late = !change.dial && change.level == late_level;
                dial.read(change.dial, change.level,
                          change.at + (late ? microseconds(late_ms * 1000) : microseconds(0)));
            }
            EXPECT_EQ(log.messages(), digit_lines(digits));
        }
    }
}

// A turn begun sooner after the last one than the settle time (as a board can play them, one
// right after the other): its beginning is held back like bounce, but the dial contact kept
// its level, so the decoder learns it before the turn's first pulse, and every digit counts.
TEST(FilteredDialerTest, TurnBegunRightAfterTheLastOneIsDecoded)
{
    const std::vector<int> digits{2, 7, 4};
    std::mt19937 random(3);
    for (const int bounces : {0, 2}) {
        for (const int rest_us : {0, 3000, 9999, 10000, 30000}) {
            SCOPED_TRACE(testing::Message() << bounces << " bounces, " << rest_us << " us between turns");
            const Dialing how{10.0, 0.6, bounces, bounces, 0.3, 3.0};
            const auto train = train_of(digits, how, random, microseconds(rest_us));
            const LogCapture log;
            FilteredDialer dial;
            for (const Change& change : train) {
                dial.read(change.dial, change.level, change.at);
            }
            EXPECT_EQ(log.messages(), digit_lines(digits));
        }
    }
}

// Changes closer than the settle time are held back, and a burst that ends at another level
// than the one handed on hands that level on when the contact next changes.
TEST(SettleFilterTest, HoldsBackBounceAndNeverLosesTheLevelTheContactKept)
{
    using std::chrono::milliseconds;
    const struct {
        const char* name;
        std::vector<std::pair<int, int>> changes;  // (level, ms from the start)
        std::vector<int> handed;
    } cases[] = {
        {"a burst ends at its first change's level", {{1, 0}, {0, 1}, {1, 3}, {0, 50}, {1, 52}, {0, 53}}, {1, 0}},
        {"a change the settle time after the last handed on", {{1, 0}, {0, 10}}, {1, 0}},
        {"a change just inside the settle time", {{1, 0}, {0, 9}}, {1}},
        // The change to 0 came too soon after the 1 but stayed: it is handed on at the next change.
        {"a level kept after a change held back", {{1, 0}, {0, 5}, {1, 60}}, {1, 0, 1}},
        // The 0 held back lasted less than the settle time: bounce, not a level to hand on.
        {"bounce across the end of the settle time", {{1, 0}, {0, 9}, {1, 12}, {0, 60}}, {1, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> handed;
        SettleFilter filter([&handed](int level) { handed.push_back(level); });
        filter.start(0);
        const Clock::time_point start = Clock::time_point() + std::chrono::hours(1);
        for (const auto& [level, at] : c.changes) {
            filter.change(level, start + milliseconds(at));
        }
        EXPECT_EQ(handed, c.handed);
    }
}

}  // namespace
