// Parsing of control requests; the protocol is described in request.h.
#include "sim/request.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <stdexcept>

namespace pinpub::sim {

namespace {

// Ends every refusal with the usage text. main() searches the message for "usage:" and then does
// not print its own usage as well, so that word has to stay. Being noreturn, it also lets
// parse_switch end without a return.
[[noreturn]] void bad(const std::string& message)
{
    throw std::invalid_argument(message + "\nusage:\n" + Request::usage());
}

// Digits only, so a minus sign or a blank is refused before strtol could accept it. Both bounds
// are inclusive.
long parse_integer(const std::string& word, const char* what, long low, long high)
{
    if (word.empty() || word.find_first_not_of("0123456789") != std::string::npos) {
        bad(std::string(what) + " must be a decimal number, got \"" + word + "\"");
    }
    errno = 0;
    const long value = std::strtol(word.c_str(), nullptr, 10);
    // On overflow strtol returns LONG_MAX, which would pass as a valid --seed because that is its
    // upper bound; only errno tells the two apart, so it is cleared before the call.
    if (errno == ERANGE || value < low || value > high) {
        bad(std::string(what) + " must be " + std::to_string(low) + ".." + std::to_string(high) + ", got " + word);
    }
    return value;
}

std::uint64_t parse_seed(const std::string& word)
{
    return static_cast<std::uint64_t>(parse_integer(word, "--seed", 0, LONG_MAX));
}

int parse_bounces(const std::string& word, const char* what)
{
    return static_cast<int>(parse_integer(word, what, 0, Bounce::kMaxCount));
}

// Takes the bounce time range of --bounce-ms into `bounce`.
void parse_bounce_range(const std::string& word, Bounce& bounce)
{
    // The range parser's own error is thrown again through bad(), so that it carries the usage
    // text like the others.
    try {
        bounce.parse_range(word);
    } catch (const std::invalid_argument& error) {
        bad(error.what());
    }
}

// The bound keeps the number well within an int. Whether the board has such a line is not checked
// here.
int parse_line(const std::string& word)
{
    return static_cast<int>(parse_integer(word, "a line number", 0, 1000000));
}

double parse_real(const std::string& word, const char* what)
{
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(word.c_str(), &end);
    // An empty word needs its own test, because strtod then stops at the start, which is also the
    // end. The end test refuses "0.6x", and isfinite refuses "inf" and "nan", which strtod reads
    // as numbers.
    if (word.empty() || end != word.c_str() + word.size() || errno == ERANGE || !std::isfinite(value)) {
        bad(std::string(what) + " must be a number, got \"" + word + "\"");
    }
    return value;
}

bool parse_switch(const std::string& word)
{
    if (word == "on") {
        return true;
    }
    if (word == "off") {
        return false;
    }
    bad("expected on or off, got \"" + word + "\"");
}

// `count` includes the command word itself, so "get LINE" passes 2 and the message speaks of 1
// argument. `words` must not be empty.
void expect_count(const std::vector<std::string>& words, std::size_t count)
{
    if (words.size() != count) {
        bad("\"" + words[0] + "\" takes " + std::to_string(count - 1) + " argument(s)");
    }
}

// Reads the words after "dial" in any order. The pulse count must come exactly once, as a digit or
// as --pulses; any other option may be repeated, and its last value holds.
DialPlan parse_dial(const std::vector<std::string>& words)
{
    DialPlan plan;
    bool have_count = false;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word.rfind("--", 0) != 0) {
            if (have_count) {
                bad("dial takes one digit or --pulses N");
            }
            // Only the pulse count is taken from the digit's plan, so options read before the
            // digit keep their effect, as in "dial --rate 20 5".
            plan.pulses = DialPlan::for_digit(static_cast<int>(parse_integer(word, "a dial digit", 0, 9))).pulses;
            have_count = true;
            continue;
        }
        if (i + 1 >= words.size()) {
            bad("option " + word + " needs a value");
        }
        // The next word is taken as the value whatever it looks like: "--rate --seed" fails as a
        // bad number, not as a missing value.
        const std::string& value = words[++i];
        if (word == "--pulses") {
            if (have_count) {
                bad("dial takes one digit or --pulses N");
            }
            plan.pulses = static_cast<int>(parse_integer(value, "--pulses", 1, DialPlan::kMaxPulses));
            have_count = true;
        } else if (word == "--dial-line") {
            plan.dial_line = parse_line(value);
        } else if (word == "--pulse-line") {
            plan.pulse_line = parse_line(value);
        } else if (word == "--rate") {
            plan.rate = parse_real(value, "--rate");
        } else if (word == "--break-ratio") {
            plan.break_ratio = parse_real(value, "--break-ratio");
        } else if (word == "--before") {
            plan.before = std::chrono::milliseconds(parse_integer(value, "--before", 0, 60000));
        } else if (word == "--after") {
            plan.after = std::chrono::milliseconds(parse_integer(value, "--after", 0, 60000));
        } else if (word == "--bounce") {
            plan.bounce.count = parse_bounces(value, "--bounce");
        } else if (word == "--dial-bounce") {
            plan.dial_bounce = parse_bounces(value, "--dial-bounce");
        } else if (word == "--bounce-ms") {
            parse_bounce_range(value, plan.bounce);
        } else if (word == "--seed") {
            plan.seed = parse_seed(value);
        } else {
            bad("unknown dial option " + word);
        }
    }
    if (!have_count) {
        bad("dial needs a digit or --pulses N");
    }
    // Runs once all options are read, since they may come in any order and a check across fields
    // needs their final values.
    try {
        plan.validate();
    } catch (const std::invalid_argument& error) {
        bad(error.what());
    }
    return plan;
}

PressPlan parse_press(const std::vector<std::string>& words)
{
    if (words.size() < 2 || words[1].rfind("--", 0) == 0) {
        bad("press needs a line");
    }
    PressPlan plan;
    plan.line = parse_line(words[1]);
    for (std::size_t i = 2; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (i + 1 >= words.size()) {
            // A last word with no partner is either an option lacking its value or a stray word,
            // as in "press 17 18", and the message differs accordingly.
            bad(word.rfind("--", 0) == 0 ? "option " + word + " needs a value" : "press takes one line");
        }
        const std::string& value = words[++i];
        if (word == "--hold") {
            plan.hold = std::chrono::milliseconds(parse_integer(value, "--hold", 1, 60000));
        } else if (word == "--bounce") {
            plan.bounce.count = parse_bounces(value, "--bounce");
        } else if (word == "--bounce-ms") {
            parse_bounce_range(value, plan.bounce);
        } else if (word == "--seed") {
            plan.seed = parse_seed(value);
        } else {
            bad("unknown press option " + word);
        }
    }
    try {
        // Catches what single options cannot show, such as a bounce time that is not below the
        // hold.
        plan.validate();
    } catch (const std::invalid_argument& error) {
        bad(error.what());
    }
    return plan;
}

}  // namespace

// Splits at any run of whitespace, with no quoting. A blank line gives no words, which the other
// overload refuses.
Request Request::parse(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) {
        words.push_back(word);
    }
    return parse(words);
}

// The first word selects the command, and `kind` tells which other fields count; the rest keep
// their defaults. Each branch checks its number of words before it reads them by index.
Request Request::parse(const std::vector<std::string>& words)
{
    if (words.empty()) {
        bad("empty request");
    }
    Request request;
    const std::string& name = words[0];
    if (name == "ping") {
        expect_count(words, 1);
        request.kind = Kind::Ping;
    } else if (name == "set") {
        // The command word plus whole pairs makes an odd number: "set 17 1 23 0" has five words.
        // Pairs are kept in the order given, and a line named twice stays in the list twice.
        if (words.size() < 3 || words.size() % 2 == 0) {
            bad("set takes pairs of LINE and LEVEL");
        }
        request.kind = Kind::Set;
        for (size_t i = 1; i + 1 < words.size(); i += 2) {
            request.levels.emplace_back(parse_line(words[i]),
                                        static_cast<int>(parse_integer(words[i + 1], "a level", 0, 1)));
        }
    } else if (name == "get") {
        expect_count(words, 2);
        request.kind = Kind::Get;
        request.line = parse_line(words[1]);
    } else if (name == "dial") {
        request.kind = Kind::Dial;
        request.dial = parse_dial(words);
    } else if (name == "press") {
        request.kind = Kind::Press;
        request.press = parse_press(words);
    } else if (name == "fail" || name == "refuse") {
        expect_count(words, 3);
        request.kind = name == "fail" ? Kind::Fail : Kind::Refuse;
        request.line = parse_line(words[1]);
        request.on = parse_switch(words[2]);
    } else if (name == "unplug") {
        expect_count(words, 2);
        request.kind = Kind::Unplug;
        request.on = parse_switch(words[1]);
    } else if (name == "journal") {
        if (words.size() == 2 && words[1] == "clear") {
            request.kind = Kind::ClearJournal;
        } else {
            // Reached with any words other than "journal clear", so "journal x" is refused here
            // for its extra argument.
            expect_count(words, 1);
            request.kind = Kind::Journal;
        }
    } else if (name == "reset") {
        expect_count(words, 1);
        request.kind = Kind::Reset;
    } else {
        bad("unknown command \"" + name + "\"");
    }
    return request;
}

// The defaults shown are plain text. Those of "press" repeat the initial values in PressPlan, hold
// 100 and seed 1, so a change there needs one here too.
const char* Request::usage()
{
    return "  ping\n"
           "  set LINE 0|1 [LINE 0|1]...   (several lines change at one instant)\n"
           "  get LINE\n"
           "  dial DIGIT|--pulses N [--dial-line 23] [--pulse-line 24] [--rate 10] [--break-ratio 0.6]\n"
           "                        [--before 100] [--after 100]\n"
           "                        [--bounce 0] [--dial-bounce 0] [--bounce-ms 0.3..3] [--seed 1]\n"
           "  press LINE [--hold 100] [--bounce 0] [--bounce-ms 0.3..3] [--seed 1]\n"
           "  fail LINE on|off\n"
           "  refuse LINE on|off\n"
           "  unplug on|off\n"
           "  journal [clear]\n"
           "  reset\n";
}

// Rounds up, so the result is never shorter than the plan: 100300 microseconds give 101 ms.
// Requests that play nothing give 0.
std::chrono::milliseconds Request::playing_time() const
{
    if (kind == Kind::Dial) {
        return std::chrono::ceil<std::chrono::milliseconds>(dial.playing_time());
    }
    if (kind == Kind::Press) {
        return std::chrono::ceil<std::chrono::milliseconds>(press.playing_time());
    }
    return std::chrono::milliseconds(0);
}

}  // namespace pinpub::sim
