// The rotary dial decoder behind one settle filter per contact, as the watcher hooks it to
// the dial contact (line 23) and the pulse contact (line 24). Each change reaches it with the
// time its line was read; bounce never reaches the decoder, and a level a contact kept that
// the decoder does not know yet is handed on before the other contact's next change counts.
// Before the first change it learns each contact's level as the watcher's start read it, so a
// dial at rest has its first turn decoded. Times are given by the caller: no clock inside.
#pragma once

#include <chrono>
#include <functional>

#include "watch/dialer.h"
#include "watch/settle_filter.h"

namespace pinpub {

class DialContacts {
public:
    using Clock = std::chrono::steady_clock;

    // `on_digit`, when given, gets each decoded digit after its log line.
    explicit DialContacts(Clock::duration settle = SettleFilter::kSettleTime, std::function<void(int)> on_digit = {});
    DialContacts(const DialContacts&) = delete;
    DialContacts& operator=(const DialContacts&) = delete;

    // The contacts' levels as the start read them, Gpio::kNoLevel when that read failed.
    void start_dial(int level);
    void start_pulse(int level);

    // A change of the contact's line to `value`, read at `at`.
    void dial_changed(int value, Clock::time_point at);
    void pulse_changed(int value, Clock::time_point at);

    const dialer& decoder() const { return decoder_; }

private:
    dialer decoder_;
    SettleFilter dial_;
    SettleFilter pulse_;
};

}  // namespace pinpub
