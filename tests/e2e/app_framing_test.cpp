// The app port's framing through the real binary: requests cut and joined
// anyhow, empty and impossible lengths, and a slow app client whose backlog
// stays within the write limit while a player of another room gets every frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "fakeupstream.h"
#include "orvapp.h"
#include "orvrtp.h"
#include "orvtest.h"

using orvtest::bodyField;
using orvtest::frame;
using orvtest::isMessage;
using orvtest::bigEndian32;
using orvtest::Millis;
using orvtest::TcpClient;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr int StreamState = 65601;

class AppFraming : public orvtest::ServiceTest {
protected:
    void start() {
        service.settings.set("base:h7.port", std::to_string(upstream.port()));
        service.start();
        ASSERT_TRUE(info.connect(service.infoPort()));
        ASSERT_FALSE(info.waitFor(isMessage(StreamState)).empty());
    }

    int appPort() const { return service.settings.port("base:playback.port.app"); }
    int rtpPort() const { return service.settings.port("base:playback.port.rtp"); }

    orvtest::MessageMatch stateOf(const TcpClient& peer, const std::string& state) {
        return isMessage(StreamState, {{"port", std::to_string(peer.localPort())}, {"state", state}});
    }

    void connect(TcpClient& peer, int port) {
        ASSERT_TRUE(peer.connect(port));
        ASSERT_FALSE(info.waitFor(stateOf(peer, "0")).empty());
    }

    orvtest::FakeUpstream upstream;
    orvtest::InfoClient info;
};

// A request text the service hands on and refuses with a line of its own.
std::string tagged(const std::string& name, int n) {
    return "{\"case\":\"" + name + "\",\"n\":" + std::to_string(n) + "}";
}

// Sends bytes in pieces cut at the given offsets, pausing between them so
// that the service is likely to read each piece on its own.
void sendCut(TcpClient& peer, const std::string& bytes, std::vector<size_t> cuts) {
    cuts.push_back(bytes.size());
    size_t from = 0;
    for (size_t cut : cuts) {
        ASSERT_TRUE(peer.send(bytes.substr(from, cut - from)));
        from = cut;
        std::this_thread::sleep_for(Millis(5));
    }
}

std::vector<size_t> everyByte(size_t size) {
    std::vector<size_t> cuts;
    for (size_t i = 1; i < size; ++i) cuts.push_back(i);
    return cuts;
}

TEST_F(AppFraming, RequestsAreHandledWholeAndInOrderHoweverTheyAreCut) {
    start();
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<size_t> cuts;
        std::vector<std::string> handled;
    };
    const std::string one = frame(tagged("split", 1));
    const std::string two = frame(tagged("split", 2));
    const std::string empties =
        bigEndian32(0) + bigEndian32(1) + "x" + bigEndian32(2) + "{}" + frame(tagged("after-empties", 1));
    const Case cases[] = {
        {"two in one read", frame(tagged("joined", 1)) + frame(tagged("joined", 2)), {},
         {tagged("joined", 1), tagged("joined", 2)}},
        {"split over reads", one + two, {2, 4, 10, one.size() + 3}, {tagged("split", 1), tagged("split", 2)}},
        {"byte by byte", frame(tagged("bytes", 1)), everyByte(frame(tagged("bytes", 1)).size()),
         {tagged("bytes", 1)}},
        {"lengths 0, 1 and 2", empties, {4, 9, 15}, {tagged("after-empties", 1)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TcpClient player;
        connect(player, appPort());
        sendCut(player, c.bytes, c.cuts);
        ASSERT_TRUE(service.process->waitErr("fail parse json:" + c.handled.back() + "\n"));
        std::string err = service.process->err();
        std::string mine = "127.0.0.1:" + std::to_string(player.localPort()) + "]";
        EXPECT_EQ(orvtest::countLines(err, {mine, "fail parse json:"}), static_cast<int>(c.handled.size()));
        size_t at = 0;
        for (const std::string& request : c.handled) {
            size_t found = err.find("fail parse json:" + request + "\n", at);
            EXPECT_NE(found, std::string::npos) << request;
            at = found;
        }
        EXPECT_FALSE(player.waitClosed(Millis(0)));
    }
}

TEST_F(AppFraming, ALengthOverTheRequestCeilingIsRefusedAtOnce) {
    start();
    // Past 16 KiB, past the read ceiling (1024000), and where 4 + N wraps in 32 bits.
    for (uint32_t length : {16385u, 1023997u, 0xFFFFFFFCu, 0xFFFFFFFFu}) {
        SCOPED_TRACE(length);
        TcpClient player;
        connect(player, appPort());
        ASSERT_TRUE(player.send(bigEndian32(length) + "{\"data\""));
        std::string received;
        EXPECT_TRUE(player.recvUntilClosed(received));
        EXPECT_EQ(received, orvtest::appReply(-1001, "缺少播放必填参数"));
        std::string closed = info.waitFor(stateOf(player, "2"));
        EXPECT_EQ(bodyField(closed, "message"), "Request too long!");
        EXPECT_EQ(bodyField(closed, "recvBytes"), "11");
    }
    EXPECT_TRUE(service.process->waitErrCount(" bytes refused: longer than 16384", 4));
}

TEST_F(AppFraming, SlowClientIsBoundedByTheWriteLimitWhileAnotherRoomGetsEveryFrame) {
    start();
    TcpClient slow;
    TcpClient fast;
    connect(slow, appPort());
    connect(fast, appPort());
    auto fields = orvtest::playFields();
    ASSERT_TRUE(slow.send(frame(orvtest::playRequest(fields))));
    fields["channelNumber"] = "2";
    ASSERT_TRUE(fast.send(frame(orvtest::playRequest(fields))));
    for (TcpClient* player : {&slow, &fast}) {
        ASSERT_EQ(orvtest::readAppMessage(*player), orvtest::replyPacket(0, "连接成功，等待数据中"));
    }
    TcpClient slowTerminal;
    TcpClient fastTerminal;
    connect(slowTerminal, rtpPort());
    connect(fastTerminal, rtpPort());

    // Frames of ten 950-byte packets each, the first an I-frame.
    auto frames = [](int channel, int count) {
        std::vector<std::string> out;
        int number = 0;
        for (int i = 0; i < count; ++i) {
            std::string bytes;
            for (int part = 0; part < 10; ++part) {
                int flag = part == 0 ? 1 : (part == 9 ? 2 : 3);
                Bytes packet = orvtest::RtpPacket()
                                   .number(number++)
                                   .channel(channel)
                                   .type(i == 0 ? 0 : 1)
                                   .flag(flag)
                                   .body(950)
                                   .bytes();
                bytes.append(packet.begin(), packet.end());
            }
            out.push_back(bytes);
        }
        return out;
    };
    const std::vector<std::string> slowFrames = frames(1, 2000);  // about 19.6 MB
    const std::vector<std::string> fastFrames = frames(2, 200);

    const std::string connected = orvtest::replyPacket(1001, "终端连接成功");
    std::vector<std::string> fastGot;
    std::thread reader([&] {
        // The reply 1001, then every frame.
        while (fastGot.size() < fastFrames.size() + 1) {
            std::string body = orvtest::readAppMessage(fast, nullptr, Millis(20000));
            if (body.empty()) break;
            fastGot.push_back(body);
        }
    });
    bool sent = true;
    for (size_t i = 0; sent && i < slowFrames.size(); ++i) {
        sent = slowTerminal.send(slowFrames[i]);
        if (sent && i % 10 == 0) sent = fastTerminal.send(fastFrames[i / 10]);
    }
    reader.join();
    ASSERT_TRUE(sent);
    ASSERT_EQ(fastGot.size(), fastFrames.size() + 1);
    EXPECT_EQ(fastGot[0], connected);
    for (size_t i = 0; i < fastFrames.size(); ++i) {
        ASSERT_EQ(fastGot[i + 1], fastFrames[i]) << "frame " << i;
    }

    // The slow room's terminal leaves and comes back: the 1001 that follows is
    // queued behind everything the slow client was ever going to get.
    slowTerminal.close();
    ASSERT_FALSE(upstream.waitFor(37378, Millis(10000)).empty());
    TcpClient again;
    connect(again, rtpPort());
    Bytes packet = orvtest::RtpPacket().body(10).bytes();
    ASSERT_TRUE(again.send(std::string(packet.begin(), packet.end())));

    // Everything up to that second 1001.
    std::string drained;
    std::vector<std::string> bodies;
    size_t used = 0;
    for (;;) {
        std::string more = slow.recvSome(Millis(10000));
        ASSERT_FALSE(more.empty()) << "drained " << drained.size();
        drained += more;
        bodies.clear();
        size_t whole = 0;
        ASSERT_TRUE(orvtest::splitAppMessages(drained, bodies, whole));
        auto second = bodies.size() > 1 ? std::find(bodies.begin() + 1, bodies.end(), connected) : bodies.end();
        if (second == bodies.end()) continue;
        bodies.erase(second + 1, bodies.end());
        for (const std::string& body : bodies) used += 12 + body.size();
        break;
    }
    EXPECT_EQ(bodies[0], connected);
    // The write limit, one buffer in flight, and what the two socket buffers hold.
    const size_t bound = 2 * 1024000 + 4194304 + 1048576;
    size_t total = 0;
    for (const auto& f : slowFrames) total += f.size();
    EXPECT_LT(used, bound) << "of " << total << " bytes sent";

    // Whole frames only, in the order sent.
    size_t next = 0;
    for (size_t i = 1; i + 1 < bodies.size(); ++i) {
        while (next < slowFrames.size() && slowFrames[next] != bodies[i]) ++next;
        ASSERT_LT(next, slowFrames.size()) << "message " << i << " is no frame sent, or out of order";
    }
}

}  // namespace
