// A second board for the bridge's tests, as another host on the LAN: its own simulated board
// and its own real daemon, started by the launcher in a network namespace of its own (the
// daemon's port is fixed), joined to the test's namespace by a veth pair with an address at
// each end. Nothing is routed beyond the pair. The destructor stops the daemon (the launcher
// then stops the board and removes its folder) and deletes the pair.
#pragma once

#include <memory>
#include <string>

#include "process.h"
#include "sim/board_client.h"

class FarBoard {
public:
    // `index` (1 to 200) makes the pair's names and addresses differ between boards.
    explicit FarBoard(int index);
    ~FarBoard();
    FarBoard(const FarBoard&) = delete;
    FarBoard& operator=(const FarBoard&) = delete;

    // The daemon's endpoint as the bridge reaches it over the pair.
    std::string endpoint() const { return "tcp://" + address_ + ":12345"; }
    const pinpub::sim::BoardClient& board() const { return *board_; }
    // The launcher, whose output is the daemon's log (SIGTERM reaches the daemon).
    Process& daemon() { return *launcher_; }

private:
    std::string near_;  // the veth end in the test's namespace
    std::string address_;
    std::unique_ptr<Process> launcher_;
    std::unique_ptr<pinpub::sim::BoardClient> board_;
};
