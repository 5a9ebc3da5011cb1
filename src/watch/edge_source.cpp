// The poll step and the log line of a line gone, which every edge source shares.
#include "watch/edge_source.h"

#include "log/log.h"

namespace pinpub {

bool poll_until_stop(std::vector<pollfd>& entries, int timeout_ms)
{
    for (auto& entry : entries) {
        entry.revents = 0;
    }
    poll(entries.data(), entries.size(), timeout_ms);
    return entries.back().revents == 0;
}

void log_gone(const Gpio& line)
{
    log_begin(*L::log.dest, line.pin) << " is gone: no longer watched" << std::endl;
}

}  // namespace pinpub
