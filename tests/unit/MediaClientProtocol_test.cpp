// The app player connection on a private event loop, under the service
// names of every mode: its reply and media framing, what a full write queue
// costs each mode, the receive ceiling, its log prefix, and a play request
// that meets a room whose terminal is still closing.
#include "MediaClientProtocol.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AppSetting.h"
#include "KXRoom.h"
#include "MediaClientService.h"
#include "Rtp808Service.h"
#include "orvapp.h"
#include "orvrtp.h"
#include "orvtest.h"

using orvtest::bigEndian32;
using orvtest::Millis;
using orvtest::TcpClient;

namespace {

// count packets of 950 body bytes, the first one starting a video I-frame.
std::string videoFrame(int count) {
    std::string frame;
    for (int i = 0; i < count; ++i) {
        std::vector<uint8_t> packet = orvtest::RtpPacket().number(i).type(i == 0 ? 0 : 1).body(950).bytes();
        frame.append(packet.begin(), packet.end());
    }
    return frame;
}

// The app connection with its write backlog in view.
class ObservedAppConnection : public orv::MediaClientProtocol {
public:
    using MediaClientProtocol::MediaClientProtocol;
    int64_t backlog() const { return _writeBufferSize; }
    size_t readBufferSize() const { return _readParam.first.size(); }
    int filled() const { return _readParam.second; }
};

class AppConnection : public ::testing::Test {
protected:
    void TearDown() override { stop(); }

    void start(const std::string& mode) {
        orv::KXRoom::setPlayback(mode == "Playback");
        orv::KXRoom::setIsTalkback(mode == "Talkback");
        _loop = uvw::Loop::create();
        _playerPort = orvtest::freePort();
        _players = std::make_unique<orv::MediaClientService>(mode + "_APP", _playerPort, _loop);
        _players->Init([](std::shared_ptr<uvw::Loop> loop, std::shared_ptr<uvw::TCPHandle> tcp,
                          const std::string& name) -> orv::BaseProtocol* {
            return new ObservedAppConnection(std::move(loop), std::move(tcp), name);
        });
        _terminalPort = orvtest::freePort();
        _terminals = std::make_unique<orv::Rtp808Service>(mode + "_RTP", _terminalPort, _loop);
        _terminals->Init();
    }

    // Closes both listeners and every connection; every room has gone with them.
    void stop() {
        if (!_loop) return;
        _players->Shutdown();
        _terminals->Shutdown();
        EXPECT_TRUE(orvtest::closeAllAndDrain(*_loop));
        _players.reset();
        _terminals.reset();
        _loop.reset();
        EXPECT_TRUE(orv::KXRoom::rooms().empty());
        orv::KXRoom::setPlayback(false);
        orv::KXRoom::setIsTalkback(false);
    }

    bool runUntil(const std::function<bool()>& done, Millis timeout = Millis(5000)) {
        return orvtest::runUntil(*_loop, done, timeout);
    }

    // Connects a peer and returns the connection the service made for it.
    template <typename Connection>
    std::shared_ptr<Connection> accept(orv::BaseService& service, int port, TcpClient& peer) {
        EXPECT_TRUE(peer.connect(port));
        const std::string peerPort = std::to_string(peer.localPort());
        std::shared_ptr<orv::BaseProtocol> found;
        EXPECT_TRUE(runUntil([&] {
            for (const auto& client : service.Clients()) {
                if (client->GetStreamInfo().port == peerPort) found = client;
            }
            return found != nullptr;
        }));
        return std::static_pointer_cast<Connection>(found);
    }

    std::shared_ptr<ObservedAppConnection> player(TcpClient& peer) {
        return accept<ObservedAppConnection>(*_players, _playerPort, peer);
    }

    // Runs the loop until the peer has received n bytes.
    std::string receive(TcpClient& peer, size_t n) {
        std::string got;
        runUntil([&] {
            got += peer.recvAvailable();
            return got.size() >= n;
        });
        return got;
    }

    // Sends bytes and runs the loop until the connection has read them all.
    void deliver(orv::BaseProtocol& connection, TcpClient& peer, const std::string& bytes) {
        size_t read = 0;
        auto counter = connection.shareClient()->on<uvw::DataEvent>(
            [&read](uvw::DataEvent& event, uvw::TCPHandle&) { read += event.length; });
        ASSERT_TRUE(peer.send(bytes));
        ASSERT_TRUE(runUntil([&] { return read >= bytes.size(); }));
        if (auto handle = connection.shareClient()) handle->erase(counter);
    }

    orvtest::ConnectionSettings _settings;
    std::shared_ptr<uvw::Loop> _loop;
    int _playerPort = 0;
    int _terminalPort = 0;
    std::unique_ptr<orv::MediaClientService> _players;
    std::unique_ptr<orv::Rtp808Service> _terminals;
};

TEST_F(AppConnection, ReplyAndMediaFraming) {
    start("RealStream");
    TcpClient peer;
    auto connection = player(peer);
    EXPECT_EQ(connection->GetStreamInfo().targetType, "2");

    // The Part's example: a 60-byte text; the text ends at its zero byte.
    const std::string text = "{\"data\":{\"msgHead\":{\"msgID\":50101},\"msgBody\":{\"code\":7}}}   ";
    ASSERT_EQ(text.size(), 60u);
    const std::string withTail = text + std::string(1, '\0') + "tail";
    connection->sendMessage(withTail.c_str(), static_cast<int>(withTail.size()));
    const std::string reply = std::string("kxtm\x00\x00\x00\x4E", 8) + "01cd\x81\x80" + std::string(9, '\0') +
                              "\x40" + std::string("\x3C\x00", 2) + text + "app1";
    EXPECT_EQ(receive(peer, reply.size()), reply);

    // Media: the frame as it stands, no 18-byte header.
    std::string frame = videoFrame(1) + std::string(1000 - 980, '\x5A');
    ASSERT_EQ(connection->writeData(&frame[0], 1000), 1012);
    EXPECT_EQ(receive(peer, 1012), std::string("kxtm\x00\x00\x03\xE8", 8) + frame + "app1");
}

TEST_F(AppConnection, FullQueueDropsLiveMediaButOnlyTheFrameInPlayback) {
    struct Case {
        const char* mode;
        bool clears;
    };
    const std::string reply = orvtest::replyPacket(-1006, "queued reply");
    std::string frame = videoFrame(60);
    for (const Case& c : {Case{"RealStream", true}, Case{"Talkback", true}, Case{"Playback", false}}) {
        SCOPED_TRACE(c.mode);
        start(c.mode);
        TcpClient peer;
        auto connection = player(peer);
        orvtest::OutputCapture output;

        // The peer reads nothing: frames go to the socket until it is full,
        // then into the queue, a reply among them, until the limit refuses one.
        int result = 0;
        bool replied = false;
        for (int i = 0; i < 1000 && result != -3; ++i) {
            if (!replied && connection->backlog() > 0) {
                connection->sendMessage(-1006, "queued reply");
                replied = true;
            }
            result = connection->writeData(&frame[0], static_cast<int>(frame.size()));
        }
        ASSERT_EQ(result, -3);
        ASSERT_TRUE(replied);
        const std::string line = std::string(c.mode) + "_APP> WriteV buffer is full, data len: " +
                                 std::to_string(frame.size() + 4) + ", buffer size: ";
        EXPECT_EQ(output.waitOut(line, Millis(c.clears ? 5000 : 200)), c.clears);
        if (c.clears) {
            EXPECT_EQ(connection->backlog(), static_cast<int64_t>(reply.size() + 12)) << "the reply stays queued";
        } else {
            const int64_t limit = orv::BaseProtocol::kWriteBacklogLimit;
            EXPECT_GT(connection->backlog() + static_cast<int64_t>(frame.size()) + 12, limit)
                << "the queue is untouched";
        }

        // The peer drains: whole messages only, the reply once among them,
        // and in live modes the frame written after the clearing last.
        std::string small = videoFrame(1);
        ASSERT_GT(connection->writeData(&small[0], static_cast<int>(small.size())), 0);
        std::string drained;
        std::vector<std::string> bodies;
        EXPECT_TRUE(runUntil([&] {
            drained += peer.recvAvailable();
            bodies.clear();
            size_t used = 0;
            return orvtest::splitAppMessages(drained, bodies, used) && used == drained.size() && !bodies.empty() &&
                   bodies.back() == small;
        }, Millis(20000)));
        EXPECT_EQ(std::count(bodies.begin(), bodies.end(), reply), 1);
        stop();
    }
}

TEST_F(AppConnection, RepliesBeforeACloseReachAPeerThatReadsLateBehindTheFrameInFlight) {
    start("RealStream");
    TcpClient peer;
    auto connection = player(peer);
    std::string frame = videoFrame(100);
    size_t written = 0;
    for (; written < 1000 && connection->backlog() < 500000; ++written) {
        ASSERT_GT(connection->writeData(&frame[0], static_cast<int>(frame.size())), 0);
    }
    connection->sendMessage(-1001);
    connection->Close();
    ASSERT_TRUE(runUntil([&] { return _players->Clients().empty(); })) << "the connection ends at once";

    std::string received;
    ASSERT_TRUE(orvtest::receiveUntilClosed(*_loop, peer.fd(), received, Millis(20000)));
    std::vector<std::string> bodies;
    size_t used = 0;
    ASSERT_TRUE(orvtest::splitAppMessages(received, bodies, used));
    ASSERT_EQ(used, received.size()) << "no message is cut";
    ASSERT_GE(bodies.size(), 2u);
    EXPECT_EQ(bodies.back(), orvtest::replyPacket(-1001, "缺少播放必填参数"));
    for (size_t i = 0; i + 1 < bodies.size(); ++i) ASSERT_TRUE(bodies[i] == frame) << i;
    EXPECT_LE(bodies.size() - 1, written - 4) << "media not yet begun is dropped";
}

// Refused at its length, before its bytes are buffered: a request longer
// than 16 KiB, or than the read ceiling holds behind its length.
TEST_F(AppConnection, ARequestLongerThanItsCeilingIsRefusedAtItsLength) {
    start("Playback");
    struct Case {
        int ceiling;
        uint32_t length;
        bool refused;
    };
    const std::string refusal = orvtest::appReply(-1001, "缺少播放必填参数");
    // The last one wraps in 32 bits.
    for (const Case& c : {Case{1024000, 16384, false}, Case{1024000, 16385, true}, Case{1024000, 1023996, true},
                          Case{1024000, 0xFFFFFFFC, true}, Case{16384, 16380, false}, Case{16384, 16381, true}}) {
        SCOPED_TRACE(std::to_string(c.length) + " at a ceiling of " + std::to_string(c.ceiling));
        AppSetting::Instance()->readbufferMax = c.ceiling;
        TcpClient peer;
        auto connection = player(peer);
        deliver(*connection, peer, bigEndian32(c.length) + "{\"x\":");
        EXPECT_EQ(connection->shareClient() == nullptr || connection->shareClient()->closing(), c.refused);
        EXPECT_EQ(connection->GetStreamInfo().message, c.refused ? "Request too long!" : "");
        EXPECT_EQ(receive(peer, c.refused ? refusal.size() : 0), c.refused ? refusal : "");
    }
}

// Whatever the length checks admit is taken however its bytes arrive: the
// largest play request, sent in pieces of 1,000 bytes, is answered.
TEST_F(AppConnection, TheLargestRequestIsTakenInPiecesAtAnyCeiling) {
    start("Playback");
    int channel = 1;
    for (int ceiling : {16384, 20000, 1024000}) {
        SCOPED_TRACE("ceiling " + std::to_string(ceiling));
        AppSetting::Instance()->readbufferMax = ceiling;
        TcpClient peer;
        auto connection = player(peer);
        auto fields = orvtest::playFields();
        fields["channelNumber"] = std::to_string(channel++);
        const size_t largest = std::min<size_t>(orv::kMaxRequestBytes, static_cast<size_t>(ceiling) - 4);
        const std::string bytes = orvtest::frame(orvtest::paddedTo(orvtest::playRequest(fields), largest));
        ASSERT_EQ(bytes.size(), largest + 4);
        for (size_t at = 0; at < bytes.size(); at += 1000) deliver(*connection, peer, bytes.substr(at, 1000));
        const std::string joined = orvtest::appReplyJoined();
        EXPECT_EQ(receive(peer, joined.size()), joined);
        EXPECT_FALSE(connection->shareClient() == nullptr || connection->shareClient()->closing());
    }
}

TEST_F(AppConnection, TinyRequestsBehindTheLargestOneAreAllTaken) {
    start("Playback");
    TcpClient peer;
    auto connection = player(peer);
    // The largest request, which is no JSON, then empty requests and one
    // that is no request either, which is logged: all of them leave the buffer.
    std::string stream = bigEndian32(orv::kMaxRequestBytes) + std::string(orv::kMaxRequestBytes, 'x');
    for (int i = 0; i < 20000; ++i) stream += bigEndian32(0);
    stream += bigEndian32(5) + "last!";
    orvtest::OutputCapture output;
    deliver(*connection, peer, stream);
    EXPECT_TRUE(output.waitErr("fail parse json:last!"));
    EXPECT_EQ(connection->filled(), 0);
    EXPECT_LE(connection->readBufferSize(), static_cast<size_t>(orv::BaseProtocol::kKeptReadBuffer));
    EXPECT_FALSE(connection->shareClient() == nullptr || connection->shareClient()->closing());
}

TEST_F(AppConnection, LogLinesCarryTheRoomUrlOnceThereIsOne) {
    start("Playback");
    TcpClient peer;
    auto connection = player(peer);
    orvtest::OutputCapture output;
    auto fields = orvtest::playFields();
    fields["simcardNumber"] = "12345";
    deliver(*connection, peer,
            orvtest::frame("{\"before\":1}") + orvtest::frame(orvtest::playRequest(fields)) +
                orvtest::frame("{\"after\":1}"));
    EXPECT_TRUE(output.waitErr(">>>> []fail parse json:{\"before\":1}\n"));
    EXPECT_TRUE(output.waitOut(">>>> []update url:/000000012345/1,audioFormat=G726-32K\n"));
    EXPECT_TRUE(output.waitOut(">>>> [/000000012345/1]code:0, message:连接成功，等待数据中\n"));
    EXPECT_TRUE(output.waitErr(">>>> [/000000012345/1]fail parse json:{\"after\":1}\n"));
}

// The moment after the last player of a playback room has left, while its
// terminal is still closing: the room has no player and refuses with -1009.
TEST_F(AppConnection, PlayRequestWhileTheRoomsTerminalIsClosingIsRefused) {
    start("Playback");
    TcpClient leaving;
    auto first = player(leaving);
    deliver(*first, leaving, orvtest::frame(orvtest::playRequest()));
    TcpClient terminalPeer;
    auto terminal = accept<orv::Rtp808Protocol>(*_terminals, _terminalPort, terminalPeer);
    std::vector<uint8_t> packet = orvtest::RtpPacket().body(10).bytes();
    deliver(*terminal, terminalPeer, std::string(packet.begin(), packet.end()));
    auto room = orv::KXRoom::findRoomByUrl("/012345678901/1");
    ASSERT_TRUE(room);
    ASSERT_EQ(room->terminal(), terminal);

    TcpClient late;
    auto second = player(late);
    leaving.close();
    // One loop turn at a time: the player's release empties the room and
    // asks the terminal to close, which completes a turn later.
    for (int turn = 0; turn < 100 && !room->clients().empty(); ++turn) _loop->runOnce();
    ASSERT_TRUE(room->clients().empty());
    ASSERT_EQ(room->terminal(), terminal);
    ASSERT_TRUE(late.send(orvtest::frame(orvtest::playRequest())));
    _loop->runOnce();

    std::string received;
    ASSERT_TRUE(runUntil([&] {
        received += late.recvAvailable();
        return second->GetStreamInfo().state == "2";
    }));
    received += late.recvAvailable();
    EXPECT_EQ(received, orvtest::appReply(-1009, "通道重置中"));
    EXPECT_TRUE(orv::KXRoom::rooms().empty()) << "the room went with its terminal";
}

}  // namespace
