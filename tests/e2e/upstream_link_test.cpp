// The link to the upstream command server, through the real binary and a
// fake upstream server listening on loopback.
#include <gtest/gtest.h>

#include "orvtest.h"

namespace {

using orvtest::Millis;

const std::string kHeartbeat =
    "{\"data\":\"streaming_media_client_id-Playback\",\"desc\":{\"messageType\":0,\"msgID\":3079,"
    "\"sysTime\":\"201110095921\",\"type\":\"0\",\"uuid\":\"\"}}";

class UpstreamLink : public ::testing::Test {
protected:
    void SetUp() override {
        orvtest::Settings settings(_dir.path());
        settings.set("base:h7.port", std::to_string(_upstream.port()));
        _service = orvtest::Process::service(settings.write(), _dir.path());
        // Points the service's upstream port at the fake server, so the service dials it on start.
        ASSERT_TRUE(orvtest::waitForPort(settings.port("base:playback.port.info")));
    }

    // Expects endWithSigterm to report 1 for the service, and prints the service's stderr when it
    // does not.
    void TearDown() override { EXPECT_EQ(orvtest::endWithSigterm(*_service), 1) << _service->err(); }

    orvtest::TempDir _dir;
    // Members are destroyed in reverse order, so _service goes first while the fake server and the
    // directory still exist.
    orvtest::TcpServer _upstream;
    std::unique_ptr<orvtest::Process> _service;
};

TEST_F(UpstreamLink, OpensAtStartAndSendsTheHeartbeatFirst) {
    // The heartbeat timer fires in the first loop iteration, right after the listeners are up.
    orvtest::TcpClient link = _upstream.accept(Millis(1000));
    ASSERT_TRUE(link.connected());
    // The frame is a 4-byte big-endian length, 0x81 = 129, then the JSON, so exactly 133 bytes are
    // read.
    EXPECT_EQ(link.recvExact(4 + 129, Millis(2000)), std::string("\x00\x00\x00\x81", 4) + kHeartbeat);
    EXPECT_TRUE(_service->waitOut("Connect h7 server!"));
    EXPECT_TRUE(_service->waitOut("Connect H7: 127.0.0.1:" + std::to_string(_upstream.port())));
    EXPECT_TRUE(_service->waitOut("Connected!"));
    // The heartbeat goes out through SendMessage with -1 as its argument, and the logged line ends
    // with the exact JSON.
    EXPECT_TRUE(_service->waitOut("] SendMessageInner(): >>>> SendMessage(-1):" + kHeartbeat + "\n"));
}

// The heartbeat is read first, so the frames that follow are the only input the service handles.
TEST_F(UpstreamLink, BadFramesAreLoggedAndTheLinkStaysUp) {
    orvtest::TcpClient link = _upstream.accept(Millis(5000));
    ASSERT_TRUE(link.connected());
    ASSERT_EQ(orvtest::readFrame(link), kHeartbeat);

    // Six frames in one write: unparsable JSON, no data, a msgHead without msgID, two msgID 1
    // answers with result 0 (one with msgSNACK 77), and the unknown ID 4242.
    ASSERT_TRUE(link.send(orvtest::frame("{broken") + orvtest::frame("{\"nodata\":1}") +
                          orvtest::frame("{\"data\":{\"msgHead\":{}}}") +
                          orvtest::frame("{\"data\":{\"msgHead\":{\"msgID\":1},\"msgBody\":{\"result\":0}}}") +
                          orvtest::frame("{\"data\":{\"msgHead\":{\"msgID\":1},\"msgBody\":{\"msgSNACK\":77,"
                                         "\"result\":0}}}") +
                          orvtest::frame("{\"data\":{\"msgHead\":{\"msgID\":4242}}}")));
    // The other log lines are checked only after the last frame's error appears, which relies on
    // frames being handled in the order sent.
    ASSERT_TRUE(_service->waitErr("Unknow message ID!4242"));
    std::string err = _service->err();
    EXPECT_NE(err.find("executeQORACommand - fail parse json"), std::string::npos);
    EXPECT_NE(err.find("fail parse command:{broken"), std::string::npos);
    EXPECT_NE(err.find("executeQORACommand - no data"), std::string::npos);
    EXPECT_NE(err.find("executeQORACommand - no message id"), std::string::npos);
    // Only one of the two msgID 1 answers may log this error.
    EXPECT_EQ(_service->countErr("Error answer!"), 1);

    EXPECT_FALSE(link.waitClosed(Millis(200)));
    EXPECT_TRUE(_service->running());
}

}  // namespace
