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
// digits, then at most one newline; no blanks anywhere.
std::optional<long> parse_kernel_integer(std::string_view bytes) {
    if (!bytes.empty() && bytes.back() == '\n') {
        bytes.remove_suffix(1);
    }
    const std::string text(bytes);
    if (text.empty() || text.find_first_of(" \t\n\r\f\v") != std::string::npos) {
        return std::nullopt;
    }
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 0);
    if (errno != 0 || end != text.c_str() + text.size()) {
        return std::nullopt;  // also catches an embedded NUL byte
    }
    return value;
}

// The kernel's sysfs_streq(): equal, allowing one trailing newline on the written side.
bool written_word_is(std::string_view bytes, std::string_view word) {
    if (!bytes.empty() && bytes.back() == '\n') {
        bytes.remove_suffix(1);
    }
    return bytes == word;
}

std::string quoted(std::string_view bytes) {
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

std::string errno_name(int error) {
    if (const char* name = ::strerrorname_np(error)) {
        return name;
    }
    return "errno" + std::to_string(error);
}

}  // namespace

Board::Board(std::set<int> lines) {
    for (const int line : lines) {
        lines_.emplace(line, Line{});
    }
}

bool Board::has_line(int line) const {
    std::lock_guard lock(mutex_);
    return lines_.count(line) != 0;
}

bool Board::is_exported(int line) const {
    std::lock_guard lock(mutex_);
    const auto found = lines_.find(line);
    return found != lines_.end() && found->second.exported.has_value();
}

std::vector<int> Board::exported_lines() const {
    std::lock_guard lock(mutex_);
    std::vector<int> result;
    for (const auto& [number, line] : lines_) {
        if (line.exported) {
            result.push_back(number);
        }
    }
    return result;
}

int Board::open(Attribute attribute, int line, std::uint64_t& handle) {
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
    files_.emplace(handle, OpenFile{attribute, line, generation, 0, PollWaiter{}});
    return 0;
}

void Board::release(std::uint64_t handle) {
    std::lock_guard lock(mutex_);
    files_.erase(handle);
}

int Board::read(std::uint64_t handle, std::size_t offset, std::string& text) {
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
    // As in sysfs, the read takes the current event before the value is formatted,
    // so even a read that then fails clears the poll report.
    file.seen_events = events(file);
    const Line& line = lines_.at(file.line);
    const Export& exported = *line.exported;
    switch (file.attribute) {
        case Attribute::Direction:
            text = exported.direction == Direction::In ? "in\n" : "out\n";
            break;
        case Attribute::Edge: {
            static const char* const names[] = {"none\n", "rising\n", "falling\n", "both\n"};
            text = names[static_cast<int>(exported.edge)];
            break;
        }
        default:
            if (line.fail_reads) {
                return EIO;
            }
            text = exported.direction == Direction::Out ? (exported.output_level != 0 ? "1\n" : "0\n")
                                                        : (line.input_level != 0 ? "1\n" : "0\n");
            break;
    }
    text.erase(0, std::min(offset, text.size()));
    return 0;
}

int Board::write(std::uint64_t handle, std::string_view bytes) {
    Wakeups wakeups;
    int result = 0;
    {
        std::lock_guard lock(mutex_);
        const auto found = files_.find(handle);
        if (found == files_.end()) {
            return EBADF;
        }
        const OpenFile& file = found->second;
        result = alive(file) ? apply_write(file, bytes, wakeups) : ENODEV;
        journal_.push_back(path_of(file) + " " + quoted(bytes) + " " + (result == 0 ? "ok" : errno_name(result)));
    }
    wake(wakeups);
    return result;
}

int Board::apply_write(const OpenFile& file, std::string_view bytes, Wakeups& wakeups) {
    if (file.attribute == Attribute::Export || file.attribute == Attribute::Unexport) {
        const std::optional<long> number = parse_kernel_integer(bytes);
        if (!number || *number < 0 || *number > 1000000) {
            return EINVAL;
        }
        const int line_number = static_cast<int>(*number);
        const auto found = lines_.find(line_number);
        if (found == lines_.end()) {
            return EINVAL;
        }
        Line& line = found->second;
        if (file.attribute == Attribute::Unexport) {
            if (!line.exported) {
                return EINVAL;
            }
            unexport(line_number, line, wakeups);
            return 0;
        }
        if (line.exported || line.refuse_export) {
            return EBUSY;
        }
        line.exported = Export{};
        line.exported->generation = next_generation_++;
        return 0;
    }

    Export& exported = *lines_.at(file.line).exported;
    switch (file.attribute) {
        case Attribute::Direction:
            if (written_word_is(bytes, "in")) {
                exported.direction = Direction::In;
            } else if (written_word_is(bytes, "out") || written_word_is(bytes, "low")) {
                exported.direction = Direction::Out;
                exported.output_level = 0;
            } else if (written_word_is(bytes, "high")) {
                exported.direction = Direction::Out;
                exported.output_level = 1;
            } else {
                return EINVAL;
            }
            return 0;
        case Attribute::Edge: {
            static const char* const names[] = {"none", "rising", "falling", "both"};
            for (int i = 0; i < 4; ++i) {
                if (written_word_is(bytes, names[i])) {
                    exported.edge = static_cast<Edge>(i);
                    return 0;
                }
            }
            return EINVAL;
        }
        default: {
            // The kernel refuses an input line before it looks at the bytes.
            if (exported.direction != Direction::Out) {
                return EPERM;
            }
            const std::optional<long> value = parse_kernel_integer(bytes);
            if (!value) {
                return EINVAL;
            }
            exported.output_level = *value != 0 ? 1 : 0;
            return 0;
        }
    }
}

unsigned Board::poll(std::uint64_t handle, PollWaiter waiter) {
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

void Board::set_level(int number, int level) { set_levels({{number, level}}); }

void Board::set_levels(const std::vector<std::pair<int, int>>& levels) {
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
            if (old_level == level || !line.exported || line.exported->direction != Direction::In) {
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

int Board::level(int number) const {
    std::lock_guard lock(mutex_);
    const Line& line = line_at(number);
    if (line.exported && line.exported->direction == Direction::Out) {
        return line.exported->output_level;
    }
    return line.input_level;
}

void Board::fail_reads(int number, bool on) {
    std::lock_guard lock(mutex_);
    line_at(number).fail_reads = on;
}

void Board::refuse_export(int number, bool on) {
    std::lock_guard lock(mutex_);
    line_at(number).refuse_export = on;
}

std::vector<std::string> Board::journal() const {
    std::lock_guard lock(mutex_);
    return journal_;
}

void Board::clear_journal() {
    std::lock_guard lock(mutex_);
    journal_.clear();
}

void Board::reset() {
    Wakeups wakeups;
    {
        std::lock_guard lock(mutex_);
        for (auto& [number, line] : lines_) {
            if (line.exported) {
                unexport(number, line, wakeups);
            }
            line = Line{};
        }
        journal_.clear();
    }
    wake(wakeups);
}

Board::Line& Board::line_at(int number) {
    const auto found = lines_.find(number);
    if (found == lines_.end()) {
        throw std::invalid_argument("line " + std::to_string(number) + " is not on this board");
    }
    return found->second;
}

const Board::Line& Board::line_at(int number) const {
    return const_cast<Board*>(this)->line_at(number);
}

bool Board::alive(const OpenFile& file) const {
    if (file.line < 0) {
        return true;
    }
    const Line& line = lines_.at(file.line);
    return line.exported && line.exported->generation == file.generation;
}

std::uint64_t Board::events(const OpenFile& file) const {
    if (file.attribute != Attribute::Value) {
        return 1;  // only value files get events; the others report just their open
    }
    return lines_.at(file.line).exported->value_events;
}

std::string Board::path_of(const OpenFile& file) {
    switch (file.attribute) {
        case Attribute::Export: return "export";
        case Attribute::Unexport: return "unexport";
        case Attribute::Direction: return "gpio" + std::to_string(file.line) + "/direction";
        case Attribute::Edge: return "gpio" + std::to_string(file.line) + "/edge";
        case Attribute::Value: return "gpio" + std::to_string(file.line) + "/value";
    }
    return "?";
}

void Board::unexport(int number, Line& line, Wakeups& wakeups) {
    // Every file of this export dies; pollers are woken to see POLLERR.
    for (auto& [handle, file] : files_) {
        if (file.line == number && file.generation == line.exported->generation && file.waiter) {
            wakeups.push_back(std::move(file.waiter));
        }
    }
    line.exported.reset();
}

void Board::take_waiters(int number, Wakeups& wakeups) {
    const std::uint64_t generation = lines_.at(number).exported->generation;
    for (auto& [handle, file] : files_) {
        if (file.attribute == Attribute::Value && file.line == number && file.generation == generation &&
            file.waiter) {
            wakeups.push_back(std::move(file.waiter));
        }
    }
}

void Board::wake(Wakeups& wakeups) {
    for (PollWaiter& waiter : wakeups) {
        waiter.notify();
    }
}

}  // namespace pinpub::sim
