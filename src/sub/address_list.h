// The addresses that pinpub-sub tries, one at a time, for a tcp://HOST:PORT endpoint. libzmq
// connects to the first address a name resolves to and no other, so a name that resolves to
// ::1 and then 127.0.0.1 (localhost on a stock Debian) never reaches a daemon that listens on
// IPv4 only. When the host resolves to several addresses, each is tried in the resolver's
// order as a numeric endpoint; when it resolves to one, or not at all, the endpoint itself is
// the only entry, so that libzmq resolves it again at each of its retries (a name that comes
// to resolve later, or differently, is still found).
#pragma once

#include <string>
#include <vector>

namespace pinpub::sub {

class AddressList {
public:
    // Resolves the host of `endpoint` (tcp://HOST:PORT, checked before).
    explicit AddressList(std::string endpoint);

    // The endpoint to connect to now.
    const std::string& current() const { return entries_[index_]; }
    // True when there is more than one address to try.
    bool several() const { return entries_.size() > 1; }
    // True when the current entry is an IPv6 address (or a name whose only address is one).
    bool current_is_ipv6() const { return ipv6_[index_]; }

    // Moves on to the next address. After the last one, resolves the host again, starts from
    // its first address and returns false: a whole round has been tried.
    bool advance();

private:
    void resolve();

    const std::string endpoint_;
    std::vector<std::string> entries_;
    std::vector<bool> ipv6_;
    size_t index_ = 0;
};

}  // namespace pinpub::sub
