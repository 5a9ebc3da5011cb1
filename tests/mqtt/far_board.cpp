// The far board's namespace, link and launcher.
#include "far_board.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <stdexcept>

using namespace std::chrono_literals;

namespace {

// Runs a command to its end; throws unless it succeeded.
void run(const std::vector<std::string>& argv)
{
    Process command(argv);
    const auto status = command.wait(30s);
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
        std::string line;
        for (const auto& word : argv) {
            line += word + " ";
        }
        throw std::runtime_error(line + "failed: " + command.error_text());
    }
}

}  // namespace

FarBoard::FarBoard(int index)
    : near_("pmq" + std::to_string(index) + "a"), address_("10.23." + std::to_string(index) + ".2")
{
    const std::string far = "pmq" + std::to_string(index) + "b";
    const std::string net = "10.23." + std::to_string(index) + ".";
    run({"/usr/sbin/ip", "link", "add", near_, "type", "veth", "peer", "name", far});
    run({"/usr/sbin/ip", "addr", "add", net + "1/30", "dev", near_});
    run({"/usr/sbin/ip", "link", "set", near_, "up"});
    // unshare and the launcher exec in place: the process keeps its pid, and so its
    // namespace can be named by it. The launcher's command says where its board is first.
    launcher_ = std::make_unique<Process>(
        std::vector<std::string>{"/usr/bin/unshare", "-n", "--", PINPUB_RUN_SIMULATED, "--private", "--sim",
                                 PINPUB_SIM_BINARY, "--", "/bin/sh", "-c",
                                 "echo \"board $PINPUB_BOARD\" && exec \"$0\"", PINPUB_BINARY},
        std::vector<std::string>{"TZ=UTC"});
    const auto first = launcher_->next_line(60s);
    if (!first || first->rfind("board ", 0) != 0) {
        throw std::runtime_error("the far board did not start: " + launcher_->error_text());
    }
    board_ = std::make_unique<pinpub::sim::BoardClient>(first->substr(6));
    const std::string pid = std::to_string(launcher_->pid());
    run({"/usr/sbin/ip", "link", "set", far, "netns", pid});
    const std::vector<std::string> inside{"/usr/bin/nsenter", "-t", pid, "-n", "--", "/usr/sbin/ip"};
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"addr", "add", address_ + "/30", "dev", far}, {"link", "set", far, "up"}, {"link", "set", "lo", "up"}}) {
        std::vector<std::string> argv = inside;
        argv.insert(argv.end(), args.begin(), args.end());
        run(argv);
    }
    // The watcher's start reading of the dial's lines: a level set before it is never sent.
    for (int reading = 0; reading < 2; ++reading) {
        if (!launcher_->line_containing("24has value", 60s)) {
            throw std::runtime_error("the far daemon did not start: " + launcher_->error_text());
        }
    }
}

FarBoard::~FarBoard()
{
    if (launcher_) {
        launcher_->signal(SIGTERM);
        launcher_->wait(30s);
    }
    // Deleting one end deletes the pair; the far end went with its namespace already.
    Process remove({"/usr/sbin/ip", "link", "del", near_});
    remove.wait(30s);
}
