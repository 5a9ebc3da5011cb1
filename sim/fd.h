// The board's descriptors: their owner, and a whole send on a stream socket.
#pragma once

#include <string_view>

#include "base/fd.h"

namespace pinpub::sim {

// Writes all of `data` to the stream socket `fd`, retrying after EINTR and never raising
// SIGPIPE. False, with errno set, when the peer has gone or the send fails.
bool send_all(int fd, std::string_view data);

// The descriptor owner of the daemon's own rooms, for the board's descriptors too.
using pinpub::Fd;

}  // namespace pinpub::sim
