// Parsing of the pinpub-sub command line.
#include "arguments.h"

namespace {

const char* const default_endpoint = "tcp://127.0.0.1:12345";

}  // namespace

Arguments::Arguments(int argc, const char* const* argv) : endpoint(default_endpoint)
{
    std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
    for (const auto& word : words) {
        if (word == "--help" || word == "-h") {
            help = true;
        }
    }
    if (!words.empty()) {
        endpoint = words.front();
        prefixes.assign(words.begin() + 1, words.end());
    }
    if (prefixes.empty()) {
        prefixes.emplace_back();
    }
}

const char* Arguments::usage()
{
    return "Usage: pinpub-sub [ENDPOINT] [PREFIX...]\n"
           "Prints every pinpub notification that starts with one of the PREFIXes, one per line:\n"
           "the local receive time, two spaces, the text (bytes outside printable ASCII as \\xNN).\n"
           "ENDPOINT defaults to tcp://127.0.0.1:12345, PREFIX to the empty one (every text).\n"
           "Reconnects by itself when the daemon restarts; SIGINT or SIGTERM end it with status 0.\n"
           "Example: pinpub-sub tcp://board:12345 23: 24:\n";
}
