// The bridge's MQTT topics and its Home Assistant discovery entries. Names of boards and of
// the bridge keep to letters, digits, '-' and '_' (checked by the settings), so they go into
// topics and JSON as they are.
//   pinpub/NAME/LINE          "0" or "1", retained
//   pinpub/NAME/dial          one digit "0".."9" per turn of the dial, not retained
//   pinpub/NAME/status        "online" / "offline", retained: the board as the bridge sees it
//   pinpub/bridge/ID/status   "online" / "offline", retained, the bridge's will
//   pinpub/bridge/ID/boards   retained: the boards and lines this bridge announced to Home
//                             Assistant ("NAME=17,23,24 ..."), so that a later run can take
//                             back the entries of boards it no longer has
#pragma once

#include <string>
#include <vector>

namespace pinpub::mqtt {

inline const std::string kOnline = "online";
inline const std::string kOffline = "offline";

std::string level_topic(const std::string& board, int line);
std::string dial_topic(const std::string& board);
std::string board_status_topic(const std::string& board);
std::string bridge_status_topic(const std::string& id);
std::string bridge_boards_topic(const std::string& id);

// One retained discovery entry: its topic and its JSON payload.
struct Discovery {
    std::string topic;
    std::string payload;
};

// A binary sensor per line and an event entity for the dial, both available only while the
// board and its bridge are online; unique ids from the board's name and the line.
std::vector<Discovery> discovery_entries(const std::string& board, const std::vector<int>& lines,
                                         const std::string& id);

// The record of announced boards, and its reading: each entry a board and its lines.
struct Announced {
    std::string board;
    std::vector<int> lines;
};
std::string announced_record(const std::vector<Announced>& boards);
std::vector<Announced> parse_announced(const std::string& record);

}  // namespace pinpub::mqtt
