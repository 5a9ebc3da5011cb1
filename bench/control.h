// The board's control channel on one persistent connection, so that a request costs one
// round trip on a Unix socket and no connect. Every wait for the board is bounded (20 s).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "sim/fd.h"

namespace bench {

class Control {
public:
    explicit Control(const std::string& dir);

    // Sends one request and waits (at most 20 s) for its status line; throws on "error".
    void request(const std::string& line);

    void set(const std::vector<std::pair<int, int>>& levels);

private:
    pinpub::sim::Fd fd_;
    std::string buffer_;
};

}  // namespace bench
