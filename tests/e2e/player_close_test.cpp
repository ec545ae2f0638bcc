// How web players end and keep alive through the running binary (Playback
// row): the Close frame and its status for real clients, a player's own
// close behind queued media, and a pong that a drag must not throw away.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fakeupstream.h"
#include "orvmedia.h"
#include "orvtest.h"
#include "players.h"

using orvtest::FakeUpstream;
using orvtest::Millis;
using orvtest::WsClient;

namespace {

const std::string kClients = std::string(ORV_SOURCE_DIR) + "/tests/e2e/webclients/";

// The text after "RESULT " up to the end of its line.
std::string resultOf(const std::string& output) {
    size_t at = output.find("RESULT ");
    if (at == std::string::npos) return "";
    at += 7;
    return output.substr(at, output.find('\n', at) - at);
}

// A terminal of SIM 012345678901 channel 1 that sends video I-frames of
// 100,000 payload bytes from a thread of its own until `total` bytes are
// sent or it is stopped.
class StreamingTerminal {
public:
    bool connect(int port) { return _tcp.connect(port); }
    void start(size_t total) {
        _thread = std::thread([this, total] {
            orvtest::Packetizer packetizer(orvtest::simBcd("012345678901"), 1);
            orvtest::MediaFrame frame;
            frame.payload.assign(100000, 0x5A);
            for (uint64_t i = 0; _sent < total && !_stop; ++i) {
                frame.timestampMs = i * 40;
                std::vector<uint8_t> packets;
                packetizer.append(frame, packets);
                if (!_tcp.send(std::string(packets.begin(), packets.end()))) return;
                _sent += packets.size();
            }
        });
    }
    size_t sent() const { return _sent; }
    void stop() {
        _stop = true;
        if (_thread.joinable()) _thread.join();
    }
    ~StreamingTerminal() { stop(); }

private:
    orvtest::TcpClient _tcp;
    std::thread _thread;
    std::atomic<size_t> _sent{0};
    std::atomic<bool> _stop{false};
};

class PlayerCloses : public orvtest::PlayerServiceTest {
protected:
    // The program of a real client, or empty (the test is then skipped).
    static std::string program(const std::string& name) {
        if (name[0] == '/') return access(name.c_str(), X_OK) == 0 ? name : "";
        return orvtest::findProgram(name);
    }
};

TEST_F(PlayerCloses, RealClientsGetTheReplyThenACloseFrameWhoseCodeFitsTheReason) {
    struct Client {
        const char* name;
        std::string program;
        std::string script;
        std::string expected;
    };
    const Client clients[] = {
        {"python3-websockets", program("/usr/bin/python3"), "ws_close.py", "replies=-1001 closed=1008"},
        {"node ws", program("node"), "ws_close.js", "replies=-1001 binary=0 closed=1008"},
    };
    start();
    int ran = 0;
    for (const Client& client : clients) {
        SCOPED_TRACE(client.name);
        if (client.program.empty()) continue;
        ++ran;
        // Channel 256 is none a terminal can have: -1001, then the close.
        orvtest::Process player({client.program, kClients + client.script, "ws://127.0.0.1:" + std::to_string(webPort),
                                 orvtest::playRequest("12345678901", "256"), "0"},
                                dir.path());
        ASSERT_TRUE(player.waitOut("RESULT ", Millis(30000))) << player.out() << player.err();
        EXPECT_EQ(resultOf(player.out()), client.expected);
        EXPECT_NE(player.wait(Millis(15000)), -1);
    }
    if (ran == 0) GTEST_SKIP() << "no real WebSocket client is installed";
}

TEST_F(PlayerCloses, NodeWsThatStopsReadingAndThenClosesGetsWholeFramesAndTheCloseFrame) {
    const std::string node = program("node");
    if (node.empty()) GTEST_SKIP() << "node is not installed";
    start();
    // It stops reading at its first frame, for three seconds, while the
    // terminal sends far more than the socket and the queue hold.
    orvtest::Process player({node, kClients + "ws_close.js", "ws://127.0.0.1:" + std::to_string(webPort),
                             orvtest::playRequest("12345678901", "1"), "3000"},
                            dir.path());
    ASSERT_FALSE(upstream.waitFor(FakeUpstream::kPlayPlayback, Millis(30000)).empty()) << player.out();
    StreamingTerminal terminal;
    ASSERT_TRUE(terminal.connect(rtpPort));
    terminal.start(400u * 1000 * 1000);
    ASSERT_TRUE(player.waitOut("RESULT ", Millis(30000))) << player.out() << player.err();
    terminal.stop();
    const std::string result = resultOf(player.out());
    EXPECT_NE(result.find("replies=0,1001 "), std::string::npos) << result;
    EXPECT_NE(result.find(" closed=1000"), std::string::npos) << result;
    EXPECT_EQ(result.find(" binary=0 "), std::string::npos) << result;
    EXPECT_NE(player.wait(Millis(15000)), -1);
}

TEST_F(PlayerCloses, PongQueuedBeforeADragReachesThePlayer) {
    start();
    WsClient player;
    ASSERT_TRUE(player.connect(webPort));
    ASSERT_EQ(player.upgrade(), orvtest::upgradeAnswer(orvtest::kSampleAccept));
    ASSERT_TRUE(player.sendText(orvtest::playRequest("12345678901", "1")));
    ASSERT_FALSE(upstream.waitFor(FakeUpstream::kPlayPlayback, Millis(10000)).empty());
    ASSERT_FALSE(player.waitReply(0).empty());

    // The player reads nothing while the terminal sends more than its socket
    // and its queue hold, even with the terminal's own socket full.
    StreamingTerminal terminal;
    ASSERT_TRUE(terminal.connect(rtpPort));
    const size_t plenty = 32u * 1000 * 1000;
    terminal.start(2 * plenty);
    while (terminal.sent() < plenty) std::this_thread::sleep_for(Millis(10));

    size_t mark = upstream.count();
    ASSERT_TRUE(player.send(orvtest::clientFrame(9, "keepalive")));
    const std::string drag =
        "{\"data\":{\"msgHead\":{\"msgID\":50002},\"msgBody\":{\"remote\":\"5\",\"dragPlaybackTime\":"
        "\"200101000000\",\"forwardOrRewind\":\"0\"}}}";
    ASSERT_TRUE(player.sendText(drag));
    ASSERT_FALSE(upstream.waitFor(FakeUpstream::kControlPlayback, Millis(10000), mark).empty());

    bool pong = false;
    for (int frames = 0; frames < 2000 && !pong; ++frames) {
        std::optional<orvtest::ServerFrame> frame = player.readFrame(Millis(10000));
        ASSERT_TRUE(frame) << "no pong after " << frames << " frames";
        pong = frame->opcode() == 10 && frame->payload == "keepalive";
    }
    EXPECT_TRUE(pong);
    terminal.stop();
}

}  // namespace
