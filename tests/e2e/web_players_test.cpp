// Web players on the WebSocket port of the running binary (Playback row),
// with a fake upstream command server, a terminal on the RTP port and a
// monitoring client on the info port.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakeupstream.h"
#include "orvrtp.h"
#include "orvtest.h"
#include "players.h"

using orvtest::FakeUpstream;
using orvtest::isMessage;
using orvtest::Millis;
using orvtest::RtpPacket;
using orvtest::WsClient;

namespace {

constexpr int VideoI = 0, Audio = 3;
constexpr int StreamState = 65601, UserStart = 51003, UserEnd = 51002, StreamListing = 63001;

std::string bytes(const RtpPacket& packet) {
    std::vector<uint8_t> out = packet.bytes();
    return std::string(out.begin(), out.end());
}

std::string reply(int code, const std::string& msg) {
    return "{\"data\":{\"msgHead\":{\"msgID\":50101},\"msgBody\":{\"code\":" + std::to_string(code) + ",\"msg\":\"" +
           msg + "\"}}}";
}

// The payload of the next frame, empty when none came in time.
std::string nextPayload(WsClient& player, Millis timeout = Millis(5000)) {
    std::optional<orvtest::ServerFrame> frame = player.readFrame(timeout);
    return frame ? frame->payload : "";
}

class WebPlayers : public orvtest::PlayerServiceTest {
protected:
    void connectPlayer(WsClient& player) {
        ASSERT_TRUE(player.connect(webPort));
        ASSERT_EQ(player.upgrade(), orvtest::upgradeAnswer(orvtest::kSampleAccept));
    }

    // Connects, sends the play request and waits for its acceptance.
    void joinPlayer(WsClient& player, const std::string& sim = "12345678901", const std::string& channel = "1") {
        connectPlayer(player);
        size_t mark = upstream.count();
        EXPECT_TRUE(player.sendText(orvtest::playRequest(sim, channel)));
        EXPECT_FALSE(upstream.waitFor(FakeUpstream::kPlayPlayback, Millis(10000), mark).empty());
        EXPECT_FALSE(player.waitReply(0).empty());
    }
};

TEST_F(WebPlayers, PlayerReceivesItsChannelFromTheFirstIFrameAndLeaves) {
    start();
    WsClient player;
    connectPlayer(player);
    ASSERT_TRUE(player.sendText(orvtest::playRequest("12345678901", "1")));

    const std::string command = upstream.waitFor(FakeUpstream::kPlayPlayback);
    ASSERT_FALSE(command.empty());
    EXPECT_EQ(orvtest::bodyField(command, "channelNum"), "1");
    EXPECT_EQ(orvtest::bodyField(command, "serverIp"), "127.0.0.1");
    EXPECT_EQ(orvtest::bodyField(command, "tcpPort"), std::to_string(rtpPort));
    EXPECT_NE(command.find("\"mobile\":\"012345678901\""), std::string::npos);

    const std::string accepted = reply(0, "连接成功，等待数据中");
    std::optional<orvtest::ServerFrame> frame = player.readFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->header, std::string("\x81") + static_cast<char>(accepted.size()));
    EXPECT_EQ(frame->payload, accepted);

    orvtest::TcpClient terminal;
    ASSERT_TRUE(terminal.connect(rtpPort));
    const orvtest::SampleStream stream;
    ASSERT_TRUE(terminal.send(stream.sent));
    EXPECT_EQ(nextPayload(player), reply(1001, "终端连接成功"));
    // Audio at once, the I-frame, then a frame in the 64-bit length form.
    const std::string headers[] = {std::string("\x82\x7E\x00\xBA", 4), "\x82\x7E\x07\x76",
                                   std::string("\x82\x7F\x00\x00\x00\x00\x00\x01\x1A\x1C", 10)};
    for (size_t i = 0; i < stream.received.size(); ++i) {
        frame = player.readFrame();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->header, headers[i]);
        EXPECT_EQ(frame->payload, stream.received[i]);
    }

    // The player leaves: its close frame is answered, the terminal is closed
    // and the stop command goes upstream.
    size_t mark = upstream.count();
    ASSERT_TRUE(player.send(orvtest::clientFrame(8, "\x03\xE8")));
    std::string rest;
    EXPECT_TRUE(player.tcp().recvUntilClosed(rest));
    EXPECT_EQ(rest, std::string("\x88\x02\x03\xE8", 4));
    EXPECT_TRUE(terminal.waitClosed());
    const std::string stop = upstream.waitFor(FakeUpstream::kControlPlayback, Millis(5000), mark);
    ASSERT_FALSE(stop.empty());
    EXPECT_EQ(orvtest::bodyField(stop, "remote"), "2");
    EXPECT_EQ(orvtest::bodyField(stop, "dragPlaybackTime"), "000000000000");
}

TEST_F(WebPlayers, PlaybackTerminalGetsNothingThePlayerSends) {
    start();
    WsClient player;
    joinPlayer(player);
    orvtest::TcpClient terminal;
    ASSERT_TRUE(terminal.connect(rtpPort));
    const std::string first = bytes(RtpPacket().type(VideoI).body(100));
    ASSERT_TRUE(terminal.send(first));
    EXPECT_EQ(nextPayload(player), reply(1001, "终端连接成功"));
    EXPECT_EQ(nextPayload(player), first);

    // Binary frames whose byte 15 says audio: junk, a flood, a packet of
    // another SIM number and channel, one whose length field disagrees with
    // its size, and a whole audio packet of the room.
    std::string junk(16, '\0');
    junk[15] = 0x30;
    std::string flood(60016, '\xFF');
    flood[15] = 0x30;
    const std::string sent[] = {
        junk,
        flood,
        bytes(RtpPacket().type(Audio).payloadByte(8).sim({{0x09, 0x87, 0x65, 0x43, 0x21, 0x09}}).channel(7).body(320)),
        bytes(RtpPacket().type(Audio).payloadByte(8).body(474).declaredLen(4)),
        bytes(RtpPacket().number(9).type(Audio).payloadByte(8).body(320)),
    };
    for (const std::string& frame : sent) ASSERT_TRUE(player.sendBinary(frame));
    EXPECT_TRUE(service->waitOutCount("talk audio dropped (", static_cast<int>(std::size(sent))));
    EXPECT_EQ(service->countOut("a playback stream carries no talk"), static_cast<int>(std::size(sent)));
    EXPECT_EQ(terminal.recvSome(Millis(200)), "");

    // Both stay: the terminal streams on to the player.
    const std::string next = bytes(RtpPacket().number(1).type(VideoI).body(50));
    ASSERT_TRUE(terminal.send(next));
    EXPECT_EQ(nextPayload(player), next);
}

TEST_F(WebPlayers, KeyHeaderInAnyCaseIsAcceptedAndARequestWithoutAKeyIsRefused) {
    start();
    // Proxies and HTTP/2 gateways send header names in lower case.
    int sim = 100;
    for (const char* name : {"sec-websocket-key", "SEC-WEBSOCKET-KEY", "Sec-Websocket-Key"}) {
        SCOPED_TRACE(name);
        WsClient player;
        ASSERT_TRUE(player.connect(webPort));
        EXPECT_EQ(player.upgrade(orvtest::upgradeRequest(std::string(name) + ": " + orvtest::kSampleKey)),
                  orvtest::upgradeAnswer(orvtest::kSampleAccept));
        ASSERT_TRUE(player.sendText(orvtest::playRequest(std::to_string(sim++), "1")));
        EXPECT_FALSE(player.waitReply(0).empty());
    }
    for (const char* keyHeader : {"X-Other: 1", "Sec-WebSocket-Key:"}) {
        SCOPED_TRACE(keyHeader);
        orvtest::TcpClient peer;
        ASSERT_TRUE(peer.connect(webPort));
        const std::string port = std::to_string(peer.localPort());
        const std::string id =
            orvtest::bodyField(info.waitFor(isMessage(StreamState, {{"port", port}, {"state", "0"}})), "targetID");
        ASSERT_TRUE(peer.send(orvtest::upgradeRequest(keyHeader)));
        std::string answer;
        EXPECT_TRUE(peer.recvUntilClosed(answer));
        EXPECT_EQ(answer, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
        EXPECT_FALSE(info.waitFor(isMessage(StreamState, {{"targetID", id}, {"state", "2"}})).empty());
    }
    // A refused request is no player start: only the three players above were reported.
    EXPECT_EQ(info.received(isMessage(UserStart)).size(), 3u);
}

TEST_F(WebPlayers, PingsAreAnsweredWithTheirPayloadAmidTheMedia) {
    start();
    WsClient player;
    joinPlayer(player);
    orvtest::TcpClient terminal;
    ASSERT_TRUE(terminal.connect(rtpPort));
    const orvtest::SampleStream stream;
    ASSERT_TRUE(terminal.send(stream.sent));
    EXPECT_EQ(nextPayload(player), reply(1001, "终端连接成功"));

    // Each sent once the pong before it came: pings that arrive together
    // get one pong, for the latest.
    const std::string payloads[] = {"", "keepalive 1", std::string(125, 'k')};
    size_t media = 0;
    for (const std::string& payload : payloads) {
        ASSERT_TRUE(player.send(orvtest::clientFrame(9, payload)));
        for (;;) {
            std::optional<orvtest::ServerFrame> frame = player.readFrame();
            ASSERT_TRUE(frame) << "no pong for a ping of " << payload.size() << " bytes";
            if (frame->opcode() == 10) {
                EXPECT_EQ(frame->first, 0x8A);
                EXPECT_EQ(frame->payload, payload);
                break;
            }
            ASSERT_LT(media, stream.received.size());
            EXPECT_EQ(frame->payload, stream.received[media++]);
        }
    }
}

TEST_F(WebPlayers, RefusedRequestsAreAnsweredAndClosed) {
    start();
    WsClient first;
    joinPlayer(first);

    struct Case {
        const char* name;
        std::string request;
        int code;
        std::string text;
    };
    const Case cases[] = {
        {"second player of a busy playback channel", orvtest::playRequest("012345678901", "1"), -1008, "通道被占用"},
        {"a base key missing", "{\"data\":{\"msgHead\":{\"msgID\":50001},\"msgBody\":{\"simcardNumber\":\"1\"}}}",
         -1001, "缺少播放必填参数"},
        {"playback keys incomplete", orvtest::playRequest("2", "1", "G726-32K", ",\"remoteMode\":\"0\""), -1002,
         "缺少回放参数"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WsClient player;
        connectPlayer(player);
        ASSERT_TRUE(player.sendText(c.request));
        std::optional<orvtest::ServerFrame> frame = player.readFrame();
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->first, 0x81);
        EXPECT_EQ(frame->payload, reply(c.code, c.text));
        EXPECT_TRUE(player.tcp().waitClosed());
    }
    // The first player is not disturbed.
    EXPECT_FALSE(first.tcp().waitClosed(Millis(100)));
}

TEST_F(WebPlayers, FailedOrUnansweredStartIsReportedAndIdlePlayersAreClosed) {
    start("1");
    upstream.answerWith(1);
    WsClient failed;
    joinPlayer(failed, "1", "1");
    EXPECT_EQ(nextPayload(failed), reply(-1003, "指令下发失败"));

    upstream.answerWith(std::nullopt);
    WsClient unanswered;
    joinPlayer(unanswered, "2", "1");
    // Older than one whole second at a maintenance tick.
    EXPECT_EQ(nextPayload(unanswered, Millis(8000)), reply(-1004, "指令下发超时"));

    // Without a terminal nothing refreshes them: about 10 s after connecting
    // each gets -1005 and is closed.
    for (WsClient* player : {&failed, &unanswered}) {
        EXPECT_EQ(nextPayload(*player, Millis(15000)), reply(-1005, "终端数据获取超时"));
        EXPECT_TRUE(player->tcp().waitClosed());
    }
}

TEST_F(WebPlayers, ReportsListingAndDumpsReachWebPlayers) {
    start();
    WsClient player;
    ASSERT_TRUE(player.connect(webPort));
    const std::string port = std::to_string(player.tcp().localPort());
    const std::string connected = info.waitFor(isMessage(StreamState, {{"port", port}, {"state", "0"}}));
    ASSERT_FALSE(connected.empty());
    EXPECT_EQ(orvtest::bodyField(connected, "targetType"), "1");
    const std::string id = orvtest::bodyField(connected, "targetID");

    // The handshake answer is the first completed write.
    ASSERT_EQ(player.upgrade(), orvtest::upgradeAnswer(orvtest::kSampleAccept));
    EXPECT_FALSE(info.waitFor(isMessage(UserStart, {{"targetType", "1"}})).empty());

    // Dumps switched on through the info port record what the player sends.
    ASSERT_TRUE(info.command(orvtest::infoCommand(61002, "\"targetID\":\"" + id + "\",\"enable\":1")));
    ASSERT_TRUE(info.command(orvtest::infoCommand(62001, "\"target\":1")));
    const std::string listing = info.waitFor(isMessage(StreamListing));
    ASSERT_FALSE(listing.empty());
    EXPECT_NE(listing.find("\"targetID\":" + id + ",\"targetType\":1,"), std::string::npos);

    const std::string request = orvtest::playRequest("12345678901", "1");
    ASSERT_TRUE(player.sendText(request));
    EXPECT_FALSE(player.waitReply(0).empty());
    EXPECT_FALSE(info.waitFor(isMessage(StreamState, {{"targetID", id}, {"state", "1"}})).empty());

    // A listing of terminals only leaves the player out.
    size_t mark = info.count();
    ASSERT_TRUE(info.command(orvtest::infoCommand(62001, "\"target\":2")));
    EXPECT_EQ(info.waitFor(isMessage(StreamListing), Millis(5000), mark).find("\"targetID\":" + id + ","),
              std::string::npos);

    mark = info.count();
    player.tcp().close();
    EXPECT_FALSE(info.waitFor(isMessage(StreamState, {{"targetID", id}, {"state", "2"}}), Millis(5000), mark).empty());
    const std::string end = info.waitFor(isMessage(UserEnd, {{"targetType", "1"}}), Millis(5000), mark);
    ASSERT_FALSE(end.empty());
    EXPECT_EQ(orvtest::bodyField(end, "simcardNumber"), "012345678901");

    std::string dump;
    for (const auto& [name, content] : orvtest::filesIn(dir.path() + "/data")) {
        if (name.rfind("recv_" + id + "_", 0) == 0) dump = content;
    }
    EXPECT_EQ(dump, orvtest::clientFrame(1, request));
}

TEST_F(WebPlayers, HostilePeersAreClosedWithoutHurtingAPlayer) {
    start();
    WsClient player;
    joinPlayer(player);
    orvtest::TcpClient terminal;
    ASSERT_TRUE(terminal.connect(rtpPort));

    const std::string hostile[] = {
        "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 not http\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n",
        // Answered; the bytes of the reads that follow are read as frames: 'A' has a reserved bit set.
        orvtest::upgradeRequest() + std::string(100000, 'A'),
    };
    for (const std::string& bytes : hostile) {
        orvtest::TcpClient peer;
        ASSERT_TRUE(peer.connect(webPort));
        ASSERT_TRUE(peer.send(bytes));
        EXPECT_TRUE(peer.waitClosed());
    }
    // After the handshake: unmasked, reserved bit, a length far above the limit.
    const std::string frames[] = {
        orvtest::clientFrame(2, "abc", false),
        orvtest::clientFrame(1, "{}", true, 0x40),
        std::string("\x82\xFF\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x1\x2\x3\x4", 14),
    };
    for (const std::string& bytes : frames) {
        WsClient peer;
        connectPlayer(peer);
        ASSERT_TRUE(peer.send(bytes));
        EXPECT_TRUE(peer.tcp().waitClosed());
    }
    EXPECT_TRUE(service->waitErrCount("Error connect", 2));

    const std::string iFrame = bytes(RtpPacket().type(VideoI).body(500));
    ASSERT_TRUE(terminal.send(iFrame));
    EXPECT_EQ(nextPayload(player), reply(1001, "终端连接成功"));
    EXPECT_EQ(nextPayload(player), iFrame);
}

}  // namespace
