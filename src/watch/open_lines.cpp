// The lines opened through sysfs or through a character-device request.
#include "watch/open_lines.h"

#include <unistd.h>

#include "cdev/chip_device.h"
#include "cdev/line_request.h"
#include "gpio/board_chip.h"
#include "log/log.h"
#include "watch/device_edges.h"
#include "watch/sysfs_edges.h"

namespace pinpub {

namespace {

// True when the kernel has no sysfs GPIO interface but GPIO character devices.
bool sysfs_gone(const std::vector<int>& pins, const std::string& sysfs_root, const std::string& dev_dir)
{
    const std::string export_file = sysfs_root + "export";
    if (pins.empty() || access(export_file.c_str(), F_OK) == 0) {
        return false;
    }
    return !chip_devices(dev_dir).empty();
}

// The board's pins become the kernel's sysfs numbers; where they differ, one line each says
// which line a pin became. Every line is exported and configured before the first is opened.
std::unique_ptr<EdgeSource> open_sysfs_lines(const std::vector<int>& pins, std::vector<Gpio>& lines,
                                             const std::string& sysfs_root, const std::string& dev_dir)
{
    const BoardChip board_chip = BoardChip::of_kernel(sysfs_root, dev_dir, pins);
    for (const int pin : pins) {
        const int kernel_line = board_chip.sysfs_line(pin);
        if (!board_chip.pins_as_is()) {
            log_begin(*L::log.dest, pin) << " is kernel line " << kernel_line << " of " << board_chip.main_chip().name()
                                         << std::endl;
        }
        lines.emplace_back(pin, kernel_line);
    }
    for (auto& line : lines) {
        log_begin(*L::log.dest, line.pin) << std::endl;
        line.open();
    }
    return std::make_unique<SysfsEdges>(lines);
}

// The pins are offsets on the board's main chip, all requested in one request, and the first
// reading is logged line by line as the sysfs path logs it.
std::unique_ptr<EdgeSource> open_device_lines(const std::vector<int>& pins, std::vector<Gpio>& lines,
                                              const std::string& sysfs_root, const std::string& dev_dir)
{
    const BoardChip board_chip = BoardChip::of_kernel(sysfs_root, dev_dir, pins, BoardChip::Interface::Device);
    const GpioChip& chip = board_chip.main_chip();
    log_begin(*L::log.dest, "no ") << sysfs_root << "export: the lines are offsets of " << chip.name() << " ("
                                   << chip.device << "), watched through the GPIO character device" << std::endl;
    std::vector<unsigned> offsets;
    for (const int pin : pins) {
        offsets.push_back(board_chip.offset(pin));
        lines.emplace_back(pin, Gpio::by_events);
    }
    auto edges =
        std::make_unique<DeviceEdges>(lines, LineRequest(chip.device, offsets, "pinpub", DeviceEdges::kQueueSize));
    edges->open_lines([](const Gpio& line) { log_begin(*L::log.dest, line.pin) << std::endl; });
    return edges;
}

}  // namespace

std::unique_ptr<EdgeSource> open_lines(const std::vector<int>& pins, std::vector<Gpio>& lines,
                                       const std::string& sysfs_root, const std::string& dev_dir)
{
    return sysfs_gone(pins, sysfs_root, dev_dir) ? open_device_lines(pins, lines, sysfs_root, dev_dir)
                                                 : open_sysfs_lines(pins, lines, sysfs_root, dev_dir);
}

}  // namespace pinpub
