// The dial decoder's two handlers.
#include "watch/dialer.h"

#include "log/log.h"

void dialer::on_dial(const int& value)
{
    if (value == 1) {
        // A repeated 1 during a turn keeps the count, and in state 0 it starts nothing.
        if (state == 1) {
            state = 2;
            // on_pulse counts in every state, so pulses from before this turn are dropped here.
            pulses = 0;
        }
        return;
    }
    if (state == 2 && pulses != 0) {
        // Written as a number: pulses is a character type.
        log_begin(*L::log.dest, "found you dialed a ") << pulses % 10 << std::endl;
        if (digit_handler) {
            digit_handler(pulses % 10);
        }
    }
    state = 1;
}

void dialer::on_pulse(const int& value)
{
    if (value == 1) {
        // A repeated 1 counts once, since only another value arms the next pulse.
        if (armed) {
            ++pulses;
        }
        armed = false;
    } else {
        armed = true;
    }
}

void dialer::learn_dial(const int& value)
{
    state = value == 1 ? 0 : 1;
}
