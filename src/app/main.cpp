// Entry point of the pinpub daemon: builds the hub from the compiled-in settings, runs its
// poll step until a stop signal arrives, and tears it down. Exit status 0 after an orderly
// stop; 1, with one line on standard error naming what failed, when the start or a poll
// step fails.
//
// The stop handler runs in signal context, on whichever thread took the signal, so it does
// only what is safe there: write(2) of its message and a store to a lock-free atomic flag.
// The main thread notices the cleared flag after its current poll step (at most 1000 ms, at
// once when the poll was interrupted), closes the public socket and tears the hub down.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <iostream>

#include "config.h"
#include "line_writer.h"
#include "server.h"

namespace {

// The running hub, for the signal handler; null before the hub exists and again before it
// is destroyed, so that a late signal never reaches a destroyed hub.
std::atomic<Server*> g_server{nullptr};
static_assert(std::atomic<Server*>::is_always_lock_free, "read in a signal handler");

void write_message(const char* text)
{
    const size_t length = strlen(text);
    // Nothing useful can be done in a handler when standard error is gone.
    if (write(STDERR_FILENO, text, length) < 0) {
        return;
    }
}

extern "C" void handle_signal(int signal_number)
{
    const int saved_errno = errno;
    switch (signal_number) {
    case SIGHUP: write_message("SIGHUP received\n"); break;
    case SIGINT: write_message("SIGINT received\n"); break;
    case SIGTERM: write_message("SIGTERM received\n"); break;
    case SIGCHLD: write_message("SIGCHLD received\n"); break;
    default: break;
    }
    if (Server* server = g_server.load()) {
        server->running.store(false);
    }
    errno = saved_errno;
}

// Clears g_server when the hub's scope ends, also when an exception leaves it.
struct ServerRegistration {
    explicit ServerRegistration(Server& server) { g_server.store(&server); }
    ~ServerRegistration() { g_server.store(nullptr); }
    ServerRegistration(const ServerRegistration&) = delete;
    ServerRegistration& operator=(const ServerRegistration&) = delete;
};

void run()
{
    Server server{ServerConfig(default_config)};
    const ServerRegistration registration(server);

    signal(SIGINT, handle_signal);
    signal(SIGCHLD, handle_signal);
    signal(SIGHUP, handle_signal);
    signal(SIGTERM, handle_signal);

    while (server.running) {
        server.poll_once();
    }
    server.publisher.close();
}

// Standard output goes through a LineWriter while it lives: the log lines of the main thread
// and of the watcher thread each reach the output whole.
class WholeLines {
public:
    WholeLines() : old_(std::cout.rdbuf(&writer_)) {}
    ~WholeLines() { std::cout.rdbuf(old_); }
    WholeLines(const WholeLines&) = delete;
    WholeLines& operator=(const WholeLines&) = delete;

private:
    LineWriter writer_{STDOUT_FILENO};
    std::streambuf* old_;
};

}  // namespace

int main(int, char**)
{
    // A log reader that has gone away must not kill the daemon: a failed write only drops
    // log text.
    signal(SIGPIPE, SIG_IGN);
    const WholeLines whole_lines;
    try {
        run();
    } catch (const std::exception& e) {
        std::cerr << "pinpub: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
