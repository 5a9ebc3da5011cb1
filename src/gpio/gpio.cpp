// Export, configuration and reading of a sysfs GPIO line.
#include "gpio/gpio.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "app/config.h"
#include "base/sys_error.h"
#include "gpio/board_chip.h"
#include "log/log.h"
#include "log/log_line.h"

using pinpub::BoardChip;
using pinpub::LogLine;
using pinpub::sys_error;

namespace {

// Writes `text` to a sysfs file, with no newline, in one write. Returns 0, or the errno of
// the open, the write or the close that failed: sysfs answers a refused setting with the
// write's error, and a board on FUSE may answer at the close.
int write_setting(const std::string& file, const std::string& text)
{
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    int err = 0;
    const ssize_t written = write(fd, text.data(), text.size());
    if (written < 0) {
        err = errno;
    } else if (static_cast<size_t>(written) != text.size()) {
        err = EIO;
    }
    if (close(fd) != 0 && err == 0) {
        err = errno;
    }
    return err;
}

// The first word of a small sysfs file ("in", "out"), or "" when it cannot be read.
std::string read_word(const std::string& file)
{
    std::ifstream in(file);
    std::string word;
    in >> word;
    return word;
}

// "its GPIO chips are pinctrl-bcm2711 (512-565), gpiochip570 (570-577)", or why none is known.
std::string chips_text()
{
    try {
        const auto chips = BoardChip::scan(gpio_root, pinpub::kDeviceRoot, BoardChip::Interface::Sysfs);
        std::string text;
        for (const auto& chip : chips) {
            if (chip.base < 0) {
                continue;
            }
            text += (text.empty() ? "" : ", ") + chip.name() + " (" + std::to_string(chip.base) + "-" +
                    std::to_string(chip.base + chip.ngpio - 1) + ")";
        }
        return text.empty() ? "it shows no GPIO chip in " + gpio_root : "its GPIO chips are " + text;
    } catch (const std::exception& e) {
        return std::string("its GPIO chips cannot be read: ") + e.what();
    }
}

bool not_permitted(int err)
{
    return err == EACCES || err == EPERM;
}

}  // namespace

Gpio::Gpio(int pin_number) : Gpio(pin_number, pin_number) {}

Gpio::Gpio(int pin_number, int kernel_line) : pin(pin_number)
{
    const std::string number = std::to_string(kernel_line);
    const std::string folder = gpio_root + "gpio" + number;
    const std::string export_file = gpio_root + "export";
    // One line naming the line, the file, the error's text and its likely cause.
    const auto fail = [&](const std::string& file, int err, const std::string& cause) {
        std::string line = "line " + std::to_string(pin);
        if (kernel_line != pin) {
            line += " (kernel line " + number + ")";
        }
        throw std::runtime_error(line + ": " + sys_error("write", file, err).what() + " (" + cause + ")");
    };

    if (const int err = write_setting(export_file, number)) {
        if (not_permitted(err)) {
            fail(export_file, err, "not permitted: run pinpub as root");
        } else if (err == ENOENT) {
            fail(export_file, err, "this kernel has no sysfs GPIO interface");
        } else if (err == EINVAL) {
            fail(export_file, err, "the kernel has no line " + number + ": " + chips_text());
        } else if (err != EBUSY) {
            fail(export_file, err, "the kernel refused to export it");
        }
        // Busy: exported already, as after a restart, or held by a driver or another program.
        const std::string direction = read_word(folder + "/direction");
        if (direction.empty()) {
            fail(export_file, err, "the line is held by a kernel driver or another program");
        }
        if (direction != "in") {
            fail(export_file, err,
                 "another program has exported it as an output; pinpub does not turn it into an input: "
                 "unexport it first (echo " +
                     number + " > " + gpio_root + "unexport)");
        }
    }
    if (const int err = write_setting(folder + "/direction", "in")) {
        fail(folder + "/direction", err,
             not_permitted(err) ? "not permitted: run pinpub as root" : "the kernel refused to make it an input");
    }
    if (const int err = write_setting(folder + "/edge", "both")) {
        fail(folder + "/edge", err,
             not_permitted(err) ? "not permitted: run pinpub as root"
                                : "the line cannot report edges: its GPIO chip gives it no interrupt");
    }
    path = folder + "/value";
}

Gpio::Gpio(int pin_number, ByEvents) : pin(pin_number) {}

Gpio::Gpio(Gpio&& other) noexcept
    : pin(other.pin),
      level(other.level),
      path(std::move(other.path)),
      fd(other.fd),
      handlers(std::move(other.handlers)),
      read_error(other.read_error),
      read_at(other.read_at)
{
    other.fd = -1;
    other.handlers.clear();
}

Gpio::~Gpio()
{
    if (fd >= 0) {
        close(fd);
    }
}

void Gpio::open()
{
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd == -1) {
        throw sys_error("open", path);
    }
    update();
}

void Gpio::update()
{
    char area[4] = {0, 0, 0, 0};
    const ssize_t got = read(fd, area, 3);
    const int error = errno;
    read_at = std::chrono::steady_clock::now();
    if (got == -1) {
        read_error = error;
        log_begin(*L::log.dest, "cannot read value!") << std::endl;
        // Which line, and why: "line 23: read /sys/class/gpio/gpio23/value: Input/output error".
        log_begin(*L::log.dest, "line ") << pin << ": " << sys_error("read", path, read_error).what() << std::endl;
        return;
    }
    read_error = 0;
    refresh(area);
    lseek(fd, 0, SEEK_SET);
}

void Gpio::refresh(const char* reading)
{
    // The kernel's own newline is part of the reading, so an empty line follows in the log.
    (LogLine(*L::log.dest) << static_cast<unsigned int>(pin) << "has value " << reading).end();
    // What the kernel gives ("0\n", "1\n") is read at once; anything else as atoi reads it.
    const bool plain = (reading[0] == '0' || reading[0] == '1') && (reading[1] == '\n' || reading[1] == '\0');
    store(plain ? reading[0] - '0' : atoi(reading));
}

void Gpio::take_level(int taken, std::chrono::steady_clock::time_point at)
{
    read_at = at;
    (LogLine(*L::log.dest) << static_cast<unsigned int>(pin) << "has value " << taken << '\n').end();
    store(taken);
}

void Gpio::store(int taken)
{
    if (level == kNoLevel || level != taken) {
        level = taken;
        for (const auto& handler : handlers) {
            handler(level);
        }
    }
}

int Gpio::value() const
{
    return level;
}
