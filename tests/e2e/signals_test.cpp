// Signals: the stopping ones end the process with status 1 and a backtrace;
// SIGPIPE, SIGCHLD, the job-control signals and SIGURG are only logged.
#include <signal.h>

#include <cstring>
#include <regex>
#include <sstream>
#include <string>

#include "orvtest.h"

namespace {

using namespace orvtest;

std::string signalLine(int sig) {
    return "signalCallback(): >>>> \x1b[0mSignalCallback: " + std::string(strsignal(sig)) + " " +
           std::to_string(sig) + "\n";
}

std::string signalName(const ::testing::TestParamInfo<int>& info) { return sigabbrev_np(info.param); }

class FatalSignalTest : public ServiceTest, public ::testing::WithParamInterface<int> {};

TEST_P(FatalSignalTest, EndsTheProcessWithStatusOneAndABacktrace) {
    const int sig = GetParam();
    ASSERT_TRUE(startWithClient());

    service.process->signal(sig);
    ASSERT_EQ(service.process->wait(), 1);
    const std::string err = service.process->err();
    size_t at = err.find(signalLine(sig));
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_EQ(service.process->countErr("SignalCallback: "), 1);

    // Frames numbered from 0, innermost (the capture itself) first.
    const std::regex frameLine(R"(dumpBacktrace\(\): >>>> \x1b\[0m #([ 0-9][0-9]): 0x[0-9a-f]+  \S*  \S*)");
    std::istringstream lines(err.substr(at));
    int frames = 0;
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (!std::regex_search(line, match, frameLine)) continue;
        EXPECT_EQ(std::stoi(match[1].str()), frames) << line;
        if (frames == 0) {
            EXPECT_NE(line.find("captureBacktrace"), std::string::npos) << line;
        }
        ++frames;
    }
    EXPECT_GE(frames, 1) << err;
    EXPECT_LE(frames, 50);
    EXPECT_TRUE(client.waitClosed());
}

INSTANTIATE_TEST_SUITE_P(Stopping, FatalSignalTest, ::testing::Values(SIGTERM, SIGINT, SIGHUP), signalName);

class LoggedSignalTest : public ServiceTest, public ::testing::WithParamInterface<int> {};

TEST_P(LoggedSignalTest, IsLoggedAndTheServiceKeepsServing) {
    const int sig = GetParam();
    ASSERT_TRUE(startWithClient());

    service.process->signal(sig);
    ASSERT_TRUE(service.process->waitErr(signalLine(sig)));
    ASSERT_TRUE(client.send(frame(infoCommand(62001, "\"target\":7"))));
    EXPECT_FALSE(readFrameWithID(client, 63001).empty());
    TcpClient later;
    ASSERT_TRUE(service.connectInfo(later));
    // Ids 0 and 1 went to the command link and the first client.
    EXPECT_EQ(Json(readFrame(later)).body("targetID"), "2");

    ASSERT_TRUE(service.markLogs(client, "after-signal"));
    EXPECT_EQ(service.process->countErr("SignalCallback: "), 1);
    EXPECT_EQ(service.process->countErr("dumpBacktrace"), 0);
    EXPECT_TRUE(service.process->running());
}

INSTANTIATE_TEST_SUITE_P(Logged, LoggedSignalTest,
                         ::testing::Values(SIGPIPE, SIGCHLD, SIGCONT, SIGTSTP, SIGTTIN, SIGTTOU, SIGURG), signalName);

}  // namespace
