// Child processes for tests, driven only through descriptors and deadlines.
#include "process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <system_error>

// Starts a child with posix_spawn and follows it through three descriptors: a LineReader for its
// output, a pipe for its standard error and a pidfd for its end. Standard error gathers in one
// string, filled by drain_stderr, which both error_line and wait call. Once wait has reaped the
// child, the stored status answers later calls and tells the destructor that there is nothing left
// to kill.
extern char** environ;

namespace {

[[noreturn]] void fail(const char* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

void close_fd(int& fd)
{
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, bool closed_stdout)
{
    int out_pipe[2];
    int err_pipe[2];
    // Close-on-exec keeps these four descriptors out of the child's program; the copies made by
    // dup2 below do not inherit the flag and stay open.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        fail("pipe2");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);

    // The child starts with every signal at its default action and none blocked, whatever
    // the test runner had.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        env_text.emplace_back(*e);
    }
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    // The pointers lead into the strings of env_text, which must not grow or change from here
    // until the spawn.
    std::vector<char*> env;
    for (auto& e : env_text) {
        env.push_back(e.data());
    }
    env.push_back(nullptr);
    std::vector<std::string> arg_text(argv);
    std::vector<char*> args;
    for (auto& a : arg_text) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);

    // Done before the spawn, so that even the child's first write finds no reader.
    if (closed_stdout) {
        close(out_pipe[0]);
        out_pipe[0] = -1;
    }
    const int rc = posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // While this process held a write end, reading would never reach the end of the input.
    close(out_pipe[1]);
    close(err_pipe[1]);
    out_.reset(out_pipe[0]);
    err_ = err_pipe[0];
    if (rc != 0) {
        out_.close();
        close_fd(err_);
        // posix_spawn returns its error instead of setting errno. It is stored after the closes,
        // which may change errno themselves.
        errno = rc;
        fail("posix_spawn");
    }
    // A pidfd turns readable when the child ends, so wait can poll it together with standard
    // error.
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd_ < 0) {
        fail("pidfd_open");
    }
}

Process::~Process()
{
    // Without a stored status the child has not been reaped, so its pid cannot have passed to
    // another process.
    if (!status_) {
        kill(pid_, SIGKILL);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    close_fd(pidfd_);
    close_fd(err_);
}

void Process::signal(int number) const
{
    if (kill(pid_, number) != 0) {
        fail("kill");
    }
}

void Process::drain_stderr()
{
    char chunk[4096];
    for (;;) {
        // The zero time-out takes only what is there now and never waits for more.
        pollfd item{err_, POLLIN, 0};
        if (err_ < 0 || poll(&item, 1, 0) <= 0) {
            return;
        }
        const ssize_t got = read(err_, chunk, sizeof chunk);
        if (got <= 0) {
            close_fd(err_);
            return;
        }
        stderr_text_.append(chunk, static_cast<size_t>(got));
    }
}

std::optional<std::string> Process::error_line(std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // Returned lines stay in the text for error_text; only the offset moves. With "a\nb\n" the
        // first call returns "a" and sets it to 2, the second returns "b" and sets it to 4.
        const size_t end = stderr_text_.find('\n', stderr_taken_);
        if (end != std::string::npos) {
            std::string line = stderr_text_.substr(stderr_taken_, end - stderr_taken_);
            stderr_taken_ = end + 1;
            return line;
        }
        pollfd item{err_, POLLIN, 0};
        if (err_ < 0 || poll(&item, 1, remaining_ms(deadline)) <= 0) {
            return std::nullopt;
        }
        drain_stderr();
    }
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (!status_) {
        pollfd items[2] = {{pidfd_, POLLIN, 0}, {err_, POLLIN, 0}};
        const int ready = poll(items, err_ >= 0 ? 2 : 1, remaining_ms(deadline));
        drain_stderr();
        // Looked at before the time-out, so a child that has already ended is reaped even with a
        // timeout of 0.
        if (items[0].revents & POLLIN) {
            int status = 0;
            if (waitpid(pid_, &status, 0) == pid_) {
                status_ = status;
            }
        } else if (ready <= 0) {
            return std::nullopt;
        }
    }
    // The child is gone; whatever it wrote to standard error is in the pipe by now.
    drain_stderr();
    return status_;
}

unsigned int free_port()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fail("socket");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The port is still 0 here, which lets the kernel choose a free one; getsockname then writes
    // the choice into address.
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        close(fd);
        fail("bind");
    }
    close(fd);
    return ntohs(address.sin_port);
}
