// The rotary dial decoder alone: scripts of line changes, played on its two handlers, and the
// digits it logs and the state it ends in.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "dialer.h"
#include "log_capture.h"

namespace {

// Plays `script` on `decoder`: "d<v>" is a change of the dial contact to v, "p<v>" one of the
// pulse contact, "P<n>" n whole pulses (the pulse contact to 1 and back to 0, n times).
void play(dialer& decoder, const std::string& script)
{
    std::istringstream words(script);
    for (std::string word; words >> word;) {
        const int number = std::stoi(word.substr(1));
        if (word[0] == 'd') {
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
        // A turn under way at the start is not decoded; its end makes the decoder ready.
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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const LogCapture log;
        dialer decoder;
        play(decoder, c.script);
        EXPECT_EQ(log.messages(), c.log);
        EXPECT_EQ(decoder.state, c.state);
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

}  // namespace
