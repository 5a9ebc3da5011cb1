// Decodes a rotary telephone dial from two lines' changes: the dial contact (1 while the dial
// is turned away from rest) and the pulse contact (each change to 1 is one pulse). When the
// dial returns to rest after a turn with pulses, it logs the digit: the count modulo 10, so
// ten pulses are 0. It learns the dial contact's level as the watcher's start reads it: a
// dial at rest makes it ready, so the first turn is decoded; a turn already under way when it
// starts is not, its return to rest only makes it ready. It runs on the watcher thread only,
// called through the lines' change handlers, and needs no lock. A program that needs the
// digit itself (the MQTT bridge) sets digit_handler, which gets each digit after its log line.
#pragma once

#include <cstdint>
#include <functional>

class dialer {
public:
    // Handler of the dial contact (line 23).
    void on_dial(const int& value);
    // Handler of the pulse contact (line 24).
    void on_pulse(const int& value);
    // The dial contact's level before its first change: at rest (any value but 1) the
    // decoder is ready; turned away (1) it waits for the return to rest.
    void learn_dial(const int& value);

    // Pulses since the current turn began, modulo 256.
    uint8_t pulses = 0;
    // 0: not yet seen at rest; 1: at rest, ready; 2: a turn is under way.
    int state = 0;
    // True when the next change of the pulse contact to 1 counts.
    bool armed = true;
    // Called with each digit (0 to 9) right after its log line; empty in the daemon.
    std::function<void(int)> digit_handler;
};
