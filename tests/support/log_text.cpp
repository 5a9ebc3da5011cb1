// The check of a log line's bytes.
#include "log_text.h"

#include <cstdio>
#include <vector>

// Walks the line from left to right, passing printable ASCII byte by byte and each allowed
// sequence as a whole. The first byte that fits neither ends the check.
bool log_line_clean(const std::string& line, std::string* bad)
{
    static const std::vector<std::string> allowed{"\033[33;1m", "\033[32m", "\033[0m", "\033[44m", "\u2665"};
    for (size_t i = 0; i < line.size();) {
        const auto byte = static_cast<unsigned char>(line[i]);
        if (byte >= 0x20 && byte < 0x7f) {
            ++i;
            continue;
        }
        bool known = false;
        for (const auto& sequence : allowed) {
            // Only a complete sequence matches: a lone escape byte at the start is reported as
            // "\x1b at byte 0".
            if (line.compare(i, sequence.size(), sequence) == 0) {
                i += sequence.size();
                known = true;
                break;
            }
        }
        if (!known) {
            if (bad != nullptr) {
                char text[8];
                snprintf(text, sizeof text, "\\x%02x", byte);
                *bad = std::string(text) + " at byte " + std::to_string(i);
            }
            return false;
        }
    }
    return true;
}
