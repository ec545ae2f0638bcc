// Frames larger than the write backlog limit, which a raised read ceiling
// lets terminals send, through the running binary (Playback row): a web and
// an app player that read get every one of them.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "fakeupstream.h"
#include "orvapp.h"
#include "orvmedia.h"
#include "orvtest.h"
#include "players.h"

using orvtest::FakeUpstream;
using orvtest::Millis;

namespace {

class LargeFrames : public orvtest::PlayerServiceTest {};

// The packets of I-frames of the given payload sizes for SIM 012345678901
// on `channel`, one string per frame as a player receives it.
std::vector<std::string> iFrames(int channel, const std::vector<size_t>& sizes) {
    orvtest::Packetizer packetizer(orvtest::simBcd("012345678901"), channel);
    std::vector<std::string> frames;
    for (size_t i = 0; i < sizes.size(); ++i) {
        orvtest::MediaFrame frame;
        frame.timestampMs = i * 40;
        frame.payload.resize(sizes[i]);
        for (size_t j = 0; j < sizes[i]; ++j) frame.payload[j] = static_cast<uint8_t>(j * 131 + i);
        std::vector<uint8_t> packets;
        packetizer.append(frame, packets);
        frames.emplace_back(packets.begin(), packets.end());
    }
    return frames;
}

std::string joined(const std::vector<std::string>& frames) {
    std::string all;
    for (const std::string& frame : frames) all += frame;
    return all;
}

TEST_F(LargeFrames, FramesUpToHalfTheReadCeilingReachPlayersThatRead) {
    start("5", {{"setting:buffer.read.max", "4000000"}});
    // From just above the write backlog limit to just below half the ceiling.
    const std::vector<size_t> sizes = {1000000, 1500000, 1900000};

    orvtest::WsClient web;
    ASSERT_TRUE(web.connect(webPort));
    ASSERT_EQ(web.upgrade(), orvtest::upgradeAnswer(orvtest::kSampleAccept));
    ASSERT_TRUE(web.sendText(orvtest::playRequest("12345678901", "1")));
    ASSERT_FALSE(web.waitReply(0).empty());

    orvtest::TcpClient app;
    ASSERT_TRUE(app.connect(appPort));
    std::map<std::string, std::string> fields = orvtest::playFields();
    fields["channelNumber"] = "2";
    ASSERT_TRUE(app.send(orvtest::frame(orvtest::playRequest(fields))));
    ASSERT_EQ(orvtest::readAppMessage(app), orvtest::replyPacket(0, "连接成功，等待数据中"));

    const std::vector<std::string> webFrames = iFrames(1, sizes);
    const std::vector<std::string> appFrames = iFrames(2, sizes);
    ASSERT_GT(webFrames.back().size(), 1950000u);
    ASSERT_LE(webFrames.back().size(), 2000000u);
    orvtest::TcpClient webTerminal;
    orvtest::TcpClient appTerminal;
    ASSERT_TRUE(webTerminal.connect(rtpPort));
    ASSERT_TRUE(appTerminal.connect(rtpPort));
    std::thread sender([&] {
        webTerminal.send(joined(webFrames));
        appTerminal.send(joined(appFrames));
    });
    // Both players read all the while.
    std::vector<std::string> appReceived;
    std::thread appReader([&] {
        for (size_t i = 0; i <= appFrames.size(); ++i) {
            appReceived.push_back(orvtest::readAppMessage(app, nullptr, Millis(15000)));
            if (appReceived.back().empty()) return;
        }
    });

    EXPECT_FALSE(web.waitReply(1001).empty());
    for (size_t i = 0; i < webFrames.size(); ++i) {
        std::optional<orvtest::ServerFrame> frame = web.readFrame(Millis(15000));
        EXPECT_TRUE(frame && frame->payload == webFrames[i]) << "web frame " << i;
        if (!frame) break;
    }
    appReader.join();
    sender.join();
    ASSERT_EQ(appReceived.size(), appFrames.size() + 1);
    EXPECT_EQ(appReceived[0], orvtest::replyPacket(1001, "终端连接成功"));
    for (size_t i = 0; i < appFrames.size(); ++i) {
        EXPECT_TRUE(appReceived[i + 1] == appFrames[i]) << "app frame " << i << ": " << appReceived[i + 1].size();
    }
}

}  // namespace
