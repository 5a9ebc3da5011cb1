// The board's control channel: a Unix stream socket that takes the requests described in
// sim/request.h and applies them to a Board. Each connection is served on its own thread, so
// a long dial does not hold up other requests; dials themselves are played one at a time.
// The destructor stops every thread (interrupting a dial in progress), joins them and removes
// the socket file; only after that may the file system that wakes pollers go away.
#pragma once

#include <condition_variable>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/board.h"
#include "sim/fd.h"
#include "sim/request.h"

namespace pinpub::sim {

class ControlServer {
public:
    // Binds and listens at `socket_path`, replacing a stale socket file; throws std::runtime_error.
    ControlServer(Board& board, std::string socket_path);
    ~ControlServer();

    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

private:
    struct Worker {
        std::thread thread;
        bool done = false;
    };

    void accept_loop();
    void serve(Fd connection, Worker& worker);
    // The reply to one request line: data lines and the status line.
    std::string answer(const std::string& line);
    // Plays timed level changes; one dial or press at a time.
    void play(const std::vector<LevelStep>& steps);
    // The level of a line for a dial to start from; 0 for a line the board does not have.
    int level_or_rest(int line) const;
    void reap_finished_workers();

    Board& board_;
    std::string socket_path_;
    Fd listener_;
    Fd stop_event_;  // an eventfd that turns readable when the server stops

    std::mutex mutex_;  // guards stopping_ and workers_
    std::condition_variable stop_changed_;
    bool stopping_ = false;
    std::list<Worker> workers_;

    std::mutex dial_mutex_;  // one dial or press at a time
    std::thread acceptor_;
};

}  // namespace pinpub::sim
