// The daemon's limit of open descriptors, raised at start to its hard limit: each subscriber
// is a connection, and the soft limit of 1,024 that a service gets by default leaves too
// little room for a thousand subscribers beside connections that a peer holds open. Where
// the raise is refused (a system-call filter that refuses setrlimit, as the unit's does; the
// unit sets the limit itself with LimitNOFILE=), the daemon goes on with the limit it has.
#pragma once

#include <sys/resource.h>

#include <string>

namespace pinpub {

// Raises the soft limit of RLIMIT_NOFILE to the hard one. Returns an empty text when the
// limit is at the hard one now, else what happened, for one log line.
std::string raise_descriptor_limit();

}  // namespace pinpub
