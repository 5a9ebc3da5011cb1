// Topic names, discovery payloads and the record of announced boards.
#include "mqtt/topics.h"

#include <cctype>
#include <sstream>

namespace pinpub::mqtt {

namespace {

std::string unique_id(const std::string& board, const std::string& what)
{
    return "pinpub_" + board + "_" + what;
}

// The parts every entry of a board shares: availability and the device.
std::string common_fields(const std::string& board, const std::string& id)
{
    // Mode "all" makes an entry available only while both topics say online. The identifier
    // depends on the board alone, so Home Assistant groups its lines and dial under one device.
    return "\"availability\":[{\"topic\":\"" + board_status_topic(board) + "\"},{\"topic\":\"" +
           bridge_status_topic(id) + "\"}],\"availability_mode\":\"all\",\"device\":{\"identifiers\":[\"pinpub_" +
           board + "\"],\"name\":\"pinpub " + board + "\",\"manufacturer\":\"pinpub\"}";
}

}  // namespace

std::string level_topic(const std::string& board, int line)
{
    return "pinpub/" + board + "/" + std::to_string(line);
}

std::string dial_topic(const std::string& board)
{
    return "pinpub/" + board + "/dial";
}

std::string board_status_topic(const std::string& board)
{
    return "pinpub/" + board + "/status";
}

std::string bridge_status_topic(const std::string& id)
{
    return "pinpub/bridge/" + id + "/status";
}

std::string bridge_boards_topic(const std::string& id)
{
    return "pinpub/bridge/" + id + "/boards";
}

std::vector<Discovery> discovery_entries(const std::string& board, const std::vector<int>& lines, const std::string& id)
{
    std::vector<Discovery> entries;
    for (const int line : lines) {
        const std::string uid = unique_id(board, std::to_string(line));
        // The topic follows from board and line alone, so any run can work it out again from the
        // announced record.
        entries.push_back({"homeassistant/binary_sensor/" + uid + "/config",
                           "{\"name\":\"Line " + std::to_string(line) + "\",\"unique_id\":\"" + uid +
                               "\",\"state_topic\":\"" + level_topic(board, line) +
                               "\",\"payload_on\":\"1\",\"payload_off\":\"0\"," + common_fields(board, id) + "}"});
    }
    const std::string uid = unique_id(board, "dial");
    // The dial topic carries a bare digit, while an event entity expects JSON with an event_type.
    // The template wraps it: 7 becomes {"event_type":"7"}. The doubled escapes are for C++ first
    // and then for the JSON string that holds the template.
    entries.push_back({"homeassistant/event/" + uid + "/config",
                       "{\"name\":\"Dial\",\"unique_id\":\"" + uid + "\",\"state_topic\":\"" + dial_topic(board) +
                           "\",\"event_types\":[\"0\",\"1\",\"2\",\"3\",\"4\",\"5\",\"6\",\"7\",\"8\",\"9\"],"
                           "\"value_template\":\"{\\\"event_type\\\":\\\"{{ value }}\\\"}\"," +
                           common_fields(board, id) + "}"});
    return entries;
}

std::string announced_record(const std::vector<Announced>& boards)
{
    std::string record;
    for (const auto& entry : boards) {
        if (!record.empty()) {
            record += ' ';
        }
        record += entry.board + "=";
        for (size_t i = 0; i < entry.lines.size(); ++i) {
            record += (i ? "," : "") + std::to_string(entry.lines[i]);
        }
    }
    return record;
}

// Reads what announced_record writes. A malformed word is dropped alone and the others are kept,
// so an empty or damaged record gives fewer boards, not an error.
std::vector<Announced> parse_announced(const std::string& record)
{
    std::vector<Announced> boards;
    std::istringstream words(record);
    std::string word;
    while (words >> word) {
        const size_t equals = word.find('=');
        if (equals == std::string::npos || equals == 0) {
            continue;
        }
        Announced entry{word.substr(0, equals), {}};
        bool good = true;
        for (const char c : entry.board) {
            good = good && (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_');
        }
        std::istringstream numbers(word.substr(equals + 1));
        std::string number;
        // "attic=" yields no number and stays a board without lines. "17," reads as 17 alone, but
        // the gap in "17,,23" is an empty number and drops the whole board.
        while (good && std::getline(numbers, number, ',')) {
            // Four digits cover the 0 to 9999 that the settings allow and keep stoi within range.
            if (number.empty() || number.size() > 4 || number.find_first_not_of("0123456789") != std::string::npos) {
                good = false;
            } else {
                entry.lines.push_back(std::stoi(number));
            }
        }
        // A record a stranger wrote names no topic outside the board's own.
        if (good) {
            boards.push_back(entry);
        }
    }
    return boards;
}

}  // namespace pinpub::mqtt
