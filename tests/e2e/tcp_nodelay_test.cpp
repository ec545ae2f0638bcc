// Every socket of the running binary sends without Nagle's delay: a reply
// written right behind a report must not wait for the peer's delayed ACK.
// The option is read from the service's own descriptors, copied into the
// test with pidfd_getfd.
#include <gtest/gtest.h>

#include <string>

#include "fakeupstream.h"
#include "orvtest.h"
#include "players.h"

using orvtest::FakeUpstream;

namespace {

using TcpNoDelay = orvtest::PlayerServiceTest;

TEST_F(TcpNoDelay, AcceptedConnectionsAndTheCommandLinkSetIt) {
    start();
    if (orvtest::socketNoDelayOfPeer(service->pid(), 1) == -2) {
        GTEST_SKIP() << "this kernel or user cannot copy another process's descriptors";
    }
    // The link has connected once the heartbeat came.
    ASSERT_FALSE(upstream.waitFor(FakeUpstream::kHeartbeat).empty());
    EXPECT_EQ(orvtest::socketNoDelayOfPeer(service->pid(), upstream.port()), 1) << "command link";

    struct Peer {
        const char* name;
        int port;
    };
    for (const Peer& peer : {Peer{"web player", webPort}, Peer{"app player", appPort}, Peer{"terminal", rtpPort},
                             Peer{"info client", infoPort}}) {
        SCOPED_TRACE(peer.name);
        orvtest::TcpClient client;
        ASSERT_TRUE(client.connect(peer.port));
        // Reported once the service has taken the connection in.
        const std::string port = std::to_string(client.localPort());
        ASSERT_FALSE(info.waitFor(orvtest::isMessage(65601, {{"port", port}, {"state", "0"}})).empty());
        EXPECT_EQ(orvtest::socketNoDelayOfPeer(service->pid(), client.localPort()), 1);
    }
}

}  // namespace
