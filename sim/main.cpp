// pinpub-sim: the simulated GPIO board.
//   pinpub-sim serve DIR [--lines LIST | --chips CHIPS]
//                                         mount the board at DIR/gpio, control socket DIR/control
//   pinpub-sim ctl [--board DIR] COMMAND  send one control request (see sim/request.h)
// `serve` prints "board ready ..." on stdout once the mount and the socket both work, runs
// until SIGINT/SIGTERM/SIGHUP, then unmounts and removes what it created.
#include <sys/mount.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/board_client.h"
#include "sim/control_server.h"
#include "sim/fd.h"
#include "sim/gpio_fs.h"
#include "sim/line_list.h"
#include "sim/request.h"

namespace {

using namespace pinpub::sim;

constexpr int kUsageError = 2;

void print_usage(std::ostream& out)
{
    out << "usage: pinpub-sim serve DIR [--lines LIST]    (LIST e.g. 0-27, the default, or 17,23,24,500-540)\n"
           "       pinpub-sim serve DIR --chips CHIPS    (GPIO chips BASE:NGPIO[:LABEL], e.g.\n"
           "                                             512:58:pinctrl-bcm2711,570:8; each shown as gpiochipBASE)\n"
           "       pinpub-sim ctl [--board DIR] COMMAND   (DIR defaults to $PINPUB_BOARD, else /run/pinpub-sim)\n"
           "commands:\n"
        << Request::usage();
}

// Creates `path` if missing; true when this call created it.
bool make_folder(const std::string& path)
{
    if (::mkdir(path.c_str(), 0755) == 0) {
        return true;
    }
    if (errno != EEXIST) {
        throw std::runtime_error("cannot create " + path + ": " + std::strerror(errno));
    }
    return false;
}

// A board that died leaves its mount behind; every access to it then fails with ENOTCONN.
// Such a mount, or a FUSE mount whose board no longer answers, is detached.
void clear_stale_mount(const std::string& dir, const std::string& mountpoint)
{
    constexpr long kFuseMagic = 0x65735546;
    struct stat dir_stat {};
    struct stat mount_stat {};
    if (::stat(dir.c_str(), &dir_stat) != 0) {
        throw std::runtime_error("cannot use " + dir + ": " + std::strerror(errno));
    }
    const bool found = ::stat(mountpoint.c_str(), &mount_stat) == 0;
    const bool broken = !found && errno == ENOTCONN;
    if (!broken && !(found && mount_stat.st_dev != dir_stat.st_dev)) {
        return;  // missing, or a plain folder
    }
    struct statfs fs_stat {};
    if (!broken && (::statfs(mountpoint.c_str(), &fs_stat) != 0 || fs_stat.f_type != kFuseMagic)) {
        throw std::runtime_error("something other than a board is mounted at " + mountpoint);
    }
    if (::umount2(mountpoint.c_str(), MNT_DETACH) != 0) {
        throw std::runtime_error("cannot remove the old mount at " + mountpoint + ": " + std::strerror(errno));
    }
    std::cerr << "pinpub-sim: removed a stale mount at " << mountpoint << "\n";
}

int serve(const std::vector<std::string>& args)
{
    std::string dir;
    // Without options: lines 0 to 27 and no chip folder, the board as it always was.
    std::set<int> lines = parse_line_list("0-27");
    std::vector<Chip> chips;
    bool have_lines = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--lines" && i + 1 < args.size()) {
            lines = parse_line_list(args[++i]);
            have_lines = true;
        } else if (args[i] == "--chips" && i + 1 < args.size()) {
            chips = parse_chip_list(args[++i]);
        } else if (dir.empty() && !args[i].empty() && args[i][0] != '-') {
            dir = args[i];
        } else {
            throw std::invalid_argument("unexpected argument \"" + args[i] + "\"");
        }
    }
    if (dir.empty()) {
        throw std::invalid_argument("serve needs a folder");
    }
    if (!chips.empty()) {
        if (have_lines) {
            throw std::invalid_argument("--lines and --chips do not go together: the chips give the lines");
        }
        lines = chip_lines(chips);
    }
    while (dir.size() > 1 && dir.back() == '/') {
        dir.pop_back();
    }

    // Stop signals arrive through a signalfd; blocking them before any thread starts keeps
    // them away from every other thread. An inherited "ignore" would discard them, so reset it.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&stop_signals, signal_number);
    }
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        std::signal(signal_number, SIG_DFL);
    }
    std::signal(SIGPIPE, SIG_IGN);
    const Fd stop_fd(::signalfd(-1, &stop_signals, SFD_CLOEXEC));
    if (!stop_fd) {
        throw std::runtime_error(std::string("signalfd: ") + std::strerror(errno));
    }

    const bool created_dir = make_folder(dir);
    const std::string mountpoint = dir + "/gpio";
    bool created_mountpoint = false;
    bool stopped_by_signal = false;
    // Leaves the folders as they were found: removes only what this board created.
    const auto remove_created = [&] {
        if (created_mountpoint) {
            ::rmdir(mountpoint.c_str());
        }
        if (created_dir) {
            ::rmdir(dir.c_str());
        }
    };
    try {
        bool answered = false;
        try {
            BoardClient(dir).ping();
            answered = true;
        } catch (const std::runtime_error&) {
        }
        if (answered) {
            throw std::runtime_error("a board already serves " + dir);
        }
        clear_stale_mount(dir, mountpoint);
        created_mountpoint = make_folder(mountpoint);

        Board board(lines);
        GpioFs fs(board, mountpoint, chips);
        ControlServer server(board, dir + "/control");  // destroyed first: no wake-ups after unmount
        std::string chip_text;
        for (const Chip& chip : chips) {
            chip_text += (chip_text.empty() ? "; chips " : ",") + std::to_string(chip.base) + ":" +
                         std::to_string(chip.ngpio) + ":" + chip.label;
        }
        std::cout << "board ready: " << mountpoint << " (lines " << format_line_list(lines) << chip_text
                  << "), control " << dir << "/control" << std::endl;
        stopped_by_signal = fs.run(stop_fd.get());
        if (!stopped_by_signal) {
            std::cerr << "pinpub-sim: the mount at " << mountpoint << " went away; stopping\n";
        }
    } catch (...) {
        remove_created();
        throw;
    }
    remove_created();
    return stopped_by_signal ? 0 : 1;
}

int ctl(const std::vector<std::string>& args)
{
    std::string dir = BoardClient::default_dir();
    std::size_t first = 0;
    if (!args.empty() && args[0] == "--board") {
        if (args.size() < 2) {
            throw std::invalid_argument("--board needs a folder");
        }
        dir = args[1];
        first = 2;
    }
    std::string line;
    for (std::size_t i = first; i < args.size(); ++i) {
        line += (line.empty() ? "" : " ") + args[i];
    }
    if (line.empty() || line == "help") {
        print_usage(line.empty() ? std::cerr : std::cout);
        return line.empty() ? kUsageError : 0;
    }
    std::cout << BoardClient(dir).request(line) << std::flush;
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    const std::string command = args.empty() ? "" : args[0];
    const std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
    try {
        if (command == "serve") {
            return serve(rest);
        }
        if (command == "ctl") {
            return ctl(rest);
        }
        if (command == "help" || command == "--help" || command == "-h") {
            print_usage(std::cout);
            return 0;
        }
        print_usage(std::cerr);
        return kUsageError;
    } catch (const std::invalid_argument& error) {
        std::cerr << "pinpub-sim " << command << ": " << error.what() << "\n";
        if (std::string(error.what()).find("usage:") == std::string::npos) {
            print_usage(std::cerr);
        }
        return kUsageError;
    } catch (const std::exception& error) {
        std::cerr << "pinpub-sim " << command << ": " << error.what() << "\n";
        return 1;
    }
}
