// Signals: the stopping ones end the process with status 1 and a backtrace;
// SIGPIPE, SIGCHLD, the job-control signals and SIGURG are only logged.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// A lookup of the Redis host that the resolver keeps waiting on holds a
// thread-pool thread; the stop neither waits for it nor keeps the ports.
class StopDuringLookupTest : public ServiceTest, public ::testing::WithParamInterface<int> {};

TEST_P(StopDuringLookupTest, EndsWithinASecondAndFreesThePorts) {
    const int sig = GetParam();
    SilentNameServer nameServer;
    if (!nameServer.bound()) GTEST_SKIP() << "no UDP port 53 on a loopback address";
    const std::string resolvConf = service.dir.file("resolv.conf");
    writeFile(resolvConf, nameServer.resolvConf());
    service.settings.set("base:redis.ip", "redis.lookup.test");
    service.process = serviceWithResolvConf(service.settings.write(), service.dir.path(), resolvConf);
    if (!service.process) GTEST_SKIP() << "no private mount namespace";
    ASSERT_TRUE(service.connectInfo(client));
    ASSERT_TRUE(nameServer.waitQuery());

    auto signalled = std::chrono::steady_clock::now();
    service.process->signal(sig);
    ASSERT_EQ(service.process->wait(), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, Millis(1000));
    EXPECT_EQ(service.process->countErr(signalLine(sig)), 1);
    EXPECT_GE(service.process->countErr("dumpBacktrace(): >>>> "), 1);
    EXPECT_EQ(sanitizerReport(service.process->err()), "");

    // A new instance takes the same ports at once.
    service.settings.set("base:redis.ip", "");
    service.start();
    TcpClient next;
    ASSERT_TRUE(service.connectInfo(next, Millis(2000)));
    for (const char* key : {"base:playback.port.rtp", "base:playback.port.web", "base:playback.port.app"}) {
        EXPECT_TRUE(waitForPort(service.settings.port(key), Millis(2000))) << key;
    }
    EXPECT_EQ(service.process->countErr("No listener could open"), 0);
}

INSTANTIATE_TEST_SUITE_P(Stopping, StopDuringLookupTest, ::testing::Values(SIGTERM, SIGINT), signalName);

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

// CPU time a process has used, from /proc; -1 when it cannot be read.
Millis cpuTime(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t end = text.rfind(')');
    if (end == std::string::npos) return Millis(-1);
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    long long ticks = 0;
    // After the name: state is field 3, utime 14, stime 15.
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index >= 14) ticks += std::stoll(field);
    }
    return Millis(ticks * 1000 / sysconf(_SC_CLK_TCK));
}

// Each line written to a pipe whose reader is gone raises SIGPIPE, and the
// signal has a line of its own: the service must not go round that circle.
TEST(LogReaderGoneTest, SigpipeFromTheLogStreamsDoesNotKeepTheLoopBusy) {
    TempDir dir;
    Settings settings(dir.path());
    settings.set("setting:log.level", "0");
    const std::string settingsPath = settings.write();
    const std::string asanLog = dir.file("asan");
    // Sanitizer reports go to files: the standard streams lead nowhere.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::string(*entry).rfind("ASAN_OPTIONS=", 0) != 0) environment.emplace_back(*entry);
    }
    const char* asanOptions = getenv("ASAN_OPTIONS");
    environment.push_back("ASAN_OPTIONS=" + std::string(asanOptions ? asanOptions : "") + ":log_path=" + asanLog);
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string binary = ORVANTA_BIN;
    std::string settingsArg = settingsPath;
    char* argv[] = {binary.data(), settingsArg.data(), nullptr};

    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(out[1], STDERR_FILENO);
        close(out[0]);
        close(out[1]);
        if (chdir(dir.path().c_str()) != 0) _exit(127);
        execve(argv[0], argv, envp.data());
        _exit(127);
    }
    close(out[1]);
    const int webPort = settings.port("base:playback.port.web");
    bool listening = waitForPort(webPort);
    close(out[0]);
    if (listening) {
        // A connection and its close write lines on both streams.
        TcpClient peer;
        EXPECT_TRUE(peer.connect(webPort));
        peer.close();
        Millis before = cpuTime(pid);
        std::this_thread::sleep_for(Millis(1500));
        EXPECT_LT((cpuTime(pid) - before).count(), 300) << "ms of CPU in 1500 ms";
    }
    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(listening);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        EXPECT_EQ(entry.path().filename().string().rfind("asan", 0), std::string::npos) << entry.path();
    }
}

}  // namespace
