// The outgoing connection manager on a private loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "ClientManager.h"
#include "orvtest.h"

namespace {

using orvtest::RecordingConnection;

class ClientManagerTest : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_TRUE(orvtest::closeAllAndDrain(*loop)); }

    // Records each event of the manager's connections with whether the
    // connection was still in the manager's list at that moment.
    RecordingConnection::Hook journalHook(orv::ClientManager& owner) {
        return [this, &owner](RecordingConnection& connection, const std::string& event) {
            bool listed = false;
            for (auto& client : owner.Clients()) listed = listed || client.get() == &connection;
            journal.push_back(event + (listed ? " listed" : " unlisted"));
        };
    }

    std::shared_ptr<RecordingConnection> connectTo(int port, orv::ClientManager& owner) {
        return std::static_pointer_cast<RecordingConnection>(
            owner.ConnectServer("127.0.0.1", port, "Link", RecordingConnection::creator(journalHook(owner))));
    }

    orvtest::ConnectionSettings settings;
    std::shared_ptr<uvw::Loop> loop = uvw::Loop::create();
    orv::ClientManager manager{loop};
    std::vector<std::string> journal;
};

TEST_F(ClientManagerTest, RefusedConnectGivesErrorThenRemovalThenCloseAndNeverConnection) {
    auto connection = connectTo(orvtest::freePort(), manager);
    EXPECT_EQ(manager.Clients().size(), 1u);
    EXPECT_TRUE(journal.empty()) << "the failure is reported from the loop";

    ASSERT_TRUE(orvtest::runUntil(*loop, [&] { return connection->closed(); }));
    EXPECT_EQ(journal, (std::vector<std::string>{"error listed", "close unlisted"}));
    EXPECT_EQ(connection->errorCodes, std::vector<int>{UV_ECONNREFUSED});
    EXPECT_EQ(connection->GetStreamInfo().message, "connect error:-111 ECONNREFUSED connection refused");
    EXPECT_TRUE(manager.Clients().empty());
}

TEST_F(ClientManagerTest, GoodConnectRecordsTheAddressConnectsAndStartsReading) {
    orvtest::TcpServer server;
    auto connection = connectTo(server.port(), manager);
    EXPECT_EQ(connection->GetStreamInfo().state, "-1") << "returned before it is connected";

    ASSERT_TRUE(orvtest::runUntil(*loop, [&] { return connection->count("connect") == 1; }));
    EXPECT_EQ(journal, std::vector<std::string>{"connect listed"});
    EXPECT_EQ(connection->GetStreamInfo().ip, "127.0.0.1");
    EXPECT_EQ(connection->GetStreamInfo().port, std::to_string(server.port()));
    EXPECT_EQ(connection->GetStreamInfo().state, "0");

    orvtest::TcpClient peer = server.accept();
    ASSERT_TRUE(peer.send("answer"));
    EXPECT_TRUE(orvtest::runUntil(*loop, [&] { return connection->received == "answer"; }));

    peer.close();
    ASSERT_TRUE(orvtest::runUntil(*loop, [&] { return connection->closed(); }));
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
    EXPECT_NE(first->ID(), second->ID());
    ASSERT_TRUE(orvtest::runUntil(*loop, [&] { return first->count("connect") + second->count("connect") == 2; }));
    orvtest::TcpClient peerA = server.accept();
    orvtest::TcpClient peerB = server.accept();
    ASSERT_TRUE(peerA.connected() && peerB.connected());

    ASSERT_EQ(first->Write("to first", 8, false), 8);
    ASSERT_EQ(second->Write("to second", 9, false), 9);
    // Accept order need not follow connect order: match by content.
    std::vector<std::string> got = {peerA.recvSome(), peerB.recvSome()};
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"to first", "to second"}));

    first->Close();
    ASSERT_TRUE(orvtest::runUntil(*loop, [&] { return first->closed(); }));
    EXPECT_FALSE(second->closed());
    EXPECT_EQ(manager.Clients(), std::vector<std::shared_ptr<orv::BaseProtocol>>{second});
}

TEST_F(ClientManagerTest, SecondSetupOnceClosesTheConnectionsOfTheFirstInstance) {
    EXPECT_EQ(orv::ClientManager::Instance(), nullptr);
    orvtest::TcpServer server;
    orv::ClientManager::SetupOnce(loop);
    orv::ClientManager* firstInstance = orv::ClientManager::Instance();
    ASSERT_NE(firstInstance, nullptr);
    auto connection = std::static_pointer_cast<RecordingConnection>(
        firstInstance->ConnectServer("127.0.0.1", server.port(), "Link", RecordingConnection::creator()));
    ASSERT_TRUE(orvtest::runUntil(*loop, [&] { return connection->count("connect") == 1; }));

    orv::ClientManager::SetupOnce(loop);
    ASSERT_NE(orv::ClientManager::Instance(), nullptr);
    // The old manager is gone; the close of its connection must not reach it.
    ASSERT_TRUE(orvtest::runUntil(*loop, [&] { return connection->closed(); }));
    EXPECT_TRUE(orv::ClientManager::Instance()->Clients().empty());

    // Leaves no instance holding this test's loop.
    orv::ClientManager::SetupOnce(nullptr);
}

}  // namespace
