// The FUSE file system that shows a Board as the kernel's /sys/class/gpio folder:
// export and unexport (write-only), gpioN/{direction,edge,value} for each exported line, and
// for each of the board's chips a folder gpiochipBASE with base, ngpio and label (read-only).
// Mounting happens in the constructor and unmounting in the destructor; requests are served
// on the thread that calls run(), one at a time, so the Board's lock is the only one needed.
// Nothing is cached by the kernel: names, attributes and file contents are asked every time.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include <vector>

#include "sim/board.h"
#include "sim/line_list.h"

struct fuse;
struct stat;

namespace pinpub::sim {

class GpioFs {
public:
    // Mounts at `mountpoint` (an existing folder); throws std::runtime_error on failure.
    // `chips` are the chip folders it shows (none for a board given as a line list).
    GpioFs(Board& board, const std::string& mountpoint, std::vector<Chip> chips = {});
    ~GpioFs();

    GpioFs(const GpioFs&) = delete;
    GpioFs& operator=(const GpioFs&) = delete;

    // Serves requests until `stop_fd` turns readable (returns true) or the mount goes away
    // underneath, e.g. by an external umount (returns false).
    bool run(int stop_fd);

private:
    enum class NodeKind { Root, Export, Unexport, LineFolder, LineFile, ChipFolder, ChipFile };
    struct Node {
        NodeKind kind;
        int line = -1;  // the line of a LineFolder or LineFile; the chip's index for a chip's
        Attribute attribute = Attribute::Value;
        int chip_file = 0;  // ChipFile: index into the chip files (base, ngpio, label)
    };

    std::optional<Node> resolve_chip(std::string_view path) const;
    std::string chip_text(int chip, int chip_file) const;

    std::optional<Node> resolve(const char* path) const;
    int stat_node(const Node& node, struct stat* st) const;

    // The libfuse callback table, defined beside the implementation.
    struct Operations;

    Board& board_;
    std::string mountpoint_;
    std::vector<Chip> chips_;
    timespec started_{};
    fuse* fuse_ = nullptr;
};

}  // namespace pinpub::sim
