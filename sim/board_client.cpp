// Client of the simulated board's control channel; see board_client.h.
#include "sim/board_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "sim/fd.h"
#include "sim/request.h"

namespace pinpub::sim {

namespace {

// Sends one request line per connection to the board's control socket and collects the answer. The
// public commands build a line of text and pass it to request_lines(), which parses it locally,
// connects, sends it and reads until a status line arrives. Data lines are gathered on the way;
// "ok" returns them, and an error answer, a malformed line, a closed connection or a passed
// deadline becomes an exception. Nothing but the folder name is kept between calls, so the methods
// can be const.
std::string errno_text(int error)
{
    return std::strerror(error);
}

Fd connect_to(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The comparison is >= because sun_path must also hold the terminating null, which the copy
    // below takes along as size() + 1 bytes.
    if (path.size() >= sizeof(address.sun_path)) {
        throw std::runtime_error("board socket path is too long: " + path);
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    Fd socket_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket_fd) {
        throw std::runtime_error("socket: " + errno_text(errno));
    }
    if (::connect(socket_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        throw std::runtime_error("no board answers at " + path + " (" + errno_text(errno) +
                                 "); start one with `scripts/run-simulated --board-only` "
                                 "or `pinpub-sim serve DIR`");
    }
    return socket_fd;
}

void send_request(int fd, const std::string& data)
{
    if (!send_all(fd, data)) {
        throw std::runtime_error("sending to the board: " + errno_text(errno));
    }
}

}  // namespace

std::string BoardClient::default_dir()
{
    const char* dir = std::getenv("PINPUB_BOARD");
    // A variable that is set but empty counts as unset; otherwise the socket path would become
    // "/control".
    return dir != nullptr && *dir != '\0' ? dir : "/run/pinpub-sim";
}

BoardClient::BoardClient(std::string dir) : dir_(std::move(dir)) {}

std::vector<std::string> BoardClient::request_lines(const std::string& line) const
{
    // The board splits its input at "\n", so an embedded newline would turn one request into two,
    // and the second answer would never be read.
    if (line.find_first_of("\r\n") != std::string::npos) {
        throw std::invalid_argument("a request is one line");
    }
    const Request parsed = Request::parse(line);  // rejects bad requests before any board is asked
    // The deadline is fixed once for the whole answer, so a board that trickles data cannot extend
    // it. A dial or press is answered only after it has been played, which is why its playing time
    // is added to the 20 seconds.
    const auto deadline = std::chrono::steady_clock::now() + kAnswerTimeout + parsed.playing_time();

    Fd connection = connect_to(socket_path());
    send_request(connection.get(), line + "\n");

    std::vector<std::string> data;
    std::string pending;
    char buffer[4096];
    for (;;) {
        // Takes out each complete line already received before waiting again, since one recv() may
        // bring several lines or end in the middle of one. An unfinished tail stays in pending
        // until more bytes arrive.
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            std::string reply = pending.substr(0, end);
            pending.erase(0, end + 1);
            // The two-character prefix marks data, so an entry that itself reads "ok" arrives as
            // "- ok" and is not taken for the status line.
            if (reply.rfind("- ", 0) == 0) {
                data.push_back(reply.substr(2));
            } else if (reply == "ok") {
                return data;
            } else if (reply.rfind("error ", 0) == 0) {
                throw std::runtime_error(reply.substr(6));
            } else {
                throw std::runtime_error("board sent a malformed answer line: " + reply);
            }
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The cast drops fractions of a millisecond, so less than 1 ms left counts as timed out.
        // This check also keeps a negative timeout from poll(), which would wait without limit.
        if (left.count() <= 0) {
            throw std::runtime_error("board at " + dir_ + " did not answer \"" + line + "\" in time");
        }
        pollfd waiting{connection.get(), POLLIN, 0};
        const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) {
            throw std::runtime_error("waiting for the board: " + errno_text(errno));
        }
        // Covers both a timeout and an interrupting signal; the next round works out the remaining
        // time afresh and gives up if there is none.
        if (ready <= 0) {
            continue;
        }
        const ssize_t n = ::recv(connection.get(), buffer, sizeof(buffer), 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error("reading from the board: " + errno_text(errno));
        }
        if (n == 0) {
            throw std::runtime_error("board at " + dir_ + " closed the connection before answering");
        }
        pending.append(buffer, static_cast<std::size_t>(n));
    }
}

std::string BoardClient::request(const std::string& line) const
{
    std::string text;
    for (const std::string& data : request_lines(line)) {
        text += data;
        text += '\n';
    }
    return text;
}

void BoardClient::ping() const
{
    request_lines("ping");
}

// Builds one request from all pairs, so {{4, 1}, {17, 0}} is sent as "set 4 1 17 0" and the board
// gets the changes together rather than one connection apiece.
void BoardClient::set(const std::vector<std::pair<int, int>>& levels) const
{
    std::string line = "set";
    for (const auto& [number, level] : levels) {
        line += " " + std::to_string(number) + " " + std::to_string(level);
    }
    request_lines(line);
}

int BoardClient::get(int line) const
{
    const std::vector<std::string> data = request_lines("get " + std::to_string(line));
    // Exactly one data line holding "0" or "1" is accepted, so a wrong answer is reported instead
    // of being read as level 0.
    if (data.size() != 1 || (data[0] != "0" && data[0] != "1")) {
        throw std::runtime_error("board sent a malformed level for line " + std::to_string(line));
    }
    return data[0] == "1" ? 1 : 0;
}

void BoardClient::dial(const DialPlan& plan) const
{
    request_lines("dial " + plan.options());
}

void BoardClient::press(const PressPlan& plan) const
{
    request_lines("press " + plan.options());
}

void BoardClient::fail(int line, bool on) const
{
    request_lines("fail " + std::to_string(line) + (on ? " on" : " off"));
}

void BoardClient::unplug(bool gone) const
{
    request_lines(gone ? "unplug on" : "unplug off");
}

void BoardClient::refuse(int line, bool on) const
{
    request_lines("refuse " + std::to_string(line) + (on ? " on" : " off"));
}

std::vector<std::string> BoardClient::journal() const
{
    return request_lines("journal");
}

void BoardClient::clear_journal() const
{
    request_lines("journal clear");
}

void BoardClient::reset() const
{
    request_lines("reset");
}

}  // namespace pinpub::sim
