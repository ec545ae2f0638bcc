// A log reader that stops taking lines (a stuck "| tee", a blocked collector,
// a scroll-locked terminal): standard output a pipe that nobody reads. The
// service goes on serving, its lines are dropped and counted, and a stopping
// signal still ends it.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fakeupstream.h"
#include "orvapp.h"
#include "orvtest.h"

namespace {

using namespace orvtest;

class StoppedLogReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        upstream.answerWith(0);
        settings.set("base:h7.port", std::to_string(upstream.port()));
        process = Process::serviceWithHeldOut(settings.write(), dir.path());
        ASSERT_TRUE(process->heldOut() >= 0);
    }

    void TearDown() override {
        if (process->running()) process->signal(SIGKILL);
        process->wait();
        EXPECT_EQ(sanitizerReport(process->err()), "");
    }

    // Bytes waiting in the held pipe.
    int heldBytes() const {
        int bytes = 0;
        ioctl(process->heldOut(), FIONREAD, &bytes);
        return bytes;
    }

    // Sends info commands, each a debug line of some 300 bytes, that fill
    // the held pipe many times over, and waits until it takes no more.
    bool fillHeldPipe() {
        const std::string command = frame("{\"fill\":\"" + std::string(200, 'f') + "\"}");
        std::string commands;
        for (int i = 0; i < 50; ++i) commands += command;
        if (!filler.connect(settings.port("base:playback.port.info")) || !filler.send(commands)) return false;
        auto deadline = std::chrono::steady_clock::now() + Millis(10000);
        int last = -1;
        auto lastGrew = std::chrono::steady_clock::now();
        for (;;) {
            auto now = std::chrono::steady_clock::now();
            const int held = heldBytes();
            if (held != last) {
                last = held;
                lastGrew = now;
            } else if (held > 0 && now - lastGrew > Millis(300)) {
                return true;
            }
            if (now > deadline) return false;
            std::this_thread::sleep_for(Millis(20));
        }
    }

    // Everything the held pipe gives until it stays empty for quiet.
    std::string readHeld(Millis quiet = Millis(1000)) {
        std::string text;
        char buffer[65536];
        for (;;) {
            struct pollfd ready = {process->heldOut(), POLLIN, 0};
            if (poll(&ready, 1, static_cast<int>(quiet.count())) <= 0) return text;
            ssize_t n = ::read(process->heldOut(), buffer, sizeof(buffer));
            if (n <= 0) return text;
            text.append(buffer, static_cast<size_t>(n));
        }
    }

    TempDir dir;
    FakeUpstream upstream;
    Settings settings{dir.path()};
    std::unique_ptr<Process> process;
    TcpClient filler;
};

TEST_F(StoppedLogReaderTest, PlayerIsAnsweredAndSigtermEndsTheProcessWithinASecond) {
    ASSERT_TRUE(waitForPort(settings.port("base:playback.port.app")));
    ASSERT_TRUE(fillHeldPipe());

    TcpClient player;
    ASSERT_TRUE(player.connect(settings.port("base:playback.port.app")));
    auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(player.send(frame(playRequest())));
    EXPECT_EQ(player.recvExact(appReplyJoined().size(), Millis(1000)), appReplyJoined());
    EXPECT_LT(std::chrono::steady_clock::now() - asked, Millis(1000));

    auto signalled = std::chrono::steady_clock::now();
    process->signal(SIGTERM);
    EXPECT_EQ(process->wait(Millis(1000)), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, Millis(1000));
    EXPECT_EQ(process->countErr("SignalCallback: " + std::string(strsignal(SIGTERM)) + " 15\n"), 1);
}

// Past the log's ceiling lines are dropped; once the reader has taken the
// rest, one line counts them, in their place, and the lines after it follow.
TEST_F(StoppedLogReaderTest, LinesPastTheCeilingAreDroppedAndCountedInTheirPlace) {
    ASSERT_TRUE(waitForPort(settings.port("base:playback.port.info")));
    ASSERT_TRUE(fillHeldPipe());
    // Lines that peers cause are kept down by their budget; the connect and
    // close lines of every connection are not, some 700 bytes at level 0.
    // Short-lived app connections, until their end reports show that the
    // service has written far more than the 4 MiB that the log holds.
    InfoClient watcher;
    ASSERT_TRUE(watcher.connect(settings.port("base:playback.port.info")));
    const size_t connections = 12000;
    // The watcher reads its reports as they come, or it would be closed for
    // not reading them: the connections are made by a thread of their own.
    const int appPort = settings.port("base:playback.port.app");
    std::atomic<size_t> made{0};
    std::thread churn([&] {
        for (size_t i = 0; i < connections; ++i) {
            TcpClient player;
            if (!player.connect(appPort)) return;
            ++made;
        }
    });
    const auto nothing = [](const std::string&) { return false; };
    const MessageMatch ended = isMessage(51002);
    auto floodEnd = std::chrono::steady_clock::now() + Millis(60000);
    size_t endedCount = 0;
    while (endedCount < connections && std::chrono::steady_clock::now() < floodEnd) {
        const size_t from = watcher.count();
        watcher.waitFor(nothing, Millis(100), from);
        endedCount = watcher.received(ended).size();
    }
    churn.join();
    ASSERT_EQ(made.load(), connections);
    ASSERT_EQ(endedCount, connections);

    const std::string noteEnd = " log lines: the log output was not read in time\n";
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + Millis(20000);
    while (out.find(noteEnd) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        out += readHeld(Millis(200));
    }
    const size_t noteAt = out.find(noteEnd);
    ASSERT_NE(noteAt, std::string::npos) << out.size() << " bytes read";
    const size_t lineStart = out.rfind('\n', noteAt) + 1;
    const std::string noteLine = out.substr(lineStart, noteAt + noteEnd.size() - lineStart);
    EXPECT_TRUE(std::regex_match(noteLine, std::regex(logLineRe('W', "LogWriter.cpp", "takeDroppedNote",
                                                                "left out [1-9][0-9]*" + escapeRe(noteEnd)))))
        << noteLine;
    EXPECT_GT(out.size(), size_t(1) << 20) << "the log held its lines up to its ceiling";

    // A line after the reader caught up follows the note; nothing more is left out.
    InfoClient info;
    ASSERT_TRUE(info.connect(settings.port("base:playback.port.info")));
    ASSERT_TRUE(info.command("{\"mark\":\"after-flood\"}"));
    const std::string mark = "executeQORACommand:{\"mark\":\"after-flood\"}\n";
    while (out.find(mark) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        out += readHeld(Millis(200));
    }
    EXPECT_NE(out.find(mark), std::string::npos);
    EXPECT_EQ(out.find(noteEnd, noteAt + 1), std::string::npos) << "one note";

    process->signal(SIGTERM);
    EXPECT_EQ(process->wait(), 1);
}

// Standard output and standard error one pipe that nobody reads (2>&1 into
// a stuck reader) and a settings file whose dump alone is more than the pipe
// holds: the service still opens its ports, and a stop still ends it.
TEST(StoppedLogReaderAtStartTest, SettingsDumpLargerThanThePipeHoldsUpNeitherTheStartNorTheStop) {
    TempDir dir;
    Settings settings{dir.path()};
    for (int i = 0; i < 200; ++i) settings.set("setting:unused.key" + std::to_string(i), std::string(400, 'v'));
    auto process = Process::serviceWithHeldOut(settings.write(), dir.path(), Held::OutAndErr);
    ASSERT_TRUE(waitForPort(settings.port("base:playback.port.app")));

    auto signalled = std::chrono::steady_clock::now();
    process->signal(SIGTERM);
    EXPECT_EQ(process->wait(Millis(1000)), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, Millis(1000));
}

}  // namespace
