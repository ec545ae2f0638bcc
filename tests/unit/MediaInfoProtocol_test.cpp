// The info connection on a private event loop: how much of a read it works
// off in one loop turn, a listing that waits for the answers before it to go
// out, and the frames left for later turns when the connection closes.
#include "MediaInfoProtocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BaseService.h"
#include "Rtp808Service.h"
#include "orvtest.h"

namespace {

using orvtest::frame;
using orvtest::infoCommand;
using orvtest::Millis;
using orvtest::TcpClient;

const std::string kEmptyListing = "{\"data\":{\"msgHead\":{\"msgID\":63001},\"msgBody\":{\t\"result\":[]}}}";
const std::string kListNothing = frame(infoCommand(62001, "\"target\":0"));

std::string setLevel(int level) { return frame(infoCommand(61001, "\"level\":" + std::to_string(level))); }

// The info connection with its write backlog in view.
class ObservedInfoConnection : public orv::MediaInfoProtocol {
public:
    using MediaInfoProtocol::MediaInfoProtocol;
    int64_t backlog() const { return _writeBufferSize; }
};

class InfoConnection : public ::testing::Test {
protected:
    void SetUp() override {
        _level = orv::Log::getCurrentLevel();
        orv::Log::setCurrentLevel(orv::LogWarn);
        _loop = uvw::Loop::create();
        _port = orvtest::freePort();
        _service = std::make_unique<orv::BaseService>("MediaInfoService", _port, _loop);
        _service->SetBindAddress("127.0.0.1");
        _service->Init([](std::shared_ptr<uvw::Loop> loop, std::shared_ptr<uvw::TCPHandle> tcp,
                          const std::string& name) -> orv::BaseProtocol* {
            return new ObservedInfoConnection(std::move(loop), std::move(tcp), name);
        });
    }

    void TearDown() override {
        _service->Shutdown();
        EXPECT_TRUE(orvtest::closeAllAndDrain(*_loop)) << "the connection left a handle behind";
        _service.reset();
        _loop.reset();
        orv::Log::setCurrentLevel(_level);
    }

    bool runUntil(const std::function<bool()>& done, Millis timeout = Millis(5000)) {
        return orvtest::runUntil(*_loop, done, timeout);
    }

    std::shared_ptr<ObservedInfoConnection> accept(TcpClient& peer) {
        EXPECT_TRUE(peer.connect(_port));
        EXPECT_TRUE(runUntil([&] { return !_service->Clients().empty(); }));
        if (_service->Clients().empty()) return nullptr;
        return std::static_pointer_cast<ObservedInfoConnection>(_service->Clients().front());
    }

    // Sends bytes; `afterRead` runs right after the connection has handled
    // the read that brought their last byte, before the loop goes on.
    void deliver(ObservedInfoConnection& connection, TcpClient& peer, const std::string& bytes,
                 const std::function<void()>& afterRead) {
        size_t read = 0;
        auto watch = connection.shareClient()->on<uvw::DataEvent>([&](uvw::DataEvent& event, uvw::TCPHandle&) {
            read += event.length;
            if (read == bytes.size()) afterRead();
        });
        ASSERT_TRUE(peer.send(bytes));
        ASSERT_TRUE(runUntil([&] { return read >= bytes.size(); }));
        if (auto handle = connection.shareClient()) handle->erase(watch);
    }

    // Everything the peer receives until `expected` bytes came.
    std::string receive(TcpClient& peer, size_t expected) {
        std::string got;
        runUntil([&] {
            got += peer.recvAvailable();
            return got.size() >= expected;
        });
        return got;
    }

    static int level() { return static_cast<int>(orv::Log::getCurrentLevel()); }

    orvtest::ConnectionSettings _settings;
    orv::LogLevel _level = orv::LogWarn;
    std::shared_ptr<uvw::Loop> _loop;
    int _port = 0;
    std::unique_ptr<orv::BaseService> _service;
};

TEST_F(InfoConnection, ListingEndsTheLoopTurnAndTheFramesBehindItRunOnLaterTurns) {
    TcpClient peer;
    auto connection = accept(peer);
    ASSERT_TRUE(connection);
    int levelAfterRead = -1;
    deliver(*connection, peer, kListNothing + kListNothing + setLevel(4), [&] { levelAfterRead = level(); });

    EXPECT_EQ(levelAfterRead, 3) << "nothing behind the first listing ran in the read event";
    const std::string answer = frame(kEmptyListing);
    EXPECT_EQ(receive(peer, 2 * answer.size()), answer + answer);
    EXPECT_TRUE(runUntil([] { return level() == 4; }));
}

TEST_F(InfoConnection, CloseDropsTheFramesLeftForLaterTurns) {
    struct Way {
        const char* name;
        std::function<void(ObservedInfoConnection&)> close;
    };
    const Way ways[] = {
        // As the idle sweep or a refused report does.
        {"Close()", [](ObservedInfoConnection& c) { c.Close(); }},
        // As the owner does on the peer's end of stream or an error.
        {"handle closed", [](ObservedInfoConnection& c) { c.shareClient()->close(); }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        orv::Log::setCurrentLevel(orv::LogWarn);
        TcpClient peer;
        auto connection = accept(peer);
        ASSERT_TRUE(connection);
        std::weak_ptr<ObservedInfoConnection> gone = connection;
        deliver(*connection, peer, kListNothing + setLevel(4), [&] { way.close(*connection); });
        connection.reset();

        EXPECT_TRUE(runUntil([&] { return gone.expired(); })) << "pending work keeps no connection alive";
        orvtest::runFor(*_loop, Millis(50));
        EXPECT_EQ(level(), 3) << "the frame behind the close never ran";
    }
}

// The peer reads nothing for a while: the listing is not built behind the
// bytes queued for it, where its answer would be refused, but once they went.
TEST_F(InfoConnection, ListingWaitsUntilNothingIsQueuedBeforeIt) {
    TcpClient peer;
    auto connection = accept(peer);
    ASSERT_TRUE(connection);
    const std::string chunk(65536, 'r');
    std::string queued;
    for (int i = 0; i < 400 && connection->backlog() == 0; ++i) {
        ASSERT_EQ(connection->Write(chunk.data(), static_cast<int>(chunk.size()), false),
                  static_cast<int>(chunk.size()));
        queued += chunk;
    }
    ASSERT_GT(connection->backlog(), 0) << "the peer's socket never filled";
    orvtest::OutputCapture output;
    int levelAfterRead = -1;
    deliver(*connection, peer, kListNothing + setLevel(4), [&] { levelAfterRead = level(); });

    EXPECT_EQ(levelAfterRead, 3);
    const std::string answer = frame(kEmptyListing);
    EXPECT_EQ(receive(peer, queued.size() + answer.size()), queued + answer);
    EXPECT_TRUE(runUntil([] { return level() == 4; }));
    EXPECT_EQ(output.countErr("Write buffer is full"), 0);
}

// A listing that waits for the answers before it keeps its connection open
// as long as the peer reads them, however slowly; once the peer stops
// reading, the time-out closes it.
TEST_F(InfoConnection, ListingThatWaitsForASlowReaderTimesOutOnlyOnceItStopsReading) {
    TcpClient peer;
    auto connection = accept(peer);
    ASSERT_TRUE(connection);
    const std::string chunk(65536, 'r');
    // The peer's socket full, and most of the backlog's ceiling queued behind it.
    for (int i = 0; i < 400 && connection->backlog() < 14 * 65536; ++i) {
        ASSERT_EQ(connection->Write(chunk.data(), static_cast<int>(chunk.size()), false),
                  static_cast<int>(chunk.size()));
    }
    ASSERT_GE(connection->backlog(), 14 * 65536) << "the peer's socket never filled";
    deliver(*connection, peer, kListNothing, [] {});

    const int limit = 300;
    for (int step = 0; step < 12; ++step) {
        ASSERT_EQ(peer.recvExact(65536, Millis(1000)).size(), 65536u);
        orvtest::runFor(*_loop, Millis(50));
        ASSERT_GT(connection->backlog(), 0) << "the reader was not slow enough to keep the listing waiting";
        EXPECT_FALSE(connection->CheckTimeout(limit)) << "timed out while reading, after " << (step + 1) * 50
                                                      << " ms";
    }
    // Checked as the sweep does, every while: the kernel may still take a
    // little after the last read, and then nothing more.
    bool timedOut = false;
    for (int sweep = 0; sweep < 20 && !timedOut; ++sweep) {
        orvtest::runFor(*_loop, Millis(limit / 2));
        timedOut = connection->CheckTimeout(limit);
    }
    EXPECT_TRUE(timedOut) << "a peer that stopped reading";
}


// The info connections of a loop share one budget of work per turn, counted
// in the streams their listings write: many clients asking for large
// listings at once get a few per turn between them, not one each, and a
// small command of another client is not held behind them.
TEST_F(InfoConnection, ListingsOfAllConnectionsShareOneBudgetPerTurnCountedInStreams) {
    const int kTerminals = 500;
    const int kClients = 20;
    const int kListingsEach = 3;
    ASSERT_TRUE(orvtest::raiseOpenFileLimit(2 * kTerminals + 4 * kClients + 64));
    const int rtpPort = orvtest::freePort();
    orv::Rtp808Service* terminals = orv::Rtp808Service::SetupOnce("Playback_RTP", rtpPort, _loop);
    terminals->SetBindAddress("127.0.0.1");
    terminals->Init();
    std::vector<TcpClient> terminalPeers(kTerminals);
    for (TcpClient& peer : terminalPeers) ASSERT_TRUE(peer.connect(rtpPort));
    ASSERT_TRUE(runUntil([&] { return terminals->Clients().size() == static_cast<size_t>(kTerminals); }));

    std::vector<TcpClient> peers(kClients);
    for (TcpClient& peer : peers) ASSERT_TRUE(peer.connect(_port));
    TcpClient probe;
    ASSERT_TRUE(probe.connect(_port));
    ASSERT_TRUE(runUntil([&] { return _service->Clients().size() == static_cast<size_t>(kClients + 1); }));

    // Each turn, before the loop polls: the listings answered since the last one.
    std::vector<std::string> received(kClients);
    std::vector<int> perTurn;
    int answered = 0;
    std::string probeReceived;
    int turnsForProbe = -1;
    int turns = 0;
    auto everyTurn = _loop->resource<uvw::PrepareHandle>();
    everyTurn->on<uvw::PrepareEvent>([&](uvw::PrepareEvent&, uvw::PrepareHandle&) {
        int now = 0;
        for (int i = 0; i < kClients; ++i) {
            received[i] += peers[i].recvAvailable();
            now += orvtest::countIn(received[i], "\"msgID\":63001");
        }
        perTurn.push_back(now - answered);
        answered = now;
        ++turns;
        probeReceived += probe.recvAvailable();
        if (turnsForProbe < 0 && orvtest::countIn(probeReceived, "63001") > 0) turnsForProbe = turns;
    });
    everyTurn->start();

    const std::string listTerminals = frame(infoCommand(62001, "\"target\":2"));
    std::string requests;
    for (int i = 0; i < kListingsEach; ++i) requests += listTerminals;
    for (TcpClient& peer : peers) ASSERT_TRUE(peer.send(requests));
    ASSERT_TRUE(runUntil([&] { return answered > 0; }));
    turns = 0;
    ASSERT_TRUE(probe.send(kListNothing));
    EXPECT_TRUE(runUntil([&] { return answered == kClients * kListingsEach; }, Millis(30000)));
    everyTurn->close();

    // A listing of 500 streams costs 502: eight fit in a turn of 4096.
    const int fit = orv::InfoWorkQueue::kWorkPerTurn / (kTerminals + 2);
    EXPECT_LE(*std::max_element(perTurn.begin(), perTurn.end()), fit) << "listings answered in one turn";
    EXPECT_GT(turnsForProbe, 0);
    EXPECT_LE(turnsForProbe, 3) << "turns the small command waited";
    terminals->Shutdown();
}

}  // namespace
