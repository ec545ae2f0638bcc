// Peers that misbehave or vanish, through the binary: a terminal gone in the
// middle of a frame, an upstream server that is silent or down, a Redis
// server that is down. The players get the replies they are due, players of
// other rooms lose nothing, and the loop keeps answering the info port.
#include <gtest/gtest.h>

#include <thread>

#include "loopprobe.h"
#include "orvrtp.h"
#include "orvtest.h"
#include "players.h"

namespace {

using orvtest::LoopProbe;
using orvtest::Millis;
using orvtest::RtpPacket;

constexpr int VideoI = 0, VideoP = 1, Audio = 3;
constexpr int Begin = 1, End = 2, Middle = 3;

std::string bytesOf(const RtpPacket& packet) {
    std::vector<uint8_t> bytes = packet.bytes();
    return std::string(bytes.begin(), bytes.end());
}

// SIM 012345678901 on the given channel.
RtpPacket packet(int channel, int number, int type, int flag = 0, int body = 400) {
    RtpPacket p = RtpPacket().channel(channel).number(number).type(type).flag(flag).body(body);
    if (type == Audio) p.payloadByte(8);
    return p;
}

void expectLoopAnswered(LoopProbe& probe) {
    std::vector<long> times = probe.times();
    ASSERT_GE(times.size(), 10u);
    // Nearly every answer within 100 ms; the slowest ones are left some room
    // for a machine busy with other tests.
    EXPECT_LE(times[times.size() * 95 / 100], 100) << "95th percentile";
    EXPECT_LT(times.back(), 1000) << "slowest";
}

class Abuse : public orvtest::PlayerServiceTest {
protected:
    void joinWeb(orvtest::WsClient& player, const std::string& channel) {
        ASSERT_TRUE(player.connect(webPort));
        ASSERT_FALSE(player.upgrade().empty());
        ASSERT_TRUE(player.sendText(orvtest::playRequest("12345678901", channel, "G726-32K")));
        ASSERT_FALSE(player.waitReply(0).empty());
    }

    // The next binary frame, its bytes; empty when none comes in time.
    std::string nextMedia(orvtest::WsClient& player, Millis timeout = Millis(5000)) {
        for (;;) {
            auto frame = player.readFrame(timeout);
            if (!frame) return "";
            if (frame->opcode() == 2) return frame->payload;
        }
    }
};

TEST_F(Abuse, TerminalGoneMidFrameCostsOnlyThatFrameAndTheRoomWaitsForTheNextOne) {
    start();
    LoopProbe probe(infoPort);
    orvtest::WsClient watched, other;
    joinWeb(watched, "1");
    joinWeb(other, "2");
    orvtest::TcpClient otherTerminal;
    ASSERT_TRUE(otherTerminal.connect(rtpPort));

    orvtest::TcpClient terminal;
    ASSERT_TRUE(terminal.connect(rtpPort));
    const std::string iFrame = bytesOf(packet(1, 0, VideoI));
    ASSERT_TRUE(terminal.send(iFrame + bytesOf(packet(1, 1, VideoP, Begin)) + bytesOf(packet(1, 2, VideoP, Middle))));
    ASSERT_FALSE(watched.waitReply(1001).empty());
    EXPECT_EQ(nextMedia(watched), iFrame);

    // Gone without the rest of its frame, while the other room streams on.
    size_t mark = upstream.count();
    terminal.reset();
    ASSERT_FALSE(upstream.waitFor(orvtest::FakeUpstream::kControlPlayback, Millis(5000), mark).empty())
        << "the stop command goes upstream";
    std::string otherSent;
    for (int i = 0; i < 50; ++i) {
        std::string frame = bytesOf(packet(2, i, i == 0 ? VideoI : (i % 2 ? Audio : VideoP)));
        otherSent += frame;
    }
    ASSERT_TRUE(otherTerminal.send(otherSent));
    for (int i = 0; i < 50; ++i) ASSERT_FALSE(nextMedia(other).empty()) << "frame " << i << " of the other room";

    // A terminal of the same channel attaches again; the half frame never arrives.
    orvtest::TcpClient again;
    ASSERT_TRUE(again.connect(rtpPort));
    const std::string next = bytesOf(packet(1, 0, VideoP));
    ASSERT_TRUE(again.send(next));
    ASSERT_FALSE(watched.waitReply(1001).empty());
    EXPECT_EQ(nextMedia(watched), next);
    expectLoopAnswered(probe);
}

TEST_F(Abuse, SilentUpstreamAndDeadRedisGiveTheTimeOutReplyWhileTheLoopKeepsAnswering) {
    upstream.answerWith(std::nullopt);
    start("1", {{"base:redis.ip", "127.0.0.1"}, {"base:redis.port", std::to_string(orvtest::freePort())}});
    LoopProbe probe(infoPort);
    orvtest::WsClient player;
    joinWeb(player, "1");
    auto started = std::chrono::steady_clock::now();
    std::string reply = player.waitReply(-1004, Millis(10000));
    EXPECT_EQ(orvtest::bodyField(reply, "msg"), "指令下发超时");
    EXPECT_GE(std::chrono::steady_clock::now() - started, Millis(1500));
    // The player stays; its room goes on waiting for a terminal.
    orvtest::TcpClient terminal;
    ASSERT_TRUE(terminal.connect(rtpPort));
    ASSERT_TRUE(terminal.send(bytesOf(packet(1, 0, VideoI))));
    EXPECT_FALSE(player.waitReply(1001).empty());
    expectLoopAnswered(probe);
}

TEST_F(Abuse, UpstreamDownGivesTheTimeOutReply) {
    start("1", {{"base:h7.port", std::to_string(orvtest::freePort())}});
    LoopProbe probe(infoPort);
    orvtest::WsClient player;
    joinWeb(player, "1");
    EXPECT_FALSE(player.waitReply(-1004, Millis(10000)).empty());
    expectLoopAnswered(probe);
}

}  // namespace
