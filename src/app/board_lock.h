// The lock that lets one daemon at a time drive a GPIO board. It belongs to the board, not to
// the machine: it is a record lock on a file of the board itself (the sysfs interface's
// unexport file, or without it the first GPIO chip's device file), so it needs no writable
// folder, two boards never share it (two simulated boards in two mount namespaces are two
// file systems), and the kernel drops it when the holder ends, however it ends.
//
// Two locks on two bytes of the file: an open-file-description lock on byte 0, which keeps
// other daemons out and which no close of another descriptor of the file can drop, and a
// process lock on byte 1, which only serves to name the holder's pid to the next daemon.
// Neither file is written: opening it for writing is all the lock needs.
#pragma once

#include <string>

#include "base/fd.h"

namespace pinpub {

class BoardLock {
public:
    // The file whose lock stands for the board under `gpio_root` and the character devices in
    // `dev_dir` (each with its trailing slash), or "" when there is no board at all (then no
    // lock is taken and the start fails on its first line).
    static std::string board_file(const std::string& gpio_root, const std::string& dev_dir);

    // Takes the lock on `file`. Throws std::runtime_error "already running (pid N)" when
    // another process holds it, the same with "(not permitted: run pinpub as root)" after the
    // system error when the file may not be opened, and the system error naming the call and
    // the file when it cannot be opened or locked otherwise.
    explicit BoardLock(const std::string& file);

private:
    Fd fd_;
};

}  // namespace pinpub
