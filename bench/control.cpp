// The board's control channel: one connection, requests answered by "ok" or "error ...".
#include "control.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <stdexcept>

#include "bench/clock.h"
#include "sim/fd.h"

namespace bench {

Control::Control(const std::string& dir)
{
    fd_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd_) {
        throw std::runtime_error(errno_text("socket"));
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = dir + "/control";
    if (path.size() >= sizeof address.sun_path) {
        throw std::runtime_error("control path too long: " + path);
    }
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
        throw std::runtime_error(errno_text("connect " + path));
    }
}

void Control::request(const std::string& line)
{
    if (!pinpub::sim::send_all(fd_.get(), line + "\n")) {
        throw std::runtime_error(errno_text("send to board"));
    }
    const auto deadline = Clock::now() + 20s;
    for (;;) {
        const size_t end = buffer_.find('\n');
        if (end != std::string::npos) {
            const std::string reply = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            if (reply == "ok") {
                return;
            }
            if (reply.rfind("error", 0) == 0) {
                throw std::runtime_error("board: " + reply + " (for \"" + line + "\")");
            }
            continue;  // a data line
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd item{fd_.get(), POLLIN, 0};
        if (left.count() <= 0 || poll(&item, 1, static_cast<int>(left.count()) + 1) == 0) {
            throw std::runtime_error("board did not answer \"" + line + "\" in time");
        }
        char area[512];
        const ssize_t got = read(fd_.get(), area, sizeof area);
        if (got <= 0) {
            throw std::runtime_error("board closed the control connection");
        }
        buffer_.append(area, static_cast<size_t>(got));
    }
}

void Control::set(const std::vector<std::pair<int, int>>& levels)
{
    std::string line = "set";
    for (const auto& [pin, level] : levels) {
        line += " " + std::to_string(pin) + " " + std::to_string(level);
    }
    request(line);
}

}  // namespace bench
