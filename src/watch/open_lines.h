// The choice of the kernel interface the lines are watched through, and their opening. The
// sysfs interface is used wherever it exists; only a kernel without it but with GPIO
// character devices has the lines requested from the board's main chip. Either way every
// line is logged and its first value read and logged, in the order of the pins, and the
// lines' edge source is returned for the watcher. The board's folders are given: the
// sysfs root (with its trailing slash) and the folder of the character devices.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "gpio/gpio.h"
#include "watch/edge_source.h"

namespace pinpub {

std::unique_ptr<EdgeSource> open_lines(const std::vector<int>& pins, std::vector<Gpio>& lines,
                                       const std::string& sysfs_root, const std::string& dev_dir);

}  // namespace pinpub
