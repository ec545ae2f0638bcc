// App players through the real binary (Playback row): play requests, the
// upstream commands they cause, a fake upstream server's answers, terminals
// whose frames reach the players, refusals, leaving, and the info port.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fakeupstream.h"
#include "orvapp.h"
#include "orvrtp.h"
#include "orvtest.h"

using orvtest::appMessage;
using orvtest::appReply;
using orvtest::appReplyJoined;
using orvtest::bodyField;
using orvtest::FakeUpstream;
using orvtest::frame;
using orvtest::isMessage;
using orvtest::Millis;
using orvtest::playFields;
using orvtest::playRequest;
using orvtest::RtpPacket;
using orvtest::TcpClient;
using Bytes = std::vector<uint8_t>;
using Fields = std::map<std::string, std::string>;

namespace {

constexpr int VideoI = 0, VideoP = 1, Audio = 3;
constexpr int Begin = 1, End = 2;
constexpr int StreamState = 65601, UserStart = 51003, UserEnd = 51002, StreamListing = 63001;
constexpr int Heartbeat = 3079, PlaybackStart = 37377, PlaybackControl = 37378;

const char* const kTerminalConnected = "终端连接成功";

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// A packet as the player gets it: the payload type of its audio format in
// place of 8, the marker bit kept.
Bytes withPayloadType(Bytes packet, int type) {
    packet[5] = static_cast<uint8_t>((packet[5] & 0x80) | type);
    return packet;
}

Fields with(Fields fields, const std::string& key, const std::string& value) {
    fields[key] = value;
    return fields;
}

Fields without(Fields fields, const std::string& key) {
    fields.erase(key);
    return fields;
}

std::string controlRequest(const Fields& fields) { return orvtest::playerRequest(50002, fields); }

class AppPlayback : public orvtest::ServiceTest {
protected:
    void start(int h7timeout = 5) {
        service.settings.set("base:h7.port", std::to_string(upstream.port()));
        service.settings.set("base:h7.timeout", std::to_string(h7timeout));
        service.start();
        ASSERT_TRUE(info.connect(service.infoPort()));
        ASSERT_FALSE(info.waitFor(isMessage(StreamState)).empty());
        ASSERT_FALSE(upstream.waitFor(Heartbeat).empty()) << "the command link is up";
    }

    int appPort() const { return service.settings.port("base:playback.port.app"); }
    int rtpPort() const { return service.settings.port("base:playback.port.rtp"); }

    orvtest::MessageMatch stateOf(const TcpClient& peer, const std::string& state) {
        return isMessage(StreamState, {{"port", std::to_string(peer.localPort())}, {"state", state}});
    }

    // Connects a peer; its stream id, read from the report of its connection.
    std::string connect(TcpClient& peer, int port) {
        EXPECT_TRUE(peer.connect(port));
        std::string report = info.waitFor(stateOf(peer, "0"));
        EXPECT_FALSE(report.empty());
        return bodyField(report, "targetID");
    }

    // Sends a play request that opens a room; the player gets the reply 0
    // and the upstream server the start command, whose msgSN is returned.
    int join(TcpClient& player, const Fields& fields = playFields()) {
        size_t mark = upstream.count();
        EXPECT_TRUE(player.send(frame(playRequest(fields))));
        EXPECT_EQ(hex(player.recvExact(appReplyJoined().size())), hex(appReplyJoined()));
        std::string command = upstream.waitFor(PlaybackStart, Millis(5000), mark);
        EXPECT_FALSE(command.empty());
        return FakeUpstream::msgSN(command);
    }

    // Returns once the service has handled everything the upstream server sent before.
    void syncLink() {
        int tag = 4000 + _syncs++;
        ASSERT_TRUE(upstream.sendRaw(frame("{\"data\":{\"msgHead\":{\"msgID\":" + std::to_string(tag) + "}}}")));
        ASSERT_TRUE(service.process->waitErr("Unknow message ID!" + std::to_string(tag) + "\n"));
    }

    // Runs an info command and returns once the info connection has handled
    // it: a listing asked for behind it is answered only afterwards.
    void commandAndSync(const std::string& json) {
        size_t mark = info.count();
        ASSERT_TRUE(info.command(json));
        ASSERT_TRUE(info.command(orvtest::infoCommand(62001, "\"target\":0")));
        ASSERT_FALSE(info.waitFor(isMessage(StreamListing), Millis(5000), mark).empty());
    }

    // The stop command the room sends when its terminal leaves or its player ends playback.
    static std::string stopBody(const std::string& channel, const std::string& drag = "000000000000",
                                const std::string& remote = "2") {
        return "\"msgBody\":{\"channelNum\":" + channel + ",\"dragPlaybackTime\":\"" + drag +
               "\",\"forwardOrRewind\":0,\"remote\":" + remote + "}";
    }

    FakeUpstream upstream;
    orvtest::InfoClient info;
    int _syncs = 0;
};

TEST_F(AppPlayback, PlayRequestReachesUpstreamAndTerminalFramesReachThePlayerByteForByte) {
    start();
    TcpClient player;
    connect(player, appPort());
    int sn = join(player);

    // The Part's template, filled from the request and the settings.
    std::string expected =
        "{\"data\":{\"msgBody\":{\"channelNum\":1,\"deviceType\":\"1\",\"endTime\":\"240101090000\","
        "\"startTime\":\"240101080000\",\"forwardOrRewind\":0,\"remoteMode\":0,\"serverIp\":\"127.0.0.1\","
        "\"storageType\":0,\"streamType\":2,\"tcpPort\":" +
        std::to_string(rtpPort()) +
        ",\"udpPort\":0,\"videoType\":0},\"msgHead\":{\"bodySize\":0,\"encrypt\":0,\"mobile\":\"012345678901\","
        "\"msgID\":37377,\"deviceType\":\"1\",\"msgSN\":" +
        std::to_string(sn) +
        ",\"packageNO\":0,\"packageSum\":0,\"subPackage\":0,\"type\":0}},\"desc\":{\"messageType\":0,"
        "\"msgID\":37377,\"sysTime\":\"201110093338\",\"type\":\"0\",\"deviceId\":\"dev-9\",\"uuid\":\"V-17\"}}";
    EXPECT_EQ(upstream.received(PlaybackStart), std::vector<std::string>{expected});

    ASSERT_TRUE(upstream.answer(sn, 0));
    syncLink();
    EXPECT_EQ(hex(player.recvAvailable()), "") << "a successful answer tells the player nothing";

    // Audio before the first I-frame passes, a P-frame does not; the I-frame
    // (two packets, 1000 bytes) and everything after it does.
    const Bytes audio = RtpPacket().number(0).type(Audio).payloadByte(0x88).body(160).bytes();
    const Bytes early = RtpPacket().number(1).type(VideoP).body(40).bytes();
    const Bytes iBegin = RtpPacket().number(2).type(VideoI).flag(Begin).body(500).bytes();
    const Bytes iEnd = RtpPacket().number(3).type(VideoI).flag(End).body(440).bytes();
    const Bytes audio2 = RtpPacket().number(4).type(Audio).payloadByte(8).body(80).bytes();
    const Bytes later = RtpPacket().number(5).type(VideoP).body(100).bytes();
    TcpClient terminal;
    connect(terminal, rtpPort());
    ASSERT_TRUE(terminal.send(text(audio) + text(early) + text(iBegin) + text(iEnd) + text(audio2) + text(later)));

    ASSERT_EQ(iBegin.size() + iEnd.size(), 1000u);
    const std::string media = appReply(1001, kTerminalConnected) + appMessage(text(withPayloadType(audio, 31))) +
                              appMessage(text(iBegin) + text(iEnd)) + appMessage(text(withPayloadType(audio2, 31))) +
                              appMessage(text(later));
    EXPECT_EQ(hex(player.recvExact(media.size())), hex(media));
    EXPECT_EQ(hex(player.recvSome(Millis(200))), "");
}

TEST_F(AppPlayback, RefusedRequestsGetTheirReplyAndTheConnectionCloses) {
    start();
    TcpClient holder;  // keeps channel 4 busy
    connect(holder, appPort());
    join(holder, with(playFields(), "channelNumber", "4"));
    TcpClient pending;  // repeats its request below while the start command is pending
    connect(pending, appPort());
    join(pending, with(playFields(), "channelNumber", "5"));

    struct Case {
        const char* name;
        TcpClient* peer;  // null: a fresh player
        std::string request;
        std::string received;
    };
    const std::string control =
        controlRequest({{"remote", "3"}, {"dragPlaybackTime", "240101083000"}});  // no forwardOrRewind
    std::string notAString = playRequest(with(playFields(), "channelNumber", "3"));
    notAString.replace(notAString.find("\"channelNumber\":\"3\""), 19, "\"channelNumber\":3");
    const Case cases[] = {
        {"base key missing", nullptr, playRequest(without(playFields(), "deviceID")),
         appReply(-1001, "缺少播放必填参数")},
        {"base key not a string", nullptr, notAString, appReply(-1001, "缺少播放必填参数")},
        {"playback key missing", nullptr, playRequest(without(with(playFields(), "channelNumber", "2"), "storageType")),
         appReply(-1002, "缺少回放参数")},
        {"control key missing", nullptr, control, appReply(-1007, "缺少控制参数")},
        {"channel busy", nullptr, playRequest(with(playFields(), "channelNumber", "4")), appReply(-1008, "通道被占用")},
        {"repeated while pending", &pending, playRequest(with(playFields(), "channelNumber", "5")),
         appReply(-1012, "重复发送指令")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TcpClient fresh;
        TcpClient& peer = c.peer ? *c.peer : fresh;
        if (!c.peer) connect(peer, appPort());
        ASSERT_TRUE(peer.send(frame(c.request)));
        std::string received;
        EXPECT_TRUE(peer.recvUntilClosed(received));
        EXPECT_EQ(hex(received), hex(c.received));
    }
    EXPECT_EQ(holder.recvSome(Millis(100)), "") << "the busy channel's player stays";
    EXPECT_EQ(upstream.received(PlaybackStart).size(), 2u) << "no refused request reaches upstream";
}

// Waits for the answer time-out and the idle sweep (about 11 s).
TEST_F(AppPlayback, UpstreamFailureAndSilenceAreReportedThenIdlePlayersEnd) {
    start(1);
    TcpClient refused;
    connect(refused, appPort());
    int sn = join(refused);
    TcpClient unanswered;
    connect(unanswered, appPort());
    join(unanswered, with(playFields(), "channelNumber", "2"));

    ASSERT_TRUE(upstream.answer(sn, 3));
    const std::string failed = appReply(-1003, "指令下发失败");
    EXPECT_EQ(hex(refused.recvExact(failed.size())), hex(failed));
    const std::string silent = appReply(-1004, "指令下发超时");
    // The first answer check comes 5 s after start.
    EXPECT_EQ(hex(unanswered.recvExact(silent.size(), Millis(8000))), hex(silent));

    // Both stay in their rooms until the idle sweep ends them.
    const std::string idle = appReply(-1005, "终端数据获取超时");
    for (TcpClient* player : {&refused, &unanswered}) {
        std::string rest;
        EXPECT_TRUE(player->recvUntilClosed(rest, Millis(15000)));
        EXPECT_EQ(hex(rest), hex(idle));
        std::string closed = info.waitFor(stateOf(*player, "2"));
        EXPECT_EQ(bodyField(closed, "message"), "Timeout other");
    }
}

TEST_F(AppPlayback, TerminalPacketErrorReachesThePlayerWithTheCheckName) {
    start();
    struct Case {
        const char* check;
        int channel;
        RtpPacket bad;
    };
    const Case cases[] = {
        {"Simcard", 6, RtpPacket().number(1).sim({{0x01, 0x23, 0x45, 0x67, 0x89, 0x99}})},
        {"Package", 7, RtpPacket().number(1).flag(3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.check);
        TcpClient player;
        connect(player, appPort());
        join(player, with(playFields(), "channelNumber", std::to_string(c.channel)));
        TcpClient terminal;
        connect(terminal, rtpPort());
        const Bytes good = RtpPacket().channel(c.channel).body(20).bytes();
        const Bytes bad = RtpPacket(c.bad).channel(c.channel).bytes();
        ASSERT_TRUE(terminal.send(text(good) + text(bad)));
        const std::string expected = appReply(1001, kTerminalConnected) + appMessage(text(good)) +
                                     appReply(-1006, std::string("终端数据异常:") + c.check);
        EXPECT_EQ(hex(player.recvExact(expected.size())), hex(expected));
        EXPECT_TRUE(terminal.waitClosed());
        EXPECT_FALSE(player.waitClosed(Millis(100))) << "the player stays in its room";
    }
}

class AppPlaybackStreaming : public AppPlayback {
protected:
    // A player in the room of channel 1, whose start command was answered,
    // and a terminal that has sent one I-frame to it.
    void SetUp() override {
        start();
        playerID = connect(player, appPort());
        ASSERT_TRUE(upstream.answer(join(player), 0));
        attachTerminal(terminal, 0);
    }

    // Connects a terminal to the room and checks that the player gets 1001 and its first frame.
    void attachTerminal(TcpClient& peer, int number) {
        connect(peer, rtpPort());
        const Bytes frame = RtpPacket().number(number).type(VideoI).body(30).bytes();
        ASSERT_TRUE(peer.send(text(frame)));
        const std::string expected = appReply(1001, kTerminalConnected) + appMessage(text(frame));
        ASSERT_EQ(hex(player.recvExact(expected.size())), hex(expected));
    }

    TcpClient player;
    TcpClient terminal;
    std::string playerID;
};

TEST_F(AppPlaybackStreaming, LastPlayerLeavingClosesTheTerminalAndStopsUpstream) {
    player.close();
    EXPECT_TRUE(terminal.waitClosed());
    std::string stop = upstream.waitFor(PlaybackControl);
    EXPECT_NE(stop.find(stopBody("1")), std::string::npos) << stop;

    // The room is gone: a new terminal of the channel finds none.
    TcpClient late;
    connect(late, rtpPort());
    ASSERT_TRUE(late.send(text(RtpPacket().body(10).bytes())));
    EXPECT_TRUE(service.process->waitErr("none room!"));
}

TEST_F(AppPlaybackStreaming, EndOfPlaybackClosesTheTerminalAtOnceAndThePlayerStays) {
    ASSERT_TRUE(player.send(
        frame(controlRequest({{"remote", "2"}, {"dragPlaybackTime", "240101083000"}, {"forwardOrRewind", "0"}}))));
    EXPECT_TRUE(terminal.waitClosed());
    ASSERT_FALSE(info.waitFor(stateOf(terminal, "2")).empty());

    // The terminal's own stop was a duplicate of the pending end command: the
    // next command upstream is the player's next control request.
    ASSERT_TRUE(player.send(
        frame(controlRequest({{"remote", "3"}, {"dragPlaybackTime", "240101084000"}, {"forwardOrRewind", "1"}}))));
    std::vector<std::string> controls = upstream.waitForCount(PlaybackControl, 2);
    ASSERT_EQ(controls.size(), 2u);
    EXPECT_NE(controls[0].find(stopBody("1", "240101083000")), std::string::npos) << controls[0];
    EXPECT_NE(controls[1].find("\"msgBody\":{\"channelNum\":1,\"dragPlaybackTime\":\"240101084000\","
                               "\"forwardOrRewind\":1,\"remote\":3}"),
              std::string::npos)
        << controls[1];

    TcpClient again;
    attachTerminal(again, 0);
}

TEST_F(AppPlaybackStreaming, TerminalLeavingStopsUpstreamAndTheRoomWaitsForTheNextOne) {
    terminal.close();
    std::string stop = upstream.waitFor(PlaybackControl);
    EXPECT_NE(stop.find(stopBody("1")), std::string::npos) << stop;
    EXPECT_FALSE(player.waitClosed(Millis(100)));

    TcpClient next;
    attachTerminal(next, 0);
    const Bytes more = RtpPacket().number(1).type(VideoP).body(64).bytes();
    ASSERT_TRUE(next.send(text(more)));
    EXPECT_EQ(hex(player.recvExact(appMessage(text(more)).size())), hex(appMessage(text(more))));
}

TEST_F(AppPlayback, PlayerReportsListingAndDumps) {
    service.settings.set("setting:stream.dir", service.dir.path() + "/dumps/");
    start();
    TcpClient player;
    std::string id = connect(player, appPort());
    std::string connected = info.waitFor(stateOf(player, "0"));
    EXPECT_EQ(bodyField(connected, "targetType"), "2");
    int sn = join(player);

    std::string ready = info.waitFor(stateOf(player, "1"));
    ASSERT_FALSE(ready.empty());
    EXPECT_EQ(bodyField(ready, "targetType"), "2");
    EXPECT_EQ(bodyField(ready, "simNumber"), "012345678901");
    EXPECT_EQ(bodyField(ready, "channel"), "1");
    std::string uuid = bodyField(ready, "uuid");
    EXPECT_EQ(uuid.size(), 32u);
    std::string started = info.waitFor(isMessage(UserStart, {{"uuid", uuid}}));
    ASSERT_FALSE(started.empty());
    EXPECT_EQ(bodyField(started, "targetType"), "2");
    EXPECT_EQ(bodyField(started, "playType"), "1");
    EXPECT_EQ(bodyField(started, "userID"), "user-5");
    EXPECT_EQ(bodyField(started, "vehicleId"), "V-17");

    // The listing shows app players for bit 4 only.
    for (int mask : {4, 3, 7}) {
        SCOPED_TRACE(mask);
        size_t mark = info.count();
        ASSERT_TRUE(info.command(orvtest::infoCommand(62001, "\"target\":" + std::to_string(mask))));
        std::string listing = info.waitFor(isMessage(StreamListing), Millis(5000), mark);
        bool listed = listing.find("{\"targetID\":" + id + ",\"targetType\":2,\"ip\":\"127.0.0.1\",\"port\":" +
                                   std::to_string(player.localPort()) + ",\"state\":1,") != std::string::npos;
        EXPECT_EQ(listed, (mask & 4) != 0) << listing;
    }

    // Dumps on: a request in and a reply out land in the player's two files.
    commandAndSync(orvtest::infoCommand(61002, "\"targetID\":\"" + id + "\",\"enable\":1"));
    const std::string request = frame("{\"dumped\":1}");
    ASSERT_TRUE(player.send(request));
    ASSERT_TRUE(service.process->waitErr("fail parse json:{\"dumped\":1}"));
    ASSERT_TRUE(upstream.answer(sn, 9));
    const std::string failed = appReply(-1003, "指令下发失败");
    ASSERT_EQ(hex(player.recvExact(failed.size())), hex(failed));
    commandAndSync(orvtest::infoCommand(61002, "\"targetID\":\"" + id + "\",\"enable\":0"));
    auto files = orvtest::filesIn(service.dir.path() + "/dumps");
    ASSERT_EQ(files.size(), 2u);
    for (const auto& file : files) {
        if (file.first.rfind("recv_" + id + "_", 0) == 0) {
            EXPECT_EQ(file.second, request);
        } else {
            EXPECT_EQ(file.first.rfind("send_" + id + "_", 0), 0u) << file.first;
            EXPECT_EQ(hex(file.second), hex(failed));
        }
    }

    auto closing = stateOf(player, "2");
    player.close();
    std::string closed = info.waitFor(closing);
    ASSERT_FALSE(closed.empty());
    EXPECT_EQ(bodyField(closed, "targetType"), "2");
    std::string ended = info.waitFor(isMessage(UserEnd, {{"uuid", uuid}}));
    ASSERT_FALSE(ended.empty());
    EXPECT_EQ(bodyField(ended, "targetType"), "2");
    EXPECT_EQ(bodyField(ended, "recvBytes"), bodyField(closed, "recvBytes"));
}

}  // namespace
