// What may stand in a line of the daemon's log: printable ASCII, the colour codes the daemon
// writes itself and the heartbeat sign. Any other byte means text from outside reached the
// log unescaped.
#pragma once

#include <string>

// True when `line` holds nothing else; otherwise false, and `bad` (when given) says which
// byte and where.
bool log_line_clean(const std::string& line, std::string* bad = nullptr);
