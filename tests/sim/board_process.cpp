// A pinpub-sim board run as a child process by a test; see board_process.h.
#include "board_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

// Passed to posix_spawn so that the board inherits the test's environment.
extern char** environ;

namespace pinpub::sim::test {

namespace {

// Waits until `fd` is readable; false when `deadline` passes first.
bool wait_readable(int fd, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        // Recomputed each round, so a signal that interrupts poll does not restart the limit. The
        // cast cuts to whole milliseconds: with 0.9 ms left the result is 0 and the wait ends.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd waiting{fd, POLLIN, 0};
        const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
        // A hang-up counts as well: when the pipe's writer is gone, poll returns and the caller's
        // read sees the end of file.
        if (ready > 0) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
}

}  // namespace

BoardProcess::BoardProcess(const std::string& program, const std::string& dir, const std::vector<std::string>& options)
{
    int pipe_fds[2];
    // Close-on-exec keeps both pipe ends out of the board; only the copy that dup2 puts on its
    // standard output survives the exec.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    output_.reset(pipe_fds[0]);
    // Closed when the constructor ends. If the test kept a write end open, its read would never
    // see end of file after the board ended.
    const Fd write_end(pipe_fds[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
    std::vector<std::string> words = {program, "serve", dir};
    words.insert(words.end(), options.begin(), options.end());
    std::vector<char*> argv;
    // argv points into the strings of `words`, so that vector must be complete before this loop
    // and outlive the spawn.
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    // posix_spawn returns the error number itself, so errno is not consulted below.
    const int error = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(error));
    }
    // A pidfd becomes readable when its process ends, which lets wait_exit use poll with a limit;
    // waitpid has no timeout.
    pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    if (!pidfd_) {
        throw std::runtime_error(std::string("pidfd_open: ") + std::strerror(errno));
    }
}

BoardProcess::~BoardProcess()
{
    // Once reaped, the pid may belong to another process and must not be signalled. Otherwise
    // SIGKILL, which cannot be caught, lets the blocking waitpid finish.
    if (!reaped_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

bool BoardProcess::wait_ready(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string text;
    // The line may arrive in pieces, so chunks are gathered until a newline, all under one
    // deadline. The result then depends on how the first line starts.
    while (text.find('\n') == std::string::npos) {
        if (!wait_readable(output_.get(), deadline)) {
            return false;
        }
        char buffer[256];
        const ssize_t n = ::read(output_.get(), buffer, sizeof(buffer));
        if (n <= 0) {
            return false;  // the board ended without getting ready
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text.rfind("board ready", 0) == 0;
}

void BoardProcess::signal(int signal_number) const
{
    ::kill(pid_, signal_number);
}

std::optional<int> BoardProcess::wait_exit(std::chrono::milliseconds limit)
{
    if (!wait_readable(pidfd_.get(), std::chrono::steady_clock::now() + limit)) {
        return std::nullopt;
    }
    int status = 0;
    // Reaps the child, so the status can be had only once: a later call finds no child to wait for
    // and returns nothing.
    if (::waitpid(pid_, &status, 0) != pid_) {
        return std::nullopt;
    }
    reaped_ = true;
    return status;
}

TempDir::TempDir()
{
    // A writable array, because mkdtemp replaces the X's in place.
    char name[] = "/tmp/pinpub-sim-test.XXXXXX";
    if (::mkdtemp(name) == nullptr) {
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    }
    path_ = name;
}

TempDir::~TempDir()
{
    // Mounts go first, or remove_all would descend into the mounted files. The two paths fit a
    // board run in the subfolder "board" or directly in this folder.
    for (const std::string& mountpoint : {path_ + "/board/gpio", path_ + "/gpio"}) {
        if (is_mounted(mountpoint)) {
            ::umount2(mountpoint.c_str(), MNT_DETACH);
        }
    }
    // With an error code remove_all reports failure without throwing a filesystem error out of the
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

bool is_mounted(const std::string& path)
{
    std::ifstream mountinfo("/proc/self/mountinfo");
    for (std::string line; std::getline(mountinfo, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, mountpoint;
        // The fifth field of a mountinfo line is the mount point. It is compared as text, so
        // `path` must be absolute and without a trailing slash.
        fields >> id >> parent >> device >> root >> mountpoint;
        if (mountpoint == path) {
            return true;
        }
    }
    return false;
}

}  // namespace pinpub::sim::test
