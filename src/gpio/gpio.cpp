// Export, configuration and reading of a sysfs GPIO line.
#include "gpio.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "config.h"
#include "log.h"
#include "sys_error.h"

namespace {

// Writes `text` to a sysfs file, with no newline. The stream is closed before returning,
// which hands the bytes to the kernel. Failures are not examined: a line that cannot be
// exported or configured shows up when its value file cannot be opened.
template <typename T>
void write_setting(const std::string& file, const T& text)
{
    std::ofstream out(file);
    out << text;
    out.close();
}

}  // namespace

Gpio::Gpio(int pin_number) : Gpio(pin_number, pin_number) {}

Gpio::Gpio(int pin_number, int kernel_line) : pin(pin_number)
{
    const std::string folder = gpio_root + "gpio" + std::to_string(kernel_line);
    write_setting(gpio_root + "export", kernel_line);
    write_setting(folder + "/direction", "in");
    write_setting(folder + "/edge", "both");
    path = folder + "/value";
}

Gpio::Gpio(Gpio&& other) noexcept
    : pin(other.pin), level(other.level), path(std::move(other.path)), fd(other.fd),
      handlers(std::move(other.handlers)), read_error(other.read_error)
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
    if (read(fd, area, 3) == -1) {
        read_error = errno;
        log_begin(*L::log.dest, "cannot read value!") << std::endl;
        return;
    }
    read_error = 0;
    // The file's own newline is part of the reading, so an empty line follows in the log.
    log_begin(*L::log.dest, static_cast<unsigned int>(pin)) << "has value " << area << std::endl;
    const int reading = atoi(area);
    if (level == no_level || level != reading) {
        level = reading;
        for (const auto& handler : handlers) {
            handler(level);
        }
    }
    lseek(fd, 0, SEEK_SET);
}

int Gpio::value() const
{
    return level;
}
