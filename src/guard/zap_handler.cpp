// Requests and replies of libzmq's ZAP, and the tables of refused and logged addresses.
#include "guard/zap_handler.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/retry.h"
#include "log/log.h"

namespace pinpub {

namespace {

constexpr const char* kZapEndpoint = "inproc://zeromq.zap.01";
// The limit holds for each of the three tables separately.
constexpr std::size_t kTableLimit = 4096;
constexpr auto kLogInterval = std::chrono::minutes(1);
constexpr std::size_t kCurveKeySize = 32;

// Makes room in `table` for `key`: when full, the entry with the earliest time goes.
void make_room(std::map<std::string, ZapHandler::Clock::time_point>& table, const std::string& key)
{
    // A key already present adds no entry, so nothing is evicted for it. In the refusal table the
    // earliest time is the refusal that ends first; in the logged tables it is the oldest line.
    if (table.size() >= kTableLimit && table.find(key) == table.end()) {
        table.erase(std::min_element(table.begin(), table.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
}

std::string z85(const std::string& key)
{
    // Z85 writes 5 characters for 4 bytes, so a 32-byte key takes 40 and the terminating null
    // makes 41. The size check below keeps a credential of another length from overrunning this.
    char text[41] = {};
    if (key.size() != kCurveKeySize ||
        zmq_z85_encode(text, reinterpret_cast<const uint8_t*>(key.data()), key.size()) == nullptr) {
        return "(no key)";
    }
    return text;
}

}  // namespace

ZapHandler::ZapHandler(zmq::context_t& context, std::optional<AllowedKeys> allowed)
    : socket_(context, zmq::socket_type::rep), allowed_(std::move(allowed))
{
    // Without lingering, a reply not yet delivered cannot hold up the end of the context.
    socket_.set(zmq::sockopt::linger, 0);
    socket_.bind(kZapEndpoint);
}

void ZapHandler::refuse(const std::string& host, Clock::time_point until)
{
    make_room(refused_until_, host);
    Clock::time_point& entry = refused_until_[host];
    // A new entry starts at the clock's epoch, so `until` wins; an existing refusal can be
    // extended but not shortened.
    entry = std::max(entry, until);
}

bool ZapHandler::may_log(std::map<std::string, Clock::time_point>& logged, const std::string& host,
                         Clock::time_point now)
{
    // The interval runs from the last line written, not from the last refusal: after a line at 0
    // s, a refusal at 30 s is silent and leaves the time alone, and one at 60 s is logged again.
    const auto found = logged.find(host);
    if (found != logged.end() && now - found->second < kLogInterval) {
        return false;
    }
    make_room(logged, host);
    logged[host] = now;
    return true;
}

// The address is judged before the key, so a listed key does not get a shed address in early. The
// guard's thread makes both this call and refuse(), so the tables need no lock.
const char* ZapHandler::decide(const std::string& host, const std::string& mechanism, const std::string& credential,
                               std::string& user, Clock::time_point now)
{
    const auto refused = refused_until_.find(host);
    if (refused != refused_until_.end()) {
        if (now < refused->second) {
            if (may_log(shed_logged_, host, now)) {
                // Rounded up, so that a refusal with 0.4 s left reads as 1 s and not 0.
                const auto left = std::chrono::ceil<std::chrono::seconds>(refused->second - now).count();
                log_begin(*L::log.dest, "\033[31;1m")
                    << "Refused a subscriber from " << printable(host) << ": its connections were shed for flooding;"
                    << " refused for " << left << " s more (logged once a minute)"
                    << "\033[0m" << std::endl;
            }
            return "400";
        }
        // The refusal has run out; the peer still has to pass the key check below.
        refused_until_.erase(refused);
    }
    if (!allowed_) {
        return "200";
    }
    // With a list, a mechanism other than CURVE counts as an unlisted key, whatever its credential
    // holds.
    const auto key = mechanism == "CURVE" ? allowed_->find(credential) : allowed_->end();
    if (key != allowed_->end()) {
        user = key->second;
        return "200";
    }
    if (may_log(key_logged_, host, now)) {
        log_begin(*L::log.dest, "\033[31;1m")
            << "Refused a subscriber from " << printable(host) << ": its key " << z85(credential)
            << " is not among the allowed keys (logged once a minute)"
            << "\033[0m" << std::endl;
    }
    return "400";
}

// Drains the requests until none waits, judging them all by the same `now`. A count above zero
// makes the guard's loop go on looking at its fast interval.
std::size_t ZapHandler::serve(Clock::time_point now)
{
    std::size_t served = 0;
    for (;;) {
        // version, request id, domain, address, identity, mechanism, credentials...
        std::vector<zmq::message_t> request;
        zmq::message_t part;
        // Only the first part is asked for without waiting. ZeroMQ delivers a multipart message
        // whole, so the blocking receives below find their parts already there.
        if (!retry_after_signal<zmq::error_t>([&] { return socket_.recv(part, zmq::recv_flags::dontwait); })) {
            return served;
        }
        request.push_back(std::move(part));
        while (request.back().more()) {
            zmq::message_t next;
            retry_after_signal<zmq::error_t>([&] { return socket_.recv(next, zmq::recv_flags::none); });
            request.push_back(std::move(next));
        }
        // A request always has at least six parts; a shorter one (which libzmq never sends)
        // is still answered, refused, so that the REP socket's turn comes back.
        const bool whole = request.size() >= 6;
        std::string user;
        // A mechanism without credentials sends no seventh part, and decide() then gets an empty
        // one.
        const char* status = whole ? decide(request[3].to_string(), request[5].to_string(),
                                            request.size() > 6 ? request[6].to_string() : "", user, now)
                                   : "400";
        const bool admitted = status[0] == '2';
        // The request id is echoed so that libzmq can match the answer to its question. After the
        // status come its text, the user name and empty metadata.
        const std::array<std::string, 6> reply{
            "1.0", whole ? request[1].to_string() : "", status, admitted ? "OK" : "refused", user, ""};
        for (std::size_t i = 0; i < reply.size(); ++i) {
            // The first five parts promise another and the sixth ends the reply; a REP socket
            // takes the next request only after that.
            const auto flags = i + 1 < reply.size() ? zmq::send_flags::sndmore : zmq::send_flags::none;
            retry_after_signal<zmq::error_t>([&] { return socket_.send(zmq::buffer(reply[i]), flags); });
        }
        ++served;
    }
}

}  // namespace pinpub
