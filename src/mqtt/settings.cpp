// Parsing and checking of pinpub-mqtt's command line and configuration file.
#include "mqtt/settings.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>

#include "log/log.h"

namespace pinpub::mqtt {

namespace {

// Every refusal in this file leaves through here. The exception type matters: read_config catches
// it to add the file and line, and main turns it into exit status 2.
[[noreturn]] void fail(const std::string& text)
{
    throw std::invalid_argument(text);
}

// The test for empty text is needed because all_of is true of nothing. Signs, blanks and points
// are refused. The lambda takes unsigned char because isdigit is undefined for negative values.
bool all_digits(const std::string& text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// A whole decimal number from `low` to `high`, or nothing.
std::optional<long> number_in(const std::string& text, long low, long high)
{
    // Nine digits make at most 999999999, which fits even a 32-bit long, so stol cannot overflow.
    // Leading zeros count towards the length: "007" reads as 7, but ten characters are refused
    // whatever their value.
    if (!all_digits(text) || text.size() > 9) {
        return std::nullopt;
    }
    const long value = std::stol(text);
    if (value < low || value > high) {
        return std::nullopt;
    }
    return value;
}

// The allowed characters leave out '/', '+' and '#', so a name stays one topic level and never
// acts as a wildcard. They need no escaping in JSON either.
bool is_name(const std::string& name)
{
    return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '_';
    });
}

// HOST:PORT or HOST, where HOST is a name, an IPv4 address or [an IPv6 address]; the host
// keeps no brackets. False when it is neither.
bool split_host_port(const std::string& text, std::string& host, std::optional<long>& port)
{
    // "[::1]:12345" finds the bracket at 4, so host becomes "::1" and rest ":12345".
    // "hall-pi:12345" is cut at its colon in the other branch. Both leave in rest either nothing
    // or what must be a colon and a port. The host is written before the port is checked, so it
    // may have changed even when the result is false.
    std::string rest = text;
    if (!rest.empty() && rest.front() == '[') {
        const size_t close = rest.find(']');
        // A close of 1 is "[]", an address with nothing in it.
        if (close == std::string::npos || close == 1) {
            return false;
        }
        host = rest.substr(1, close - 1);
        rest = rest.substr(close + 1);
        if (host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) {
            return false;
        }
    } else {
        // The first colon ends the host, so an IPv6 address without brackets fails: "::1" has an
        // empty host, and "fe80::1" leaves ":1" as its port, which is not a number.
        const size_t colon = rest.find(':');
        host = rest.substr(0, colon);
        rest = colon == std::string::npos ? "" : rest.substr(colon);
        if (host.empty() || host.find_first_of("/[]@ ?#") != std::string::npos) {
            return false;
        }
    }
    // A missing port is a success with `port` emptied. The caller decides: parse_board insists on
    // one, parse_broker fills in a default.
    if (rest.empty()) {
        port.reset();
        return true;
    }
    // Only the bracketed form can get here with something else, such as "[::1]x".
    if (rest.front() != ':') {
        return false;
    }
    // A colon with nothing after it gives number_in an empty text, so "hall-pi:" is refused rather
    // than taken as having no port.
    port = number_in(rest.substr(1), 1, 65535);
    return port.has_value();
}

Board parse_board(const std::string& value)
{
    // Only the first '=' separates, so the rest of the value belongs to the endpoint whatever it
    // contains.
    const size_t equals = value.find('=');
    if (equals == std::string::npos) {
        fail("board " + printable(value) + ": give NAME=tcp://HOST:PORT, e.g. hall=tcp://hall-pi:12345");
    }
    Board board{value.substr(0, equals), value.substr(equals + 1)};
    if (!is_name(board.name)) {
        fail("board name " + printable(board.name) + ": use 1 to 64 letters, digits, '-' and '_'");
    }
    std::string host;
    std::optional<long> port;
    const std::string scheme = "tcp://";
    // rfind from position 0 can match only at the start, which makes it a prefix test. Host and
    // port are parsed just to check them; the board keeps the endpoint as it was written.
    if (board.endpoint.rfind(scheme, 0) != 0 || !split_host_port(board.endpoint.substr(scheme.size()), host, port) ||
        !port) {
        fail("board " + board.name + ": " + printable(board.endpoint) +
             " is not of the form tcp://HOST:PORT (e.g. tcp://hall-pi:12345)");
    }
    return board;
}

// Sets tls, host and port together, so a later broker replaces an earlier one completely,
// including a port the earlier one gave.
void parse_broker(const std::string& value, Settings& settings)
{
    std::string rest;
    if (value.rfind("mqtt://", 0) == 0) {
        settings.tls = false;
        rest = value.substr(7);
    } else if (value.rfind("mqtts://", 0) == 0) {
        settings.tls = true;
        rest = value.substr(8);
    } else {
        fail("broker " + printable(value) + ": give mqtt://HOST[:PORT] or mqtts://HOST[:PORT]");
    }
    if (!rest.empty() && rest.back() == '/') {
        rest.pop_back();
    }
    std::optional<long> port;
    if (!split_host_port(rest, settings.broker_host, port)) {
        fail("broker " + printable(value) + ": give mqtt://HOST[:PORT] or mqtts://HOST[:PORT]");
    }
    // The default depends on the scheme, so tls has to be settled before this line.
    settings.broker_port = static_cast<int>(port.value_or(settings.tls ? 8883 : 1883));
}

std::vector<int> parse_lines(const std::string& value)
{
    std::vector<int> lines;
    size_t start = 0;
    // The test is <= so that an empty last piece is still looked at. "17," has size 3: the first
    // round ends at comma 2 and sets start to 3, and the second finds an empty piece and fails. An
    // empty value fails the same way. After a good last piece, start is size + 1 and the loop
    // ends.
    while (start <= value.size()) {
        // Without a further comma, find gives npos; min turns that into the end of the text.
        const size_t comma = std::min(value.find(',', start), value.size());
        const auto line = number_in(value.substr(start, comma - start), 0, 9999);
        if (!line) {
            fail("lines " + printable(value) + ": give GPIO numbers separated by commas, e.g. 17,23,24");
        }
        lines.push_back(static_cast<int>(*line));
        start = comma + 1;
    }
    return lines;
}

// The first two lines of the file: user name and password.
void read_credentials(const std::string& path, Settings& settings)
{
    std::ifstream file(path);
    if (!file || !std::getline(file, settings.user) || settings.user.empty()) {
        fail("credentials " + printable(path) + ": cannot read a user name from its first line");
    }
    // The result is not checked: a file with only a user name is accepted and leaves the password
    // empty.
    std::getline(file, settings.password);
}

std::string host_name()
{
    // The array starts zeroed and gethostname is told of one byte less, so the name ends in a zero
    // even if it was cut short.
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
        return "bridge";
    }
    // A host called hall-pi.local becomes hall-pi_local.
    std::string id(name);
    // A topic level and a Home Assistant id keep to the board names' characters.
    std::replace_if(
        id.begin(), id.end(), [](unsigned char c) { return !std::isalnum(c) && c != '-' && c != '_'; }, '_');
    return id;
}

// One setting, named as its long option without the dashes, from either source.
struct Assigner {
    // The file's and the command line's Assigner refer to the same Settings, so for values stored
    // here directly, whichever runs later wins.
    Settings& settings;
    // These three are only noted here, because parse_settings opens the files after it knows which
    // source wins. A path that was overridden is never opened.
    std::optional<std::string> credentials;
    std::optional<std::string> server_key;
    std::optional<std::string> key_file;
    // Kept apart for each source, since one list replaces the other instead of adding to it.
    std::vector<Board> boards;
    bool broker_set = false;

    // Values are checked as they are set, so a bad one in the file is an error even if the command
    // line overrides it. Repeating a key keeps the last value, except for board, which adds to the
    // list.
    void set(const std::string& key, const std::string& value)
    {
        if (key == "board") {
            boards.push_back(parse_board(value));
        } else if (key == "broker") {
            parse_broker(value, settings);
            broker_set = true;
        } else if (key == "id") {
            if (!is_name(value)) {
                fail("id " + printable(value) + ": use 1 to 64 letters, digits, '-' and '_'");
            }
            settings.id = value;
        } else if (key == "cafile") {
            settings.ca_file = value;
        } else if (key == "credentials") {
            credentials = value;
        } else if (key == "server-key") {
            server_key = value;
        } else if (key == "key") {
            key_file = value;
        } else if (key == "discovery") {
            if (value != "on" && value != "off") {
                fail("discovery " + printable(value) + ": give on or off");
            }
            settings.discovery = value == "on";
        } else if (key == "lines") {
            settings.lines = parse_lines(value);
        } else if (key == "digit-queue") {
            const auto bound = number_in(value, 1, 1000000);
            if (!bound) {
                fail("digit-queue " + printable(value) + ": give a number from 1 to 1000000");
            }
            settings.digit_queue = static_cast<size_t>(*bound);
        } else {
            // A "config" line inside a configuration file ends up here too, so files cannot
            // include one another.
            fail("unknown setting " + printable(key) + " (see pinpub-mqtt --help)");
        }
    }
};

void read_config(const std::string& path, Assigner& assigner)
{
    std::ifstream file(path);
    if (!file) {
        fail("cannot read configuration file " + printable(path));
    }
    std::string line;
    // The number goes up for comments and blank lines as well, so it matches what an editor shows.
    for (int number = 1; std::getline(file, line); ++number) {
        const size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') {
            continue;
        }
        const size_t space = line.find_first_of(" \t", first);
        // With no blank after the key, space is npos and the length is larger than what is left;
        // substr then takes the rest of the line, and the value stays empty.
        const std::string key = line.substr(first, space - first);
        std::string value;
        if (space != std::string::npos) {
            const size_t start = line.find_first_not_of(" \t", space);
            // Only the end is trimmed: blanks inside a value stay, and so does a '#', since
            // comments are recognised only at the start of a line.
            const size_t end = line.find_last_not_of(" \t\r");
            value = start == std::string::npos ? "" : line.substr(start, end + 1 - start);
        }
        try {
            assigner.set(key, value);
        } catch (const std::invalid_argument& e) {
            // The new text puts the place in front, e.g. "PATH:3: unknown setting ...".
            fail(printable(path) + ":" + std::to_string(number) + ": " + e.what());
        }
    }
}

}  // namespace

Settings parse_settings(int argc, const char* const* argv)
{
    Settings settings;
    // An argc of 0 gives an empty list instead of a range that starts beyond its end.
    const std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
    // All words are searched before anything is checked, so help and version work beside an
    // otherwise faulty command line. Even a word standing as another option's value counts.
    for (const auto& word : words) {
        if (word == "--help" || word == "-h") {
            settings.help = true;
        } else if (word == "--version") {
            settings.version = true;
        }
    }
    if (settings.help || settings.version) {
        return settings;
    }
    // Options with a value, as the file names them; the file is read first.
    const std::set<std::string> valued{"board", "broker",    "id",    "cafile",      "credentials", "server-key",
                                       "key",   "discovery", "lines", "digit-queue", "config"};
    // The options are collected in order first, because a --config may come after options that
    // must override it.
    std::vector<std::pair<std::string, std::string>> given;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (word == "--no-discovery") {
            // Stored as an ordinary discovery setting, so the last of --no-discovery and
            // --discovery wins.
            given.emplace_back("discovery", "off");
            continue;
        }
        if (word.rfind("--", 0) != 0) {
            fail("unexpected argument " + printable(word) + " (see pinpub-mqtt --help)");
        }
        std::string key = word.substr(2);
        std::string value;
        const size_t equals = key.find('=');
        if (equals != std::string::npos && valued.count(key.substr(0, equals))) {
            value = key.substr(equals + 1);
            key = key.substr(0, equals);
        } else if (!valued.count(key)) {
            fail("unknown option " + printable(word) + " (see pinpub-mqtt --help)");
        } else if (i + 1 == words.size()) {
            fail("option " + word + " needs a value");
        } else {
            // The next word is taken as the value whatever it looks like, and the increment keeps
            // the loop from reading it as an option.
            value = words[++i];
        }
        given.emplace_back(key, value);
    }
    // This pass must come before the command line's, as both write to the same settings. Several
    // --config files are read in the order given, and their boards add up.
    Assigner from_file{settings, {}, {}, {}, {}, false};
    for (const auto& [key, value] : given) {
        if (key == "config") {
            read_config(value, from_file);
        }
    }
    Assigner from_line{settings, {}, {}, {}, {}, false};
    for (const auto& [key, value] : given) {
        if (key != "config") {
            from_line.set(key, value);
        }
    }
    // Boards named on the command line stand for the file's list.
    settings.boards = from_line.boards.empty() ? from_file.boards : from_line.boards;
    if (settings.boards.empty()) {
        fail("no board: give --board NAME=tcp://HOST:PORT or a configuration file with board lines");
    }
    // Two boards with one name would publish to the same topics. The check runs on the chosen list
    // only, so a name in both file and command line is no duplicate.
    std::set<std::string> names;
    for (const auto& board : settings.boards) {
        if (!names.insert(board.name).second) {
            fail("board name " + board.name + " given twice");
        }
    }
    if (!from_line.broker_set && !from_file.broker_set) {
        fail("no broker: give --broker mqtt://HOST[:PORT]");
    }
    const auto credentials = from_line.credentials ? from_line.credentials : from_file.credentials;
    if (credentials) {
        read_credentials(*credentials, settings);
    }
    const auto server_key = from_line.server_key ? from_line.server_key : from_file.server_key;
    const auto key_file = from_line.key_file ? from_line.key_file : from_file.key_file;
    // Each is resolved on its own first, so one may come from the file and the other from the
    // command line.
    if (server_key.has_value() != key_file.has_value()) {
        fail("--server-key and --key go together: the board's public key and this bridge's key file");
    }
    if (server_key) {
        try {
            settings.keys = BoardKeys{read_curve_public_key(*server_key), read_curve_key_pair(*key_file)};
        } catch (const std::exception& e) {
            // Whatever the key readers throw becomes an invalid_argument, so that main reports it
            // as a bad setting with status 2.
            fail(printable(e.what()));
        }
    }
    if (!settings.ca_file.empty() && access(settings.ca_file.c_str(), R_OK) != 0) {
        fail("cafile " + printable(settings.ca_file) + ": cannot be read");
    }
    if (settings.id.empty()) {
        settings.id = host_name();
    }
    return settings;
}

// The defaults in this text repeat those of Settings and parse_broker, and the option names those
// of parse_settings; a change there needs one here.
const char* usage()
{
    return "Usage: pinpub-mqtt --board NAME=tcp://HOST:PORT... --broker mqtt://HOST[:PORT] [OPTION...]\n"
           "Publishes the edges and dialed digits of pinpub boards to an MQTT broker:\n"
           "  pinpub/NAME/LINE    0 or 1, retained        pinpub/NAME/dial    each digit dialed\n"
           "  pinpub/NAME/status  online or offline       pinpub/bridge/ID/status  this bridge\n"
           "Options (each also a line \"NAME VALUE\" of the file given with --config):\n"
           "  --board NAME=tcp://HOST:PORT  a board, repeatable; NAME: letters, digits, - and _\n"
           "  --broker URL          mqtt://HOST[:PORT] (1883) or mqtts://HOST[:PORT] (8883)\n"
           "  --cafile PATH         CA certificates for mqtts:// (default: the system's)\n"
           "  --credentials PATH    a file: user name on its first line, password on its second\n"
           "  --server-key KEY|FILE the public key of boards that require CURVE (with --key)\n"
           "  --key FILE            this bridge's secret key file for them (pinpub-sub --make-keys)\n"
           "  --id ID               this bridge's name in its topics (default: the host name)\n"
           "  --discovery on|off    Home Assistant discovery entries (default on); --no-discovery\n"
           "  --lines LIST          the lines announced to Home Assistant (default 17,23,24)\n"
           "  --digit-queue N       digits held while the broker is away (default 1000)\n"
           "  --config PATH         read settings from PATH first (e.g. /etc/pinpub/mqtt.conf)\n"
           "  --version, --help\n"
           "Log on standard output; SIGINT or SIGTERM stop it, status 0; bad settings: status 2.\n";
}

}  // namespace pinpub::mqtt
