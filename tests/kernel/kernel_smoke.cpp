// Smoke check of the real-kernel board, run inside its guest (scripts/kernel-board run --
// build/kernel_smoke): proves that the guest's own GPIO code does what the daemon relies on.
// On the board's main chip (label pinctrl-bcm2711, read from the chip list the board names
// in PINPUB_KERNEL_BOARD) it checks that the chip is not at the lowest base, that line 17
// exports through sysfs as base+17, that POLLPRI on the value file
// stays quiet after a read and wakes (within a generous bound) after each pull change of the
// simulated line with the new level, and that the hogged line 27 refuses export with EBUSY.
// Prints one line per check and "N passed, M failed"; exits 1 on any failure. Later checks
// need the earlier ones, so the first failure ends the run.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/sys_error.h"

using namespace pinpub;

namespace {

const std::string gpio = "/sys/class/gpio";

struct Chip {
    std::string label;
    int base = -1;
    int ngpio = 0;
    std::string sim;  // the gpio-sim device folder, with sim_gpioN/pull
};

struct Fd {
    int fd;
    explicit Fd(const std::string& path, int flags) : fd(::open(path.c_str(), flags))
    {
        if (fd < 0) throw sys_error("open", path);
    }
    ~Fd() { ::close(fd); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

std::vector<Chip> read_chips()
{
    const char* path = std::getenv("PINPUB_KERNEL_BOARD");
    if (!path) throw std::runtime_error("PINPUB_KERNEL_BOARD is not set: run inside scripts/kernel-board");
    std::ifstream in(path);
    if (!in) throw sys_error("open", path);
    std::vector<Chip> chips;
    for (std::string line; std::getline(in, line);) {
        Chip chip;
        std::istringstream fields(line);
        for (std::string field; fields >> field;) {
            const auto eq = field.find('=');
            const std::string key = field.substr(0, eq), value = field.substr(eq + 1);
            if (key == "label") chip.label = value;
            if (key == "base") chip.base = std::stoi(value);
            if (key == "ngpio") chip.ngpio = std::stoi(value);
            if (key == "sim") chip.sim = value;
        }
        chips.push_back(chip);
    }
    return chips;
}

// Writes text to a sysfs file in one write; returns 0 or the errno of the failure.
int write_file(const std::string& path, const std::string& text)
{
    Fd f(path, O_WRONLY);
    return ::write(f.fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : errno;
}

std::string read_value(const Fd& value)
{
    char buf[8] = {};
    if (::lseek(value.fd, 0, SEEK_SET) < 0) throw sys_error("lseek", "value");
    const ssize_t n = ::read(value.fd, buf, sizeof buf - 1);
    if (n < 0) throw sys_error("read", "value");
    return std::string(buf, static_cast<size_t>(n));
}

short poll_pri(const Fd& value, int timeout_ms)
{
    pollfd p{value.fd, POLLPRI, 0};
    const int n = ::poll(&p, 1, timeout_ms);
    if (n < 0) throw sys_error("poll", "value");
    return n == 0 ? 0 : p.revents;
}

struct Tally {
    int passed = 0, failed = 0;
    bool check(bool ok, const std::string& what)
    {
        std::cout << (ok ? "ok:   " : "FAIL: ") << what << std::endl;
        (ok ? passed : failed)++;
        return ok;
    }
};

bool run(Tally& t)
{
    const auto chips = read_chips();
    const Chip* main_chip = nullptr;
    int lowest = -1;
    for (const auto& c : chips) {
        if (c.label == "pinctrl-bcm2711") main_chip = &c;
        if (lowest < 0 || c.base < lowest) lowest = c.base;
    }
    if (!t.check(main_chip && main_chip->ngpio == 54, "a 54-line chip labelled pinctrl-bcm2711")) return false;
    const Chip& chip = *main_chip;
    if (!t.check(chip.base >= 512 && chip.base > lowest, "the main chip at base " + std::to_string(chip.base) +
                                                             ", above the lowest base " + std::to_string(lowest)))
        return false;

    const int line = chip.base + 17;
    const std::string dir = gpio + "/gpio" + std::to_string(line);
    const std::string pull = chip.sim + "/sim_gpio17/pull";
    if (!t.check(write_file(pull, "pull-down") == 0, "line 17 pulled down")) return false;
    if (!t.check(write_file(gpio + "/export", std::to_string(line)) == 0,
                 "export of " + std::to_string(line) + " (base+17)"))
        return false;
    if (!t.check(write_file(dir + "/edge", "both") == 0, "edge both on " + dir)) return false;

    Fd value(dir + "/value", O_RDONLY);
    if (!t.check(read_value(value) == "0\n", "the value reads 0 after a pull-down")) return false;
    if (!t.check(poll_pri(value, 200) == 0, "no POLLPRI after the read, before any change")) return false;
    for (const auto& [direction, level] : {std::pair{"pull-up", "1\n"}, std::pair{"pull-down", "0\n"}}) {
        if (write_file(pull, direction) != 0) return t.check(false, std::string("write ") + direction);
        const short revents = poll_pri(value, 10000);
        if (!t.check(revents & POLLPRI, std::string("POLLPRI after ") + direction)) return false;
        if (!t.check(read_value(value) == level, std::string("the value reads ") + level[0] + " after " + direction))
            return false;
    }

    const int hogged = chip.base + 27;
    const int err = write_file(gpio + "/export", std::to_string(hogged));
    t.check(err == EBUSY, "export of the hogged line " + std::to_string(hogged) + " fails with EBUSY (" +
                              (err ? std::strerror(err) : "it succeeded") + ")");
    t.check(write_file(gpio + "/unexport", std::to_string(line)) == 0, "unexport of " + std::to_string(line));
    return true;
}

}  // namespace

int main()
{
    Tally t;
    try {
        run(t);
    } catch (const std::exception& e) {
        t.check(false, e.what());
    }
    std::cout << "kernel_smoke: " << t.passed << " passed, " << t.failed << " failed" << std::endl;
    return t.failed == 0 && t.passed > 0 ? 0 : 1;
}
