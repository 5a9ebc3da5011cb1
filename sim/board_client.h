// Client of the simulated board's control channel (protocol in sim/request.h).
// Each request opens its own connection, so a client object holds no socket between calls
// and keeps working across a board restart. Every wait for the board is bounded.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "sim/dial_plan.h"
#include "sim/press_plan.h"

namespace pinpub::sim {

class BoardClient {
public:
    // The folder a board serves: $PINPUB_BOARD if set, else /run/pinpub-sim.
    static std::string default_dir();

    explicit BoardClient(std::string dir = default_dir());

    const std::string& dir() const { return dir_; }
    std::string socket_path() const { return dir_ + "/control"; }

    // Sends one request and returns the data lines of the answer, each ended by "\n".
    // Throws std::invalid_argument (with usage) for a request that does not parse,
    // std::runtime_error with the board's message for an error answer, and
    // std::runtime_error saying how to start a board when none answers.
    std::string request(const std::string& line) const;
    std::vector<std::string> request_lines(const std::string& line) const;

    void ping() const;
    void set(int line, int level) const;
    // Several (line, level) changes at one instant, applied in order.
    void set(const std::vector<std::pair<int, int>>& levels) const;
    int get(int line) const;
    // Returns once the digit has been played.
    void dial(int digit) const;
    void dial(const DialPlan& plan) const;
    // Returns once the button has been pressed and released again.
    void press(const PressPlan& plan) const;
    void fail(int line, bool on) const;
    void refuse(int line, bool on) const;
    std::vector<std::string> journal() const;
    void clear_journal() const;
    void reset() const;

    // Longest wait for an answer, on top of the time the command plays on the board.
    static constexpr std::chrono::seconds kAnswerTimeout{20};

private:
    std::string dir_;
};

}  // namespace pinpub::sim
