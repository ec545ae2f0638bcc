// Frames on the info port under load: many frames in one read cost time in
// proportion to their bytes, and a connection that stops in the middle of a
// frame does not keep its receive buffer for good.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "orvtest.h"

namespace {

using namespace orvtest;
using Clock = std::chrono::steady_clock;

const std::string kListNothing = infoCommand(62001, "\"target\":0");

class InfoFramingTest : public ServiceTest {};

// The largest command the port takes, then a quarter million empty frames,
// three times over: every frame must be cut without moving all the bytes
// behind it, and the loop keeps answering another client meanwhile.
TEST_F(InfoFramingTest, FloodOfEmptyFramesBehindALargeOneLeavesTheLoopAnswering) {
    service.settings.set("setting:log.level", "5");
    ASSERT_TRUE(startWithClient());
    TcpClient flooder;
    ASSERT_TRUE(service.connectInfo(flooder));

    std::string round = frame(std::string(16384, 'x')) + std::string(4 * 250000, '\0');
    std::string flood = round + round + round + frame(kListNothing);
    std::atomic<bool> sent{false};
    std::thread sender([&] {
        flooder.send(flood);
        sent = true;
    });

    // Round trips of a listing on the other connection while the flood goes in.
    long long slowest = 0;
    int probes = 0;
    bool answered = true;
    while (answered) {
        bool lastProbe = sent;
        auto asked = Clock::now();
        answered = client.send(frame(kListNothing)) && !readFrameWithID(client, 63001).empty();
        slowest = std::max<long long>(slowest, std::chrono::duration_cast<Millis>(Clock::now() - asked).count());
        ++probes;
        if (lastProbe) break;
        std::this_thread::sleep_for(Millis(5));
    }
    if (!answered) flooder.shutdownWrite();  // ends the send still blocked
    sender.join();
    ASSERT_TRUE(answered) << "no answer within 5 s after " << probes << " probes";
    // Cutting the flood frame by frame from the front of the buffer holds the
    // loop for seconds; the bound leaves room for a machine loaded with other tests.
    EXPECT_LT(slowest, 500) << "over " << probes << " probes";
    // The flood's own last frame is answered: every frame before it was cut.
    EXPECT_FALSE(readFrameWithID(flooder, 63001, Millis(10000)).empty());
}

// Monitoring clients that only listen stay; a client that stops in the
// middle of a frame is closed once it has held it past the time-out (10 s).
TEST_F(InfoFramingTest, IncompleteFrameHeldPastTheTimeOutClosesThatConnection) {
    ASSERT_TRUE(startWithClient());  // `client` only listens
    InfoClient watcher;
    ASSERT_TRUE(watcher.connect(service.infoPort()));
    TcpClient stalled;
    TcpClient slow;
    ASSERT_TRUE(service.connectInfo(stalled));
    ASSERT_TRUE(service.connectInfo(slow));
    const std::string listing = frame(kListNothing);
    const std::string head = listing.substr(0, 10);
    const std::string rest = listing.substr(10);

    auto started = Clock::now();
    ASSERT_TRUE(stalled.send(head));
    ASSERT_TRUE(slow.send(head));
    std::this_thread::sleep_for(Millis(6000));
    // Completed in time, and the next frame begun: its clock starts again.
    ASSERT_TRUE(slow.send(rest + head));
    EXPECT_FALSE(readFrameWithID(slow, 63001).empty());

    const std::string closed = watcher.waitFor(
        isMessage(65601, {{"port", std::to_string(stalled.localPort())}, {"state", "2"}}), Millis(8000));
    auto heldFor = std::chrono::duration_cast<Millis>(Clock::now() - started).count();
    ASSERT_FALSE(closed.empty());
    EXPECT_EQ(bodyField(closed, "message"), "Timeout other");
    EXPECT_GE(heldFor, 10000);
    EXPECT_LE(heldFor, 11500);
    EXPECT_TRUE(stalled.waitClosed());

    EXPECT_FALSE(slow.waitClosed(Millis(1000)));
    EXPECT_FALSE(client.waitClosed(Millis(0)));
    EXPECT_EQ(watcher.received(isMessage(65601, {{"state", "2"}})).size(), 1u);
}

}  // namespace
