// The robustness suites' shared parts; see robust_support.h.
#include "robust_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace robust {

namespace {

// Throws, so a caller needs no return after it. Thrown from a constructor, it also means that
// object's destructor never runs, so the constructor must first release any raw descriptor it
// holds.
[[noreturn]] void fail(const std::string& what)
{
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

}  // namespace

std::uint64_t seed(const char* what)
{
    std::uint64_t value = 0;
    if (const char* given = std::getenv("ROBUST_SEED")) {
        // Base 0 takes the notations of a C literal: "16", "0x10" and "020" all give 16. Text that
        // is no number gives 0.
        value = std::strtoull(given, nullptr, 0);
    } else {
        std::random_device device;
        // One draw of the device yields 32 bits, so two are joined to fill the 64-bit seed.
        value = (std::uint64_t{device()} << 32) | device();
    }
    std::cout << "[ seed     ] " << what << ": ROBUST_SEED=" << value << std::endl;
    return value;
}

long rss_kib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            // strtol skips the blanks after the six characters of "VmRSS:" and stops before the
            // unit, so "VmRSS:   5120 kB" gives 5120.
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return 0;
}

std::chrono::milliseconds cpu_time(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name in parentheses may hold spaces; the fields after it are plain.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return std::chrono::milliseconds(0);
    }
    // Skipping the parenthesis and the space after it puts field 3, the process state, first in
    // the stream, which is why the count below starts at 3.
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long utime = 0;
    long stime = 0;
    // Fields 3..13 come before utime (14) and stime (15).
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number == 14) {
            utime = std::stol(field);
        } else if (number == 15) {
            stime = std::stol(field);
        }
    }
    const long ticks = sysconf(_SC_CLK_TCK);
    // The kernel counts in clock ticks: with 100 ticks a second, utime 150 and stime 50 make 200 *
    // 1000 / 100 = 2000 ms.
    return std::chrono::milliseconds((utime + stime) * 1000 / ticks);
}

// Both figures are in KiB: a baseline of 10000 gives 75536 in a plain build and 796432 in a
// sanitized one.
long rss_bound_kib(long baseline_kib)
{
    // 64 MiB over the start for a plain build; a sanitizer keeps freed memory in quarantine
    // (up to 256 MiB by default) and shadow memory grows with it.
    return baseline_kib + (sanitized ? 768 * 1024 : 64 * 1024);
}

LogFile::LogFile(const std::string& path) : path_(path)
{
    // Non-blocking, because next_line() empties the event queue by reading until a read fails; a
    // blocking descriptor would hang there.
    notify_fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (notify_fd_ < 0) {
        fail("inotify_init1");
    }
    if (inotify_add_watch(notify_fd_, path.c_str(), IN_MODIFY | IN_CLOSE_WRITE) < 0) {
        close(notify_fd_);
        fail("inotify_add_watch " + path);
    }
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        close(notify_fd_);
        fail("open " + path);
    }
}

LogFile::~LogFile()
{
    close(fd_);
    close(notify_fd_);
}

// End of file is not final here: the descriptor keeps its offset, so a later call picks up
// whatever was appended since. A read error ends the loop just as the end of the file does.
bool LogFile::fill()
{
    bool got_any = false;
    char chunk[65536];
    for (;;) {
        const ssize_t got = read(fd_, chunk, sizeof chunk);
        if (got <= 0) {
            return got_any;
        }
        buffer_.append(chunk, static_cast<size_t>(got));
        got_any = true;
    }
}

std::optional<std::string> LogFile::next_line(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // A line counts only once its newline is there; an unfinished tail stays in buffer_ until
        // the rest arrives.
        const size_t end = buffer_.find('\n', start_);
        if (end != std::string::npos) {
            std::string line = buffer_.substr(start_, end - start_);
            start_ = end + 1;
            // Taken text is dropped in large pieces, so a long log is read in linear time.
            if (start_ > 65536 && start_ * 2 > buffer_.size()) {
                // The part dropped is larger than the part that must move down. With start_ at
                // 70000, a buffer of 100000 is cut to 30000, while one of 200000 is left alone for
                // now.
                buffer_.erase(0, start_);
                start_ = 0;
            }
            ++count_;
            return line;
        }
        // Events that came before this read are consumed first, so a write after the read
        // always leaves an event for the poll below.
        char events[4096];
        while (read(notify_fd_, events, sizeof events) > 0) {}
        // New bytes may still lack a newline, so the search runs again before any wait. The file
        // is thus read at least once even with a timeout of zero.
        if (fill()) {
            continue;
        }
        pollfd item{notify_fd_, POLLIN, 0};
        if (poll(&item, 1, remaining_ms(deadline)) <= 0) {
            return std::nullopt;
        }
    }
}

// Lines passed over on the way are consumed, so a later call can't find them: look for texts in
// the order in which they are logged. One deadline covers the whole search, however many lines it
// skips.
std::optional<std::string> LogFile::line_containing(const std::string& needle, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (auto line = next_line(std::chrono::milliseconds(remaining_ms(deadline)))) {
        if (line->find(needle) != std::string::npos) {
            return line;
        }
    }
    return std::nullopt;
}

std::vector<std::string> LogFile::lines_so_far()
{
    std::vector<std::string> lines;
    fill();
    while (auto line = next_line(0ms)) {
        lines.push_back(*line);
    }
    return lines;
}

Daemon::Daemon(const std::string& shell_before)
{
    char name[] = "/tmp/pinpub-robust.XXXXXX";
    if (mkdtemp(name) == nullptr) {
        fail("mkdtemp");
    }
    dir_ = name;
    log_path_ = dir_ + "/pinpub.log";
    {
        std::ofstream create(log_path_);
    }
    // The watch needs an existing file, hence the empty one made above. Opening the reader before
    // the process starts means the first write already raises an event.
    log_ = std::make_unique<LogFile>(log_path_);
    // The shell only redirects and then becomes the daemon: the process is the daemon itself.
    process_ = std::make_unique<Process>(
        std::vector<std::string>{"/bin/sh", "-c", shell_before + "exec \"$0\" >>\"$1\"", PINPUB_BINARY, log_path_},
        std::vector<std::string>{"TZ=UTC"});
}

Daemon::~Daemon()
{
    // Released by hand because members would otherwise outlive this body, and the folder is
    // removed within it.
    process_.reset();
    log_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

bool Daemon::subscription_logged(const std::string& prefix, std::chrono::milliseconds timeout)
{
    // The colour codes on both sides make the match exact: prefix "1" doesn't match the line for
    // "17". The search consumes log lines, as line_containing() does.
    return log_->line_containing("New Subscriber for\033[32m" + prefix + "\033[0m", timeout).has_value();
}

void Daemon::stop(int number, const char* message)
{
    process_->signal(number);
    const auto status = process_->wait(20s);
    // A failed ASSERT returns from this function only; the calling test goes on. The order matters
    // too, as the exit status has meaning only after WIFEXITED holds.
    ASSERT_TRUE(status) << "the daemon did not end after " << message;
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    EXPECT_EQ(process_->error_text(), message);
}

LevelSubscriber::LevelSubscriber(zmq::context_t& context) : socket_(context, zmq::socket_type::sub)
{
    // Without linger, closing the socket drops unsent data at once and can't hold up the end of
    // the context.
    socket_.set(zmq::sockopt::linger, 0);
    // The connection is made in the background, so a return from here or from subscribe() doesn't
    // mean that the daemon knows the subscriber yet; Daemon::subscription_logged() can show that.
    socket_.connect(daemon_endpoint);
}

void LevelSubscriber::subscribe(const std::string& prefix)
{
    socket_.set(zmq::sockopt::subscribe, prefix);
}

bool LevelSubscriber::take_one()
{
    zmq::message_t message;
    if (!socket_.recv(message, zmq::recv_flags::dontwait)) {
        return false;
    }
    const std::string text = message.to_string();
    // "17:1" is stored under "17" and replaces the text held before, so only the newest level
    // remains. A text without a colon becomes its own key.
    last_[text.substr(0, text.find(':'))] = text;
    return true;
}

// The timeout bounds only the wait for the first message; after that, messages are taken until
// none is waiting.
std::size_t LevelSubscriber::drain(std::chrono::milliseconds timeout)
{
    zmq::pollitem_t item{socket_.handle(), 0, ZMQ_POLLIN, 0};
    if (zmq::poll(&item, 1, timeout) <= 0) {
        return 0;
    }
    std::size_t taken = 0;
    while (take_one()) {
        ++taken;
    }
    return taken;
}

std::map<std::string, std::string> expected_texts(const std::map<int, int>& levels, const std::vector<int>& pins)
{
    std::map<std::string, std::string> texts;
    for (const int pin : pins) {
        // at() throws when a pin has no entry in levels, so the map must cover all of pins. Pin 17
        // at level 1 gives "17" -> "17:1".
        texts[std::to_string(pin)] = std::to_string(pin) + ":" + std::to_string(levels.at(pin));
    }
    return texts;
}

// levels is a fixed snapshot, so the board should be at rest: a change made after it was taken
// leaves up-to-date subscribers looking behind.
std::string wait_for_levels(std::vector<LevelSubscriber*> subscribers, const std::map<int, int>& levels,
                            const std::vector<int>& pins, std::chrono::milliseconds timeout)
{
    const auto expected = expected_texts(levels, pins);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto behind = [&](LevelSubscriber& s) {
        for (const auto& [pin, text] : expected) {
            const auto held = s.last().find(pin);
            if (held == s.last().end() || held->second != text) {
                return true;
            }
        }
        return false;
    };
    for (;;) {
        std::vector<zmq::pollitem_t> items;
        std::vector<LevelSubscriber*> waiting;
        for (LevelSubscriber* s : subscribers) {
            // Sockets are emptied before the poll so that it wakes for newer messages only. Those
            // that had caught up are read again each round too, and success needs all of them to
            // match in the same round.
            while (s->take_one()) {}
            if (behind(*s)) {
                items.push_back(zmq::pollitem_t{s->socket().handle(), 0, ZMQ_POLLIN, 0});
                waiting.push_back(s);
            }
        }
        if (waiting.empty()) {
            return "";
        }
        const int left = remaining_ms(deadline);
        if (left == 0 || zmq::poll(items.data(), items.size(), std::chrono::milliseconds(left)) <= 0) {
            std::ostringstream out;
            out << waiting.size() << " subscriber(s) behind the board; the first holds:";
            for (const auto& [pin, text] : waiting.front()->last()) {
                out << " " << text;
            }
            out << "; the board:";
            for (const auto& [pin, text] : expected) {
                out << " " << text;
            }
            return out.str();
        }
    }
}

std::map<int, int> board_levels(const pinpub::sim::BoardControl& board, const std::vector<int>& pins)
{
    std::map<int, int> levels;
    for (const int pin : pins) {
        // Pins are read one after another, so the map is a consistent picture only while nothing
        // else sets levels; stop a flood first.
        levels[pin] = board.get(pin);
    }
    return levels;
}

EdgeFlood::EdgeFlood(std::uint64_t seed_value, std::chrono::milliseconds max_time, std::size_t max_changes,
                     std::vector<int> pins, std::string board_dir)
{
    // The arguments are captured by value because the thread outlives the constructor call. It
    // also uses this object, which the destructor protects by joining before any member goes.
    thread_ = std::thread([this, seed_value, max_time, max_changes, pins, board_dir] {
        try {
            const std::unique_ptr<pinpub::sim::BoardClient> own =
                board_dir.empty() ? nullptr : std::make_unique<pinpub::sim::BoardClient>(board_dir);
            const pinpub::sim::BoardControl& board = own ? *own : pinpub::sim::board_control();
            // The same seed and pins give the same sequence of changes; the time limit and stop()
            // decide only how far it runs.
            std::mt19937_64 random(seed_value);
            const auto deadline = std::chrono::steady_clock::now() + max_time;
            // changes_ may be read without the lock here because this thread is its only writer.
            while (!stop_ && changes_ < max_changes && std::chrono::steady_clock::now() < deadline) {
                // One to all lines at one instant, each at a random level.
                std::vector<std::pair<int, int>> levels;
                for (const int pin : pins) {
                    // The first pin is taken without a draw, so no request is empty. Of 17, 23 and
                    // 24, 17 is in each request and the others each join about half of them.
                    if (levels.empty() || random() % 2 == 0) {
                        levels.emplace_back(pin, static_cast<int>(random() % 2));
                    }
                }
                board.set(levels);
                // Locked only after the request is done, so a slow board doesn't block callers of
                // wait_for(), and changes_ counts completed requests.
                const std::lock_guard<std::mutex> lock(mutex_);
                ++changes_;
                progress_.notify_all();
            }
        } catch (const std::exception& e) {
            // An exception leaving the thread's function would end the whole test program, so it's
            // stored for failure(), and the notification lets wait_for() give up early.
            const std::lock_guard<std::mutex> lock(mutex_);
            failure_ = e.what();
            failed_ = true;
            progress_.notify_all();
        }
    });
}

EdgeFlood::~EdgeFlood()
{
    stop();
}

std::size_t EdgeFlood::stop()
{
    stop_ = true;
    if (thread_.joinable()) {
        // The lock is taken only after the join: the thread needs the mutex to finish its last
        // round, and holding it here would deadlock. A second call, such as the destructor's,
        // finds nothing to join and returns the same count.
        thread_.join();
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    return changes_;
}

bool EdgeFlood::wait_for(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    // A failure ends the wait, but the result is still true if the count had been reached by then.
    return progress_.wait_for(lock, timeout, [&] { return changes_ >= count || failed_; }) && changes_ >= count;
}

std::string EdgeFlood::failure() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return failure_;
}

PrivateBoard::PrivateBoard()
    : process_(std::make_unique<pinpub::sim::test::BoardProcess>(PINPUB_SIM_BINARY, dir_.path())), client_(dir_.path())
{
    if (!process_->wait_ready(30s)) {
        throw std::runtime_error("the private board did not start");
    }
    const std::string source = dir_.path() + "/gpio";
    // The mount comes last, since a constructor that throws skips ~PrivateBoard() and would leave
    // the mount in place.
    if (mount(source.c_str(), "/sys/class/gpio", nullptr, MS_BIND, nullptr) != 0) {
        fail("bind-mount the private board at /sys/class/gpio");
    }
    mounted_ = true;
}

PrivateBoard::~PrivateBoard()
{
    if (mounted_) {
        // A lazy detach works even while files below the mount are still open, where a plain
        // unmount would report it busy.
        umount2("/sys/class/gpio", MNT_DETACH);
    }
    if (!exited_) {
        // A frozen board must be able to take its stop.
        process_->signal(SIGCONT);
        // A stopped process acts on SIGTERM only once it is continued, hence the SIGCONT before
        // it.
        process_->signal(SIGTERM);
        process_->wait_exit(10s);
    }
}

std::optional<int> PrivateBoard::wait_exit(std::chrono::milliseconds limit)
{
    const auto status = process_->wait_exit(limit);
    // Once set, the flag stays set, so a later call that times out can't make the destructor
    // signal a board that has ended.
    exited_ = exited_ || status.has_value();
    return status;
}

pinpub::Fd connect_raw()
{
    pinpub::Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const timeval limit{5, 0};
    // On Linux the send timeout also limits a blocking connect(), so it must be set before the
    // call below.
    setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(12345);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!fd || connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return pinpub::Fd();
    }
    return fd;
}

}  // namespace robust
