// How connections end: the close reason in the close report, the log lines of
// a close, and many connections coming and going.
#include <string>

#include "orvtest.h"

namespace {

using namespace orvtest;

class ConnectionLifecycleTest : public ServiceTest {};

enum class Ending { EndOfStream, Reset };

struct CloseCase {
    const char* name;
    Ending ending;
    const char* message;
};

TEST_F(ConnectionLifecycleTest, PeerCloseSetsTheCloseReasonAndResetLogsNoError) {
    const CloseCase cases[] = {
        {"end of stream", Ending::EndOfStream, "connect end!"},
        {"reset", Ending::Reset, ""},
    };
    ASSERT_TRUE(startWithClient());
    // The client opened by startWithClient stays connected and watches: the service sends it a
    // frame whenever another info connection opens or closes.
    TcpClient& watcher = client;

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TcpClient peer;
        ASSERT_TRUE(service.connectInfo(peer));
        // Both greetings are drained before the peer leaves, so the next frame on the watcher is
        // the close report itself.
        ASSERT_FALSE(readFrame(peer).empty());
        ASSERT_FALSE(readFrame(watcher).empty());
        // The port is taken while the socket is still open, because the close report names the
        // peer by it.
        std::string port = std::to_string(peer.localPort());
        if (c.ending == Ending::Reset) {
            peer.reset();
        } else {
            peer.close();
        }

        Json closeReport(readFrame(watcher));
        EXPECT_EQ(closeReport.msgID(), 65601);
        EXPECT_EQ(closeReport.body("port"), port);
        EXPECT_EQ(closeReport.body("state"), "2");
        EXPECT_EQ(closeReport.body("message"), c.message);
        // A second frame always follows the close report and is read here, so the next case starts
        // with an empty queue.
        EXPECT_EQ(Json(readFrame(watcher)).msgID(), 51001);
    }

    ASSERT_TRUE(service.markLogs(watcher, "after-closes"));
    // Neither ending, not even a reset, may produce an error line.
    EXPECT_EQ(countLines(service.process->err(), {"error="}), 0) << service.process->err();
    EXPECT_EQ(service.process->countErr("SignalCallback"), 0);
    // One OnClose and one free line per case, so two in all.
    EXPECT_EQ(service.process->countOut("MediaInfoService client OnClose, write2client:"), 2);
    EXPECT_EQ(service.process->countOut("MediaInfoService client free."), 2);
}

TEST_F(ConnectionLifecycleTest, ManyConnectCloseCyclesLeaveTheServiceServing) {
    const int cycles = 200;
    service.start();
    for (int i = 0; i < cycles; ++i) {
        TcpClient peer;
        ASSERT_TRUE(service.connectInfo(peer)) << "cycle " << i;
        // Half the peers wait for their own report first, half leave at once.
        bool waitForReport = (i / 2) % 2 == 0;
        if (waitForReport) {
            ASSERT_FALSE(readFrame(peer).empty()) << "cycle " << i;
        }
        if (i % 2 == 0) {
            peer.close();
        } else {
            peer.reset();
        }
    }

    // The frees are waited for first, so the counts below are final.
    ASSERT_TRUE(service.process->waitOutCount("MediaInfoService client free.", cycles))
        << service.process->countOut("MediaInfoService client free.");
    TcpClient last;
    ASSERT_TRUE(service.connectInfo(last));
    // The command link took the first stream id, the cycles the next ones.
    EXPECT_EQ(Json(readFrame(last)).body("targetID"), std::to_string(1 + cycles));
    ASSERT_TRUE(last.send(frame(infoCommand(62001, "\"target\":7"))));
    EXPECT_FALSE(readFrameWithID(last, 63001).empty());

    ASSERT_TRUE(service.markLogs(last, "after-cycles"));
    // The last connection adds one OnConnection but no free, since it is still open.
    EXPECT_EQ(service.process->countOut("MediaInfoService client OnConnection."), cycles + 1);
    EXPECT_EQ(service.process->countOut("MediaInfoService client free."), cycles);
    EXPECT_TRUE(service.process->running());
}

}  // namespace
