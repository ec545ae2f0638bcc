// The ceiling of a connection's read buffer (setting:buffer.read.max): the
// buffer is handed out in steps of 8192 bytes, the last one stopping at the
// ceiling; a message longer than the ceiling closes the connection with
// "Buffer full(r)!", and every message that fits is taken however its
// bytes arrive.
#include <algorithm>
#include <ostream>
#include <string>
#include <thread>

#include "fakeupstream.h"
#include "orvapp.h"
#include "orvtest.h"
#include "webplayer.h"

namespace {

using namespace orvtest;

struct ReadBufferCase {
    const char* name;
    int ceiling;
    std::string bytes;
    bool closes;
};

void PrintTo(const ReadBufferCase& c, std::ostream* out) { *out << c.name; }

std::string partialFrame(uint32_t declared, size_t sent) {
    std::string header = {static_cast<char>(declared >> 24), static_cast<char>(declared >> 16),
                          static_cast<char>(declared >> 8), static_cast<char>(declared)};
    return header + std::string(sent, 'x');
}

// A listing request padded to `size` bytes with a member the command ignores.
std::string paddedListing(size_t size) {
    const std::string bare = frame(infoCommand(62001, "\"target\":0,\"pad\":\"\""));
    return frame(infoCommand(62001, "\"target\":0,\"pad\":\"" + std::string(size - bare.size(), 'p') + "\""));
}

// Ceilings start at 16384 (the service refuses smaller ones): the second step
// ends there. The largest command the info port takes (a 16384-byte text,
// 16388 bytes framed) needs a third step, which stops at a ceiling between
// steps.
const ReadBufferCase kCases[] = {
    {"LargestCommandAtACeilingBetweenSteps", 20480, paddedListing(16388), false},
    {"FrameThatNeedsTheStepOntoTheCeiling", 16384, paddedListing(12000), false},
    {"LargestCommandPastTheLowestCeiling", 16384, partialFrame(16384, 16384), true},
};

class ReadBufferTest : public ServiceTest, public ::testing::WithParamInterface<ReadBufferCase> {};

TEST_P(ReadBufferTest, StepPastTheCeilingClosesTheConnection) {
    const ReadBufferCase& c = GetParam();
    service.settings.set("setting:buffer.read.max", std::to_string(c.ceiling));
    ASSERT_TRUE(startWithClient());
    TcpClient& watcher = client;
    TcpClient peer;
    ASSERT_TRUE(service.connectInfo(peer));
    ASSERT_FALSE(readFrame(peer).empty());
    ASSERT_FALSE(readFrame(watcher).empty());

    peer.send(c.bytes);  // may fail half-way once the service has closed
    if (!c.closes) {
        EXPECT_FALSE(readFrameWithID(peer, 63001).empty());
        ASSERT_TRUE(peer.send(c.bytes));
        EXPECT_FALSE(readFrameWithID(peer, 63001).empty());
        return;
    }

    Json closeReport(readFrame(watcher));
    EXPECT_EQ(closeReport.body("port"), std::to_string(peer.localPort()));
    EXPECT_EQ(closeReport.body("state"), "2");
    EXPECT_EQ(closeReport.body("message"), "Buffer full(r)!");
    std::string rest;
    EXPECT_TRUE(peer.recvUntilClosed(rest));
    EXPECT_EQ(rest, "");
    std::string peerTag = "[127.0.0.1:" + std::to_string(peer.localPort()) + "]";
    ASSERT_TRUE(service.process->waitErr("Read buffer full:"));
    EXPECT_EQ(countLines(service.process->err(), {peerTag, "OnAlloc(): >>>> Read buffer full:"}), 1);
    // Nothing of the refused bytes was executed.
    ASSERT_TRUE(service.process->waitOut("MediaInfoService client OnClose"));
    EXPECT_EQ(service.process->countOut("executeQORACommand:"), 0);
}

INSTANTIATE_TEST_SUITE_P(Ceilings, ReadBufferTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ReadBufferCase>& info) { return info.param.name; });

// Sends all but the last bytes, and those a moment later: the service has
// read the first part, with its buffer grown near the ceiling, before the
// rest comes.
void sendHeld(TcpClient& peer, const std::string& bytes) {
    const size_t rest = 100;
    ASSERT_TRUE(peer.send(bytes.substr(0, bytes.size() - rest)));
    std::this_thread::sleep_for(Millis(100));
    ASSERT_TRUE(peer.send(bytes.substr(bytes.size() - rest)));
}

class CeilingTest : public ServiceTest, public ::testing::WithParamInterface<int> {
protected:
    FakeUpstream upstream;
};

// At ceilings on a step and between steps: the largest frame of a web
// player, the largest request of an app player, and an upstream answer as
// long as the ceiling allows.
TEST_P(CeilingTest, MessagesUpToTheCeilingAreTakenHoweverTheBytesArrive) {
    const int ceiling = GetParam();
    service.settings.set("setting:buffer.read.max", std::to_string(ceiling));
    service.settings.set("base:h7.port", std::to_string(upstream.port()));
    service.settings.set("base:h7.timeout", "60");
    ASSERT_TRUE(startWithClient());
    ASSERT_FALSE(upstream.waitFor(FakeUpstream::kHeartbeat).empty()) << "the command link is up";

    // The web player's frame goes nowhere before its play request, which is answered.
    WsClient web;
    ASSERT_TRUE(web.connect(service.settings.port("base:playback.port.web")));
    ASSERT_FALSE(web.upgrade().empty());
    sendHeld(web.tcp(), clientFrame(2, std::string(static_cast<size_t>(ceiling) - 15, 'x')));
    ASSERT_TRUE(web.sendText(playRequest("000000000001", "1")));
    EXPECT_FALSE(web.waitReply(0).empty()) << "the web player was closed";

    TcpClient app;
    ASSERT_TRUE(app.connect(service.settings.port("base:playback.port.app")));
    auto fields = playFields();
    fields["simcardNumber"] = "000000000002";
    const size_t largest = std::min<size_t>(16384, static_cast<size_t>(ceiling) - 4);
    sendHeld(app, frame(paddedTo(playRequest(fields), largest)));
    const std::string joined = appReplyJoined();
    EXPECT_EQ(app.recvExact(joined.size()), joined) << "the app player was closed";

    // The upstream refuses the app player's start in an answer as long as the ceiling allows.
    std::string start;
    for (const std::string& command : upstream.waitForCount(FakeUpstream::kPlayPlayback, 2)) {
        if (command.find("\"mobile\":\"000000000002\"") != std::string::npos) start = command;
    }
    ASSERT_FALSE(start.empty());
    const std::string answer =
        frame(paddedTo(upstreamAnswer(FakeUpstream::msgSN(start), "1"), static_cast<size_t>(ceiling) - 4));
    ASSERT_TRUE(upstream.sendRaw(answer.substr(0, answer.size() - 100)));
    std::this_thread::sleep_for(Millis(100));
    ASSERT_TRUE(upstream.sendRaw(answer.substr(answer.size() - 100)));
    const std::string refused = appReply(-1003, "指令下发失败");
    EXPECT_EQ(app.recvExact(refused.size()), refused) << "the link was closed";
    EXPECT_EQ(service.process->countErr("Read buffer full"), 0);
}

INSTANTIATE_TEST_SUITE_P(Ceilings, CeilingTest, ::testing::Values(16384, 16385, 20000, 24576, 1024000));

}  // namespace
