// The process's resident memory, read from /proc/self/statm through a descriptor kept open,
// so that a look costs one pread(2): the memory guard looks every few milliseconds.
#pragma once

#include <cstddef>

#include "base/fd.h"

namespace pinpub {

class ResidentMemory {
public:
    // Throws std::system_error naming the call when /proc/self/statm cannot be opened.
    ResidentMemory();

    // Resident bytes now; 0 when the file cannot be read.
    std::size_t bytes() const;

private:
    Fd fd_;
    std::size_t page_size_;
};

}  // namespace pinpub
