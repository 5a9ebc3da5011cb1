// The command line of pinpub-sub: `pinpub-sub [ENDPOINT] [PREFIX...]`. The first argument is
// the endpoint to connect to, every further one a prefix to subscribe to. Without an endpoint
// it is the daemon's port on this machine; without a prefix it is the empty prefix, which
// matches every text. `--help` or `-h` anywhere asks for the usage text instead. Parsing
// never fails: whether the endpoint is valid is for zmq_connect to say.
#pragma once

#include <string>
#include <vector>

class Arguments {
public:
    Arguments(int argc, const char* const* argv);

    // The usage text, ending in a newline.
    static const char* usage();

    bool help = false;
    std::string endpoint;
    std::vector<std::string> prefixes;
};
