// What pinpub-mqtt is told to do, from its command line and its configuration file: which
// boards to subscribe to, under which names, and which broker to publish to. parse_settings
// checks everything before anything is connected, so that a mistake ends the program with one
// line naming it, never half a bridge.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "curve/curve_keys.h"

namespace pinpub::mqtt {

struct Board {
    std::string name;  // letters, digits, '-' and '_': one level of a topic
    std::string endpoint;  // tcp://HOST:PORT
};

// The keys for boards whose daemon requires CURVE: its public key and the bridge's own pair.
struct BoardKeys {
    std::string server_public;  // Z85
    CurveKeyPair own;
};

struct Settings {
    std::vector<Board> boards;  // in the order given, names unique
    std::optional<BoardKeys> keys;  // for every board, when given
    std::string broker_host;
    int broker_port = 1883;
    bool tls = false;  // mqtts://
    std::string ca_file;  // for mqtts://
    std::string user;  // from the credentials file, if any
    std::string password;
    std::string id;  // the bridge's name in its topics (default: the host name)
    bool discovery = true;  // Home Assistant discovery entries
    std::vector<int> lines{17, 23, 24};  // announced to Home Assistant
    std::size_t digit_queue = 1000;  // digits held while the broker is away
    bool help = false;
    bool version = false;
};

// Parses the command line; options given there win over the configuration file's (--config
// PATH, read when given). Throws std::invalid_argument with one line saying what is wrong.
Settings parse_settings(int argc, const char* const* argv);

// The usage text, ending in a newline.
const char* usage();

}  // namespace pinpub::mqtt
