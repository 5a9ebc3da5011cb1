// A real mosquitto broker for the bridge's tests: started on a free loopback port with a
// configuration and a persistence folder of its own, stopped (and started again on the same
// port) by the test. Every wait is bounded.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "process.h"

class Broker {
public:
    Broker();
    ~Broker();
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    unsigned int port() const { return port_; }
    std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }

    // Starts the broker and waits until it listens.
    void start();
    // SIGTERM: the broker saves its retained messages and sessions and ends.
    void stop();
    // SIGKILL: no save.
    void kill();
    // SIGSTOP and SIGCONT: the broker keeps its connections but answers nothing meanwhile.
    void pause(bool paused);
    bool running() const { return process_ != nullptr; }

    // A mosquitto_sub on `topics` printing "TOPIC PAYLOAD" lines; with `client_id` a
    // persistent session, whose QoS 1 messages wait on the broker while it is away.
    std::unique_ptr<Process> subscribe(const std::vector<std::string>& topics, const std::string& client_id = "") const;

private:
    std::string dir_;
    unsigned int port_;
    std::unique_ptr<Process> process_;
};

// Reads `observer`'s lines until one equals `line`; false (and a failure naming it) when none
// comes within `timeout`. `seen`, if given, collects every line read.
bool await_line(Process& observer, const std::string& line, std::chrono::milliseconds timeout,
                std::vector<std::string>* seen = nullptr);
