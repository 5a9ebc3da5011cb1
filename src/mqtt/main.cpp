// Entry point of pinpub-mqtt, the bridge from pinpub boards to an MQTT broker. Settings are
// checked before anything is connected: a mistake is one line "pinpub-mqtt: ..." on standard
// error and exit status 2. The log (what the boards and the broker do, and every digit
// dialed, in the daemon's words) goes to standard output. SIGINT or SIGTERM end it in order
// (base/stop_request.h): the bridge's status goes offline, status 0.
#include <signal.h>

#include <atomic>
#include <exception>
#include <iostream>
#include <stdexcept>

#include "base/stop_request.h"
#include "mqtt/bridge.h"
#include "mqtt/client.h"
#include "mqtt/settings.h"

namespace {

// A broker that goes away mid-write is a lost connection, not the end of the bridge.
void ignore_broken_pipes()
{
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
    const std::atomic<bool>& stop = pinpub::install_stop_request();
    ignore_broken_pipes();
    try {
        const pinpub::mqtt::Library library;
        pinpub::mqtt::Bridge bridge(settings);
        bridge.run(stop);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "pinpub-mqtt: " << e.what() << std::endl;
        return 1;
    }
}
