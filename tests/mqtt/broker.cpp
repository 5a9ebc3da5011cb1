// The test broker's process, its configuration and its observers.
#include "broker.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

using namespace std::chrono_literals;

// The port is chosen once here and written to the configuration, so a start after stop or kill
// finds the same port and folder. No process exists until start.
Broker::Broker() : port_(free_port())
{
    char pattern[] = "/tmp/pinpub-broker-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    dir_ = made;
    // mosquitto started as root becomes the user named here; it must be able to write dir_.
    const passwd* me = getpwuid(getuid());
    std::ofstream config(dir_ + "/mosquitto.conf");
    config << "listener " << port_ << " 127.0.0.1\n"
           << "allow_anonymous true\n"
           << "persistence true\n"
           << "persistence_location " << dir_ << "/\n"
           << "user " << (me ? me->pw_name : "root") << "\n";
}

Broker::~Broker()
{
    // The process goes first, because its configuration and its persistence lie in the folder
    // removed next.
    process_.reset();
    // With an error code remove_all reports a failure instead of throwing, and a throw out of a
    // destructor would end the test program.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

void Broker::start()
{
    process_ =
        std::make_unique<Process>(std::vector<std::string>{"/usr/sbin/mosquitto", "-c", dir_ + "/mosquitto.conf"});
    // Reads past the start-up lines until one contains " running". The 20 s bound each line, not
    // the whole start.
    for (;;) {
        const auto line = process_->error_line(20s);
        ASSERT_TRUE(line) << "mosquitto did not start: " << process_->error_text();
        if (line->find(" running") != std::string::npos) {
            return;
        }
    }
}

void Broker::stop()
{
    if (process_) {
        process_->signal(SIGTERM);
        EXPECT_TRUE(process_->ends_within(20s)) << "mosquitto did not stop";
        process_.reset();
    }
}

void Broker::kill()
{
    if (process_) {
        process_->signal(SIGKILL);
        EXPECT_TRUE(process_->ends_within(20s));
        process_.reset();
    }
}

// process_ stays set while paused, so running() remains true; with no process this does nothing.
void Broker::pause(bool paused)
{
    if (process_) {
        process_->signal(paused ? SIGSTOP : SIGCONT);
    }
}

std::unique_ptr<Process> Broker::subscribe(const std::vector<std::string>& topics, const std::string& client_id) const
{
    // -v prints the topic before the payload, the form await_line compares whole lines with.
    std::vector<std::string> argv{"/usr/bin/mosquitto_sub", "-h", "127.0.0.1", "-p",
                                  std::to_string(port_),    "-v", "-q",        "1"};
    if (!client_id.empty()) {
        // -c asks for a session that outlives the connection, and the broker can only match it to
        // a returning client by a fixed id.
        argv.insert(argv.end(), {"-c", "-i", client_id});
    }
    for (const auto& topic : topics) {
        argv.insert(argv.end(), {"-t", topic});
    }
    return std::make_unique<Process>(argv);
}

bool await_line(Process& observer, const std::string& line, std::chrono::milliseconds timeout,
                std::vector<std::string>* seen)
{
    // One deadline covers the whole search, so a stream of other lines can't extend it.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const auto next = left.count() > 0 ? observer.next_line(left) : std::nullopt;
        if (!next) {
            ADD_FAILURE() << "no line \"" << line << "\" within " << timeout.count() << " ms";
            return false;
        }
        if (seen) {
            // Recorded before the comparison, so `seen` also holds the matching line.
            seen->push_back(*next);
        }
        if (*next == line) {
            return true;
        }
    }
}
