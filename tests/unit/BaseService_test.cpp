// The listening service base on a private loop: accept path, time-out sweep,
// per-connection operations, short-lived peers and replacing a service.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "BaseService.h"
#include "orvtest.h"

namespace {

using orvtest::Millis;
using orvtest::RecordingConnection;

// Journals each OnListen as "listen <stream id>" into a vector the caller owns, so that vector
// must outlive the service. client() casts list entries back to RecordingConnection, which holds
// only for connections made by RecordingConnection::creator.
class RecordingService : public orv::BaseService {
public:
    RecordingService(const std::string& name, int port, std::shared_ptr<uvw::Loop> loop,
                     std::vector<std::string>& journal)
        : BaseService(name, port, std::move(loop)), _journal(journal) {}

    // The first test shows this runs after the creator hook has seen "connect", so each accepted
    // connection journals "connect …" and then "listen …".
    void OnListen(std::shared_ptr<orv::BaseProtocol> connection) override {
        _journal.push_back("listen " + connection->GetStreamInfo().targetID);
    }

    std::shared_ptr<RecordingConnection> client(size_t index) const {
        // Clients().at throws std::out_of_range for an index past the end, so asking for a
        // connection that was never accepted fails loudly.
        return std::static_pointer_cast<RecordingConnection>(Clients().at(index));
    }

private:
    std::vector<std::string>& _journal;
};

// Reads the ephemeral port the kernel gave the test peer's socket. The accepted side records this
// port as its remote port, so the test can build the expected "ip:port" text.
int localPort(const orvtest::TcpClient& client) {
    sockaddr_in addr{};
    socklen_t length = sizeof(addr);
    getsockname(client.fd(), reinterpret_cast<sockaddr*>(&addr), &length);
    // sin_port is in network byte order, so it is converted before use.
    return ntohs(addr.sin_port);
}

class BaseServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The hook runs for every event of every accepted connection. A "close" records the stream
        // id. Any other event except "connect" is ignored. A "connect" keeps a strong reference in
        // made, so tests can inspect the connection after the service drops it, and journals
        // whether the service already lists it.
        service.Init(RecordingConnection::creator([this](RecordingConnection& connection, const std::string& event) {
            if (event == "close") closedIDs.push_back(connection.GetStreamInfo().targetID);
            if (event != "connect") return;
            made.push_back(std::static_pointer_cast<RecordingConnection>(connection.shared_from_this()));
            bool listed = false;
            // Compares raw addresses. The first test expects "listed", which shows a connection
            // joins Clients() before its connect event is raised.
            for (auto& client : service.Clients()) listed = listed || client.get() == &connection;
            journal.push_back("connect " + connection.GetStreamInfo().targetID + " from " +
                              connection.GetStreamInfo().ip + ":" + connection.GetStreamInfo().port +
                              (listed ? " listed" : " unlisted"));
        }));
    }

    // Every test must leave the loop able to close and drain its handles; a handle that stays open
    // fails the test here.
    void TearDown() override { EXPECT_TRUE(orvtest::closeAllAndDrain(*loop)); }

    // A peer connected to the service and accepted by it.
    orvtest::TcpClient accepted() {
        // Waiting for exactly one more client keeps this correct when earlier peers are still
        // listed.
        size_t before = service.Clients().size();
        orvtest::TcpClient peer;
        EXPECT_TRUE(peer.connect(port));
        // The returned peer must stay alive, since its destruction would close the socket and the
        // service would see the peer leave.
        EXPECT_TRUE(orvtest::runUntil(*loop, [&] { return service.Clients().size() == before + 1; }));
        return peer;
    }

    // Its dir() is where the receive dumps land, as the SaveDataByTargetID test reads under
    // settings.dir() + "/data".
    orvtest::ConnectionSettings settings;
    std::shared_ptr<uvw::Loop> loop = uvw::Loop::create();
    int port = orvtest::freePort();
    std::vector<std::string> journal;
    std::vector<std::shared_ptr<RecordingConnection>> made;
    // Stream ids of the connections in the order their close events came.
    std::vector<std::string> closedIDs;
    // Declared last, so it is built after the loop, port and journal it uses and destroyed before
    // them.
    RecordingService service{"Test", port, loop, journal};
};

TEST_F(BaseServiceTest, AcceptRecordsTheAddressThenConnectsThenListensThenReads) {
    orvtest::TcpClient peer = accepted();
    auto connection = service.client(0);
    const std::string id = connection->GetStreamInfo().targetID;
    EXPECT_EQ(journal, (std::vector<std::string>{"connect " + id + " from 127.0.0.1:" +
                                                     std::to_string(localPort(peer)) + " listed",
                                                 "listen " + id}));
    // "0" is the state once accepted, in contrast to the "-1" an outgoing connection shows before
    // its connect completes.
    EXPECT_EQ(connection->GetStreamInfo().state, "0");

    ASSERT_TRUE(peer.send("ping"));
    EXPECT_TRUE(orvtest::runUntil(*loop, [&] { return connection->received == "ping"; }));
}

// Peers that wait in the kernel's backlog are taken a bounded number per
// loop turn, so that one turn never accepts without end; the listener is
// watched again after each pause, until the backlog is empty.
TEST_F(BaseServiceTest, BacklogIsAcceptedABoundedNumberPerLoopTurn) {
    // With a bound of N per turn, 3N+10 peers need at least four accepting turns, so the per-turn
    // limit is exercised more than once.
    const int kPeers = 3 * orv::BaseService::kAcceptsPerTurn + 10;
    std::vector<orvtest::TcpClient> peers(kPeers);
    // The kernel completes each handshake on its own and queues the peers before the loop runs
    // once, so the whole backlog is waiting at the first turn.
    for (auto& peer : peers) ASSERT_TRUE(peer.connect(port));

    std::vector<size_t> perTurn;
    size_t before = 0;
    // The 1000-turn cap turns a stalled accept path into a failed ASSERT rather than a hang.
    for (int turn = 0; turn < 1000 && service.Clients().size() < peers.size(); ++turn) {
        loop->runNoWait();
        // Turns that accept nothing are skipped, so perTurn records only turns that took peers.
        if (service.Clients().size() == before) continue;
        perTurn.push_back(service.Clients().size() - before);
        before = service.Clients().size();
    }
    ASSERT_EQ(service.Clients().size(), peers.size()) << "every peer accepted in the end";
    for (size_t accepted : perTurn) EXPECT_LE(accepted, static_cast<size_t>(orv::BaseService::kAcceptsPerTurn));
    // The first turn takes exactly the bound, which proves the backlog held more than one turn's
    // worth.
    EXPECT_EQ(perTurn.front(), static_cast<size_t>(orv::BaseService::kAcceptsPerTurn));
    // Each accepted peer adds one "connect" and one "listen" entry.
    EXPECT_EQ(journal.size(), 2 * peers.size()) << "each one connected and listened";

    // A later peer is still accepted, at once.
    orvtest::TcpClient late = accepted();
    EXPECT_TRUE(late.connected());
}

TEST_F(BaseServiceTest, AcceptedConnectionsSendWithoutNagleDelay) {
    orvtest::TcpClient first = accepted();
    orvtest::TcpClient second = accepted();
    EXPECT_EQ(orvtest::tcpNoDelay(*service.client(0)), 1);
    EXPECT_EQ(orvtest::tcpNoDelay(*service.client(1)), 1);
}

// The process counts its open listeners: a port in use, or an address that
// cannot be bound, opens none (and binds nothing elsewhere).
TEST_F(BaseServiceTest, OnlyListenersThatOpenAreCounted) {
    EXPECT_TRUE(service.Listening());
    // Baseline taken after the fixture's own listener opened, so only the listeners made below
    // change it.
    const int open = orv::BaseService::OpenListeners();
    struct Case {
        const char* name;
        std::string address;
        int port;
    };
    // The first case binds the fixture's port on all addresses and fails because the port is
    // taken. The second fails before any bind because the text is not an address.
    const Case cases[] = {{"port in use", "0.0.0.0", port}, {"not an address", "no-such-address", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> unused;
        // Each failed service is destroyed at the end of its iteration, and the count must still
        // equal the baseline.
        RecordingService failed("Failed", c.port, loop, unused);
        // Set before Init, which is where binding and listening happen.
        failed.SetBindAddress(c.address);
        failed.Init(RecordingConnection::creator());
        EXPECT_FALSE(failed.Listening());
        EXPECT_EQ(orv::BaseService::OpenListeners(), open);
    }
    {
        std::vector<std::string> unused;
        const int loopbackPort = orvtest::freePort();
        RecordingService local("Local", loopbackPort, loop, unused);
        local.SetBindAddress("127.0.0.1");
        local.Init(RecordingConnection::creator());
        EXPECT_TRUE(local.Listening());
        EXPECT_EQ(orv::BaseService::OpenListeners(), open + 1);
        orvtest::TcpClient peer;
        // The connect completes in the kernel backlog without the loop running. Shutdown with that
        // peer still pending must still bring the count back down.
        EXPECT_TRUE(peer.connect(loopbackPort));
        local.Shutdown();
        EXPECT_EQ(orv::BaseService::OpenListeners(), open);
    }
    // After local is destroyed the count stays the same, so destroying a service that was already
    // shut down does not lower the count a second time.
    EXPECT_EQ(orv::BaseService::OpenListeners(), open);
}

TEST_F(BaseServiceTest, CheckAllTimeoutClosesEveryTimedOutConnectionInAcceptOrder) {
    orvtest::TcpClient first = accepted();
    orvtest::TcpClient second = accepted();
    orvtest::TcpClient third = accepted();
    orvtest::TcpClient fourth = accepted();
    auto a = service.client(0);
    auto b = service.client(1);
    auto c = service.client(2);
    auto d = service.client(3);
    // A time-out of 0 has expired once any time passes, while b's value keeps it far from expiring
    // during the test.
    a->SetTimeoutValue(0);
    b->SetTimeoutValue(100000);
    c->SetTimeoutValue(0);
    d->SetTimeoutValue(0);
    // Lets time pass so the zero time-outs are due when the sweep runs.
    orvtest::runFor(*loop, Millis(5));

    // The sweep only begins the closes. Connections leave Clients() with their close events, which
    // need loop turns.
    service.CheckAllTimeout();
    EXPECT_EQ(service.Clients().size(), 4u) << "a connection leaves the list with its close event";
    ASSERT_TRUE(orvtest::runUntil(*loop, [&] { return a->closed() && c->closed() && d->closed(); }));
    // Closed in one sweep, and their close events (and so their reports) in accept order.
    const std::vector<std::string> acceptOrder = {a->GetStreamInfo().targetID, c->GetStreamInfo().targetID,
                                                  d->GetStreamInfo().targetID};
    EXPECT_EQ(closedIDs, acceptOrder);
    // Each connection closed by the sweep carries this message, while the untouched b keeps an
    // empty one.
    for (auto& connection : {a, c, d}) EXPECT_EQ(connection->GetStreamInfo().message, "Timeout other");
    EXPECT_EQ(b->GetStreamInfo().message, "");
    EXPECT_FALSE(b->closed());
    EXPECT_EQ(service.Clients(), (std::vector<std::shared_ptr<orv::BaseProtocol>>{b}));
    EXPECT_TRUE(first.waitClosed());
    EXPECT_TRUE(third.waitClosed());
    EXPECT_TRUE(fourth.waitClosed());

    // A second sweep over the remaining connection must not close it.
    service.CheckAllTimeout();
    orvtest::runFor(*loop, Millis(5));
    EXPECT_FALSE(b->closed());
}

TEST_F(BaseServiceTest, SaveDataByTargetIdAndGetAllStreamInfoReachTheListedConnections) {
    // Holds one existing entry so the test can show GetAllStreamInfo appends to the vector rather
    // than replacing it.
    std::vector<StreamInfo> infos(1);
    infos[0].targetID = "kept";
    std::vector<std::string> idleJournal;
    // Never initialised, so it has no clients and adds nothing.
    RecordingService idle("Idle", orvtest::freePort(), loop, idleJournal);
    idle.GetAllStreamInfo(infos);
    EXPECT_EQ(infos.size(), 1u);

    orvtest::TcpClient first = accepted();
    orvtest::TcpClient second = accepted();
    auto a = service.client(0);
    auto b = service.client(1);
    service.GetAllStreamInfo(infos);
    ASSERT_EQ(infos.size(), 3u);
    EXPECT_EQ(infos[0].targetID, "kept");
    // A connection's targetID is the decimal form of its ID(), and entries follow accept order.
    EXPECT_EQ(infos[1].targetID, std::to_string(a->ID()));
    EXPECT_EQ(infos[2].targetID, std::to_string(b->ID()));

    // An id no connection has is ignored and creates no dump file.
    service.SaveDataByTargetID(b->ID() + 1000, true);
    service.SaveDataByTargetID(b->ID(), true);
    ASSERT_TRUE(first.send("not dumped"));
    ASSERT_TRUE(second.send("dumped"));
    // The sizes are the lengths of "not dumped" (10) and "dumped" (6), so both reads are known to
    // be complete before the files are checked.
    ASSERT_TRUE(orvtest::runUntil(*loop, [&] { return a->received.size() == 10 && b->received.size() == 6; }));
    EXPECT_FALSE(std::filesystem::exists(a->recvDumpPath()));
    EXPECT_EQ(orvtest::readFile(b->recvDumpPath()), "dumped");
    // Counting the directory's entries catches dump files written under names other than
    // recvDumpPath.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(settings.dir() + "/data"),
                            std::filesystem::directory_iterator()),
              2);
}

TEST_F(BaseServiceTest, PeerThatConnectsAndClosesAtOnceIsConnectedThenClosedAndUnlisted) {
    // Covers a peer that ends with a reset and one that ends with a normal end of stream.
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "end of stream");
        // Cleared so that made.back() is the connection created in this iteration.
        made.clear();
        orvtest::TcpClient peer;
        ASSERT_TRUE(peer.connect(port));
        reset ? peer.reset() : peer.close();

        ASSERT_TRUE(orvtest::runUntil(*loop, [&] { return !made.empty() && made.back()->closed(); }));
        auto connection = made.back();
        // The peer is already gone, but the connection still gets exactly one "connect", first,
        // and a "close", last.
        EXPECT_EQ(connection->events.front(), "connect");
        EXPECT_EQ(connection->count("connect"), 1);
        EXPECT_EQ(connection->events.back(), "close");
        // Only the end-of-stream case records "connect end!"; the reset leaves the message empty.
        EXPECT_EQ(connection->GetStreamInfo().message, reset ? "" : "connect end!");
        EXPECT_TRUE(service.Clients().empty());
    }
}

// A second service on its own port with one accepted connection, made with
// new as the singletons make theirs.
class ReplacementTest : public BaseServiceTest {
protected:
    // Runs the base setup first so the fixture's service is listening too. old is allocated with
    // new and left for each test to delete.
    void SetUp() override {
        BaseServiceTest::SetUp();
        old = new RecordingService("Old", oldPort, loop, oldJournal);
        old->Init(RecordingConnection::creator());
        ASSERT_TRUE(oldPeer.connect(oldPort));
        ASSERT_TRUE(orvtest::runUntil(*loop, [&] { return old->Clients().size() == 1; }));
        // This strong reference keeps the connection object alive after the old service is
        // deleted, so tests can watch it close.
        oldConnection = old->client(0);
    }

    std::vector<std::string> oldJournal;
    int oldPort = orvtest::freePort();
    RecordingService* old = nullptr;
    orvtest::TcpClient oldPeer;
    std::shared_ptr<RecordingConnection> oldConnection;
};

TEST_F(ReplacementTest, ReplacedServiceLeavesNoHandleOnFreedMemory) {
    // As a second SetupOnce does: shut the old instance down, delete it, and
    // make the new one, all before the loop runs again.
    old->Shutdown();
    // Deleted right after Shutdown, before the loop runs. The close callbacks of its listener and
    // connection are still pending and must not touch the freed service.
    delete old;
    // accepted() runs the loop, so the pending close callbacks from the old service fire here,
    // after its deletion.
    orvtest::TcpClient newPeer = accepted();

    ASSERT_TRUE(orvtest::runUntil(*loop, [&] { return oldConnection->closed(); }));
    EXPECT_TRUE(oldPeer.waitClosed());
    orvtest::TcpClient late;
    // The connect is refused because the old listener's close completed.
    EXPECT_FALSE(late.connect(oldPort)) << "the old listener is closed";
    ASSERT_TRUE(newPeer.send("still served"));
    EXPECT_TRUE(orvtest::runUntil(*loop, [&] { return service.client(0)->received == "still served"; }));
}

TEST_F(ReplacementTest, DeletedServiceIsNotReachedByTheHandlesItLeftOpen) {
    // The single entry is the "listen" of the connection accepted in SetUp; the old service's
    // creator has no hook.
    ASSERT_EQ(oldJournal.size(), 1u);
    // Deleted without Shutdown, so its listener and connection stay open on the loop.
    delete old;  // listener and connection stay open

    ASSERT_TRUE(oldPeer.send("after"));
    oldPeer.close();
    // The orphaned connection still reads the data and reports the peer's end of stream as usual.
    ASSERT_TRUE(orvtest::runUntil(*loop, [&] { return oldConnection->closed(); }));
    EXPECT_EQ(oldConnection->received, "after");
    EXPECT_EQ(oldConnection->GetStreamInfo().message, "connect end!");

    orvtest::TcpClient late;
    // The return value is ignored because the kernel may complete this handshake. The check is
    // only that no new entry reaches the deleted service's journal.
    late.connect(oldPort);  // reaches the orphaned listener, which accepts nothing
    orvtest::runFor(*loop, Millis(10));
    EXPECT_EQ(oldJournal.size(), 1u);
}

}  // namespace
