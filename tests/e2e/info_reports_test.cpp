// Reports on the info port about info connections themselves: the connect
// report a new connection gets first, and the close reports the others get.
#include <chrono>
#include <regex>
#include <string>

#include "orvtest.h"

namespace {

using namespace orvtest;

long long nowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool isEpochMillis(const std::string& text) { return std::regex_match(text, std::regex("[1-9][0-9]{12}")); }

// The 65601 report of an info connection, byte for byte.
// Stream ids count every connection of the process; the command link, opened
// in the first loop iteration, takes the first one.
const int kFirstClientID = 1;

struct Flow {
    int targetID;
    int port;
    int state;
    std::string start;
    std::string end = "0";
    std::string message;
    size_t sent = 0;
    size_t received = 0;
};

std::string flowText(const Flow& flow) {
    return "{\"data\":{\"msgHead\":{\"msgID\":65601},\"msgBody\":{\t\"targetID\":" + std::to_string(flow.targetID) +
           ",\"targetType\":0,\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(flow.port) +
           ",\"state\":" + std::to_string(flow.state) + ",\"timestampStart\":" + flow.start +
           ",\"timestampEnd\":" + flow.end + ",\"message\":\"" + flow.message +
           "\",\"sendBytes\":" + std::to_string(flow.sent) + ",\"recvBytes\":" + std::to_string(flow.received) +
           ",\"simNumber\":\"0\",\"channel\":0,\"uuid\":\"0\"}}}";
}

// The 51001 report that ends an info connection, byte for byte.
std::string deviceEndText(size_t sent, size_t received, const std::string& startData, const std::string& end) {
    return "{\"data\":{\"msgHead\":{\"msgID\":51001},\"msgBody\":{\t\"playType\":\"0\",\"vehicleId\":\"0\","
           "\"simcardNumber\":\"0\",\"channelNumber\":\"0\",\"sendBytes\":" +
           std::to_string(sent) + ",\"recvBytes\":" + std::to_string(received) + ",\"startTime\":\"" + startData +
           "\",\"endTime\":\"" + end + "\",\"uuid\":\"0\",\"userID\":\"0\"}}}";
}

class InfoReportsTest : public ServiceTest {};

TEST_F(InfoReportsTest, NewConnectionFirstGetsItsOwnConnectReport) {
    service.start();
    long long before = nowMillis();
    TcpClient first;
    ASSERT_TRUE(service.connectInfo(first));
    std::string report = readFrame(first);
    long long after = nowMillis();

    std::string start = Json(report).body("timestampStart");
    ASSERT_TRUE(isEpochMillis(start)) << report;
    EXPECT_GE(std::stoll(start), before);
    EXPECT_LE(std::stoll(start), after);
    EXPECT_EQ(report, flowText({kFirstClientID, first.localPort(), 0, start, "0", ""}));

    // The next connection gets its own report first; the earlier one gets the same report.
    TcpClient second;
    ASSERT_TRUE(service.connectInfo(second));
    std::string secondReport = readFrame(second);
    std::string secondStart = Json(secondReport).body("timestampStart");
    ASSERT_TRUE(isEpochMillis(secondStart)) << secondReport;
    EXPECT_EQ(secondReport, flowText({kFirstClientID + 1, second.localPort(), 0, secondStart, "0", ""}));
    EXPECT_EQ(readFrame(first), secondReport);
}

TEST_F(InfoReportsTest, ClosingConnectionIsReportedToTheOthersOnly) {
    ASSERT_TRUE(startWithClient());
    TcpClient& watcher = client;

    TcpClient closing;
    ASSERT_TRUE(service.connectInfo(closing));
    std::string own = readFrame(closing);
    ASSERT_EQ(readFrame(watcher), own);
    std::string command = infoCommand(62001, "\"target\":0");
    ASSERT_TRUE(closing.send(frame(command)));
    std::string answer = readFrame(closing);
    ASSERT_FALSE(answer.empty());
    closing.shutdownWrite();

    size_t sent = 4 + own.size() + 4 + answer.size();
    size_t received = 4 + command.size();
    std::string start = Json(own).body("timestampStart");
    std::string closeReport = readFrame(watcher);
    std::string end = Json(closeReport).body("timestampEnd");
    ASSERT_TRUE(isEpochMillis(end)) << closeReport;
    EXPECT_GE(std::stoll(end), std::stoll(start));
    EXPECT_EQ(closeReport, flowText({kFirstClientID + 1, closing.localPort(), 2, start, end, "connect end!", sent, received}));

    std::string endReport = readFrame(watcher);
    std::string startData = Json(endReport).body("startTime");
    ASSERT_TRUE(isEpochMillis(startData)) << endReport;
    EXPECT_GE(std::stoll(startData), std::stoll(start));
    EXPECT_LE(std::stoll(startData), std::stoll(end));
    EXPECT_EQ(endReport, deviceEndText(sent, received, startData, end));

    // The closing connection itself gets neither report: only the end of stream.
    std::string rest;
    EXPECT_TRUE(closing.recvUntilClosed(rest));
    EXPECT_EQ(rest, "");
}

}  // namespace
