// What peers put in the log, through the binary: their text arrives escaped
// and cut, so that it can neither forge a line nor drive a terminal, and the
// lines a peer causes once per request or packet are kept down, so that a
// flood neither fills the disk nor holds the loop.
#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fakeupstream.h"
#include "loopprobe.h"
#include "orvapp.h"
#include "orvrtp.h"
#include "orvtest.h"
#include "players.h"
#include "webplayer.h"

namespace {

using orvtest::frame;
using orvtest::Millis;
using orvtest::TcpClient;

// A line break, a forged error line and the escape codes that colour it and
// clear the reader's screen, and a peer's own "\x0A", which must not read
// as an escaped line break.
const std::string kForged = "x\n\x1b[31mE 20-12-07 18:35:00.123 forged\x1b[2J \\x0A";
const std::string kForgedEscaped = "x\\x0A\\x1B[31mE 20-12-07 18:35:00.123 forged\\x1B[2J \\x5Cx0A";

std::string forgedRequest(const std::string& peer) { return "{\"" + peer + "\":\"" + kForged + "\"}"; }
std::string forgedRequestEscaped(const std::string& peer) {
    return "{\"" + peer + "\":\"" + kForgedEscaped + "\"}";
}

class PeerTextLog : public orvtest::PlayerServiceTest {
protected:
    size_t logBytes() const { return service->out().size() + service->err().size(); }
};

TEST_F(PeerTextLog, TextOfEveryPeerArrivesEscapedAndLongTextCut) {
    start();
    TcpClient app;
    ASSERT_TRUE(app.connect(appPort));
    ASSERT_TRUE(app.send(frame(forgedRequest("app"))));

    // The web player's path starts each of its lines until it joins a room.
    const std::string path = "/" + std::string(2000, 'p');
    orvtest::WsClient web;
    ASSERT_TRUE(web.connect(webPort));
    ASSERT_FALSE(web.upgrade(orvtest::upgradeRequest(std::string("Sec-WebSocket-Key: ") + orvtest::kSampleKey, path))
                     .empty());
    ASSERT_TRUE(web.sendText(forgedRequest("web")));

    TcpClient info;
    ASSERT_TRUE(info.connect(infoPort));
    ASSERT_TRUE(info.send(frame(forgedRequest("info"))));

    ASSERT_FALSE(upstream.waitFor(orvtest::FakeUpstream::kHeartbeat, Millis(5000)).empty());
    ASSERT_TRUE(upstream.sendRaw(frame(forgedRequest("upstream"))));

    const std::string longRequest = "{\"long\":\"" + std::string(10000, 'a') + "\n\"}";
    ASSERT_TRUE(app.send(frame(longRequest)));

    const Millis wait(3000);
    EXPECT_TRUE(service->waitErr("fail parse json:" + forgedRequestEscaped("app") + "\n", wait));
    const std::string pathCut = "[/" + std::string(255, 'p') + "...(cut from 2001 bytes)]";
    EXPECT_TRUE(service->waitErr(pathCut + "fail parse json:" + forgedRequestEscaped("web") + "\n", wait));
    EXPECT_TRUE(service->waitErr("fail parse command:" + forgedRequestEscaped("info") + "\n", wait));
    EXPECT_TRUE(service->waitErr("fail parse command:" + forgedRequestEscaped("upstream") + "\n", wait));
    const std::string cut = "fail parse json:{\"long\":\"" + std::string(256 - 9, 'a') + "...(cut from " +
                            std::to_string(longRequest.size()) + " bytes)\n";
    EXPECT_TRUE(service->waitErr(cut, wait));

    // The debug lines that show each request whole are escaped too, and no
    // peer's line break or escape code reached either stream raw.
    EXPECT_TRUE(service->waitOut("onMessage(): >>>> []" + forgedRequestEscaped("app") + "\n", wait));
    for (const std::string& text : {service->out(), service->err()}) {
        EXPECT_EQ(text.find("\x1b[2J"), std::string::npos);
        EXPECT_EQ(text.find("\n\x1b[31mE 20-12-07 18:35:00.123 forged"), std::string::npos);
        EXPECT_EQ(text.find(std::string(300, 'a')), std::string::npos);
        EXPECT_EQ(text.find(std::string(300, 'p')), std::string::npos);
    }
}

// The values of a valid play request and of a control request are shown
// in their lines as well, escaped: the peer's own "\x0A" is told apart from
// an escaped line break.
TEST_F(PeerTextLog, ValuesOfAPlayersRequestsArriveEscaped) {
    // As JSON writes a line break, an escape code and a backslash.
    const std::string forged = "x\\n\\u001b[2J \\\\x0A";
    const std::string forgedEscaped = "x\\x0A\\x1B[2J \\x5Cx0A";
    start();
    TcpClient app;
    ASSERT_TRUE(app.connect(appPort));
    std::map<std::string, std::string> play = orvtest::playFields();
    play["audioFormat"] = forged;
    ASSERT_TRUE(app.send(frame(orvtest::playRequest(play))));
    ASSERT_EQ(app.recvExact(orvtest::appReplyJoined().size(), Millis(3000)), orvtest::appReplyJoined());
    const std::string control =
        orvtest::playerRequest(50002, {{"remote", forged}, {"dragPlaybackTime", forged}, {"forwardOrRewind", "0"}});
    ASSERT_TRUE(app.send(frame(control)));

    const Millis wait(3000);
    EXPECT_TRUE(service->waitOut(",audioFormat=" + forgedEscaped + "\n", wait));
    EXPECT_TRUE(service->waitOut("dragPlaybackTime=" + forgedEscaped + ",remote=" + forgedEscaped +
                                     ",forwardOrRewind=0\n",
                                 wait));
}

// 300,000 invalid requests in one burst (3.3 MB): one error line each would
// be some 30 MB of log written while the loop works the burst off.
TEST_F(PeerTextLog, FloodOfInvalidRequestsAddsLittleLogAndTheLoopKeepsAnswering) {
    start("5", {{"setting:log.level", "2"}});
    TcpClient flooder;
    ASSERT_TRUE(flooder.connect(appPort));
    orvtest::LoopProbe probe(infoPort);
    std::this_thread::sleep_for(Millis(200));  // a few answers before the flood
    const size_t before = logBytes();

    const int requests = 300000;
    std::string flood;
    flood.reserve(static_cast<size_t>(requests) * 11);
    for (int i = 0; i < requests; ++i) flood += frame("{\"n\":" + std::to_string(i % 10) + "}");
    std::thread sender([&] { flooder.send(flood + frame(orvtest::playRequest())); });
    // The reply to the request behind the flood: the flood is worked off.
    const std::string joined = orvtest::appReplyJoined();
    const bool workedOff = flooder.recvExact(joined.size(), Millis(60000)) == joined;
    sender.join();
    std::this_thread::sleep_for(Millis(200));  // a few answers after it
    std::vector<long> times = probe.times();
    const size_t added = logBytes() - before;

    std::cout << "log added " << added << " bytes, slowest answer " << (times.empty() ? -1 : times.back())
              << " ms\n";
    EXPECT_TRUE(workedOff);
    EXPECT_LT(added, 1000000u) << "bytes of log added by the flood";
    ASSERT_FALSE(times.empty());
    EXPECT_LT(times.back(), 150) << "slowest answer to the other info client (ms)";
    EXPECT_GE(service->countErr("fail parse json:"), 10) << "the first lines are written";

    // Leaving, the player's connection says how many lines it left out.
    flooder.close();
    EXPECT_TRUE(service->waitErr(" log lines of this connection\n"));
}

// Every packet without the start marker gets a debug line; a terminal that
// sends only such packets must not write one line per packet.
TEST_F(PeerTextLog, TerminalWithoutStartMarkersWritesFewLines) {
    start();
    TcpClient terminal;
    ASSERT_TRUE(terminal.connect(rtpPort));
    const int packets = 3000;
    std::string bytes;
    for (int i = 0; i < packets; ++i) {
        const std::vector<uint8_t> packet = orvtest::RtpPacket().number(i).type(1).body(20).unmarked();
        bytes.append(packet.begin(), packet.end());
    }
    ASSERT_TRUE(terminal.send(bytes));
    ASSERT_TRUE(service->waitOut("change start:"));
    terminal.close();
    EXPECT_TRUE(service->waitOut(" log lines of terminal 012345678901 channel 1\n"));
    const int lines = service->countOut("change start:");
    EXPECT_GE(lines, 10);
    EXPECT_LT(lines, 200) << "of " << packets << " packets without the marker";
}

// Every talk packet a player sends to a playback terminal is dropped with a
// debug line; a player that sends one per frame must not write one line each.
TEST_F(PeerTextLog, PlayerTalkingToAPlaybackTerminalWritesFewLines) {
    start();
    orvtest::WsClient player;
    ASSERT_TRUE(player.connect(webPort));
    ASSERT_FALSE(player.upgrade().empty());
    ASSERT_TRUE(player.sendText(orvtest::playRequest("012345678901", "1")));
    TcpClient terminal;
    ASSERT_TRUE(terminal.connect(rtpPort));
    const std::vector<uint8_t> first = orvtest::RtpPacket().type(0).body(100).bytes();
    ASSERT_TRUE(terminal.send(std::string(first.begin(), first.end())));
    ASSERT_TRUE(service->waitOut("add terminal, room key:"));

    const int packets = 3000;
    const std::vector<uint8_t> audio = orvtest::RtpPacket().type(3).payloadByte(8).body(40).bytes();
    std::string frames;
    for (int i = 0; i < packets; ++i) frames += orvtest::clientFrame(2, std::string(audio.begin(), audio.end()));
    ASSERT_TRUE(player.send(frames));
    ASSERT_TRUE(service->waitOut("talk audio dropped ("));
    player.tcp().close();
    // The player's note, in the form of its other lines.
    EXPECT_TRUE(service->waitOut(" log lines of this connection\n"));
    EXPECT_EQ(service->countOut(">>>> [/012345678901/1]left out "), 1) << service->out();
    const int lines = service->countOut("talk audio dropped (");
    EXPECT_GE(lines, 10);
    EXPECT_LT(lines, 200) << "of " << packets << " talk packets";
}

}  // namespace
