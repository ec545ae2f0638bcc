// The ceiling of a connection's read buffer (setting:buffer.read.max): the
// buffer is handed out in steps of 8192 bytes, and a step past the ceiling
// closes the connection with "Buffer full(r)!".
#include <ostream>
#include <string>

#include "orvtest.h"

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
// 16388 bytes framed) needs a third step.
const ReadBufferCase kCases[] = {
    {"CeilingBetweenSteps", 20480, partialFrame(16384, 16384), true},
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

}  // namespace
