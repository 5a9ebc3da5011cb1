// The board's lock: byte 0 held per open file, byte 1 per process for the holder's pid.
#include "board_lock.h"

#include <fcntl.h>
#include <glob.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "sys_error.h"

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

std::string BoardLock::board_file(const std::string& gpio_root)
{
    const std::string unexport = gpio_root + "unexport";
    if (access(unexport.c_str(), F_OK) == 0) {
        return unexport;
    }
    // No sysfs interface: the chip with the lowest number stands for the board.
    glob_t found{};
    std::string chip;
    if (glob("/dev/gpiochip[0-9]*", 0, nullptr, &found) == 0) {
        for (size_t i = 0; i < found.gl_pathc; ++i) {
            const std::string path = found.gl_pathv[i];
            if (chip.empty() || path.size() < chip.size() || (path.size() == chip.size() && path < chip)) {
                chip = path;
            }
        }
    }
    globfree(&found);
    return chip;
}

BoardLock::BoardLock(const std::string& file) : fd_(open(file.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY))
{
    if (fd_ < 0) {
        const int err = errno;
        if (err == EACCES || err == EPERM) {
            throw std::runtime_error(std::string(sys_error("open", file, err).what()) +
                                     " (not permitted: run pinpub as root)");
        }
        throw sys_error("open", file, err);
    }
    struct flock guard = byte_lock(F_WRLCK, 0);
    if (fcntl(fd_, F_OFD_SETLK, &guard) != 0) {
        const int err = errno;
        const std::string text = busy(err) ? already_running(fd_) : std::string();
        close(fd_);
        if (!text.empty()) {
            throw std::runtime_error(text);
        }
        throw sys_error("fcntl F_OFD_SETLK", file, err);
    }
    struct flock name = byte_lock(F_WRLCK, 1);
    if (fcntl(fd_, F_SETLK, &name) != 0) {
        const int err = errno;
        close(fd_);
        throw sys_error("fcntl F_SETLK", file, err);
    }
}

BoardLock::~BoardLock()
{
    close(fd_);
}
