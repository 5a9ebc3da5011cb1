// The board on a real kernel's gpio-sim chips; see gpio_sim_board.h.
#include "sim/gpio_sim_board.h"

#include <fcntl.h>
#include <linux/gpio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "sim/dial_player.h"
#include "sim/fd.h"

namespace pinpub::sim {

namespace {

namespace fs = std::filesystem;

// Three views of one chip: the simulator's device with each line's pull and value, its configfs
// folder with the live switch and the hogs, and the sysfs class through which lines are exported.
const char* const kPlatform = "/sys/devices/platform";
const char* const kConfig = "/sys/kernel/config/gpio-sim";
const char* const kGpioClass = "/sys/class/gpio";

// Reads errno, so call it straight after the failed call, before anything else can change it.
std::runtime_error failure(const std::string& call, const std::string& path)
{
    return std::runtime_error(call + " " + path + ": " + std::strerror(errno));
}

void write_text(const std::string& path, const std::string& text)
{
    const Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd) {
        throw failure("open", path);
    }
    // A sysfs or configfs attribute takes its text in a single write, so a short count is a
    // failure and the rest is not sent after it.
    if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        throw failure("write \"" + text + "\" to", path);
    }
}

std::string read_text(const std::string& path)
{
    const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        throw failure("open", path);
    }
    char buffer[256];
    const ssize_t n = ::read(fd.get(), buffer, sizeof(buffer));
    if (n < 0) {
        throw failure("read", path);
    }
    std::string text(buffer, static_cast<std::size_t>(n));
    // Attributes end in a newline; without it callers can compare with "1" or a plain name, and
    // write_text() can put the text back.
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

// The name of line 0 of the chip whose device is /dev/`device`, empty when it has none.
std::string first_line_name(const std::string& device)
{
    const std::string path = "/dev/" + device;
    const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        throw failure("open", path);
    }
    gpio_v2_line_info info{};
    info.offset = 0;
    if (::ioctl(fd.get(), GPIO_V2_GET_LINEINFO_IOCTL, &info) != 0) {
        throw failure("GPIO_V2_GET_LINEINFO_IOCTL on", path);
    }
    return std::string(info.name, strnlen(info.name, sizeof(info.name)));
}

bool starts_with(const std::string& text, const std::string& prefix)
{
    return text.rfind(prefix, 0) == 0;
}

// Makes every line of the chip at /dev/`device` that nobody holds an input again: the chip
// keeps a line's direction after an unexport. One request of those lines as inputs, given
// up at once, does it.
void make_free_lines_inputs(const std::string& device, int ngpio, const char* consumer)
{
    const std::string path = "/dev/" + device;
    const Fd chip(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!chip) {
        throw failure("open", path);
    }
    gpio_v2_line_request request{};
    // One request has room for GPIO_V2_LINES_MAX offsets, so the loop stops when they are used up.
    for (int offset = 0; offset < ngpio && request.num_lines < GPIO_V2_LINES_MAX; ++offset) {
        gpio_v2_line_info info{};
        info.offset = static_cast<unsigned>(offset);
        if (::ioctl(chip.get(), GPIO_V2_GET_LINEINFO_IOCTL, &info) != 0) {
            throw failure("GPIO_V2_GET_LINEINFO_IOCTL on", path);
        }
        // A line that somebody holds would make the kernel refuse the whole request, and an input
        // needs no change, so only free outputs are collected.
        if ((info.flags & GPIO_V2_LINE_FLAG_USED) == 0 && (info.flags & GPIO_V2_LINE_FLAG_OUTPUT) != 0) {
            request.offsets[request.num_lines++] = info.offset;
        }
    }
    // The kernel rejects a request for no lines.
    if (request.num_lines == 0) {
        return;
    }
    request.config.flags = GPIO_V2_LINE_FLAG_INPUT;
    // The request starts zeroed and the last byte is left out of the copy, so a long name is cut
    // and still ends in a null.
    std::strncpy(request.consumer, consumer, sizeof(request.consumer) - 1);
    if (::ioctl(chip.get(), GPIO_V2_GET_LINE_IOCTL, &request) != 0) {
        throw failure("GPIO_V2_GET_LINE_IOCTL (lines as inputs) on", path);
    }
    ::close(request.fd);
}

}  // namespace

// Looks for the chip once here; bring_up() looks again whenever the chip has been taken down, as
// its paths and base may then differ.
GpioSimBoard::GpioSimBoard() : chip_(find_chip()) {}

GpioSimBoard::Chip GpioSimBoard::find_chip()
{
    std::vector<Chip> found;
    std::string seen;
    std::error_code error;
    // With an error code a folder that cannot be opened counts as empty, so the caller gets the
    // message at the end and not a file system exception.
    for (const auto& device : fs::directory_iterator(kPlatform, error)) {
        const std::string device_name = device.path().filename();
        if (!starts_with(device_name, "gpio-sim.")) {
            continue;
        }
        for (const auto& entry : fs::directory_iterator(device.path())) {
            const std::string chip_name = entry.path().filename();
            if (!starts_with(chip_name, "gpiochip") || !entry.is_directory()) {
                continue;
            }
            Chip chip;
            chip.sim = entry.path();
            for (const auto& line : fs::directory_iterator(entry.path())) {
                // The comparison adds 1 for each sim_gpio folder and 0 for other entries, which
                // counts the lines.
                chip.ngpio += starts_with(line.path().filename(), "sim_gpio");
            }
            const std::string name = first_line_name(chip_name);
            seen += " " + device_name + "/" + chip_name + " (" + std::to_string(chip.ngpio) + " lines, line 0 \"" +
                    name + "\")";
            if (name != "GPIO0") {
                continue;
            }
            // Its folder in the sysfs GPIO class lies below the simulator's device.
            for (const auto& folder : fs::directory_iterator(kGpioClass)) {
                // The class entries are links, so the real path is compared. The closing slash
                // keeps gpio-sim.1 from matching a folder below gpio-sim.10.
                if (starts_with(folder.path().filename(), "gpiochip") &&
                    starts_with(fs::canonical(folder.path()).string(), device.path().string() + "/")) {
                    chip.base = std::stoi(read_text(folder.path() / "base"));
                }
            }
            for (const auto& config : fs::directory_iterator(kConfig, error)) {
                // The configfs folder may have any name; its dev_name is what ties it to the
                // device.
                if (fs::exists(config.path() / "dev_name") && read_text(config.path() / "dev_name") == device_name) {
                    chip.config = config.path();
                }
            }
            if (chip.base < 0 || chip.config.empty()) {
                throw std::runtime_error("gpio-sim chip " + chip.sim + " has no " +
                                         (chip.base < 0 ? "folder in /sys/class/gpio" : "configfs folder"));
            }
            found.push_back(chip);
        }
    }
    if (found.size() != 1) {
        throw std::runtime_error(
            std::string(found.empty() ? "no" : "more than one") +
            " gpio-sim chip with lines named GPIO0, GPIO1, ...; found:" + (seen.empty() ? " no gpio-sim chip" : seen));
    }
    return found.front();
}

// Returns a copy, so a caller keeps one consistent set of paths while a rebuild replaces chip_.
// Code that holds mutex_ already, such as take_down(), uses chip_ directly.
GpioSimBoard::Chip GpioSimBoard::chip() const
{
    const std::lock_guard lock(mutex_);
    return chip_;
}

// Also serves as the range check: some callers drop the result and want only the exception. It
// takes the chip as a parameter and locks nothing, so it can be used with mutex_ held.
std::string GpioSimBoard::line_folder(const Chip& chip, int line) const
{
    if (line < 0 || line >= chip.ngpio) {
        throw std::invalid_argument("line " + std::to_string(line) + " is not on this board");
    }
    return chip.sim + "/sim_gpio" + std::to_string(line);
}

// Checks all levels and lines before the first write, so a bad entry leaves every line as it was.
void GpioSimBoard::set(const std::vector<std::pair<int, int>>& levels) const
{
    const Chip current = chip();
    for (const auto& [line, level] : levels) {
        if (level != 0 && level != 1) {
            throw std::invalid_argument("a level is 0 or 1");
        }
        line_folder(current, line);
    }
    for (const auto& [line, level] : levels) {
        // A simulated input has no wire to drive; its pull decides the level it reads.
        write_text(line_folder(current, line) + "/pull", level == 1 ? "pull-up" : "pull-down");
    }
}

int GpioSimBoard::get(int line) const
{
    const std::string path = line_folder(chip(), line) + "/value";
    const std::string text = read_text(path);
    if (text != "0" && text != "1") {
        throw std::runtime_error(path + " shows \"" + text + "\", not a level");
    }
    return text == "1" ? 1 : 0;
}

// Returns once the plan has been played on this thread. The player calls back into this object,
// which takes mutex_ for each lookup of the chip, so the mutex must not be held here.
void GpioSimBoard::dial(const DialPlan& plan) const
{
    DialPlayer::play(*this, plan);
}

void GpioSimBoard::fail(int, bool) const
{
    throw std::logic_error("a real kernel's gpio-sim line cannot make reads fail: this test needs the simulated board");
}

std::vector<std::string> GpioSimBoard::journal() const
{
    throw std::logic_error("a real kernel keeps no journal of sysfs writes: this test needs the simulated board");
}

void GpioSimBoard::clear_journal() const
{
    journal();
}

// Call with mutex_ held. The pulls are saved first because the line folders vanish when live turns
// 0.
void GpioSimBoard::take_down() const
{
    pulls_.clear();
    for (int line = 0; line < chip_.ngpio; ++line) {
        pulls_.push_back(read_text(line_folder(chip_, line) + "/pull"));
    }
    write_text(chip_.config + "/live", "0");
}

// Call with mutex_ held, after take_down(). The chip may come back under another name or base, so
// it is found anew before the pulls are written to its folders.
void GpioSimBoard::bring_up() const
{
    write_text(chip_.config + "/live", "1");
    chip_ = find_chip();
    // Bounded by both counts, so a chip that returns with more or fewer lines than were saved
    // stays within range.
    for (int line = 0; line < chip_.ngpio && line < static_cast<int>(pulls_.size()); ++line) {
        write_text(line_folder(chip_, line) + "/pull", pulls_[static_cast<std::size_t>(line)]);
    }
}

// The kernel refuses changes to a live chip's configuration, so `change` runs between taking it
// down and bringing it up. The lock is held throughout: chip() waits for the new chip, and
// `change` itself must not call it.
template <typename Change>
void GpioSimBoard::rebuild(Change change) const
{
    const std::lock_guard lock(mutex_);
    take_down();
    change(chip_.config);
    bring_up();
}

void GpioSimBoard::unplug(bool gone) const
{
    const std::lock_guard lock(mutex_);
    // A second unplug would look for pulls in folders that are gone, so a repeated call does
    // nothing.
    if (gone == unplugged_) {
        return;
    }
    if (gone) {
        take_down();
    } else {
        bring_up();
    }
    // Set last, so a step that throws leaves the old state recorded.
    unplugged_ = gone;
}

void GpioSimBoard::refuse(int line, bool on) const
{
    const std::string hog = chip().config + "/bank0/line" + std::to_string(line) + "/hog";
    // Called for its range check, before anything is touched.
    line_folder(chip(), line);
    const bool hogged = fs::exists(hog);
    // The name tells hogs made here from those of the board's layout, which are left in place.
    if (hogged && read_text(hog + "/name") != kHogName) {
        if (on) {
            return;  // the board's layout holds it already
        }
        throw std::logic_error("line " + std::to_string(line) + " is held by a hog of the board's own layout (" +
                               read_text(hog + "/name") + "), which stays");
    }
    // Already as asked, which spares the chip a rebuild.
    if (hogged == on) {
        return;
    }
    rebuild([&](const std::string&) {
        if (on) {
            const std::string folder = fs::path(hog).parent_path();
            // The line's folder may exist already, for instance to give the line its name; the
            // hog's own folder must be new.
            if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
                throw failure("mkdir", folder);
            }
            if (::mkdir(hog.c_str(), 0755) != 0) {
                throw failure("mkdir", hog);
            }
            write_text(hog + "/name", kHogName);
            write_text(hog + "/direction", "input");
        } else if (::rmdir(hog.c_str()) != 0) {
            throw failure("rmdir", hog);
        }
    });
}

// Brings the board to rest in a fixed order: plug it in, unexport its lines, remove the hogs made
// by refuse(), turn free outputs into inputs, and pull every line down. Each step relies on the
// ones before it.
void GpioSimBoard::reset() const
{
    unplug(false);
    Chip current = chip();
    for (int line = 0; line < current.ngpio; ++line) {
        const int number = current.base + line;
        if (fs::exists(std::string(kGpioClass) + "/gpio" + std::to_string(number))) {
            write_text(std::string(kGpioClass) + "/unexport", std::to_string(number));
        }
    }
    // Collected first, so that one rebuild removes them all and none is needed when the list is
    // empty.
    std::vector<std::string> hogs;
    for (const auto& entry : fs::directory_iterator(current.config + "/bank0")) {
        const fs::path hog = entry.path() / "hog";
        if (fs::exists(hog / "name") && read_text(hog / "name") == kHogName) {
            hogs.push_back(hog);
        }
    }
    if (!hogs.empty()) {
        rebuild([&](const std::string&) {
            for (const std::string& hog : hogs) {
                if (::rmdir(hog.c_str()) != 0) {
                    throw failure("rmdir", hog);
                }
            }
        });
        // The rebuild has replaced the chip, so the earlier copy may hold old paths and an old
        // base.
        current = chip();
    }
    // Skips lines that are held, so it has to follow the unexports and the removal of the hogs.
    make_free_lines_inputs(fs::path(current.sim).filename(), current.ngpio, kHogName);
    // Comes last because a rebuild puts the saved pulls back.
    for (int line = 0; line < current.ngpio; ++line) {
        write_text(line_folder(current, line) + "/pull", "pull-down");
    }
}

// Turns a line of the board into the kernel's number for it. Ask again after a rebuild, since the
// base may have changed.
int GpioSimBoard::line_number(int line) const
{
    const Chip current = chip();
    line_folder(current, line);
    return current.base + line;
}

}  // namespace pinpub::sim
