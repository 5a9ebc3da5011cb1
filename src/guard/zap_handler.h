// The public socket's ZAP handler (libzmq's hook for deciding who may connect, a REP socket
// on "inproc://zeromq.zap.01" of the hub's context). It refuses, for a while, the addresses
// whose connections were shed for flooding; with a list of allowed client keys it also
// refuses every peer whose CURVE key is not on it. Every other peer is let in. A refused
// libzmq client does not try again by itself; one that reconnects of its own is refused
// again, each refused connection closed by libzmq after the handshake limit.
//
// Each address is logged once a minute at most for each cause. The tables of refused and
// logged addresses are bounded; when one is full, its entry that ends first goes.
#pragma once

#include <zmq.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace pinpub {

class ZapHandler {
public:
    using Clock = std::chrono::steady_clock;
    // The allowed clients' public keys (32 bytes each), each with the name it is logged by.
    using AllowedKeys = std::map<std::string, std::string>;

    // Binds the handler in `context`, before the public socket binds. The handler's socket
    // is then used only by the thread that calls serve(). With `allowed`, only CURVE peers
    // whose key is listed get in.
    ZapHandler(zmq::context_t& context, std::optional<AllowedKeys> allowed);

    zmq::socket_t& socket() { return socket_; }
    // Refuses `host` ("127.0.0.1", "::1") until `until`.
    void refuse(const std::string& host, Clock::time_point until);
    // Answers every waiting request; returns how many.
    std::size_t serve(Clock::time_point now);

private:
    // The reply's status: "200" when the peer at `host` with `mechanism` and `credential`
    // (its public key under CURVE) is let in, "400" otherwise; `user` gets the key's name.
    const char* decide(const std::string& host, const std::string& mechanism, const std::string& credential,
                       std::string& user, Clock::time_point now);
    // True when a line about `host` may be written in `logged` now; notes it.
    static bool may_log(std::map<std::string, Clock::time_point>& logged, const std::string& host,
                        Clock::time_point now);

    zmq::socket_t socket_;
    std::optional<AllowedKeys> allowed_;
    std::map<std::string, Clock::time_point> refused_until_;
    std::map<std::string, Clock::time_point> shed_logged_;
    std::map<std::string, Clock::time_point> key_logged_;
};

}  // namespace pinpub
