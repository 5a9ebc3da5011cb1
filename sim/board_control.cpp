// The board the tests drive, chosen by $PINPUB_TEST_BOARD; see board_control.h.
#include "sim/board_control.h"

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "sim/board_client.h"
#include "sim/gpio_sim_board.h"

namespace pinpub::sim {

namespace {

// Picks the board behind board_control() from the environment: a missing or empty value and
// "simulated" give a BoardClient on its default folder, "kernel" gives a GpioSimBoard.
std::unique_ptr<BoardControl> make_board_control()
{
    const char* kind = std::getenv("PINPUB_TEST_BOARD");
    const std::string name = kind != nullptr ? kind : "";
    if (name.empty() || name == "simulated") {
        return std::make_unique<BoardClient>();
    }
    if (name == "kernel") {
        return std::make_unique<GpioSimBoard>();
    }
    throw std::invalid_argument("PINPUB_TEST_BOARD=" + name + ": give simulated or kernel");
}

}  // namespace

const BoardControl& board_control()
{
    // Later calls return the same object. If making it throws, the static stays uninitialised and
    // the next call tries again.
    static const std::unique_ptr<BoardControl> board = make_board_control();
    return *board;
}

}  // namespace pinpub::sim
