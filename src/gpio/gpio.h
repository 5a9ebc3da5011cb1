// One GPIO input line driven through the kernel's sysfs interface. Construction exports the
// line and makes it an input reporting both edges, and examines each of these writes: one
// that fails throws std::runtime_error with one line naming the line, the file, the error's
// text and its likely cause (not root, no such line, no sysfs interface, a line held by a
// driver or exported as an output by another program). An export that finds the line
// exported already as an input (a restart after a crash) is no error; open() opens its value file once, for the
// life of the object, and takes the first reading; update() reads it again from the start,
// logs the reading, stores it, runs the change handlers when it changed, and rewinds.
// A line constructed with `by_events` has no sysfs files: whoever reads the kernel for it
// (the character-device request) hands each level to take_level(), which logs, stores and
// runs the handlers exactly as update() does after its read.
// A Gpio owns its descriptor: it is move-only, a moved-from line holds no descriptor and no
// handlers, and the descriptor is closed exactly once, by the line that holds it last.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

class Gpio {
public:
    // `level` before any read has succeeded; no sysfs value file reads as this.
    static constexpr int kNoLevel = -1;

    // Tag of a line whose readings come from elsewhere: no export, no files, no descriptor.
    struct ByEvents {};
    static constexpr ByEvents by_events{};

    explicit Gpio(int pin_number);
    // A line whose sysfs number differs from the board's pin number: export, the gpioN folder
    // and the value path use `kernel_line`; the log and every other user see `pin`.
    Gpio(int pin_number, int kernel_line);
    Gpio(int pin_number, ByEvents);
    virtual ~Gpio();
    Gpio(Gpio&& other) noexcept;
    Gpio(const Gpio&) = delete;
    Gpio& operator=(const Gpio&) = delete;
    Gpio& operator=(Gpio&&) = delete;

    // Opens the value file and takes the first reading. Throws std::system_error naming the
    // path when the file cannot be opened; the line then holds no descriptor.
    void open();

    // Reads the value file (at most 3 bytes), logs the reading, or "cannot read value!" and a
    // line naming the line, the file and the error's text,
    // stores a successful reading and calls the handlers in order when it changed, then
    // rewinds. A failed read changes nothing but read_error and does not rewind. A successful
    // read sets read_at to the time of the read before refresh() runs.
    void update();

    // Handles one reading, as the kernel gives it ("1\n"): logs the value line (the reading's
    // own newline included), stores its level and runs the handlers in order when it changed.
    // The caller sets read_at first.
    void refresh(const char* reading);

    // Handles a level read from elsewhere (the character-device request's reading or edge
    // event) at `at`: logged as the reading "0\n" or "1\n" is, stored and handled as refresh()
    // does, with read_at set to `at` before any handler runs.
    void take_level(int taken, std::chrono::steady_clock::time_point at);

    // The stored level, or kNoLevel while no read has succeeded.
    virtual int value() const;

    // The board's number of the line (17, 23, 24), whatever the kernel numbers it.
    int pin;
    int level = kNoLevel;
    std::string path;
    int fd = -1;
    std::vector<std::function<void(int)>> handlers;
    // The errno of the last read when it failed, 0 when it succeeded. ENODEV means the line's
    // value file has gone for good (the line was unexported or its chip removed).
    int read_error = 0;
    // The monotonic time of the reading being handled: set by update() right after its read,
    // or by whoever hands refresh() a reading (the kernel's time stamp of an edge event),
    // before any handler runs, so that a handler can tell how far apart two changes came.
    std::chrono::steady_clock::time_point read_at{};

private:
    // Stores `taken` and runs the handlers in order when it changed the level.
    void store(int taken);
};
