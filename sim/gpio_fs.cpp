// The FUSE file system that shows a Board as /sys/class/gpio; see gpio_fs.h.
#define FUSE_USE_VERSION 31
#include "sim/gpio_fs.h"

#include <fcntl.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <poll.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace pinpub::sim {

namespace {

// resolve() finds a name here and takes the attribute at the same index of kLineAttributes, so
// both arrays must keep the same order.
constexpr const char* kLineFiles[] = {"direction", "edge", "value"};
constexpr Attribute kLineAttributes[] = {Attribute::Direction, Attribute::Edge, Attribute::Value};

// The index of a name is its chip_file: chip_text() answers 0 with the base, 1 with ngpio and the
// rest with the label. A handle keeps the index in two bits, so four files are the limit.
constexpr const char* kChipFiles[] = {"base", "ngpio", "label"};
// File handles of chip files carry this bit; the board's own handles count up from 1.
constexpr std::uint64_t kChipHandle = std::uint64_t{1} << 63;

// A sysfs attribute claims a page, whatever the length of its text.
constexpr off_t kAttributeSize = 4096;

// Reads a decimal number with no leading zero, so a line has just one name: "17" gives 17 and "0"
// gives 0, but "017", "" and "1a" give nothing.
std::optional<int> parse_line_name(std::string_view digits)
{
    // Seven digits are at most 9999999, so the sum below cannot overflow an int.
    if (digits.empty() || digits.size() > 7 || digits.find_first_not_of("0123456789") != std::string_view::npos ||
        (digits.size() > 1 && digits[0] == '0')) {
        return std::nullopt;
    }
    int number = 0;
    for (const char digit : digits) {
        number = number * 10 + (digit - '0');
    }
    return number;
}

}  // namespace

// The callbacks libfuse calls from run(). Those given a path turn it into a Node with resolve()
// first; open() then leaves a handle in fi->fh, and read(), write(), poll() and release() go by
// that handle alone and ignore the path. The board reports an error as a positive errno value,
// which is negated here because libfuse expects it so.
struct GpioFs::Operations {
    static const fuse_operations table;

    static fuse_operations make_table()
    {
        fuse_operations ops{};
        ops.init = init;
        ops.getattr = getattr;
        ops.readdir = readdir;
        ops.open = open;
        ops.read = read;
        ops.write = write;
        ops.truncate = truncate;
        ops.release = release;
        ops.poll = poll;
        return ops;
    }

    // The pointer is the `this` that the constructor gave to fuse_new(). fuse_get_context() is
    // valid only inside a callback, so nothing else may call this.
    static GpioFs& self() { return *static_cast<GpioFs*>(fuse_get_context()->private_data); }

    static void* init(fuse_conn_info*, fuse_config* config)
    {
        // sysfs contents change underneath any cache: let every lookup, stat and read through.
        config->entry_timeout = 0;
        // A remembered miss would hide a folder such as gpio17 after its export, if somebody had
        // looked for it before.
        config->negative_timeout = 0;
        config->attr_timeout = 0;
        // libfuse makes the returned value the new private_data, so it has to be the same pointer
        // again or self() would break.
        return fuse_get_context()->private_data;
    }

    static int getattr(const char* path, struct stat* st, fuse_file_info*)
    {
        const GpioFs& fs = self();
        const std::optional<Node> node = fs.resolve(path);
        if (!node) {
            return -ENOENT;
        }
        return fs.stat_node(*node, st);
    }

    static int readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags)
    {
        const GpioFs& fs = self();
        const std::optional<Node> node = fs.resolve(path);
        if (!node) {
            return -ENOENT;
        }
        // An offset of 0 tells libfuse that the whole listing comes in one call, so the offset
        // parameter can be ignored.
        const auto add = [&](const char* name) { fill(buffer, name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0)); };
        add(".");
        add("..");
        if (node->kind == NodeKind::Root) {
            add("export");
            add("unexport");
            for (const int line : fs.board_.exported_lines()) {
                add(("gpio" + std::to_string(line)).c_str());
            }
            for (const Chip& chip : fs.chips_) {
                // resolve_chip() makes the same test, so a chip folder leaves the listing and
                // stops resolving together while the board is unplugged.
                if (fs.board_.plugged()) {
                    add(("gpiochip" + std::to_string(chip.base)).c_str());
                }
            }
        } else if (node->kind == NodeKind::LineFolder) {
            for (const char* name : kLineFiles) {
                add(name);
            }
        } else if (node->kind == NodeKind::ChipFolder) {
            for (const char* name : kChipFiles) {
                add(name);
            }
        } else {
            return -ENOTDIR;
        }
        return 0;
    }

    static int open(const char* path, fuse_file_info* fi)
    {
        GpioFs& fs = self();
        const std::optional<Node> node = fs.resolve(path);
        if (!node) {
            return -ENOENT;
        }
        // Right as it stands for a line's file. Nodes of export and unexport carry the default
        // Value, so their case below replaces it.
        Attribute attribute = node->attribute;
        switch (node->kind) {
        case NodeKind::Root:
        case NodeKind::LineFolder:
        case NodeKind::ChipFolder: return -EISDIR;
        case NodeKind::ChipFile:
            // Like sysfs, a file without a store method cannot be opened for writing.
            if ((fi->flags & O_ACCMODE) != O_RDONLY) {
                return -EACCES;
            }
            // Packs the chip's index above two bits of file index, under the marker bit. The ngpio
            // file of the chip at index 1 gives 1 << 2 | 1 = 5, from which read() gets back 5 >> 2
            // = 1 and 5 & 3 = 1. The board never sees such a handle.
            fi->fh =
                kChipHandle | static_cast<std::uint64_t>(node->line) << 2 | static_cast<std::uint64_t>(node->chip_file);
            // The size shown by stat is 4096 but the text is a few bytes; with direct_io a reader
            // goes by the count read() returns and not by that size.
            fi->direct_io = 1;
            fi->keep_cache = 0;
            return 0;
        case NodeKind::Export:
        case NodeKind::Unexport:
            // Like sysfs, a file without a show method cannot be opened for reading.
            if ((fi->flags & O_ACCMODE) != O_WRONLY) {
                return -EACCES;
            }
            attribute = node->kind == NodeKind::Export ? Attribute::Export : Attribute::Unexport;
            break;
        case NodeKind::LineFile: break;
        }
        std::uint64_t handle = 0;
        // For export and unexport the line is -1, since their nodes name none. fi->fh is set only
        // after success.
        if (const int error = fs.board_.open(attribute, node->line, handle)) {
            return -error;
        }
        fi->fh = handle;
        fi->direct_io = 1;  // every read reaches the board, never the page cache
        fi->keep_cache = 0;
        return 0;
    }

    static int read(const char*, char* buffer, std::size_t size, off_t offset, fuse_file_info* fi)
    {
        if (offset < 0) {
            return -EINVAL;
        }
        std::string text;
        if ((fi->fh & kChipHandle) != 0) {
            text = self().chip_text(static_cast<int>((fi->fh & ~kChipHandle) >> 2), static_cast<int>(fi->fh & 3));
            // Cuts off what was read before: "54\n" at offset 1 leaves "4\n", and at offset 3 or
            // beyond nothing, which the reader takes as the end of the file. A board file gets the
            // offset passed on instead.
            text.erase(0, std::min(static_cast<std::size_t>(offset), text.size()));
        } else if (const int error = self().board_.read(fi->fh, static_cast<std::size_t>(offset), size, text)) {
            return -error;
        }
        const std::size_t count = std::min(size, text.size());
        std::memcpy(buffer, text.data(), count);
        return static_cast<int>(count);
    }

    // The offset is ignored: the board gets each write as a text of its own, wherever the file
    // position is. A chip's handle does not get here, as open() refuses chip files for writing.
    static int write(const char*, const char* buffer, std::size_t size, off_t, fuse_file_info* fi)
    {
        // The count goes back as an int, so a larger size could not be reported.
        if (size > INT_MAX) {
            return -EINVAL;
        }
        if (const int error = self().board_.write(fi->fh, std::string_view(buffer, size))) {
            return -error;
        }
        return static_cast<int>(size);
    }

    // A shell's `echo 17 > export` opens with O_TRUNC; sysfs ignores the truncation.
    static int truncate(const char* path, off_t, fuse_file_info*)
    {
        const std::optional<Node> node = self().resolve(path);
        if (!node) {
            return -ENOENT;
        }
        // Export, unexport and a line's files fall to the default and report success with nothing
        // changed; an error there would make the shell's redirection fail before its write.
        switch (node->kind) {
        case NodeKind::Root:
        case NodeKind::LineFolder:
        case NodeKind::ChipFolder: return -EISDIR;
        case NodeKind::ChipFile: return -EACCES;
        default: return 0;
        }
    }

    static int release(const char*, fuse_file_info* fi)
    {
        // A chip's handle is only a packed number with nothing behind it, so there is nothing to
        // give back.
        if ((fi->fh & kChipHandle) == 0) {
            self().board_.release(fi->fh);
        }
        return 0;
    }

    static int poll(const char*, fuse_file_info* fi, fuse_pollhandle* handle, unsigned* revents)
    {
        if ((fi->fh & kChipHandle) != 0) {
            // libfuse leaves the handle to the callback. No change will ever be notified for a
            // chip file, so it is destroyed at once; for a board file it goes into the PollWaiter.
            fuse_pollhandle_destroy(handle);
            *revents = POLLIN | POLLRDNORM;  // a chip's attributes never change
            return 0;
        }
        *revents = self().board_.poll(fi->fh, PollWaiter(handle));
        return 0;
    }
};

// Filled during static initialisation, so a GpioFs must not be a global object of another source
// file, which might be constructed earlier.
const fuse_operations GpioFs::Operations::table = GpioFs::Operations::make_table();

// Sets up libfuse, mounts, then makes the session's descriptor non-blocking. The destructor does
// not run when a constructor throws, so each failing step has to undo the ones before it.
GpioFs::GpioFs(Board& board, const std::string& mountpoint, std::vector<Chip> chips)
    : board_(board), mountpoint_(mountpoint), chips_(std::move(chips))
{
    ::clock_gettime(CLOCK_REALTIME, &started_);
    // allow_other: the daemon under test may run as another user; default_permissions: then the
    // kernel applies the modes below (export 0200, attributes 0644) as sysfs does.
    std::vector<std::string> words = {"pinpub-sim", "-o",
                                      "allow_other,default_permissions,fsname=pinpub-sim,subtype=pinpub-sim"};
    // libfuse wants writable char pointers. They point into `words`, which must neither change nor
    // go away before fuse_new() returns.
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    fuse_ = fuse_new(&args, &Operations::table, sizeof(Operations::table), this);
    // Parsing may have put a list allocated by libfuse in place of ours; this frees such a list
    // and leaves the vector's memory alone.
    fuse_opt_free_args(&args);
    if (fuse_ == nullptr) {
        throw std::runtime_error("cannot set up the FUSE file system");
    }
    if (fuse_mount(fuse_, mountpoint_.c_str()) != 0) {
        fuse_destroy(fuse_);
        throw std::runtime_error("cannot mount the board at " + mountpoint_);
    }
    // Non-blocking, so a request the kernel withdraws after poll() cannot stall run().
    const int fd = fuse_session_fd(fuse_get_session(fuse_));
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

GpioFs::~GpioFs()
{
    // Unmounting needs the session that fuse_destroy() frees, so the order matters.
    fuse_unmount(fuse_);
    fuse_destroy(fuse_);
}

// Waits without a timeout on the FUSE device and on stop_fd, and finishes one request before it
// waits again. A stop therefore takes effect after the callback in hand has returned.
bool GpioFs::run(int stop_fd)
{
    fuse_session* session = fuse_get_session(fuse_);
    const int fd = fuse_session_fd(session);
    fuse_buf buffer{};  // libfuse allocates the memory on the first request
    // Frees the request buffer on every way out of the loop, the throw included.
    struct FreeBuffer {
        fuse_buf& buffer;
        ~FreeBuffer() { std::free(buffer.mem); }
    } free_buffer{buffer};

    for (;;) {
        pollfd waiting[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        if (::poll(waiting, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error(std::string("poll: ") + std::strerror(errno));
        }
        // Looked at before the requests, so a busy mount cannot put off the stop. A hang-up or
        // error on stop_fd counts as a stop too.
        if (waiting[1].revents != 0) {
            return true;
        }
        if ((waiting[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            return false;
        }
        const int received = fuse_session_receive_buf(session, &buffer);
        // A signal, or a request withdrawn between poll() and this call, leaves nothing to serve,
        // which is no reason to end.
        if (received == -EINTR || received == -EAGAIN) {
            continue;
        }
        // libfuse returns 0 once the session is over, as after an external umount; any other error
        // ends the serving in the same way.
        if (received <= 0 || fuse_session_exited(session) != 0) {
            return false;
        }
        fuse_session_process_buf(session, &buffer);
    }
}

std::optional<GpioFs::Node> GpioFs::resolve(const char* path) const
{
    const std::string_view p(path);
    if (p == "/") {
        return Node{NodeKind::Root};
    }
    if (p == "/export") {
        return Node{NodeKind::Export};
    }
    if (p == "/unexport") {
        return Node{NodeKind::Unexport};
    }
    // Must come before the test for "/gpio", which these paths also begin with: "chip0" would be
    // taken for a line number there and refused.
    if (p.rfind("/gpiochip", 0) == 0) {
        return resolve_chip(p.substr(9));
    }
    if (p.rfind("/gpio", 0) != 0) {
        return std::nullopt;
    }
    const std::string_view rest = p.substr(5);
    const std::size_t slash = rest.find('/');
    // Without a slash the position is npos, and substr() then takes the whole rest.
    const std::optional<int> line = parse_line_name(rest.substr(0, slash));
    if (!line || !board_.is_exported(*line)) {
        return std::nullopt;
    }
    if (slash == std::string_view::npos) {
        return Node{NodeKind::LineFolder, *line};
    }
    const std::string_view name = rest.substr(slash + 1);
    for (std::size_t i = 0; i < std::size(kLineFiles); ++i) {
        if (name == kLineFiles[i]) {
            return Node{NodeKind::LineFile, *line, kLineAttributes[i]};
        }
    }
    return std::nullopt;
}

std::optional<GpioFs::Node> GpioFs::resolve_chip(std::string_view rest) const
{
    const std::size_t slash = rest.find('/');
    const std::optional<int> base = parse_line_name(rest.substr(0, slash));
    if (!board_.plugged()) {
        return std::nullopt;
    }
    // A name that is no number leaves `base` empty, so the loop does not start and the path is not
    // found.
    for (std::size_t index = 0; base && index < chips_.size(); ++index) {
        if (chips_[index].base != *base) {
            continue;
        }
        if (slash == std::string_view::npos) {
            return Node{NodeKind::ChipFolder, static_cast<int>(index)};
        }
        const std::string_view name = rest.substr(slash + 1);
        for (std::size_t i = 0; i < std::size(kChipFiles); ++i) {
            if (name == kChipFiles[i]) {
                return Node{NodeKind::ChipFile, static_cast<int>(index), Attribute::Value, static_cast<int>(i)};
            }
        }
    }
    return std::nullopt;
}

std::string GpioFs::chip_text(int chip, int chip_file) const
{
    const Chip& c = chips_.at(static_cast<std::size_t>(chip));
    switch (chip_file) {
    case 0: return std::to_string(c.base) + "\n";
    case 1: return std::to_string(c.ngpio) + "\n";
    default: return c.label + "\n";
    }
}

int GpioFs::stat_node(const Node& node, struct stat* st) const
{
    // Clears the fields not set below, which the caller would otherwise see with whatever was
    // there. The three times stay at the moment of mounting, whatever is written later.
    std::memset(st, 0, sizeof(*st));
    st->st_uid = 0;
    st->st_gid = 0;
    st->st_atim = started_;
    st->st_mtim = started_;
    st->st_ctim = started_;
    switch (node.kind) {
    case NodeKind::Root:
    case NodeKind::LineFolder:
    case NodeKind::ChipFolder:
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        break;
    case NodeKind::Export:
    case NodeKind::Unexport:
        // The kernel lets root past these bits, so it is the test in open() that stops root from
        // reading the file.
        st->st_mode = S_IFREG | 0200;
        st->st_nlink = 1;
        st->st_size = kAttributeSize;
        break;
    case NodeKind::LineFile:
        st->st_mode = S_IFREG | 0644;
        st->st_nlink = 1;
        st->st_size = kAttributeSize;
        break;
    case NodeKind::ChipFile:
        st->st_mode = S_IFREG | 0444;
        st->st_nlink = 1;
        st->st_size = kAttributeSize;
        break;
    }
    return 0;
}

}  // namespace pinpub::sim
