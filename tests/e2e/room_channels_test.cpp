// Channels of one SIM number whose numbers begin alike (1 and 10, 1 and 12,
// 2 and 21...) through the real binary: each has a room of its own, and the
// players and terminals of one never meet those of another.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "fakeupstream.h"
#include "orvapp.h"
#include "orvrtp.h"
#include "orvtest.h"
#include "players.h"

namespace {

using orvtest::appMessage;
using orvtest::appReply;
using orvtest::appReplyJoined;
using orvtest::FakeUpstream;
using orvtest::frame;
using orvtest::Millis;
using orvtest::RtpPacket;
using orvtest::TcpClient;

constexpr int VideoI = 0;

// The SIM number 01234567890<digit>, as a player writes it and in the BCD
// bytes of a terminal's packets.
struct Sim {
    explicit Sim(int digit) : text("01234567890" + std::to_string(digit)), bcd{{0x01, 0x23, 0x45, 0x67, 0x89,
                                                                               static_cast<uint8_t>(digit)}} {}
    std::string text;
    std::array<uint8_t, 6> bcd;
};

// A terminal streaming one channel: whole I-frames whose bodies differ
// from channel to channel, numbered on from its last one.
class ChannelTerminal {
public:
    ChannelTerminal(const Sim& sim, int channel) : _sim(sim), _channel(channel) {}
    bool connect(int port) { return _peer.connect(port); }
    // Sends the next frame; what a player of its room receives for it.
    std::string sendFrame() {
        std::vector<uint8_t> bytes =
            RtpPacket().sim(_sim.bcd).channel(_channel).number(_number++).type(VideoI).body(20 + _channel).bytes();
        const std::string packet(bytes.begin(), bytes.end());
        EXPECT_TRUE(_peer.send(packet));
        return appMessage(packet);
    }
    TcpClient& peer() { return _peer; }

private:
    Sim _sim;
    int _channel;
    int _number = 0;
    TcpClient _peer;
};

class RoomChannels : public orvtest::PlayerServiceTest {
protected:
    // An app player of the channel that got the reply 0; the start command
    // for its channel has reached the upstream server. The request writes
    // the channel as `form`, its number when empty.
    void join(TcpClient& player, const Sim& sim, int channel, const std::string& form = "") {
        auto fields = orvtest::playFields();
        fields["simcardNumber"] = sim.text;
        fields["channelNumber"] = form.empty() ? std::to_string(channel) : form;
        const size_t mark = upstream.count();
        ASSERT_TRUE(player.connect(appPort));
        ASSERT_TRUE(player.send(frame(orvtest::playRequest(fields))));
        const std::string joined = appReplyJoined();
        ASSERT_EQ(player.recvExact(joined.size()), joined) << "channel " << channel << " gets a room of its own";
        const std::string start = upstream.waitFor(FakeUpstream::kPlayPlayback, Millis(5000), mark);
        EXPECT_NE(start.find("\"channelNum\":" + std::to_string(channel) + ","), std::string::npos) << start;
        EXPECT_NE(start.find("\"mobile\":\"" + sim.text + "\""), std::string::npos) << start;
    }
};

TEST_F(RoomChannels, ChannelsWhoseNumbersBeginAlikeHaveRoomsOfTheirOwn) {
    start();
    const struct {
        int room;
        int other;
    } pairs[] = {{1, 10}, {1, 12}, {2, 21}, {3, 33}, {1, 100}};
    const std::string attached = appReply(1001, "终端连接成功");
    int digit = 0;
    for (const auto& pair : pairs) {
        SCOPED_TRACE("channels " + std::to_string(pair.room) + " and " + std::to_string(pair.other));
        const Sim sim(digit++);

        // The room's channel streams first; then the other channel's player
        // and terminal come.
        TcpClient roomPlayer;
        join(roomPlayer, sim, pair.room);
        ChannelTerminal roomTerminal(sim, pair.room);
        ASSERT_TRUE(roomTerminal.connect(rtpPort));
        std::string roomExpected = attached + roomTerminal.sendFrame();
        ASSERT_EQ(roomPlayer.recvExact(roomExpected.size()), roomExpected);

        TcpClient otherPlayer;
        join(otherPlayer, sim, pair.other);
        ChannelTerminal otherTerminal(sim, pair.other);
        ASSERT_TRUE(otherTerminal.connect(rtpPort));
        std::string otherExpected = attached + otherTerminal.sendFrame();
        otherExpected += otherTerminal.sendFrame();
        EXPECT_EQ(otherPlayer.recvExact(otherExpected.size()), otherExpected);

        // Each player has its own channel's frames and nothing else, and the
        // room's terminal streams on.
        const std::string more = roomTerminal.sendFrame();
        EXPECT_EQ(roomPlayer.recvExact(more.size()), more);
        EXPECT_EQ(roomPlayer.recvSome(Millis(100)), "");
        EXPECT_EQ(otherPlayer.recvSome(Millis(100)), "");
        EXPECT_FALSE(roomTerminal.peer().waitClosed(Millis(100)));
        EXPECT_FALSE(otherTerminal.peer().waitClosed(Millis(100)));
    }
    EXPECT_EQ(service->countErr("Exists terminal!"), 0);
    EXPECT_EQ(service->countErr("none room!"), 0);
    EXPECT_EQ(upstream.received(FakeUpstream::kPlayPlayback).size(), 2 * std::size(pairs));
}

TEST_F(RoomChannels, LeadingZerosNameTheTerminalsChannelAndChannelsBeyondOneByteAreRefused) {
    start();
    const std::string attached = appReply(1001, "终端连接成功");
    int digit = 0;
    for (const char* form : {"01", "001"}) {
        SCOPED_TRACE(form);
        const Sim sim(digit++);
        // The room and the start command carry channel 1, as the terminal's packets do.
        TcpClient player;
        join(player, sim, 1, form);
        ChannelTerminal terminal(sim, 1);
        ASSERT_TRUE(terminal.connect(rtpPort));
        std::string expected = attached + terminal.sendFrame();
        expected += terminal.sendFrame();
        EXPECT_EQ(player.recvExact(expected.size()), expected);
        EXPECT_FALSE(terminal.peer().waitClosed(Millis(100)));
    }
    EXPECT_EQ(service->countErr("none room!"), 0);

    // A terminal's channel is one byte.
    for (const char* channel : {"256", "999"}) {
        SCOPED_TRACE(channel);
        auto fields = orvtest::playFields();
        fields["channelNumber"] = channel;
        TcpClient player;
        ASSERT_TRUE(player.connect(appPort));
        ASSERT_TRUE(player.send(frame(orvtest::playRequest(fields))));
        std::string received;
        EXPECT_TRUE(player.recvUntilClosed(received));
        EXPECT_EQ(received, appReply(-1001, "缺少播放必填参数"));
    }
    EXPECT_EQ(upstream.received(FakeUpstream::kPlayPlayback).size(), 2u) << "no start command for a refused channel";
}

}  // namespace
