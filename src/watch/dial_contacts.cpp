// The dial decoder behind its two contacts' settle filters.
#include "watch/dial_contacts.h"

#include <functional>
#include <utility>

#include "gpio/gpio.h"

namespace pinpub {

DialContacts::DialContacts(Clock::duration settle, std::function<void(int)> on_digit)
    : dial_(std::bind(&dialer::on_dial, &decoder_, std::placeholders::_1), settle),
      pulse_(std::bind(&dialer::on_pulse, &decoder_, std::placeholders::_1), settle)
{
    decoder_.digit_handler = std::move(on_digit);
}

void DialContacts::start_dial(int level)
{
    dial_.start(level);
    // A start that could not read the contact learns nothing: the decoder then waits for the
    // dial's return to rest, as it does for a turn under way.
    if (level != Gpio::kNoLevel) {
        decoder_.learn_dial(level);
    }
}

void DialContacts::start_pulse(int level)
{
    pulse_.start(level);
}

void DialContacts::dial_changed(int value, Clock::time_point at)
{
    // The last pulse, should it be known only now, counts before the return to rest.
    pulse_.catch_up(at);
    dial_.change(value, at);
}

void DialContacts::pulse_changed(int value, Clock::time_point at)
{
    // A turn begun right after the last one ended begins before its first pulse counts.
    dial_.catch_up(at);
    pulse_.change(value, at);
}

}  // namespace pinpub
