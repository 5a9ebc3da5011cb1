// Entry point of pinpub-mqtt, the bridge from pinpub boards to an MQTT broker. Settings are
// checked before anything is connected: a mistake is one line "pinpub-mqtt: ..." on standard
// error and exit status 2. The log (what the boards and the broker do, and every digit
// dialed, in the daemon's words) goes to standard output. SIGINT or SIGTERM end it in order:
// the bridge's status goes offline, status 0. The stop handler only stores to a lock-free
// atomic flag; libzmq blocks every signal in its own threads, so the signal ends the poll.
#include <signal.h>

#include <atomic>
#include <exception>
#include <iostream>
#include <stdexcept>

#include "mqtt/bridge.h"
#include "mqtt/client.h"
#include "mqtt/settings.h"

namespace {

std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set in a signal handler");

extern "C" void handle_stop(int)
{
    g_stop.store(true);
}

// Without SA_RESTART, so that a signal ends a waiting poll with EINTR.
void install_signal_handlers()
{
    struct sigaction action {};
    action.sa_handler = handle_stop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A broker that goes away mid-write is a lost connection, not the end of the bridge.
    signal(SIGPIPE, SIG_IGN);
}

}  // namespace

int main(int argc, char** argv)
{
    pinpub::mqtt::Settings settings;
    try {
        settings = pinpub::mqtt::parse_settings(argc, argv);
    } catch (const std::invalid_argument& e) {
        std::cerr << "pinpub-mqtt: " << e.what() << std::endl;
        return 2;
    }
    if (settings.help) {
        std::cout << pinpub::mqtt::usage() << std::flush;
        return 0;
    }
    if (settings.version) {
        std::cout << "pinpub-mqtt " PINPUB_VERSION "\n" << std::flush;
        return 0;
    }
    install_signal_handlers();
    try {
        const pinpub::mqtt::Library library;
        pinpub::mqtt::Bridge bridge(settings);
        bridge.run(g_stop);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "pinpub-mqtt: " << e.what() << std::endl;
        return 1;
    }
}
