// Parsing of the pinpub-sub command line.
#include "sub/arguments.h"

#include <algorithm>
#include <cctype>

#include "log/log.h"

namespace pinpub::sub {

namespace {

const char* const default_endpoint = "tcp://127.0.0.1:12345";

bool all_digits(const std::string& text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// True for tcp://HOST:PORT with a host (a name, an IPv4 address or [an IPv6 address]) and a
// port from 1 to 65535.
bool is_tcp_endpoint(const std::string& endpoint)
{
    const std::string scheme = "tcp://";
    if (endpoint.rfind(scheme, 0) != 0) {
        return false;
    }
    const std::string rest = endpoint.substr(scheme.size());
    const size_t colon = rest.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        return false;
    }
    const std::string host = rest.substr(0, colon);
    const std::string port = rest.substr(colon + 1);
    const bool bracketed = host.front() == '[' && host.back() == ']' && host.size() > 2;
    if (!bracketed && host.find_first_of(":[]/ ") != std::string::npos) {
        return false;
    }
    return all_digits(port) && port.size() <= 5 && std::stoi(port) >= 1 && std::stoi(port) <= 65535;
}

}  // namespace

Arguments::Arguments(int argc, const char* const* argv) : endpoint(default_endpoint)
{
    std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
    for (const auto& word : words) {
        if (word == "--help" || word == "-h") {
            help = true;
        } else if (word == "--version") {
            version = true;
        }
    }
    auto first_prefix = words.begin();
    if (!words.empty() && words.front().find("://") != std::string::npos) {
        endpoint = words.front();
        ++first_prefix;
        if (!is_tcp_endpoint(endpoint)) {
            error = "not an endpoint of the form tcp://HOST:PORT (e.g. tcp://myboard:12345): " + printable(endpoint);
        }
    }
    prefixes.assign(first_prefix, words.end());
    if (prefixes.empty()) {
        prefixes.emplace_back();
    }
}

const char* Arguments::usage()
{
    return "Usage: pinpub-sub [ENDPOINT] [PREFIX...]\n"
           "Prints every pinpub notification that starts with one of the PREFIXes, one per line:\n"
           "the local receive time, two spaces, the text (bytes outside printable ASCII as \\xNN).\n"
           "ENDPOINT is tcp://HOST:PORT, by default tcp://127.0.0.1:12345; a first argument\n"
           "without \"://\" is a PREFIX. PREFIX defaults to the empty one (every text).\n"
           "What the connection does is said on standard error. It reconnects by itself when\n"
           "the daemon restarts; SIGINT or SIGTERM end it with status 0. --version: the version.\n"
           "Examples: pinpub-sub 23:   pinpub-sub tcp://myboard:12345 23: 24:\n";
}

}  // namespace pinpub::sub
