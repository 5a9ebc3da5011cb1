// One pread of /proc/self/statm per look.
#include "guard/resident_memory.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "base/sys_error.h"

namespace pinpub {

namespace {

constexpr const char* kStatm = "/proc/self/statm";

}  // namespace

ResidentMemory::ResidentMemory()
    : fd_(open(kStatm, O_RDONLY | O_CLOEXEC)), page_size_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE)))
{
    if (!fd_) {
        throw sys_error("open", kStatm);
    }
}

std::size_t ResidentMemory::bytes() const
{
    // "size resident shared text lib data dt", in pages.
    char text[128];
    const ssize_t got = pread(fd_.get(), text, sizeof text - 1, 0);
    if (got <= 0) {
        return 0;
    }
    text[got] = '\0';
    char* end = nullptr;
    std::strtoul(text, &end, 10);
    const unsigned long resident = std::strtoul(end, nullptr, 10);
    return static_cast<std::size_t>(resident) * page_size_;
}

}  // namespace pinpub
