// The simulated GPIO board: its lines, their levels and exports, the open files of their
// sysfs attributes, injected faults and the journal of writes.
//
// What it guarantees, as the kernel's sysfs GPIO interface does:
//  - export/unexport/direction/edge/value writes are checked and answered with the kernel's
//    errno values (EBUSY, EINVAL, EPERM, ENODEV);
//  - every open attribute file has its own event counter: it reports POLLPRI|POLLERR from
//    the open until a read formats the attribute, which takes the report also when the read
//    then fails; each level change that matches the line's edge setting sets it again on
//    every open value file of the line and wakes their pollers;
//  - a value file formats its text on every read, at any offset, also at or past its end
//    (the kernel's preallocated attribute); direction and edge files keep their read
//    position as kernfs sequential files do: a read that goes on where the last one ended is
//    served from the text formatted then (at its end: nothing, and the report stays), any
//    other read formats anew;
//  - a line keeps its direction and driven level across an unexport and a new export, as
//    the chip does; a new export starts with the edge setting "none";
//  - files opened on a line that is then unexported are dead: poll reports POLLERR|POLLPRI
//    forever and reads and writes fail with ENODEV, also after a new export of the line. As
//    in the kernel, a poll already waiting on such a file is not woken by the unexport;
//  - a new edge setting other than "none" needs an input: on an output it fails with EIO and
//    leaves the setting "none", as the kernel's refused interrupt request does;
//  - numbers written to export, unexport and value are parsed as the kernel's kstrtol does
//    (EINVAL for text that is no number, ERANGE for one beyond a long);
//  - a board that is unplugged (its chip gone, as an adapter pulled out or a driver unbound)
//    ends every export as an unexport does, shows no chip folder, and refuses every export
//    and unexport with EINVAL until it is plugged in again, with nothing exported.
// All members are safe to call from any thread; pollers are woken after the lock is released.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/poll_waiter.h"

namespace pinpub::sim {

enum class Attribute { Export, Unexport, Direction, Edge, Value };

class Board {
public:
    explicit Board(std::set<int> lines);

    bool has_line(int line) const;
    bool is_exported(int line) const;
    std::vector<int> exported_lines() const;

    // --- the file side; each returns 0 or an errno value ---
    // Direction, Edge and Value need an exported line; Export and Unexport ignore `line`.
    int open(Attribute attribute, int line, std::uint64_t& handle);
    void release(std::uint64_t handle);
    // At most `size` bytes of the attribute's text from byte `offset` on (empty past its end).
    int read(std::uint64_t handle, std::size_t offset, std::size_t size, std::string& text);
    int write(std::uint64_t handle, std::string_view bytes);
    // The poll mask of an open file. Keeps `waiter` to wake when the file has nothing to report.
    unsigned poll(std::uint64_t handle, PollWaiter waiter);

    // --- the control side; an unknown line throws std::invalid_argument ---
    // The physical input level of a line, exported or not.
    void set_level(int line, int level);
    // Several levels at one instant: every change is in place before any poller wakes, so a
    // poll sees all of them in one return. Nothing changes when one of them is invalid.
    void set_levels(const std::vector<std::pair<int, int>>& levels);
    // What the line's value file shows: the driven level of an output, else the input level.
    int level(int line) const;
    void fail_reads(int line, bool on);
    // The chip goes away (true) or comes back (false); see above.
    void unplug(bool gone);
    bool plugged() const;
    void refuse_export(int line, bool on);
    // One entry per write: `path "bytes" result`, bytes in C escapes, result ok or an errno name.
    std::vector<std::string> journal() const;
    void clear_journal();
    // Unexports every line, levels back to 0, faults off, journal empty.
    void reset();

private:
    enum class Direction { In, Out };
    enum class Edge { None, Rising, Falling, Both };

    struct Export {
        std::uint64_t generation = 0;  // tells this export apart from earlier ones of the line
        Edge edge = Edge::None;
        std::uint64_t value_events = 1;  // ahead of every new file's counter, which starts at 0
    };

    struct Line {
        int input_level = 0;
        Direction direction = Direction::In;
        int output_level = 0;
        bool fail_reads = false;
        bool refuse_export = false;
        std::optional<Export> exported;
    };

    struct OpenFile {
        Attribute attribute;
        int line;
        std::uint64_t generation;
        std::uint64_t seen_events = 0;
        PollWaiter waiter;
        std::size_t read_position = 0;  // where the last read ended
        std::string shown;  // the text the last formatting gave
    };

    using Wakeups = std::vector<PollWaiter>;

    Line& line_at(int line);
    const Line& line_at(int line) const;
    bool alive(const OpenFile& file) const;
    std::uint64_t events(const OpenFile& file) const;
    static std::string path_of(const OpenFile& file);
    int format(const OpenFile& file, std::string& text) const;
    int apply_write(const OpenFile& file, std::string_view bytes);
    void unexport(Line& line);
    void take_waiters(int number, Wakeups& wakeups);
    static void wake(Wakeups& wakeups);

    mutable std::mutex mutex_;
    std::map<int, Line> lines_;
    std::map<std::uint64_t, OpenFile> files_;
    std::uint64_t next_handle_ = 1;
    std::uint64_t next_generation_ = 1;
    std::vector<std::string> journal_;
    bool unplugged_ = false;
};

}  // namespace pinpub::sim
