// The poll step every edge source shares.
#include "edge_source.h"

bool poll_until_stop(std::vector<pollfd>& entries, int timeout_ms)
{
    for (auto& entry : entries) {
        entry.revents = 0;
    }
    poll(entries.data(), entries.size(), timeout_ms);
    return entries.back().revents == 0;
}
