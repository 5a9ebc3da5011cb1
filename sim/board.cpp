// The simulated GPIO board; see board.h for what it guarantees.
#include "sim/board.h"

#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace pinpub::sim {

namespace {

// What a sysfs attribute always reports: it is readable and writable without blocking.
constexpr unsigned kAlwaysReady = POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM;
// What it adds while its open file has an event it has not read yet (or has died).
constexpr unsigned kReport = POLLPRI | POLLERR;

// The kernel's kstrtol(text, 0, ...): an optional sign, then decimal, 0x hex or 0 octal
// digits, then at most one newline; no blanks anywhere. 0 and the value, or the kernel's
// errno: EINVAL for text that is no number, ERANGE for a number beyond a long.
int parse_kernel_integer(std::string_view bytes, long& value)
{
    if (!bytes.empty() && bytes.back() == '\n') {
        bytes.remove_suffix(1);
    }
    const std::string text(bytes);
    if (text.empty() || text.find_first_of(" \t\n\r\f\v") != std::string::npos) {
        return EINVAL;
    }
    char* end = nullptr;
    errno = 0;
    value = std::strtol(text.c_str(), &end, 0);
    if (end != text.c_str() + text.size()) {
        return EINVAL;  // also catches an embedded NUL byte
    }
    return errno == ERANGE ? ERANGE : 0;
}

// The kernel's sysfs_streq(): equal, allowing one trailing newline on the written side.
bool written_word_is(std::string_view bytes, std::string_view word)
{
    if (!bytes.empty() && bytes.back() == '\n') {
        bytes.remove_suffix(1);
    }
    return bytes == word;
}

std::string quoted(std::string_view bytes)
{
    std::string out = "\"";
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        default:
            if (byte < 0x20 || byte >= 0x7f) {
                char escape[8];
                std::snprintf(escape, sizeof(escape), "\\%03o", byte);
                out += escape;
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

std::string errno_name(int error)
{
    if (const char* name = ::strerrorname_np(error)) {
        return name;
    }
    return "errno" + std::to_string(error);
}

}  // namespace

Board::Board(std::set<int> lines)
{
    for (const int line : lines) {
        lines_.emplace(line, Line{});
    }
}

bool Board::has_line(int line) const
{
    std::lock_guard lock(mutex_);
    return lines_.count(line) != 0;
}

bool Board::is_exported(int line) const
{
    std::lock_guard lock(mutex_);
    const auto found = lines_.find(line);
    return found != lines_.end() && found->second.exported.has_value();
}

std::vector<int> Board::exported_lines() const
{
    std::lock_guard lock(mutex_);
    std::vector<int> result;
    for (const auto& [number, line] : lines_) {
        if (line.exported) {
            result.push_back(number);
        }
    }
    return result;
}

int Board::open(Attribute attribute, int line, std::uint64_t& handle)
{
    std::lock_guard lock(mutex_);
    std::uint64_t generation = 0;
    if (attribute == Attribute::Export || attribute == Attribute::Unexport) {
        line = -1;
    } else {
        const auto found = lines_.find(line);
        if (found == lines_.end() || !found->second.exported) {
            return ENOENT;
        }
        generation = found->second.exported->generation;
    }
    handle = next_handle_++;
    files_.emplace(handle, OpenFile{attribute, line, generation, 0, PollWaiter{}, 0, {}});
    return 0;
}

void Board::release(std::uint64_t handle)
{
    std::lock_guard lock(mutex_);
    files_.erase(handle);
}

int Board::read(std::uint64_t handle, std::size_t offset, std::size_t size, std::string& text)
{
    std::lock_guard lock(mutex_);
    const auto found = files_.find(handle);
    if (found == files_.end()) {
        return EBADF;
    }
    OpenFile& file = found->second;
    if (!alive(file)) {
        return ENODEV;
    }
    if (file.attribute == Attribute::Export || file.attribute == Attribute::Unexport) {
        return EACCES;
    }
    // A value file formats on every read. A direction or edge file read that goes on where
    // the last one ended is served from the text formatted then: at its end it gives 0 bytes
    // and takes no event. Every formatting takes the current event first, as kernfs does, so
    // a read that then fails clears the poll report too.
    if (file.attribute == Attribute::Value || offset == 0 || offset != file.read_position) {
        file.seen_events = events(file);
        file.shown.clear();
        if (const int error = format(file, file.shown)) {
            return error;
        }
    }
    text = file.shown.substr(std::min(offset, file.shown.size()), size);
    file.read_position = offset + text.size();
    return 0;
}

int Board::format(const OpenFile& file, std::string& text) const
{
    const Line& line = lines_.at(file.line);
    const Export& exported = *line.exported;
    switch (file.attribute) {
    case Attribute::Direction: text = line.direction == Direction::In ? "in\n" : "out\n"; return 0;
    case Attribute::Edge: {
        static const char* const names[] = {"none\n", "rising\n", "falling\n", "both\n"};
        text = names[static_cast<int>(exported.edge)];
        return 0;
    }
    default:
        if (line.fail_reads) {
            return EIO;
        }
        text = line.direction == Direction::Out ? (line.output_level != 0 ? "1\n" : "0\n")
                                                : (line.input_level != 0 ? "1\n" : "0\n");
        return 0;
    }
}

int Board::write(std::uint64_t handle, std::string_view bytes)
{
    std::lock_guard lock(mutex_);
    const auto found = files_.find(handle);
    if (found == files_.end()) {
        return EBADF;
    }
    const OpenFile& file = found->second;
    const int result = alive(file) ? apply_write(file, bytes) : ENODEV;
    journal_.push_back(path_of(file) + " " + quoted(bytes) + " " + (result == 0 ? "ok" : errno_name(result)));
    return result;
}

int Board::apply_write(const OpenFile& file, std::string_view bytes)
{
    if (file.attribute == Attribute::Export || file.attribute == Attribute::Unexport) {
        long number = 0;
        if (const int error = parse_kernel_integer(bytes, number)) {
            return error;
        }
        if (number < 0 || number > 1000000) {
            return EINVAL;
        }
        const int line_number = static_cast<int>(number);
        const auto found = lines_.find(line_number);
        if (found == lines_.end() || unplugged_) {
            return EINVAL;
        }
        Line& line = found->second;
        if (file.attribute == Attribute::Unexport) {
            if (!line.exported) {
                return EINVAL;
            }
            unexport(line);
            return 0;
        }
        if (line.exported || line.refuse_export) {
            return EBUSY;
        }
        line.exported = Export{};
        line.exported->generation = next_generation_++;
        return 0;
    }

    Line& line = lines_.at(file.line);
    Export& exported = *line.exported;
    switch (file.attribute) {
    case Attribute::Direction: {
        const bool in = written_word_is(bytes, "in");
        const bool high = written_word_is(bytes, "high");
        if (!in && !high && !written_word_is(bytes, "out") && !written_word_is(bytes, "low")) {
            return EINVAL;
        }
        if (in) {
            line.direction = Direction::In;
            return 0;
        }
        line.direction = Direction::Out;
        line.output_level = high ? 1 : 0;
        return 0;
    }
    case Attribute::Edge: {
        static const char* const names[] = {"none", "rising", "falling", "both"};
        for (int i = 0; i < 4; ++i) {
            if (written_word_is(bytes, names[i])) {
                const Edge edge = static_cast<Edge>(i);
                // The setting in place is always accepted. Any other first gives up the
                // line's edge interrupt; a new one needs an input, else the request fails
                // and the line is left with none.
                if (edge != exported.edge && edge != Edge::None && line.direction == Direction::Out) {
                    exported.edge = Edge::None;
                    return EIO;
                }
                exported.edge = edge;
                return 0;
            }
        }
        return EINVAL;
    }
    default: {
        // The kernel refuses an input line before it looks at the bytes.
        if (line.direction != Direction::Out) {
            return EPERM;
        }
        long value = 0;
        if (const int error = parse_kernel_integer(bytes, value)) {
            return error;
        }
        line.output_level = value != 0 ? 1 : 0;
        return 0;
    }
    }
}

unsigned Board::poll(std::uint64_t handle, PollWaiter waiter)
{
    std::lock_guard lock(mutex_);
    const auto found = files_.find(handle);
    if (found == files_.end()) {
        return POLLERR;
    }
    OpenFile& file = found->second;
    if (!alive(file) || file.seen_events != events(file)) {
        return kAlwaysReady | kReport;
    }
    file.waiter = std::move(waiter);
    return kAlwaysReady;
}

void Board::set_level(int number, int level)
{
    set_levels({{number, level}});
}

void Board::set_levels(const std::vector<std::pair<int, int>>& levels)
{
    Wakeups wakeups;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [number, level] : levels) {
            if (level != 0 && level != 1) {
                throw std::invalid_argument("a level is 0 or 1");
            }
            line_at(number);
        }
        for (const auto& [number, level] : levels) {
            Line& line = line_at(number);
            const int old_level = line.input_level;
            line.input_level = level;
            if (old_level == level || !line.exported || line.direction != Direction::In) {
                continue;
            }
            const Edge edge = line.exported->edge;
            const bool rising = level == 1;
            if (edge == Edge::Both || (edge == Edge::Rising && rising) || (edge == Edge::Falling && !rising)) {
                ++line.exported->value_events;
                take_waiters(number, wakeups);
            }
        }
    }
    wake(wakeups);
}

int Board::level(int number) const
{
    std::lock_guard lock(mutex_);
    const Line& line = line_at(number);
    if (line.direction == Direction::Out) {
        return line.output_level;
    }
    return line.input_level;
}

void Board::fail_reads(int number, bool on)
{
    std::lock_guard lock(mutex_);
    line_at(number).fail_reads = on;
}

void Board::refuse_export(int number, bool on)
{
    std::lock_guard lock(mutex_);
    line_at(number).refuse_export = on;
}

std::vector<std::string> Board::journal() const
{
    std::lock_guard lock(mutex_);
    return journal_;
}

void Board::clear_journal()
{
    std::lock_guard lock(mutex_);
    journal_.clear();
}

void Board::unplug(bool gone)
{
    std::lock_guard lock(mutex_);
    for (auto& [number, line] : lines_) {
        if (line.exported) {
            unexport(line);
        }
    }
    unplugged_ = gone;
}

bool Board::plugged() const
{
    std::lock_guard lock(mutex_);
    return !unplugged_;
}

void Board::reset()
{
    std::lock_guard lock(mutex_);
    unplugged_ = false;
    for (auto& [number, line] : lines_) {
        if (line.exported) {
            unexport(line);
        }
        line = Line{};
    }
    journal_.clear();
}

Board::Line& Board::line_at(int number)
{
    const auto found = lines_.find(number);
    if (found == lines_.end()) {
        throw std::invalid_argument("line " + std::to_string(number) + " is not on this board");
    }
    return found->second;
}

const Board::Line& Board::line_at(int number) const
{
    return const_cast<Board*>(this)->line_at(number);
}

bool Board::alive(const OpenFile& file) const
{
    if (file.line < 0) {
        return true;
    }
    const Line& line = lines_.at(file.line);
    return line.exported && line.exported->generation == file.generation;
}

std::uint64_t Board::events(const OpenFile& file) const
{
    if (file.attribute != Attribute::Value) {
        return 1;  // only value files get events; the others report just their open
    }
    return lines_.at(file.line).exported->value_events;
}

std::string Board::path_of(const OpenFile& file)
{
    switch (file.attribute) {
    case Attribute::Export: return "export";
    case Attribute::Unexport: return "unexport";
    case Attribute::Direction: return "gpio" + std::to_string(file.line) + "/direction";
    case Attribute::Edge: return "gpio" + std::to_string(file.line) + "/edge";
    case Attribute::Value: return "gpio" + std::to_string(file.line) + "/value";
    }
    return "?";
}

void Board::unexport(Line& line)
{
    // Every file of this export dies. As in the kernel, a poll waiting on one of them is not
    // woken: it returns at its timeout or at an event of another of its files, and then sees
    // POLLERR|POLLPRI.
    line.exported.reset();
}

void Board::take_waiters(int number, Wakeups& wakeups)
{
    const std::uint64_t generation = lines_.at(number).exported->generation;
    for (auto& [handle, file] : files_) {
        if (file.attribute == Attribute::Value && file.line == number && file.generation == generation && file.waiter) {
            wakeups.push_back(std::move(file.waiter));
        }
    }
}

void Board::wake(Wakeups& wakeups)
{
    for (PollWaiter& waiter : wakeups) {
        waiter.notify();
    }
}

}  // namespace pinpub::sim
