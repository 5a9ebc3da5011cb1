// Entry point of the pinpub daemon: takes the board's lock, builds the hub from the
// compiled-in settings, runs its poll step until a stop signal arrives, and tears it down.
// Exit status 0 after an orderly stop; 1, with one line on standard error naming what failed,
// when the start or a poll step fails ("pinpub: already running (pid 812)"). `--help` and
// `--version` print their text and exit 0 before anything touches a line or a port; every
// other argument is ignored. The stop handler does only what is safe in signal context: a
// write(2) of its message that never waits (see UnblockedOutput) and a store to a lock-free
// flag, which the main loop looks at after each poll step (at most 1000 ms, at once when a
// signal interrupted the poll).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>
#include <string>

#include "app/board_lock.h"
#include "app/config.h"
#include "app/descriptor_limit.h"
#include "log/line_writer.h"
#include "log/log.h"
#include "log/unblocked_output.h"
#include "server/server.h"

namespace {

// The running hub, for the signal handler; null before the hub exists and again before it
// is destroyed, so that a late signal never reaches a destroyed hub.
std::atomic<Server*> g_server{nullptr};
static_assert(std::atomic<Server*>::is_always_lock_free, "read in a signal handler");

// Standard error as the stop handler writes it; set before any handler is installed.
std::atomic<const pinpub::UnblockedOutput*> g_error_output{nullptr};

void write_message(const char* text)
{
    if (const pinpub::UnblockedOutput* output = g_error_output.load()) {
        output->write(text, strlen(text));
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
    // Before any line is touched, so that a second daemon changes nothing of the first one's.
    std::optional<pinpub::BoardLock> lock;
    const std::string board_file = pinpub::BoardLock::board_file(gpio_root, pinpub::kDeviceRoot);
    if (!board_file.empty()) {
        lock.emplace(board_file);
    }
    // Room for a thousand subscribers beside connections that a peer holds open.
    const std::string limit_text = pinpub::raise_descriptor_limit();
    if (!limit_text.empty()) {
        log_begin(*L::log.dest, limit_text) << std::endl;
    }
    Server server{ServerConfig(default_config), Server::Watching::lines, Server::Logging::bounded,
                  pinpub::kCurveFolder};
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
    pinpub::LineWriter writer_{STDOUT_FILENO};
    std::streambuf* old_;
};

const char* const kHelpText = "Usage: pinpub [--help | --version]\n"
                              "Watches GPIO lines for edges and publishes each as \"LINE:LEVEL\" (e.g. \"23:1\") on a\n"
                              "ZeroMQ XPUB socket on TCP port 12345 of every interface; logs every event to standard\n"
                              "output. Its settings are compiled in; it takes no options and ignores other arguments.\n"
                              "SIGINT, SIGTERM, SIGHUP or SIGCHLD stop it with status 0; a failed start ends it with\n"
                              "status 1 and one line on standard error. Watch it with: pinpub-sub tcp://HOST:12345\n";

// The text that --help or --version asks for, or null when neither is given.
const char* asked_text(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--help") {
            return kHelpText;
        }
        if (word == "--version") {
            return "pinpub " PINPUB_VERSION "\n";
        }
    }
    return nullptr;
}

}  // namespace

int main(int argc, char** argv)
{
    if (const char* text = asked_text(argc, argv)) {
        std::cout << text << std::flush;
        return std::cout ? 0 : 1;
    }
    // A log reader that has gone away must not kill the daemon: a failed write only drops
    // log text.
    signal(SIGPIPE, SIG_IGN);
    // Lives as long as the process: a signal may still come while the process ends.
    g_error_output.store(new pinpub::UnblockedOutput(STDERR_FILENO));
    const WholeLines whole_lines;
    try {
        run();
    } catch (const std::exception& e) {
        std::cerr << "pinpub: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
