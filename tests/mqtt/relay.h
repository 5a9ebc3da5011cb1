// A TCP relay of the test's own between a board and the bridge, as a LAN with delay and
// jitter: every chunk read from the board reaches the bridge after a delay drawn anew from
// [low, high], never before the chunk read before it (TCP keeps order), so the gaps between
// notifications stretch and shrink as on a real network. The other direction is passed on at
// once. One connection at a time, on its own thread; stopped by the destructor.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

class DelayingRelay {
public:
    DelayingRelay(unsigned int upstream_port, std::chrono::milliseconds low, std::chrono::milliseconds high,
                  std::uint64_t seed);
    ~DelayingRelay();
    DelayingRelay(const DelayingRelay&) = delete;
    DelayingRelay& operator=(const DelayingRelay&) = delete;

    std::string endpoint() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
    // Chunks passed from the board to the bridge so far.
    unsigned long chunks() const { return chunks_.load(); }

private:
    void run();

    int listener_ = -1;
    int wake_[2] = {-1, -1};
    unsigned int port_ = 0;
    const unsigned int upstream_port_;
    const std::chrono::milliseconds low_;
    const std::chrono::milliseconds high_;
    const std::uint64_t seed_;
    std::atomic<unsigned long> chunks_{0};
    std::thread thread_;
};
