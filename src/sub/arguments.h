// The command line of pinpub-sub: `pinpub-sub [ENDPOINT] [PREFIX...]`. A first argument with
// "://" in it is the endpoint to connect to, which must be tcp://HOST:PORT; every other
// argument is a prefix to subscribe to. Without an endpoint it is the daemon's port on this
// machine; without a prefix it is the empty prefix, which matches every text. `--help` or
// `-h` anywhere asks for the usage text instead, `--version` for the version. An endpoint of
// another form leaves `error` saying what is wrong and which form is expected.
#pragma once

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
};

}  // namespace pinpub::sub
