// Start, stop and failure hand-over of the watcher thread.
#include "watcher.h"

#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "base/sys_error.h"
#include "sysfs_edges.h"
#include "watch.h"

namespace {

// Blocks the stop signals on the calling thread while it lives; a thread created meanwhile
// inherits the mask.
class StopSignalsBlocked {
public:
    StopSignalsBlocked()
    {
        sigset_t stops;
        sigemptyset(&stops);
        for (const int number : {SIGHUP, SIGINT, SIGTERM, SIGCHLD}) {
            sigaddset(&stops, number);
        }
        pthread_sigmask(SIG_BLOCK, &stops, &saved_);
    }
    ~StopSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    StopSignalsBlocked(const StopSignalsBlocked&) = delete;
    StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;

private:
    sigset_t saved_;
};

}  // namespace

Watcher::Watcher(std::vector<Gpio>& lines, zmq::context_t& context)
    : Watcher(lines, context, std::make_unique<SysfsEdges>(lines))
{
}

Watcher::Watcher(std::vector<Gpio>& lines, zmq::context_t& context, std::unique_ptr<EdgeSource> edges)
    : context_(context), edges_(std::move(edges)), stop_fd_(eventfd(0, EFD_CLOEXEC))
{
    if (!stop_fd_) {
        throw sys_error("eventfd", "watcher stop");
    }
    const StopSignalsBlocked blocked;
    thread_ = std::thread(&Watcher::run, this, std::ref(lines));
}

Watcher::~Watcher()
{
    stop();
}

void Watcher::stop()
{
    if (!thread_.joinable()) {
        return;
    }
    const uint64_t one = 1;
    // An eventfd write of 1 fails only when the counter would overflow, which a single stop
    // cannot do. Without it the join below would wait for ever, so a failure is thrown (and
    // ends the process when the destructor is the caller) rather than passed over.
    if (write(stop_fd_.get(), &one, sizeof one) != sizeof one) {
        throw sys_error("write", "watcher stop");
    }
    thread_.join();
}

void Watcher::rethrow_failure() const
{
    if (failed_.load(std::memory_order_acquire)) {
        std::rethrow_exception(failure_);
    }
}

void Watcher::run(std::vector<Gpio>& lines)
{
    try {
        watch_gpios(lines, *edges_, context_, stop_fd_.get());
    } catch (...) {
        failure_ = std::current_exception();
        failed_.store(true, std::memory_order_release);
    }
}
