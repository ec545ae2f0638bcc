// The outgoing connection manager on a private loop.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ClientManager.h"
#include "orvtest.h"

namespace {

using orvtest::Millis;
using orvtest::RecordingConnection;

class ClientManagerTest : public ::testing::Test {
protected:
    // Every test must leave the loop able to close and drain its handles.
    void TearDown() override { EXPECT_TRUE(orvtest::closeAllAndDrain(*loop)); }

    // Records each event of the manager's connections with whether the
    // connection was still in the manager's list at that moment.
    RecordingConnection::Hook journalHook(orv::ClientManager& owner) {
        // Captures owner by reference, so the manager must outlive every event of the connections
        // it hands this hook to.
        return [this, &owner](RecordingConnection& connection, const std::string& event) {
            bool listed = false;
            for (auto& client : owner.Clients()) listed = listed || client.get() == &connection;
            journal.push_back(event + (listed ? " listed" : " unlisted"));
        };
    }

    std::shared_ptr<RecordingConnection> connectTo(int port, orv::ClientManager& owner) {
        // ConnectServer returns right away, before the connect outcome is known. The cast holds
        // because the creator makes RecordingConnection objects.
        return std::static_pointer_cast<RecordingConnection>(
            owner.ConnectServer("127.0.0.1", port, "Link", RecordingConnection::creator(journalHook(owner))));
    }

    orvtest::ConnectionSettings settings;
    std::shared_ptr<uvw::Loop> loop = uvw::Loop::create();
    // Declared after the loop it is built with.
    orv::ClientManager manager{loop};
    std::vector<std::string> journal;
};

TEST_F(ClientManagerTest, RefusedConnectGivesErrorThenRemovalThenCloseAndNeverConnection) {
    // A free port has no listener, so the connect is refused.
    auto connection = connectTo(orvtest::freePort(), manager);
    // The connection is listed as soon as it is started, before its outcome arrives.
    EXPECT_EQ(manager.Clients().size(), 1u);
    EXPECT_TRUE(journal.empty()) << "the failure is reported from the loop";

    ASSERT_TRUE(orvtest::runUntil(*loop, [&] { return connection->closed(); }));
    // The error is raised while the connection is still listed. It is removed from the list before
    // its close event.
    EXPECT_EQ(journal, (std::vector<std::string>{"error listed", "close unlisted"}));
    EXPECT_EQ(connection->errorCodes, std::vector<int>{UV_ECONNREFUSED});
    // The message carries libuv's error code, name and description after "connect error:".
    EXPECT_EQ(connection->GetStreamInfo().message, "connect error:-111 ECONNREFUSED connection refused");
    EXPECT_TRUE(manager.Clients().empty());
}

// A listener whose accept queue is full drops further connection requests,
// so their connect never completes. Connects that complete or fail leave no
// time-out behind.
TEST_F(ClientManagerTest, ConnectNotCompletedInFiveSecondsIsGivenUpWithAnErrorLine) {
    int port = 0;
    // Backlog 0, and listenLoopback writes the bound port into port. Nothing ever accepts, so the
    // queue fills.
    const int listener = orvtest::listenLoopback(port, 0);
    ASSERT_GE(listener, 0);
    std::vector<orvtest::TcpClient> fillers;
    while (fillers.size() < 8) {
        fillers.emplace_back();
        // Filler connects are tried with a 300 ms limit until one cannot complete, up to eight
        // tries.
        if (!fillers.back().connect(port, Millis(300))) break;
    }
    // A failed filler proves the queue is full, so the next connect will hang.
    ASSERT_LT(fillers.size(), 8u) << "the accept queue never filled";

    orvtest::OutputCapture output;
    orvtest::TcpServer server;
    // A good and a refused connect run alongside the hanging one to check that neither leaves a
    // time-out timer behind.
    auto good = std::static_pointer_cast<RecordingConnection>(
        manager.ConnectServer("127.0.0.1", server.port(), "Good", RecordingConnection::creator()));
    auto refused = std::static_pointer_cast<RecordingConnection>(
        manager.ConnectServer("127.0.0.1", orvtest::freePort(), "Refused", RecordingConnection::creator()));
    const auto begun = std::chrono::steady_clock::now();
    auto connection = connectTo(port, manager);
    // Allows up to 10 s for a 5 s time-out, so scheduling delays do not fail the test.
    ASSERT_TRUE(orvtest::runUntil(*loop, [&] { return connection->closed(); }, Millis(10000)));
    // The loop's clock was last read at the start of its turn, a little before.
    const auto waited = std::chrono::steady_clock::now() - begun;
    // One second of slack, since the loop's clock can lag the steady clock.
    EXPECT_GE(waited, Millis(orv::ClientManager::kConnectTimeoutMilli - 1000));
    // A timed-out connect produces only a close, not an error, and it is already unlisted by then.
    EXPECT_EQ(journal, std::vector<std::string>{"close unlisted"});
    EXPECT_EQ(connection->GetStreamInfo().message, "connect timeout");
    EXPECT_TRUE(output.waitErr("client(Link) connect to 127.0.0.1:" + std::to_string(port) +
                               " not completed in 5000 ms, given up"));
    // One line only, so the good and refused connects produced no time-out report.
    EXPECT_EQ(output.countErr("not completed in"), 1);

    EXPECT_EQ(good->count("connect"), 1);
    EXPECT_TRUE(refused->closed());
    good->Close();
    ASSERT_TRUE(orvtest::runUntil(*loop, [&] { return good->closed(); }));
    // With every connection closed, a live loop would mean some handle, such as a time-out timer,
    // was left open.
    EXPECT_FALSE(loop->alive()) << "a handle is left open";
    EXPECT_TRUE(manager.Clients().empty());
    ::close(listener);
}

TEST_F(ClientManagerTest, GoodConnectRecordsTheAddressConnectsAndStartsReading) {
    orvtest::TcpServer server;
    auto connection = connectTo(server.port(), manager);
    // The state is "-1" until the connect completes on the loop.
    EXPECT_EQ(connection->GetStreamInfo().state, "-1") << "returned before it is connected";

    ASSERT_TRUE(orvtest::runUntil(*loop, [&] { return connection->count("connect") == 1; }));
    EXPECT_EQ(journal, std::vector<std::string>{"connect listed"});
    EXPECT_EQ(connection->GetStreamInfo().ip, "127.0.0.1");
    EXPECT_EQ(connection->GetStreamInfo().port, std::to_string(server.port()));
    EXPECT_EQ(connection->GetStreamInfo().state, "0");

    // The connect was queued by the kernel, so the server accepts it now.
    orvtest::TcpClient peer = server.accept();
    ASSERT_TRUE(peer.send("answer"));
    EXPECT_TRUE(orvtest::runUntil(*loop, [&] { return connection->received == "answer"; }));

    peer.close();
    ASSERT_TRUE(orvtest::runUntil(*loop, [&] { return connection->closed(); }));
    // A peer's orderly close gives "connect end!" and removes the connection from the list.
    EXPECT_EQ(connection->GetStreamInfo().message, "connect end!");
    EXPECT_TRUE(manager.Clients().empty());
}

TEST_F(ClientManagerTest, OutgoingConnectionsSendWithoutNagleDelay) {
    orvtest::TcpServer server;
    auto connection = connectTo(server.port(), manager);
    ASSERT_TRUE(orvtest::runUntil(*loop, [&] { return connection->count("connect") == 1; }));
    EXPECT_EQ(orvtest::tcpNoDelay(*connection), 1);
}

TEST_F(ClientManagerTest, TwoConnectsToOneAddressMakeTwoIndependentConnections) {
    orvtest::TcpServer server;
    auto first = connectTo(server.port(), manager);
    auto second = connectTo(server.port(), manager);
    ASSERT_NE(first, second);
    // Two connects to one address each get their own object and ID.
    EXPECT_NE(first->ID(), second->ID());
    ASSERT_TRUE(orvtest::runUntil(*loop, [&] { return first->count("connect") + second->count("connect") == 2; }));
    orvtest::TcpClient peerA = server.accept();
    orvtest::TcpClient peerB = server.accept();
    ASSERT_TRUE(peerA.connected() && peerB.connected());

    // Write returns the number of bytes it takes, which here is the whole message.
    ASSERT_EQ(first->Write("to first", 8, false), 8);
    ASSERT_EQ(second->Write("to second", 9, false), 9);
    // Accept order need not follow connect order: match by content.
    std::vector<std::string> got = {peerA.recvSome(), peerB.recvSome()};
    // Sorted so the comparison ignores which peer got which message.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"to first", "to second"}));

    first->Close();
    ASSERT_TRUE(orvtest::runUntil(*loop, [&] { return first->closed(); }));
    EXPECT_FALSE(second->closed());
    // Closing one connection removes only that one from the list.
    EXPECT_EQ(manager.Clients(), std::vector<std::shared_ptr<orv::BaseProtocol>>{second});
}

TEST_F(ClientManagerTest, SecondSetupOnceClosesTheConnectionsOfTheFirstInstance) {
    // Requires that no earlier test in this process left an instance.
    EXPECT_EQ(orv::ClientManager::Instance(), nullptr);
    orvtest::TcpServer server;
    orv::ClientManager::SetupOnce(loop);
    orv::ClientManager* firstInstance = orv::ClientManager::Instance();
    ASSERT_NE(firstInstance, nullptr);
    auto connection = std::static_pointer_cast<RecordingConnection>(
        firstInstance->ConnectServer("127.0.0.1", server.port(), "Link", RecordingConnection::creator()));
    ASSERT_TRUE(orvtest::runUntil(*loop, [&] { return connection->count("connect") == 1; }));

    // A second SetupOnce replaces the first instance and closes the connections it made.
    orv::ClientManager::SetupOnce(loop);
    ASSERT_NE(orv::ClientManager::Instance(), nullptr);
    // The old manager is gone; the close of its connection must not reach it.
    ASSERT_TRUE(orvtest::runUntil(*loop, [&] { return connection->closed(); }));
    // The new instance starts with an empty list; the old connection's close is not added to it.
    EXPECT_TRUE(orv::ClientManager::Instance()->Clients().empty());

    // Leaves no instance holding this test's loop.
    orv::ClientManager::SetupOnce(nullptr);
}

}  // namespace
