// The addresses of a tcp://HOST:PORT endpoint, from the system's resolver.
#include "sub/address_list.h"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <utility>

namespace pinpub::sub {

namespace {

struct AddrinfoDeleter {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};

}  // namespace

AddressList::AddressList(std::string endpoint) : endpoint_(std::move(endpoint))
{
    resolve();
}

void AddressList::resolve()
{
    const size_t start = endpoint_.find("://") + 3;
    const size_t colon = endpoint_.rfind(':');
    std::string host = endpoint_.substr(start, colon - start);
    const std::string port = endpoint_.substr(colon + 1);
    const bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) {
        // getaddrinfo takes an IPv6 address without its brackets; they are put back when an entry
        // is built.
        host = host.substr(1, host.size() - 2);
    }

    entries_.clear();
    ipv6_.clear();
    index_ = 0;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // One socket type, or the resolver would list each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) == 0) {
        const std::unique_ptr<addrinfo, AddrinfoDeleter> owner(found);
        for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
            char text[NI_MAXHOST];
            if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) {
                continue;
            }
            const bool v6 = a->ai_family == AF_INET6;
            const std::string entry = "tcp://" + (v6 ? "[" + std::string(text) + "]" : std::string(text)) + ":" + port;
            // Drops repeats but keeps the resolver's order; ipv6_ grows in step with entries_, so
            // one index serves both.
            if (std::find(entries_.begin(), entries_.end(), entry) == entries_.end()) {
                entries_.push_back(entry);
                ipv6_.push_back(v6);
            }
        }
    }
    // A failed lookup ends here too, so entries_ is never empty and index_ 0 is valid after every
    // resolve().
    if (entries_.size() <= 1) {
        // One address or none: the endpoint as given, for libzmq to resolve at every retry.
        const bool v6 = bracketed || (!ipv6_.empty() && ipv6_.front());
        entries_.assign(1, endpoint_);
        ipv6_.assign(1, v6);
    }
}

bool AddressList::advance()
{
    // With three entries, two calls return true (index 1, then 2); the third looks the host up
    // again, starts over at 0 and returns false.
    if (index_ + 1 < entries_.size()) {
        ++index_;
        return true;
    }
    resolve();
    return false;
}

}  // namespace pinpub::sub
