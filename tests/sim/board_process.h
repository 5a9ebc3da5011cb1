// A pinpub-sim board run as a child process by a test: started with posix_spawn, its ready
// line read from a pipe, its end awaited through a pidfd. Every wait is bounded. A board
// still running when the object goes is killed and reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "sim/fd.h"

namespace pinpub::sim::test {

class BoardProcess {
public:
    // Runs `program serve dir` followed by `options` (e.g. --chips 512:58).
    BoardProcess(const std::string& program, const std::string& dir, const std::vector<std::string>& options = {});
    ~BoardProcess();

    BoardProcess(const BoardProcess&) = delete;
    BoardProcess& operator=(const BoardProcess&) = delete;

    // True once the board has printed its "board ready" line.
    bool wait_ready(std::chrono::milliseconds limit);
    void signal(int signal_number) const;
    // The wait status once the board has ended, nothing on timeout.
    std::optional<int> wait_exit(std::chrono::milliseconds limit);

private:
    pid_t pid_ = -1;
    Fd pidfd_;
    Fd output_;
    bool reaped_ = false;
};

// A temporary folder under /tmp, removed with everything in it (a mount left inside is
// detached first).
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Whether `path` is a mount point in this process's mount namespace.
bool is_mounted(const std::string& path);

}  // namespace pinpub::sim::test
