// The raise of the descriptor limit, which survives a refusal.
#include "app/descriptor_limit.h"

#include <cerrno>
#include <cstring>

namespace pinpub {

// Lifts the soft limit to the hard one and returns any failure as text instead of throwing, so the
// caller can log it and go on.
std::string raise_descriptor_limit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return std::string("getrlimit RLIMIT_NOFILE: ") + std::strerror(errno);
    }
    if (limit.rlim_cur == limit.rlim_max) {
        return "";
    }
    // Kept for the refusal text, since the next line overwrites it.
    const rlim_t soft = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return "the limit of open descriptors stays at " + std::to_string(soft) +
               " (setrlimit RLIMIT_NOFILE: " + std::strerror(errno) + ")";
    }
    return "";
}

}  // namespace pinpub
