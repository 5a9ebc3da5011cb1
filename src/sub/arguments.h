// The command line of pinpub-sub: `pinpub-sub [OPTION...] [ENDPOINT] [PREFIX...]`. The first
// argument that is not an option is the endpoint when it has "://" in it, which must be
// tcp://HOST:PORT; every other one is a prefix to subscribe to, and an endpoint anywhere but
// first is an error. Without an endpoint it is the daemon's port on this machine; without a
// prefix it is the empty prefix, which matches every text. `--` ends the options, for a
// prefix that starts with "-". An option's value is the next argument, or after "=" in the
// long form (--count=3). `-h`/`--help` anywhere asks for the usage text, `--version` for the
// version; any other usage error (an unknown option, a missing or bad value, a malformed or
// misplaced endpoint) leaves `error` saying what is wrong, for exit status 2 with the usage.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace pinpub::sub {

class Arguments {
public:
    Arguments(int argc, const char* const* argv);

    // The usage text, ending in a newline.
    static const char* usage();

    bool help = false;
    bool version = false;
    // Empty, or why the command line cannot be used (without a trailing newline).
    std::string error;
    std::string endpoint;
    std::vector<std::string> prefixes;
    // -C N: end with status 0 after N printed messages.
    std::optional<long> count;
    // -W SECONDS: end with kTimeoutStatus when this long passes without a message.
    std::optional<std::chrono::seconds> timeout;
    // -b: the texts alone, without the receive time.
    bool bare = false;
    // --server-key KEY and --key FILE, given together: CURVE, with the daemon's public key
    // (its text or a file holding it) and this subscriber's secret key file.
    std::string server_key;
    std::string key_file;
    // --make-keys PATH: write a new key pair to PATH.key and PATH.pub, and end.
    std::string make_keys;

    static constexpr int kUsageStatus = 2;
    static constexpr int kTimeoutStatus = 3;
};

}  // namespace pinpub::sub
