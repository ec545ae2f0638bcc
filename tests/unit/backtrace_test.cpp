#include "backtrace.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <uv.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

#include "AppSetting.h"
#include "CommonLog.h"
#include "LogWriter.h"
#include "orvtest.h"

namespace {

// Death-test children write their progress with write(2), as the handlers do.
void say(const char* text) {
    ssize_t ignored = write(STDERR_FILENO, text, strlen(text));
    (void)ignored;
}

// One turn of the loop, held open by a timer so that it waits (at most 5 s)
// for a signal to reach its watcher; the watchers do not hold the loop.
void runLoopOnce(uv_loop_t* loop) {
    uv_timer_t hold;
    uv_timer_init(loop, &hold);
    uv_timer_start(&hold, [](uv_timer_t*) {}, 5000, 0);
    uv_run(loop, UV_RUN_ONCE);
    uv_close(reinterpret_cast<uv_handle_t*>(&hold), nullptr);
    uv_run(loop, UV_RUN_NOWAIT);
}

uv_loop_t* loopWithHandlers() {
    static uv_loop_t loop;
    uv_loop_init(&loop);
    orv::installSignalHandlers(&loop);
    return &loop;
}

std::string signalLineRe(const std::string& text, const std::string& stampRe = orvtest::kStampRe) {
    return orvtest::logLineRe('E', "backtrace.cpp", "signalCallback", "SignalCallback: " + orvtest::escapeRe(text),
                              "[0-9]+", stampRe);
}

// Between one and fifty backtrace lines, then the end of the output.
std::string backtraceLinesRe(const std::string& stampRe = orvtest::kStampRe) {
    std::string frame = orvtest::logLineRe('E', "backtrace.cpp", "dumpBacktrace",
                                           " #[ 1-4][0-9]: 0x[0-9a-f]+  [^\n]*  [^\n]*", "[0-9]+", stampRe);
    return "(" + frame + "\n){1,50}$";
}

TEST(SignalDeathTest, NonEndingSignalsAreLoggedAndTheProcessGoesOn) {
    EXPECT_EXIT(
        {
            uv_loop_t* loop = loopWithHandlers();
            if (!uv_loop_alive(loop)) say("loop not held\n");
            raise(SIGWINCH);
            raise(SIGPIPE);
            raise(SIGCHLD);
            runLoopOnce(loop);

            AppSetting* setting = AppSetting::Instance();
            setting->childProcessState[2].name = "Playback";
            setting->childProcessState[2].status = 1;
            pid_t child = fork();
            if (child == 0) _exit(0);
            orv::pidIndexMap()[child] = 2;
            runLoopOnce(loop);
            bool reaped = waitpid(child, nullptr, WNOHANG) == -1 && errno == ECHILD;
            if (reaped && setting->childProcessState[2].status == 0 && orv::pidIndexMap().empty()) say("reaped\n");
            say("still running\n");
            _exit(0);
        },
        ::testing::ExitedWithCode(0),
        "^loop not held\n" + signalLineRe("Broken pipe 13") + "\n" + signalLineRe("Child exited 17") + "\n" +
            signalLineRe("Child exited 17") + "\n" +
            orvtest::logLineRe('E', "backtrace.cpp", "signalCallback", "Child exit: Playback [0-9]+") +
            "\nreaped\nstill running\n$");
}

TEST(SignalDeathTest, EndingSignalsAreHandledOnTheLoopAndExitWithStatus1) {
    const std::pair<int, const char*> cases[] = {{SIGTERM, "Terminated 15"},
                                                 {SIGINT, "Interrupt 2"},
                                                 {SIGHUP, "Hangup 1"},
                                                 {SIGUSR1, "User defined signal 1 10"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second);
        EXPECT_EXIT(
            {
                uv_loop_t* loop = loopWithHandlers();
                raise(c.first);
                say("before the loop\n");
                runLoopOnce(loop);
                _exit(0);
            },
            ::testing::ExitedWithCode(1), "^before the loop\n" + signalLineRe(c.second) + "\n" + backtraceLinesRe());
    }
}

// Crash lines are formatted inside the signal handler; a zone half an hour
// off the hour shows that their local time is right to the minute.
class CrashDeathTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* zone = getenv("TZ");
        savedZone = zone ? zone : "";
        hadZone = zone != nullptr;
        setenv("TZ", "ORV-05:30", 1);
        tzset();
    }
    void TearDown() override {
        if (hadZone) {
            setenv("TZ", savedZone.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    // The stamp of a line written within the next two seconds.
    static std::string stampRe() {
        time_t now = time(nullptr);
        return "(" + orvtest::escapeRe(orvtest::localTime("%C-%m-%d %H:%M", now)) + "|" +
               orvtest::escapeRe(orvtest::localTime("%C-%m-%d %H:%M", now + 2)) + "):[0-9]{2}\\.[0-9]{3}";
    }

    std::string savedZone;
    bool hadZone = false;
};

TEST_F(CrashDeathTest, CrashSignalWritesItsLineAndBacktraceAndExitsWithStatus1) {
    const std::pair<int, const char*> cases[] = {{SIGSEGV, "Segmentation fault 11"},
                                                 {SIGBUS, "Bus error 7"},
                                                 {SIGFPE, "Floating point exception 8"},
                                                 {SIGILL, "Illegal instruction 4"},
                                                 {SIGABRT, "Aborted 6"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second);
        std::string stamp = stampRe();
        EXPECT_EXIT(
            {
                loopWithHandlers();
                raise(c.first);
                _exit(0);
            },
            ::testing::ExitedWithCode(1), "^" + signalLineRe(c.second, stamp) + "\n" + backtraceLinesRe(stamp));
    }
}

// Every write to a peer that has gone raises SIGPIPE: its line shares the
// budget of the lines that peers cause.
TEST(SignalCallback, BrokenPipeLinesStayWithinTheBudgetOfPeerLines) {
    const int signals = 2000;
    orvtest::CaptureFd err(STDERR_FILENO);
    for (int i = 0; i < signals; ++i) orv::signalCallback(SIGPIPE);
    const int lines = orvtest::countLines(err.text(), {"SignalCallback: Broken pipe 13"});
    EXPECT_GE(lines, 1);
    EXPECT_LE(lines, orv::PeerLineBudget::kBurstLines + 5) << "of " << signals;
}

// With the log written by a thread of its own, the lines logged before a
// crash still come out, and before the crash's own lines.
TEST_F(CrashDeathTest, LinesLoggedBeforeTheCrashComeOutFirst) {
    std::string stamp = stampRe();
    EXPECT_EXIT(
        {
            loopWithHandlers();
            if (orv::StartLogWriters() != 0) say("no log writers\n");
            for (int i = 0; i < 2000; ++i) loge("before the crash " << i);
            raise(SIGSEGV);
            _exit(0);
        },
        ::testing::ExitedWithCode(1),
        "before the crash 1999\n" + signalLineRe("Segmentation fault 11", stamp) + "\n" + backtraceLinesRe(stamp));
}

TEST(CaptureBacktrace, StartsInsideItselfAndStopsAtTheBufferEnd) {
    // Two call sites: the first frame (inside captureBacktrace) is the same,
    // the second (the caller) differs.
    void* one[50];
    void* two[50];
    int count = orv::captureBacktrace(one, 50);
    ASSERT_EQ(orv::captureBacktrace(two, 50), count);
    ASSERT_GT(count, 2);
    EXPECT_EQ(one[0], two[0]);
    EXPECT_NE(one[1], two[1]);
    uintptr_t self = reinterpret_cast<uintptr_t>(&orv::captureBacktrace);
    uintptr_t first = reinterpret_cast<uintptr_t>(one[0]);
    EXPECT_GT(first, self);
    EXPECT_LT(first, self + 4096);

    void* guard = &count;
    void* few[4] = {nullptr, nullptr, nullptr, guard};
    EXPECT_EQ(orv::captureBacktrace(few, 3), 3);
    EXPECT_EQ(few[3], guard);
    EXPECT_EQ(orv::captureBacktrace(few, 0), 0);
}

TEST(DumpBacktrace, WritesOneLinePerAddress) {
    void* frames[11];
    frames[0] = reinterpret_cast<void*>(&getpid);
    for (int i = 1; i < 11; ++i) frames[i] = reinterpret_cast<void*>(0x10);
    std::string err;
    {
        orvtest::CaptureFd capture(STDERR_FILENO);
        orv::dumpBacktrace(frames, 11);
        err = capture.text();
    }
    auto line = [](const std::string& messageRe) {
        return orvtest::logLineRe('E', "backtrace.cpp", "dumpBacktrace", messageRe) + "\n";
    };
    std::string expected = line(" # 0: 0x[0-9a-f]+  [^ ]*/libc\\.so\\.6  [_a-z]*getpid");
    for (int i = 1; i < 10; ++i) expected += line(" # " + std::to_string(i) + ": 0x10    ");
    expected += line(" #10: 0x10    ");
    EXPECT_TRUE(std::regex_match(err, std::regex(expected))) << err;
}

}  // namespace
