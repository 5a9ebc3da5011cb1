// Parsing of the pinpub-sub command line.
#include "sub/arguments.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "log/log.h"

namespace pinpub::sub {

namespace {

// The usage text spells this address out by hand, so a change here has to be made there too.
const char* const default_endpoint = "tcp://127.0.0.1:12345";

// Empty text is refused, since all_of alone would accept it. The lambda takes unsigned char
// because isdigit is undefined for negative values, which a plain char above 127 may be.
bool all_digits(const std::string& text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// True for tcp://HOST:PORT with a host (a name, an IPv4 address or [an IPv6 address]) and a
// port from 1 to 65535.
bool is_tcp_endpoint(const std::string& endpoint)
{
    const std::string scheme = "tcp://";
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test.
    if (endpoint.rfind(scheme, 0) != 0) {
        return false;
    }
    const std::string rest = endpoint.substr(scheme.size());
    // The last colon separates the port, as an IPv6 host has colons of its own: "[::1]:12345"
    // splits into "[::1]" and "12345".
    const size_t colon = rest.rfind(':');
    // A colon at 0 means an empty host; turning it away here keeps front() and back() below valid.
    if (colon == std::string::npos || colon == 0) {
        return false;
    }
    const std::string host = rest.substr(0, colon);
    const std::string port = rest.substr(colon + 1);
    const bool bracketed = host.front() == '[' && host.back() == ']' && host.size() > 2;
    // A bare IPv6 address ends here: "::1:12345" leaves the host "::1", which has colons but no
    // brackets. What stands inside brackets is not examined.
    if (!bracketed && host.find_first_of(":[]/ ") != std::string::npos) {
        return false;
    }
    // The order matters: std::stoi throws on text without digits or on overflow, and runs only
    // once the port is known to be one to five digits, at most 99999.
    return all_digits(port) && port.size() <= 5 && std::stoi(port) >= 1 && std::stoi(port) <= 65535;
}

// A whole number from 1 to `most`, or nothing.
std::optional<long> positive(const std::string& text, long most)
{
    // Nine digits fit even a 32-bit long, so strtol cannot overflow. Leading zeros count towards
    // the nine.
    if (!all_digits(text) || text.size() > 9) {
        return std::nullopt;
    }
    const long value = std::strtol(text.c_str(), nullptr, 10);
    if (value < 1 || value > most) {
        return std::nullopt;
    }
    return value;
}

// The options, by their short and long names; one that takes a value takes the next
// argument, or what follows "=" in its long form.
struct Option {
    // Null for an option that has no short form.
    const char* short_name;
    const char* long_name;
    bool takes_value;
};

// The constructor picks its action by the long name, so a new option needs an entry here and a
// branch there; without the branch it would be accepted and do nothing.
const Option options[] = {
    {"-h", "--help", false}, {nullptr, "--version", false},   {"-C", "--count", true},  {"-W", "--timeout", true},
    {"-b", "--bare", false}, {nullptr, "--server-key", true}, {nullptr, "--key", true}, {nullptr, "--make-keys", true},
};

}  // namespace

// Works in two passes: the loop handles options and sets the other words aside, then those are
// split into endpoint and prefixes. A usage error doesn't stop the parsing, so a later --help or
// --version is still seen, and main looks at those before `error`.
Arguments::Arguments(int argc, const char* const* argv) : endpoint(default_endpoint)
{
    // Skips the program name; with an argc of 0 the range is simply empty.
    const std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
    std::vector<std::string> positional;
    // The first usage error is the one said.
    auto fail = [this](const std::string& why) {
        if (error.empty()) {
            error = why;
        }
    };
    bool options_ended = false;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        // A lone "-" and an empty argument are too short to be options and count as positional.
        if (options_ended || word.size() < 2 || word[0] != '-') {
            positional.push_back(word);
            continue;
        }
        if (word == "--") {
            options_ended = true;
            continue;
        }
        // --name=value
        const size_t equals = word.rfind("--", 0) == 0 ? word.find('=') : std::string::npos;
        // For "--count=3", `equals` is 7 and the name "--count". Without "=" it is npos and substr
        // keeps the whole word, so "-C3" and "-C=3" are looked up entire and found unknown.
        const std::string name = word.substr(0, equals);
        const Option* option = nullptr;
        for (const Option& o : options) {
            // The null test comes first because comparing a std::string with a null pointer is
            // undefined.
            if ((o.short_name != nullptr && name == o.short_name) || name == o.long_name) {
                option = &o;
            }
        }
        if (option == nullptr) {
            fail("unknown option " + printable(word) + " (a prefix that starts with \"-\" goes after --)");
            continue;
        }
        std::string value;
        if (option->takes_value) {
            if (equals != std::string::npos) {
                value = word.substr(equals + 1);
            } else if (i + 1 < words.size()) {
                // The next word is taken whatever it looks like, and skipped by the loop: in "-C
                // -b", "-b" becomes the count's value and is refused as a number.
                value = words[++i];
            } else {
                fail(name + " needs a value");
                continue;
            }
        } else if (equals != std::string::npos) {
            fail(name + " takes no value");
            continue;
        }
        // Both spellings meet in one branch below, while `name` keeps the user's own spelling for
        // the messages.
        const std::string long_name = option->long_name;
        if (long_name == "--help") {
            help = true;
        } else if (long_name == "--version") {
            version = true;
        } else if (long_name == "--bare") {
            bare = true;
        } else if (long_name == "--server-key" || long_name == "--key" || long_name == "--make-keys") {
            // Reached by "--key=" or an empty next argument. Empty stands for "not given" in these
            // fields, so it cannot pass as a value.
            if (value.empty()) {
                fail(name + " needs a value");
            }
            (long_name == "--server-key" ? server_key : long_name == "--key" ? key_file : make_keys) = value;
        } else if (long_name == "--count") {
            count = positive(value, 1000000000);
            if (!count) {
                fail(name + " needs a whole number of messages from 1 on, not " + printable(value));
            }
        } else if (long_name == "--timeout") {
            // The upper limit is 365 days, 31536000 seconds.
            const auto seconds = positive(value, 86400 * 365);
            if (seconds) {
                timeout = std::chrono::seconds(*seconds);
            } else {
                fail(name + " needs a whole number of seconds from 1 on, not " + printable(value));
            }
        }
    }
    auto first_prefix = positional.begin();
    // Only the first positional word can be the endpoint, wherever options stand around it, and
    // even after "--".
    if (!positional.empty() && positional.front().find("://") != std::string::npos) {
        endpoint = positional.front();
        ++first_prefix;
        // The field is already overwritten at this point, so `endpoint` is usable only while
        // `error` is empty.
        if (!is_tcp_endpoint(endpoint)) {
            fail("not an endpoint of the form tcp://HOST:PORT (e.g. tcp://myboard:12345): " + printable(endpoint));
        }
    }
    for (auto it = first_prefix; it != positional.end(); ++it) {
        if (it->find("://") != std::string::npos) {
            fail("the endpoint comes before every prefix: " + printable(*it));
        }
    }
    // True when exactly one of the two is empty.
    if (server_key.empty() != key_file.empty()) {
        fail("--server-key and --key go together: the daemon's public key and this subscriber's secret key file");
    }
    prefixes.assign(first_prefix, positional.end());
    if (prefixes.empty()) {
        // A SUB socket with no subscription receives nothing, so "every text" needs an explicit
        // empty prefix.
        prefixes.emplace_back();
    }
}

const char* Arguments::usage()
{
    // The exit statuses in this text are typed by hand and have to agree with kUsageStatus,
    // kTimeoutStatus and what main returns.
    return "Usage: pinpub-sub [OPTION...] [ENDPOINT] [PREFIX...]\n"
           "Prints every pinpub notification that starts with one of the PREFIXes, one per line:\n"
           "the local receive time (ISO 8601, milliseconds), two spaces, the text (bytes outside\n"
           "printable ASCII as \\xNN). ENDPOINT is tcp://HOST:PORT, by default tcp://127.0.0.1:12345,\n"
           "and comes first; a first argument without \"://\" is a PREFIX. PREFIX defaults to the\n"
           "empty one (every text). What the connection does is said on standard error. It\n"
           "reconnects by itself when the daemon restarts.\n"
           "Options:\n"
           "  -b, --bare           print the texts alone, without the receive time\n"
           "  -C, --count N        end with status 0 after N messages\n"
           "  -W, --timeout SECS   end with status 3 when SECS seconds pass without a message\n"
           "      --server-key KEY the daemon's CURVE public key (its 40 characters, or a file\n"
           "                       holding it); with --key, the connection is encrypted\n"
           "      --key FILE       this subscriber's secret key file (see --make-keys); the\n"
           "                       daemon serves only the public keys in its list\n"
           "      --make-keys PATH write a new key pair to PATH.key (secret, mode 600) and\n"
           "                       PATH.pub (public) and end; e.g. /etc/pinpub/curve/server\n"
           "  -h, --help           print this help\n"
           "      --version        print the version\n"
           "  --                   the end of the options (for a PREFIX that starts with \"-\")\n"
           "Exit status: 0 after SIGINT, SIGTERM or the -C count; 1 when it cannot go on (the\n"
           "endpoint refused, standard output failing); 2 for a usage error; 3 for the -W timeout.\n"
           "Examples: pinpub-sub 23:   pinpub-sub tcp://myboard:12345 23: 24:   pinpub-sub -b -C 1 24:\n";
}

}  // namespace pinpub::sub
