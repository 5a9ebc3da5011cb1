// The one way a failed system or library call becomes an exception: its text names the call,
// what it worked on (a path or an endpoint) and the error's own text, e.g.
// "open /sys/class/gpio/gpio17/value: No such file or directory".
#pragma once

#include <cerrno>
#include <string>
#include <system_error>

namespace pinpub {

std::system_error sys_error(const std::string& call, const std::string& path, int err = errno);

}  // namespace pinpub
