// Entry point of pinpub-sub, the command-line subscriber: subscribes to each prefix at the
// endpoint and prints every notification on its own line of standard output, as the local
// receive time in ISO 8601 with milliseconds and the UTC offset (2026-12-31T21:06:22.045+00:00;
// none with -b), two spaces and the text with every byte outside printable ASCII escaped, so
// no publisher can put control sequences into a terminal. Each line is flushed at once, for
// readers on a pipe.
//
// What the connection does (connecting, connected, refused, ...) goes to standard error as
// lines "pinpub-sub: ...", so standard output holds notifications only.
//
// Exit status 0 after SIGINT or SIGTERM, within one wait (at most kPollTimeout, at once when
// the signal interrupts it), or after the -C count of messages; 1 when zmq_connect refuses
// the endpoint or standard output fails, with one line "pinpub-sub: ..." on standard error;
// 2 for a usage error, with its line and the usage; 3 when the -W time passed without a
// message.
//
// The stop request (base/stop_request.h) ends the wait at once.
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>
#include <string>

#include "base/stop_request.h"
#include "log/log.h"
#include "sub/arguments.h"
#include "sub/subscriber.h"

using pinpub::sub::Arguments;
using pinpub::printable;
using pinpub::sub::Subscriber;

namespace {

constexpr std::chrono::milliseconds kPollTimeout{500};

// Now as local time in ISO 8601: 2026-12-31T21:06:22.045+01:00.
std::string iso_now()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char date[32];
    char offset[8];
    strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    strftime(offset, sizeof offset, "%z", &local);
    char text[64];
    snprintf(text, sizeof text, "%s.%03ld%.3s:%.2s", date, now.tv_nsec / 1000000, offset, offset + 3);
    return text;
}

int run(const Arguments& arguments, const std::atomic<bool>& stop)
{
    std::optional<Subscriber::Keys> keys;
    if (!arguments.key_file.empty()) {
        keys = Subscriber::Keys{pinpub::read_curve_public_key(arguments.server_key),
                                pinpub::read_curve_key_pair(arguments.key_file)};
    }
    std::optional<Subscriber> subscriber;
    try {
        subscriber.emplace(
            arguments.endpoint, arguments.prefixes,
            [](const std::string& text) {
                // One write per line: standard error is unbuffered.
                std::cerr << "pinpub-sub: " + printable(text) + "\n" << std::flush;
            },
            keys);
    } catch (const zmq::error_t& e) {
        std::cerr << "pinpub-sub: zmq_connect " << printable(arguments.endpoint) << ": " << e.what() << std::endl;
        return 1;
    }
    using Clock = std::chrono::steady_clock;
    long printed = 0;
    Clock::time_point quiet_since = Clock::now();
    while (!stop.load()) {
        auto wait = kPollTimeout;
        if (arguments.timeout) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(quiet_since + *arguments.timeout - Clock::now());
            if (left.count() <= 0) {
                std::cerr << "pinpub-sub: no message within " << arguments.timeout->count() << " s" << std::endl;
                return Arguments::kTimeoutStatus;
            }
            wait = std::min(wait, left);
        }
        if (const auto text = subscriber->receive(wait)) {
            if (arguments.bare) {
                std::cout << printable(*text) << std::endl;
            } else {
                std::cout << iso_now() + "  " + printable(*text) << std::endl;
            }
            if (!std::cout) {
                std::cerr << "pinpub-sub: cannot write to standard output" << std::endl;
                return 1;
            }
            quiet_since = Clock::now();
            if (arguments.count && ++printed >= *arguments.count) {
                return 0;
            }
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const Arguments arguments(argc, argv);
    if (arguments.help) {
        std::cout << Arguments::usage() << std::flush;
        return 0;
    }
    if (arguments.version) {
        std::cout << "pinpub-sub " PINPUB_VERSION "\n" << std::flush;
        return 0;
    }
    if (!arguments.error.empty()) {
        std::cerr << "pinpub-sub: " << arguments.error << "\n" << Arguments::usage() << std::flush;
        return Arguments::kUsageStatus;
    }
    if (!arguments.make_keys.empty()) {
        try {
            pinpub::write_curve_key_pair(arguments.make_keys, pinpub::make_curve_key_pair());
        } catch (const std::exception& e) {
            std::cerr << "pinpub-sub: " << e.what() << std::endl;
            return 1;
        }
        std::cout << "pinpub-sub: wrote " << printable(arguments.make_keys) << ".key and "
                  << printable(arguments.make_keys) << ".pub" << std::endl;
        return 0;
    }
    // In place before the connect, so that a subscription seen by the publisher means that
    // a stop signal is handled.
    const std::atomic<bool>& stop = pinpub::install_stop_request();
    try {
        return run(arguments, stop);
    } catch (const std::exception& e) {
        std::cerr << "pinpub-sub: " << e.what() << std::endl;
        return 1;
    }
}
