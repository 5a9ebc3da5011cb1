// The FUSE file system that shows a Board as the kernel's /sys/class/gpio folder:
// export and unexport (write-only), and gpioN/{direction,edge,value} for each exported line.
// Mounting happens in the constructor and unmounting in the destructor; requests are served
// on the thread that calls run(), one at a time, so the Board's lock is the only one needed.
// Nothing is cached by the kernel: names, attributes and file contents are asked every time.
#pragma once

#include <ctime>
#include <optional>
#include <string>

#include "sim/board.h"

struct fuse;
struct stat;

namespace pinpub::sim {

class GpioFs {
public:
    // Mounts at `mountpoint` (an existing folder); throws std::runtime_error on failure.
    GpioFs(Board& board, const std::string& mountpoint);
    ~GpioFs();

    GpioFs(const GpioFs&) = delete;
    GpioFs& operator=(const GpioFs&) = delete;

    // Serves requests until `stop_fd` turns readable (returns true) or the mount goes away
    // underneath, e.g. by an external umount (returns false).
    bool run(int stop_fd);

private:
    enum class NodeKind { Root, Export, Unexport, LineFolder, LineFile };
    struct Node {
        NodeKind kind;
        int line = -1;
        Attribute attribute = Attribute::Value;
    };

    std::optional<Node> resolve(const char* path) const;
    int stat_node(const Node& node, struct stat* st) const;

    // The libfuse callback table, defined beside the implementation.
    struct Operations;

    Board& board_;
    std::string mountpoint_;
    timespec started_{};
    fuse* fuse_ = nullptr;
};

}  // namespace pinpub::sim
