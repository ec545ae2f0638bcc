// The socket of an ended connection on a private loop: what it still sends,
// when it lets go, and what it refuses to hold.
#include "ClosingSocket.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include "orvtest.h"

using orvtest::Millis;

namespace {

class ClosingSocketTest : public ::testing::Test {
protected:
    // Listens on loopback and accepts one peer, so each test starts with a connected server-side
    // handle in accepted.
    void SetUp() override {
        listener = loop->resource<uvw::TCPHandle>();
        ASSERT_TRUE(listener->bind("127.0.0.1", port));
        // Each accept overwrites accepted with a new handle. The descriptor-limit test relies on
        // this by clearing it and waiting for the next one.
        listener->on<uvw::ListenEvent>([this](uvw::ListenEvent&, uvw::TCPHandle& server) {
            accepted = loop->resource<uvw::TCPHandle>();
            server.accept(*accepted);
        });
        ASSERT_TRUE(listener->listen());
        ASSERT_TRUE(peer.connect(port));
        ASSERT_TRUE(orvtest::runUntil(*loop, [&] { return accepted != nullptr; }));
    }

    // ClosingSocket keeps process-wide counts of the sockets it holds and the bytes they still
    // have to send, and both must be back to zero after every test.
    void TearDown() override {
        EXPECT_TRUE(orvtest::closeAllAndDrain(*loop));
        EXPECT_EQ(orv::ClosingSocket::Count(), 0u);
        EXPECT_EQ(orv::ClosingSocket::Bytes(), 0u);
    }

    std::shared_ptr<uvw::Loop> loop = uvw::Loop::create();
    int port = orvtest::freePort();
    std::shared_ptr<uvw::TCPHandle> listener;
    std::shared_ptr<uvw::TCPHandle> accepted;
    orvtest::TcpClient peer;
};

TEST_F(ClosingSocketTest, SendsItsBytesThenItsEndAndLetsGoWhenThePeerCloses) {
    // The peer's own bytes, unread when the handle closes, are read and
    // dropped rather than answered with a reset.
    ASSERT_TRUE(peer.send(std::string(100000, 'p')));
    std::string last(300000, 'x');
    last += "end";
    // Hands over the socket with its last bytes and a time limit of 5000.
    ASSERT_TRUE(orv::ClosingSocket::TakeOver(*accepted, std::vector<char>(last.begin(), last.end()), 5000));
    // The caller closes its handle at once. Count of 1 shows ClosingSocket keeps the socket open
    // on its own after that.
    accepted->close();
    EXPECT_EQ(orv::ClosingSocket::Count(), 1u);

    std::string got;
    ASSERT_TRUE(orvtest::receiveUntilClosed(*loop, peer.fd(), got));
    EXPECT_TRUE(got == last);
    // Byte count zero means the buffer was released once fully written, even though the socket is
    // still held.
    EXPECT_EQ(orv::ClosingSocket::Bytes(), 0u) << "freed once written";
    peer.close();
    // Released within 1000 ms of the peer's close, far under the time limit given to TakeOver.
    EXPECT_TRUE(orvtest::runUntil(*loop, [] { return orv::ClosingSocket::Count() == 0; }, Millis(1000)))
        << "let go at the peer's end, long before its time limit";
}

TEST_F(ClosingSocketTest, PeerThatEndedItsSideFirstStillGetsEveryByte) {
    // Its end arrives long before the kernel can take all that is sent.
    ASSERT_TRUE(peer.send("bye"));
    // The peer's write side is ended before the takeover, so its end of stream arrives first.
    ASSERT_EQ(::shutdown(peer.fd(), SHUT_WR), 0);
    // 16 MiB plus a marker, far more than the kernel can take at once, so sending continues after
    // the peer's end is seen.
    std::string last(16 * 1024 * 1024, 'x');
    last += "end";
    ASSERT_TRUE(orv::ClosingSocket::TakeOver(*accepted, std::vector<char>(last.begin(), last.end()), 5000));
    accepted->close();
    std::string got;
    ASSERT_TRUE(orvtest::receiveUntilClosed(*loop, peer.fd(), got));
    EXPECT_EQ(got.size(), last.size());
    EXPECT_TRUE(got == last);
}

TEST_F(ClosingSocketTest, RefusesMoreBytesThanItsBoundAndLeavesTheSocketToTheCaller) {
    // One byte over the bound makes TakeOver refuse the socket.
    std::vector<char> tooMany(orv::ClosingSocket::kMaxBytes + 1, 'x');
    EXPECT_FALSE(orv::ClosingSocket::TakeOver(*accepted, std::move(tooMany), 5000));
    EXPECT_EQ(orv::ClosingSocket::Count(), 0u);
    EXPECT_EQ(orv::ClosingSocket::Bytes(), 0u);
    // The caller's handle still works.
    std::string hello = "hello";
    // After a refusal the handle is still the caller's and can still write.
    accepted->write(hello.data(), static_cast<unsigned int>(hello.size()));
    std::string got;
    EXPECT_TRUE(orvtest::runUntil(*loop, [&] {
        got += peer.recvAvailable();
        return got == hello;
    }));
}

TEST_F(ClosingSocketTest, KeepsNoMoreSocketsThanAQuarterOfTheDescriptorLimit) {
    // Before the first look at the limit, which is taken once per process.
    rlimit files{};
    // The soft limit is set to 80 before MaxSockets is first called. The limit is read once per
    // process, so this must come first.
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    files.rlim_cur = 80;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
    // 80 / 4 = 20 sockets.
    ASSERT_EQ(orv::ClosingSocket::MaxSockets(), 20u);

    std::vector<orvtest::TcpClient> peers;
    std::vector<std::shared_ptr<uvw::TCPHandle>> handles{accepted};
    // Makes 21 server-side handles, counting the one from SetUp, one more than the cap.
    while (handles.size() < 21) {
        accepted = nullptr;
        peers.emplace_back();
        ASSERT_TRUE(peers.back().connect(port));
        ASSERT_TRUE(orvtest::runUntil(*loop, [&] { return accepted != nullptr; }));
        handles.push_back(accepted);
    }
    for (size_t i = 0; i < handles.size(); ++i) {
        // The first 20 are taken and the 21st is refused. Every handle is closed by the caller
        // either way.
        EXPECT_EQ(orv::ClosingSocket::TakeOver(*handles[i], std::vector<char>(1, 'x'), 5000), i < 20) << i;
        handles[i]->close();
    }
    EXPECT_EQ(orv::ClosingSocket::Count(), 20u);
}

}  // namespace
