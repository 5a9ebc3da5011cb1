// The memory guard's view of the public port, on real TCP sockets of this process on
// 127.0.0.1: the connections of a port found among the process's descriptors with the bytes
// each sent, a shed connection ended for its peer, and a descriptor that now holds another
// connection left alone.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "base/fd.h"
#include "guard/public_connections.h"
#include "guard/resident_memory.h"

namespace {

using pinpub::Fd;

sockaddr_in loopback(unsigned port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

class PortTest : public ::testing::Test {
protected:
    PortTest() : listener_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address = loopback(0);
        socklen_t size = sizeof address;
        if (bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            listen(listener_.get(), 8) != 0 ||
            getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            ADD_FAILURE() << "no listening socket on 127.0.0.1";
        }
        port_ = ntohs(address.sin_port);
    }

    // A client connection and the accepted end, after the client sent `bytes` bytes.
    std::pair<Fd, Fd> connection(std::size_t bytes)
    {
        Fd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const sockaddr_in address = loopback(port_);
        EXPECT_EQ(connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        Fd accepted(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        const std::string data(bytes, 'x');
        EXPECT_EQ(write(client.get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
        // The bytes have arrived once the accepted end can read them all.
        std::string area(bytes, '\0');
        std::size_t got = 0;
        while (got < bytes) {
            pollfd item{accepted.get(), POLLIN, 0};
            if (poll(&item, 1, 5000) <= 0) {
                break;
            }
            const ssize_t n = recv(accepted.get(), &area[got], bytes - got, MSG_PEEK);
            if (n <= 0 || static_cast<std::size_t>(n) == got) {
                break;
            }
            got = static_cast<std::size_t>(n);
        }
        return {std::move(client), std::move(accepted)};
    }

    std::vector<pinpub::PublicConnection> found() const { return pinpub::public_connections(port_); }

    Fd listener_;
    unsigned port_ = 0;
};

TEST_F(PortTest, FindsEachConnectionWithTheBytesItSent)
{
    auto quiet = connection(1);
    auto busy = connection(100000);
    const auto connections = found();
    // The listening socket and the clients' own ends (another local port) are not among them.
    ASSERT_EQ(connections.size(), 2u);
    const auto busy_one = std::find_if(connections.begin(), connections.end(),
                                       [&](const pinpub::PublicConnection& c) { return c.fd == busy.second.get(); });
    ASSERT_NE(busy_one, connections.end());
    EXPECT_GE(busy_one->bytes_received, 100000u);
    EXPECT_EQ(busy_one->host(), "127.0.0.1");
    EXPECT_EQ(busy_one->address().rfind("127.0.0.1:", 0), 0u);
    for (const auto& c : connections) {
        if (c.fd == quiet.second.get()) {
            EXPECT_LT(c.bytes_received, 100u);
        }
    }
}

TEST_F(PortTest, ShedEndsTheConnectionForItsPeer)
{
    auto [client, accepted] = connection(10);
    const auto connections = found();
    ASSERT_EQ(connections.size(), 1u);
    ASSERT_TRUE(pinpub::shed(connections.front(), port_));
    char byte = 0;
    pollfd item{client.get(), POLLIN, 0};
    ASSERT_EQ(poll(&item, 1, 5000), 1);
    EXPECT_EQ(read(client.get(), &byte, 1), 0) << "the peer did not see the end";
}

// libzmq may close a descriptor and a newer connection take its number between the look and
// the cut: the cut leaves the newer connection alone.
TEST_F(PortTest, DescriptorReusedByAnotherConnectionIsLeftAlone)
{
    auto old_pair = connection(10);
    const auto seen = found();
    ASSERT_EQ(seen.size(), 1u);
    auto newer = connection(10);
    // The old connection's end closed and the newer one's under its number, in one step.
    const int number = old_pair.second.release();
    ASSERT_EQ(dup2(newer.second.get(), number), number);
    const Fd reused(number);
    EXPECT_FALSE(pinpub::shed(seen.front(), port_));
    char byte = 0;
    EXPECT_EQ(recv(newer.first.get(), &byte, 1, MSG_DONTWAIT), -1) << "the newer connection was cut";
    EXPECT_EQ(errno, EAGAIN);
}

TEST(ResidentMemoryTest, GrowsWithTouchedMemory)
{
    const pinpub::ResidentMemory memory;
    const std::size_t before = memory.bytes();
    EXPECT_GT(before, 0u);
    std::vector<char> block(32 * 1024 * 1024, 1);
    EXPECT_GE(memory.bytes(), before + block.size() / 2);
    EXPECT_EQ(block[block.size() - 1], 1);
}

}  // namespace
