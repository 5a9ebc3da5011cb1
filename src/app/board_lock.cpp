// The board's lock: byte 0 held per open file, byte 1 per process for the holder's pid.
#include "app/board_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "base/sys_error.h"
#include "cdev/chip_device.h"

namespace pinpub {

namespace {

struct flock byte_lock(short type, off_t byte)
{
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    return lock;
}

bool busy(int err)
{
    return err == EAGAIN || err == EACCES;
}

// The text for a board that another process holds: its pid when its process lock says so.
std::string already_running(int fd)
{
    struct flock holder = byte_lock(F_WRLCK, 1);
    if (fcntl(fd, F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK && holder.l_pid > 0) {
        return "already running (pid " + std::to_string(holder.l_pid) + ")";
    }
    return "already running";
}

}  // namespace

std::string BoardLock::board_file(const std::string& gpio_root, const std::string& dev_dir)
{
    const std::string unexport = gpio_root + "unexport";
    if (access(unexport.c_str(), F_OK) == 0) {
        return unexport;
    }
    // No sysfs interface: the chip with the lowest number stands for the board.
    const std::vector<std::string> chips = chip_devices(dev_dir);
    return chips.empty() ? std::string() : chips.front();
}

BoardLock::BoardLock(const std::string& file) : fd_(open(file.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY))
{
    if (!fd_) {
        const int err = errno;
        if (err == EACCES || err == EPERM) {
            throw std::runtime_error(std::string(sys_error("open", file, err).what()) +
                                     " (not permitted: run pinpub as root)");
        }
        throw sys_error("open", file, err);
    }
    struct flock guard = byte_lock(F_WRLCK, 0);
    if (fcntl(fd_.get(), F_OFD_SETLK, &guard) != 0) {
        const int err = errno;
        const std::string text = busy(err) ? already_running(fd_.get()) : std::string();
        if (!text.empty()) {
            throw std::runtime_error(text);
        }
        throw sys_error("fcntl F_OFD_SETLK", file, err);
    }
    struct flock name = byte_lock(F_WRLCK, 1);
    if (fcntl(fd_.get(), F_SETLK, &name) != 0) {
        const int err = errno;
        throw sys_error("fcntl F_SETLK", file, err);
    }
}

}  // namespace pinpub
