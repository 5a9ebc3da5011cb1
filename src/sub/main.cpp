// Entry point of pinpub-sub, the command-line subscriber: subscribes to each prefix at the
// endpoint and prints every notification on its own line of standard output, as the local
// receive time in the daemon's time-stamp format, two spaces and the text with every byte
// outside printable ASCII escaped, so no publisher can put control sequences into a
// terminal. Each line is flushed at once, for readers on a pipe.
//
// What the connection does (connecting, connected, refused, ...) goes to standard error as
// lines "pinpub-sub: ...", so standard output holds notifications only.
//
// Exit status 0 after SIGINT or SIGTERM, within one wait (at most kPollTimeout, at once when
// the signal interrupts it); 1 when the endpoint is not tcp://HOST:PORT, zmq_connect refuses
// it or standard output fails, with one line "pinpub-sub: ..." on standard error.
//
// The stop handler runs in signal context and only stores to a lock-free atomic flag. libzmq
// blocks every signal in its own threads, so signals reach the main thread and end its wait.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <iostream>
#include <optional>
#include <string>

#include "log/log.h"
#include "sub/arguments.h"
#include "sub/subscriber.h"

using pinpub::sub::Arguments;
using pinpub::printable;
using pinpub::sub::Subscriber;

namespace {

constexpr std::chrono::milliseconds kPollTimeout{500};

std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set in a signal handler");

extern "C" void handle_stop(int)
{
    g_stop.store(true);
}

// Without SA_RESTART, so that a signal ends a waiting poll with EINTR.
void install_stop_handler()
{
    struct sigaction action {};
    action.sa_handler = handle_stop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

int run(const Arguments& arguments)
{
    std::optional<Subscriber> subscriber;
    try {
        subscriber.emplace(arguments.endpoint, arguments.prefixes,
                           [](const std::string& text) {
                               // One write per line: standard error is unbuffered.
                               std::cerr << "pinpub-sub: " + printable(text) + "\n" << std::flush;
                           });
    } catch (const zmq::error_t& e) {
        std::cerr << "pinpub-sub: zmq_connect " << printable(arguments.endpoint) << ": " << e.what() << std::endl;
        return 1;
    }
    while (!g_stop.load()) {
        if (const auto text = subscriber->receive(kPollTimeout)) {
            log_begin(std::cout, printable(*text)) << std::endl;
            if (!std::cout) {
                std::cerr << "pinpub-sub: cannot write to standard output" << std::endl;
                return 1;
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
        std::cerr << "pinpub-sub: " << arguments.error << std::endl;
        return 1;
    }
    // In place before the connect, so that a subscription seen by the publisher means that
    // a stop signal is handled.
    install_stop_handler();
    try {
        return run(arguments);
    } catch (const std::exception& e) {
        std::cerr << "pinpub-sub: " << e.what() << std::endl;
        return 1;
    }
}
