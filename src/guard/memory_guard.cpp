// The guard's thread: its waits, its looks at the memory, the choice of what to shed.
#include "guard/memory_guard.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "base/stop_signals_blocked.h"
#include "base/sys_error.h"
#include "log/log.h"

namespace pinpub {

namespace {

constexpr std::size_t kMiB = 1024 * 1024;
// The daemon holds about 6 MiB when idle. 4 MiB above its figure at the start leave room
// for the subscriptions of many subscribers, while a flood that grows the memory by 700 MiB
// a second (long prefixes from peers that write their own protocol bytes) adds at most 7 MiB
// more between two looks. A sanitizer's own quarantine and shadow memory (and a fuzzer's
// corpus) are not the daemon's: in such a build nothing is shed for memory, ZAP still works.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define PINPUB_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(PINPUB_SANITIZED)
constexpr std::size_t kBudget = std::numeric_limits<std::size_t>::max() / 2;
#else
constexpr std::size_t kBudget = 4 * kMiB;
#endif
constexpr auto kFastInterval = std::chrono::milliseconds(10);
constexpr auto kSlowInterval = std::chrono::milliseconds(1000);
// How long after the last traffic, handshake or move of the memory the guard goes on
// looking every kFastInterval. A flood that the hub takes in inside one long libzmq call
// (seconds), during which the hub cannot tell of traffic, moves the memory at every look;
// quiet subscribers move nothing, so a second after they connected the guard looks seldom.
constexpr auto kFastWindow = std::chrono::seconds(1);
constexpr std::size_t kMemoryMove = 256 * 1024;
// Only a connection that sent more than this may be shed: a subscriber's greeting, its
// handshake and a few dozen subscriptions stay far below it.
constexpr std::uint64_t kShedFloor = 2048;
// Of the connections above the floor, those that sent at least this share of the most any
// sent go together: many peers flooding at once go in one look, a modest one beside a flood
// stays.
constexpr std::uint64_t kShedShare = 8;
constexpr auto kRefusalTime = std::chrono::seconds(60);
// While over the budget with nothing new to shed, the connections are looked at again only
// when the memory has grown by this much, or after a second while peers send (a thousand
// connections take a few milliseconds to look at); the memory is given back when it has
// grown by as much.
constexpr std::size_t kLookAgainGrowth = kMiB;
constexpr auto kLookAgainAfter = std::chrono::seconds(1);
constexpr auto kTrimInterval = std::chrono::milliseconds(50);
constexpr auto kTrimAfterShed = std::chrono::seconds(5);
constexpr std::size_t kShedLinesPerSecond = 10;

void wake(int fd)
{
    const std::uint64_t one = 1;
    if (write(fd, &one, sizeof one) < 0) {
        // An eventfd's counter cannot overflow from these few writes; nothing else can fail.
    }
}

}  // namespace

MemoryGuard::MemoryGuard(zmq::context_t& context, unsigned port, std::optional<ZapHandler::AllowedKeys> allowed)
    : port_(port),
      budget_(memory_.bytes() + kBudget),
      zap_(context, allowed),
      curve_(allowed.has_value()),
      wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (!wake_fd_) {
        throw sys_error("eventfd", "the memory guard");
    }
    const StopSignalsBlocked blocked;
    thread_ = std::thread(&MemoryGuard::run, this);
}

MemoryGuard::~MemoryGuard()
{
    stop_.store(true);
    wake(wake_fd_.get());
    thread_.join();
}

void MemoryGuard::note_traffic() noexcept
{
    if (!noted_.exchange(true)) {
        wake(wake_fd_.get());
    }
}

void MemoryGuard::run()
{
    try {
        zmq_pollitem_t items[2] = {{zap_.socket().handle(), 0, ZMQ_POLLIN, 0},
                                   {nullptr, wake_fd_.get(), ZMQ_POLLIN, 0}};
        while (!stop_.load()) {
            const auto wait = Clock::now() < fast_until_ ? kFastInterval : kSlowInterval;
            if (zmq_poll(items, 2, static_cast<long>(wait.count())) < 0 && zmq_errno() != EINTR) {
                throw zmq::error_t();
            }
            if (stop_.load()) {
                break;
            }
            const auto now = Clock::now();
            if (items[1].revents & ZMQ_POLLIN) {
                std::uint64_t count = 0;
                if (read(wake_fd_.get(), &count, sizeof count) < 0) {
                    // Readable was reported, so it cannot fail; the wake-up is taken either way.
                }
            }
            if (noted_.exchange(false)) {
                fast_until_ = now + kFastWindow;
            }
            if ((items[0].revents & ZMQ_POLLIN) && zap_.serve(now) > 0) {
                fast_until_ = now + kFastWindow;
            }
            look(now);
        }
    } catch (const std::exception& e) {
        // Without the guard the daemon serves on as it would without one. Open, the handler's
        // socket goes, so that libzmq lets peers in without asking it; with CURVE it stays,
        // unanswered, so that no key gets in unchecked.
        log_begin(*L::log.dest, "\033[31;1m") << "The memory guard stopped: " << e.what() << "\033[0m" << std::endl;
        if (!curve_) {
            zap_.socket().close();
        }
    }
}

void MemoryGuard::look(Clock::time_point now)
{
    write_held_back(now);
    const std::size_t resident = memory_.bytes();
    if (resident > last_resident_ + kMemoryMove || resident + kMemoryMove < last_resident_) {
        fast_until_ = std::max(fast_until_, now + kFastWindow);
    }
    last_resident_ = resident;
    if (resident <= budget_) {
        return;
    }
    const bool fast = now < fast_until_;
    if (!shed_.empty() || resident >= scanned_at_ + kLookAgainGrowth ||
        (fast && now - scanned_when_ >= kLookAgainAfter)) {
        const auto found = public_connections(port_);
        // A shed connection is remembered while its descriptor is still that connection.
        shed_.erase(std::remove_if(shed_.begin(), shed_.end(),
                                   [&](const PublicConnection& gone) {
                                       return std::none_of(found.begin(), found.end(),
                                                           [&](const PublicConnection& c) { return c.same(gone); });
                                   }),
                    shed_.end());
        if (shed_floods(found, resident, now) > 0) {
            last_shed_ = now;
            fast_until_ = std::max(fast_until_, now + kTrimAfterShed);
        }
        scanned_at_ = resident;
        scanned_when_ = now;
    }
    // The memory of a shed peer is freed by libzmq in the hub's thread, some time after the
    // cut (seconds, for a peer with a million prefixes); glibc keeps freed memory until it is
    // told to give it back.
    const bool after_shed = now - last_shed_ < kTrimAfterShed;
    if ((after_shed || resident >= trimmed_at_ + kLookAgainGrowth) && now - trimmed_when_ >= kTrimInterval) {
        malloc_trim(0);
        trimmed_at_ = memory_.bytes();
        trimmed_when_ = now;
    }
}

std::size_t MemoryGuard::shed_floods(const std::vector<PublicConnection>& found, std::size_t resident,
                                     Clock::time_point now)
{
    std::vector<const PublicConnection*> candidates;
    for (const PublicConnection& connection : found) {
        const bool already = std::any_of(shed_.begin(), shed_.end(),
                                         [&](const PublicConnection& gone) { return connection.same(gone); });
        if (!already && connection.bytes_received > kShedFloor) {
            candidates.push_back(&connection);
        }
    }
    if (candidates.empty()) {
        return 0;
    }
    std::sort(candidates.begin(), candidates.end(), [](const PublicConnection* a, const PublicConnection* b) {
        return a->bytes_received > b->bytes_received;
    });
    const std::uint64_t threshold = candidates.front()->bytes_received / kShedShare;
    std::size_t count = 0;
    for (const PublicConnection* connection : candidates) {
        if (connection->bytes_received < threshold) {
            break;
        }
        if (!shed(*connection, port_)) {
            continue;
        }
        shed_.push_back(*connection);
        zap_.refuse(connection->host(), now + kRefusalTime);
        log_shed(*connection, resident, now);
        ++count;
    }
    return count;
}

void MemoryGuard::write_held_back(Clock::time_point now)
{
    if (now - line_second_ < std::chrono::seconds(1)) {
        return;
    }
    if (lines_held_back_ > 0) {
        log_begin(*L::log.dest, "\033[31;1m")
            << "... " << lines_held_back_ << " more connections shed in the last second"
            << "\033[0m" << std::endl;
    }
    line_second_ = now;
    lines_this_second_ = 0;
    lines_held_back_ = 0;
}

void MemoryGuard::log_shed(const PublicConnection& connection, std::size_t resident, Clock::time_point now)
{
    write_held_back(now);
    if (++lines_this_second_ > kShedLinesPerSecond) {
        ++lines_held_back_;
        return;
    }
    log_begin(*L::log.dest, "\033[31;1m")
        << "Shed subscriber " << connection.address() << ": it sent " << connection.bytes_received
        << " bytes while the daemon held " << resident / 1024 << " KiB, over its budget of " << budget_ / 1024
        << " KiB; its address is refused for " << kRefusalTime.count() << " s"
        << "\033[0m" << std::endl;
}

}  // namespace pinpub
