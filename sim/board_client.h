// Client of the simulated board's control channel (protocol in sim/request.h): the
// simulated board's BoardControl. Each request opens its own connection, so a client object
// holds no socket between calls and keeps working across a board restart. Every wait for the
// board is bounded.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "sim/board_control.h"
#include "sim/dial_plan.h"
#include "sim/press_plan.h"

namespace pinpub::sim {

class BoardClient : public BoardControl {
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
    using BoardControl::set;
    // Several (line, level) changes at one instant, applied in order.
    void set(const std::vector<std::pair<int, int>>& levels) const override;
    int get(int line) const override;
    using BoardControl::dial;
    // Played by the board; returns once the digit has been played.
    void dial(const DialPlan& plan) const override;
    // Returns once the button has been pressed and released again.
    void press(const PressPlan& plan) const;
    void fail(int line, bool on) const override;
    void refuse(int line, bool on) const override;
    void unplug(bool gone) const override;
    std::vector<std::string> journal() const override;
    void clear_journal() const override;
    void reset() const override;
    // The board serves its lines under their own numbers.
    int line_number(int line) const override { return line; }
    std::string kind() const override { return "simulated board"; }

    // Longest wait for an answer, on top of the time the command plays on the board.
    static constexpr std::chrono::seconds kAnswerTimeout{20};

private:
    std::string dir_;
};

}  // namespace pinpub::sim
