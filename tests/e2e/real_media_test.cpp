// Real video and audio through the binary: an H.264 stream and G.711 A-law
// audio made by ffmpeg, packed into JT/T 1078 packets as a terminal packs
// them, reach a WebSocket player and an app player. Each player reassembles
// the video payloads it received; ffmpeg must decode them into exactly the
// frames that were sent, and the audio must arrive byte for byte with the
// payload type of the player's audio format.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "orvapp.h"
#include "orvmedia.h"
#include "orvtest.h"
#include "players.h"

namespace {

using orvtest::Millis;

const std::string kSim = "012345678901";

// Standard output of a shell command.
std::string capture(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

std::vector<uint8_t> bytesOf(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// The frame checksums ffmpeg decodes from an H.264 file, without the header lines.
std::string framemd5(const std::string& ffmpeg, const std::string& path) {
    std::string all = capture(ffmpeg + " -v error -f h264 -i " + path + " -f framemd5 - 2>&1");
    std::string lines;
    size_t at = 0;
    while (at < all.size()) {
        size_t end = all.find('\n', at);
        if (end == std::string::npos) end = all.size();
        std::string line = all.substr(at, end - at);
        if (!line.empty() && line[0] != '#') lines += line + "\n";
        at = end + 1;
    }
    return lines;
}

// What one player took out of the media frames it received.
struct Received {
    std::string video;
    std::string audio;
    std::vector<int> audioPayloadTypes;
    int frames = 0;
    bool wellFormed = true;
};

void collect(const std::string& frame, Received& into) {
    std::vector<orvtest::ReceivedPacket> packets;
    if (!orvtest::parsePackets(reinterpret_cast<const uint8_t*>(frame.data()), frame.size(), packets)) {
        into.wellFormed = false;
        return;
    }
    ++into.frames;
    for (const auto& packet : packets) {
        std::string payload(packet.payload.begin(), packet.payload.end());
        if (packet.type == orvtest::kAudio) {
            into.audio += payload;
            into.audioPayloadTypes.push_back(packet.payloadType);
        } else {
            into.video += payload;
        }
    }
}

class RealMedia : public orvtest::PlayerServiceTest {
protected:
    void SetUp() override {
        ffmpeg = orvtest::findProgram("ffmpeg");
        ASSERT_FALSE(ffmpeg.empty()) << "ffmpeg is installed by the test command";
        const std::string h264 = dir.file("source.h264");
        const std::string alaw = dir.file("source.alaw");
        capture(ffmpeg + " -v error -f lavfi -i testsrc=size=640x480:rate=25 -t 3 -c:v libx264 -bf 0 -g 25 "
                         "-pix_fmt yuv420p -x264-params aud=1 -f h264 " + h264);
        capture(ffmpeg + " -v error -f lavfi -i sine=frequency=440:sample_rate=8000 -t 3 -f alaw " + alaw);
        video = orvtest::splitAccessUnits(bytesOf(orvtest::readFile(h264)));
        audio = orvtest::readFile(alaw);
        ASSERT_EQ(video.size(), 75u);
        ASSERT_EQ(video.front().type, orvtest::kIFrame);
        ASSERT_EQ(audio.size(), 24000u);
        sourceMd5 = framemd5(ffmpeg, h264);
        ASSERT_EQ(std::count(sourceMd5.begin(), sourceMd5.end(), '\n'), 75);
    }

    // The terminal stream of one channel: audio and video interleaved in time.
    std::string terminalStream(int channel) {
        auto frames = orvtest::interleave(video, orvtest::splitAudio(bytesOf(audio)));
        frameCount = static_cast<int>(frames.size());
        orvtest::Packetizer packetizer(orvtest::simBcd(kSim), channel);
        std::vector<uint8_t> packets = packetizer.packets(frames);
        return std::string(packets.begin(), packets.end());
    }

    void expectDecodesAsSent(const Received& got, int payloadType, const std::string& name) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(got.wellFormed);
        EXPECT_EQ(got.frames, frameCount);
        EXPECT_TRUE(got.audio == audio) << "audio payloads arrive byte for byte";
        for (int type : got.audioPayloadTypes) ASSERT_EQ(type, payloadType);
        const std::string path = dir.file(name + ".h264");
        orvtest::writeFile(path, got.video);
        EXPECT_EQ(framemd5(ffmpeg, path), sourceMd5);
    }

    std::string ffmpeg;
    std::vector<orvtest::MediaFrame> video;
    std::string audio;
    std::string sourceMd5;
    int frameCount = 0;
};

TEST_F(RealMedia, WebAndAppPlayersReceiveVideoThatDecodesToTheFramesSentAndTheAudioAsSent) {
    start();

    // Channel 1 to a web player asking for G726-16K, channel 2 to an app
    // player asking for G726-40K (in playback a channel serves one player).
    orvtest::WsClient web;
    ASSERT_TRUE(web.connect(webPort));
    ASSERT_FALSE(web.upgrade().empty());
    ASSERT_TRUE(web.sendText(orvtest::playRequest(kSim, "1", "G726-16K")));
    ASSERT_FALSE(web.waitReply(0).empty());

    orvtest::TcpClient app;
    ASSERT_TRUE(app.connect(appPort));
    auto fields = orvtest::playFields();
    fields["channelNumber"] = "2";
    fields["audioFormat"] = "G726-40K";
    fields.erase("remoteMode");
    ASSERT_TRUE(app.send(orvtest::frame(orvtest::playRequest(fields))));
    ASSERT_EQ(orvtest::replyText(orvtest::readAppMessage(app)), orvtest::replyJson(0, "连接成功，等待数据中"));

    orvtest::TcpClient terminal1, terminal2;
    ASSERT_TRUE(terminal1.connect(rtpPort));
    ASSERT_TRUE(terminal2.connect(rtpPort));
    const std::string stream1 = terminalStream(1);
    const std::string stream2 = terminalStream(2);
    // Sent in pieces of uneven size, as a terminal's socket writes fall.
    for (size_t at = 0; at < stream1.size() || at < stream2.size(); at += 3001) {
        if (at < stream1.size()) ASSERT_TRUE(terminal1.send(stream1.substr(at, 3001)));
        if (at < stream2.size()) ASSERT_TRUE(terminal2.send(stream2.substr(at, 3001)));
    }

    Received fromWeb;
    ASSERT_FALSE(web.waitReply(1001).empty());
    while (fromWeb.frames < frameCount) {
        auto frame = web.readFrame(Millis(10000));
        ASSERT_TRUE(frame.has_value()) << "web player got " << fromWeb.frames << " of " << frameCount;
        ASSERT_EQ(frame->opcode(), 2);
        collect(frame->payload, fromWeb);
    }

    Received fromApp;
    ASSERT_EQ(orvtest::replyText(orvtest::readAppMessage(app)), orvtest::replyJson(1001, "终端连接成功"));
    while (fromApp.frames < frameCount) {
        std::string body = orvtest::readAppMessage(app, nullptr, Millis(10000));
        ASSERT_FALSE(body.empty()) << "app player got " << fromApp.frames << " of " << frameCount;
        collect(body, fromApp);
    }

    expectDecodesAsSent(fromWeb, 29, "web");
    expectDecodesAsSent(fromApp, 32, "app");
}

}  // namespace
