// Export and open of a floor program's line through sysfs.
#include "floor_line.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

namespace bench {

namespace {

const std::string gpio_root = "/sys/class/gpio/";

// Writes `text` to a sysfs file; EBUSY for a line exported already is expected and ignored,
// any other failure shows up when the value file is opened.
void write_setting(const std::string& path, const std::string& text)
{
    const pinpub::sim::Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (fd && write(fd.get(), text.data(), text.size()) < 0) {
        // Ignored on purpose, see above.
    }
}

}  // namespace

FloorLine open_floor_line(int pin)
{
    const std::string folder = gpio_root + "gpio" + std::to_string(pin);
    write_setting(gpio_root + "export", std::to_string(pin));
    write_setting(folder + "/direction", "in");
    write_setting(folder + "/edge", "both");
    const std::string path = folder + "/value";
    pinpub::sim::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        throw std::runtime_error("open " + path + ": " + strerror(errno));
    }
    return FloorLine{pin, std::move(fd)};
}

size_t read_floor_text(const FloorLine& line, char (&text)[16])
{
    char area[4] = {};
    const ssize_t got = read(line.fd.get(), area, 3);
    lseek(line.fd.get(), 0, SEEK_SET);
    if (got <= 0) {
        return 0;
    }
    const int size = snprintf(text, sizeof text, "%d:%c", line.pin, area[0]);
    return size > 0 ? static_cast<size_t>(size) : 0;
}

pinpub::sim::Fd stop_signals()
{
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigprocmask(SIG_BLOCK, &stops, nullptr);
    pinpub::sim::Fd fd(signalfd(-1, &stops, SFD_CLOEXEC));
    if (!fd) {
        throw std::runtime_error(std::string("signalfd: ") + strerror(errno));
    }
    return fd;
}

}  // namespace bench
