// One command of the board's control channel, parsed from its words.
//
// Control protocol (Unix stream socket BOARD_DIR/control):
//   The client sends one request line: words separated by spaces, ended by "\n".
//   The board answers with zero or more data lines, each "- " followed by text, and then
//   one status line: "ok", or "error " followed by a message. A connection may carry
//   further requests; the board handles them in order.
//
// Requests (LINE is a line number, LEVEL is 0 or 1):
//   ping                          answers "- pong"
//   set LINE LEVEL [LINE LEVEL]...  sets the physical input levels of lines, all at one
//                                 instant: pollers wake once every change is in place
//   get LINE                      answers "- LEVEL": the level its value file shows
//   dial DIGIT [OPTIONS]          plays a rotary-dial digit (0 = ten pulses), answers when done
//   dial --pulses N [OPTIONS]     the same with any pulse count 1..1000
//       OPTIONS: --dial-line L --pulse-line L --rate HZ --break-ratio R --before MS --after MS
//                --bounce N --dial-bounce N --bounce-ms LOW..HIGH --seed N
//       (N bounces of the pulse contact, resp. the dial contact, after each change, each
//       change's bounce lasting LOW..HIGH ms, drawn from the seed: the same seed, the same train)
//   press LINE [--hold MS] [--bounce N] [--bounce-ms LOW..HIGH] [--seed N]
//                                 a button: LINE to 1, held, back to 0, answers when done
//   fail LINE on|off              reads of the line's value file fail with EIO
//   refuse LINE on|off            exports of the line fail with EBUSY
//   unplug on|off                 the board's chips go away, as one adapter unplugged (their
//                                 exports end, no export or unexport works, no chip folder
//                                 shows), or come back
//   journal                       answers one data line per write that reached the board
//   journal clear                 empties the journal
//   reset                         unexports all lines, levels 0, faults off, journal empty,
//                                 chips back
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "sim/dial_plan.h"
#include "sim/press_plan.h"

namespace pinpub::sim {

class Request {
public:
    enum class Kind { Ping, Set, Get, Dial, Press, Fail, Refuse, Unplug, Journal, ClearJournal, Reset };

    // Throw std::invalid_argument with a message that ends in the usage text.
    static Request parse(const std::string& line);
    static Request parse(const std::vector<std::string>& words);

    // The list of requests, one per line, as shown to a person.
    static const char* usage();

    // Time the command itself takes on the board (a dial's or a press's); zero for the others.
    std::chrono::milliseconds playing_time() const;

    Kind kind = Kind::Ping;
    int line = -1;  // Get, Fail, Refuse
    std::vector<std::pair<int, int>> levels;  // Set: (line, level) in order
    bool on = false;  // Fail, Refuse, Unplug
    DialPlan dial;  // Dial
    PressPlan press;  // Press
};

}  // namespace pinpub::sim
