#include "CommonLog.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <algorithm>
#include <functional>
#include <iomanip>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "AppSetting.h"
#include "orvtest.h"

namespace fs = std::filesystem;

namespace {

// What one emitted line wrote on standard output and standard error.
struct Output {
    std::string out;
    std::string err;
};

// Both captures are opened before emit runs and read only after it returns, so the two fields hold
// exactly what emit wrote to each descriptor.
Output captured(const std::function<void()>& emit) {
    orvtest::CaptureFd out(STDOUT_FILENO);
    orvtest::CaptureFd err(STDERR_FILENO);
    emit();
    return {out.text(), err.text()};
}

// True when the stamp equals the local time formatted now or a moment before.
// time() reads a coarse clock that may still show the last second for a few
// milliseconds after the log's clock has passed into the next.
bool isNow(const std::string& stamp, const char* format, time_t before) {
    // The window runs from the caller's earlier reading to one second past now. For example, with
    // before 100 and now 101, the stamps for 100, 101 and 102 are tried.
    const time_t after = time(nullptr) + 1;
    for (time_t t = before; t <= after; ++t) {
        if (stamp == orvtest::localTime(format, t)) return true;
    }
    return false;
}

class LogLevelTest : public ::testing::Test {
protected:
    // The threshold is process-wide, so each test's changes are undone in TearDown; otherwise a
    // later test would start from whatever threshold the last one left.
    void SetUp() override { saved = orv::Log::getCurrentLevel(); }
    void TearDown() override { orv::Log::setCurrentLevel(saved); }
    orv::LogLevel saved = orv::LogDebug;
};

TEST_F(LogLevelTest, EveryLevelWritesItsLineToTheByte) {
    struct Case {
        char level;
        bool toStderr;
        int line;
        std::function<void()> emit;
    };
// The expected text follows from each piece. 42 prints as 42, the pointer prints as 0x10, and a
// std::filesystem path prints quoted as "a b". setw(3) pads only the 7 that follows, giving two
// spaces then 7, with no separator after the path.
#define ORV_TEST_PIECES "piece " << 42 << " " << (void*)0x10 << " " << fs::path("a b") << std::setw(3) << 7
    // Each case records __LINE__ on its own line, so the regex can check the line number that the
    // log line reports. The function name is operator() because each emit is a lambda.
    const Case cases[] = {
        {'V', false, __LINE__, [] { logv(ORV_TEST_PIECES); }},
        {'D', false, __LINE__, [] { logd(ORV_TEST_PIECES); }},
        {'I', false, __LINE__, [] { logi(ORV_TEST_PIECES); }},
        {'W', true, __LINE__, [] { logw(ORV_TEST_PIECES); }},
        {'E', true, __LINE__, [] { loge(ORV_TEST_PIECES); }},
    };
#undef ORV_TEST_PIECES
    // Verbose is the lowest threshold, so all five levels are written.
    orv::Log::setCurrentLevel(orv::LogVerbose);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        time_t before = time(nullptr);
        Output output = captured(c.emit);
        const std::string& written = c.toStderr ? output.err : output.out;
        // A line must appear on exactly one stream: the other one stays empty.
        EXPECT_EQ(c.toStderr ? output.out : output.err, "");

        std::regex line(orvtest::logLineRe(c.level, "CommonLog_test.cpp", "operator()",
                                           orvtest::escapeRe("piece 42 0x10 \"a b\"  7"), std::to_string(c.line)) +
                        "\n");
        ASSERT_TRUE(std::regex_match(written, line)) << written;
        // The stamp is "%C-%m-%d %T": the century, not the year, comes first.
        std::string stamp = written.substr(written.find(' ') + 1, 17);
        EXPECT_TRUE(isNow(stamp, "%C-%m-%d %T", before)) << stamp;
    }
}

TEST_F(LogLevelTest, ThresholdDropsLinesBelowIt) {
    auto emitAll = [] {
        logv("line V");
        logd("line D");
        logi("line I");
        logw("line W");
        loge("line E");
    };
    // Thresholds are given as raw numbers. Thresholds 3 and 4 both let W and E through, and 5
    // passes nothing.
    const std::pair<int, std::string> cases[] = {{0, "VDIWE"}, {1, "DIWE"}, {2, "IWE"},
                                                 {3, "WE"},    {4, "WE"},   {5, ""}};
    for (const auto& c : cases) {
        orv::Log::setCurrentLevel(static_cast<orv::LogLevel>(c.first));
        Output output = captured(emitAll);
        std::string passed;
        for (char level : std::string("VDIWE")) {
            // Both streams are searched together, since this test checks only which levels got
            // through, not where they went.
            bool found = (output.out + output.err).find(std::string("line ") + level) != std::string::npos;
            if (found) passed += level;
        }
        EXPECT_EQ(passed, c.second) << "threshold " << c.first;
    }
}

TEST_F(LogLevelTest, FileNameIsTheTextAfterTheLastSlash) {
    orv::Log::setCurrentLevel(orv::LogInfo);
    // The result depends on the Log's own level. An Info log gives the text after the last slash,
    // or an empty string when nothing follows it, while a Debug log gives an empty string even for
    // a full path.
    orv::Log info(orv::LogConsole, orv::LogInfo);
    EXPECT_EQ(info.filtersFileName("/a/b/c.cpp"), "c.cpp");
    EXPECT_EQ(info.filtersFileName("main.cpp"), "main.cpp");
    EXPECT_EQ(info.filtersFileName("dir/"), "");
    orv::Log debug(orv::LogConsole, orv::LogDebug);
    EXPECT_EQ(debug.filtersFileName("/a/b/c.cpp"), "");
}

int failingCheck() {
    // The condition is false, so the macro writes an E line naming itself and the value, then
    // returns -1 from failingCheck.
    ORVANTA_ASSERT_RETURN(1 + 1 == 3, -1);
    return 0;
}

TEST_F(LogLevelTest, CheckFormsLogThenReturnOrAbort) {
    Output output = captured([] { EXPECT_EQ(failingCheck(), -1); });
    EXPECT_TRUE(std::regex_match(
        output.err, std::regex(orvtest::logLineRe('E', "CommonLog_test.cpp", "failingCheck",
                                                  orvtest::escapeRe("ORVANTA_ASSERT_RETURN: -1")) +
                               "\n")))
        << output.err;

    // A death test runs in a child process. errno is set just before the check so that the message
    // carries its number and strerror text, 2 and "No such file or directory" for ENOENT.
    EXPECT_EXIT(
        {
            errno = ENOENT;
            ORVANTA_ERRNO_ASSERT(errno == 0);
        },
        ::testing::KilledBySignal(SIGABRT), "ORVANTA_ERRNO_ASSERT: 2 No such file or directory\n");
}

TEST(TimeStrings, HaveTheirShapeAndTheLocalTime) {
    time_t before = time(nullptr);
    std::string logStamp = orv::getTimeStr();
    std::string fileStamp = orv::getTimeFileStr();
    ASSERT_TRUE(std::regex_match(logStamp, std::regex(orvtest::kStampRe))) << logStamp;
    // The file stamp is yymmdd_HHMMSS followed by three more digits. Only its first 13 characters
    // are compared with the clock.
    ASSERT_TRUE(std::regex_match(fileStamp, std::regex("[0-9]{6}_[0-9]{6}_[0-9]{3}"))) << fileStamp;
    EXPECT_TRUE(isNow(logStamp.substr(0, 17), "%C-%m-%d %T", before)) << logStamp;
    EXPECT_TRUE(isNow(fileStamp.substr(0, 13), "%y%m%d_%H%M%S", before)) << fileStamp;
}

TEST(LogText, EscapesWhatCouldBreakOrDriveALineAndKeepsTheRest) {
    const struct {
        const char* name;
        std::string text;
        std::string shown;
    } cases[] = {
        {"plain text", "{\"a\":1} ok", "{\"a\":1} ok"},
        {"backslash", "a\\x0A\\", "a\\x5Cx0A\\x5C"},
        {"line breaks and tab", "a\r\nb\tc", "a\\x0D\\x0Ab\\x09c"},
        {"escape code and DEL", "\x1b[2J\x7f", "\\x1B[2J\\x7F"},
        {"NUL inside", std::string("a\0b", 3), "a\\x00b"},
        {"well-formed UTF-8", "\xe4\xb8\xad \xc3\xa9 \xf0\x9f\x98\x80", "\xe4\xb8\xad \xc3\xa9 \xf0\x9f\x98\x80"},
        {"C1 control (CSI)", "a\xc2\x9b" "2J", "a\\xC2\\x9B" "2J"},
        {"line separator", "a\xe2\x80\xa8" "b", "a\\xE2\\x80\\xA8" "b"},
        {"right-to-left override", "\xe2\x80\xae" "x", "\\xE2\\x80\\xAE" "x"},
        {"lone high byte", "a\xff" "b", "a\\xFF" "b"},
        {"truncated character", "\xe4\xb8", "\\xE4\\xB8"},
        {"overlong slash", "\xc0\xaf", "\\xC0\\xAF"},
        {"surrogate", "\xed\xa0\x80", "\\xED\\xA0\\x80"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(orv::LogText(c.text), c.shown);
        // Escaped output holds only printable bytes and backslash escapes, so the line-level pass,
        // which leaves backslashes alone, must return it unchanged.
        EXPECT_EQ(orv::LogLineText(c.shown), c.shown) << "the whole line's pass changes nothing";
    }
}

TEST(LogText, CutsAtTheLimitWithoutSplittingAndNotesTheFullLength) {
    // The limit is 256 bytes of output. Exactly 256 passes whole, and a 257th byte triggers the
    // cut, whose note reports the input's length.
    const std::string exact(256, 'a');
    EXPECT_EQ(orv::LogText(exact), exact);
    EXPECT_EQ(orv::LogText(exact + "b"), exact + "...(cut from 257 bytes)");
    // An escape or a character that would cross the limit is left out whole.
    EXPECT_EQ(orv::LogText(std::string(254, 'a') + "\n"), std::string(254, 'a') + "...(cut from 255 bytes)");
    // The 3-byte character would end at 257, so it is dropped whole rather than split.
    EXPECT_EQ(orv::LogText(std::string(254, 'a') + "\xe4\xb8\xad"),
              std::string(254, 'a') + "...(cut from 257 bytes)");
    // Every byte escaped: 64 of a million fit.
    std::string shown = orv::LogText(std::string(1000000, '\n'));
    // Each newline costs 4 bytes, so 256 / 4 = 64 escapes fill the limit, followed by the note for
    // 1000000 bytes.
    EXPECT_EQ(shown.size(), 256u + std::string("...(cut from 1000000 bytes)").size());
    // kLogTextWhole turns the cut off, so 1000 plain bytes come back unchanged.
    EXPECT_EQ(orv::LogText(std::string(1000, 'a'), orv::kLogTextWhole), std::string(1000, 'a'));
    EXPECT_EQ(orv::LogText(""), "");
}

// A backslash in what LogText returns starts one of its own escapes, so a
// peer's "\x0A" cannot pass for an escaped line break.
bool backslashesStartEscapes(const std::string& shown) {
    for (size_t at = shown.find('\\'); at != std::string::npos; at = shown.find('\\', at + 1)) {
        // Each backslash needs room for an x and two digits after it, so fewer than 4 bytes left
        // from its position fails.
        if (shown.size() - at < 4 || shown[at + 1] != 'x') return false;
        for (size_t digit = at + 2; digit < at + 4; ++digit) {
            // The digits must be hex and upper case, which is the form LogText writes. A
            // lower-case a to f is rejected.
            if (!isxdigit(static_cast<unsigned char>(shown[digit])) || islower(shown[digit])) return false;
        }
    }
    return true;
}

TEST(LogText, RandomBytesNeverLeaveAControlByteOrABareBackslashAndTheLinePassChangesNothing) {
    // The fixed seed makes every round reproducible, so the round number printed on a failure is
    // enough to replay it.
    std::mt19937 random(1078);
    for (int round = 0; round < 2000; ++round) {
        // Lengths of 0 to 399 mean many rounds pass the 256-byte limit and get cut.
        std::string text(random() % 400, '\0');
        // Mostly high bytes, so that well-formed characters, C1 controls and
        // broken sequences all occur.
        for (char& c : text) c = static_cast<char>(random() % 3 ? 0x80 + random() % 0x80 : random() % 0x80);
        // Odd rounds plant one literal backslash, which must come out as an escape.
        if (!text.empty() && round % 2) text[random() % text.size()] = '\\';
        const std::string shown = orv::LogText(text);
        ASSERT_TRUE(backslashesStartEscapes(shown)) << round;
        ASSERT_TRUE(std::none_of(shown.begin(), shown.end(),
                                 [](char c) { return static_cast<uint8_t>(c) < 0x20 || c == 0x7F; }))
            << round;
        // The two-byte encoding of the C1 control 0x9B must never survive unescaped.
        ASSERT_EQ(shown.find("\xc2\x9b"), std::string::npos) << round;
        ASSERT_EQ(orv::LogLineText(shown), shown) << round;
        const std::string note = "...(cut from " + std::to_string(text.size()) + " bytes)";
        const bool cut =
            shown.size() >= note.size() && shown.compare(shown.size() - note.size(), note.size(), note) == 0;
        // With the note removed, the shown text must not exceed kLogTextLimit. The note is
        // recognised by the exact input length it must carry.
        ASSERT_LE(shown.size() - (cut ? note.size() : 0), orv::kLogTextLimit) << round;
    }
}

TEST(LogQuoted, OnlyTheClosingQuoteEndsTheValueAndTheCutNoteFollowsIt) {
    // The quote and the backslash inside the value are escaped as \x22 and \x5C, so only the
    // closing quote ends it.
    EXPECT_EQ(orv::LogQuoted("a\"b\\c\n"), "\"a\\x22b\\x5Cc\\x0A\"");
    EXPECT_EQ(orv::LogQuoted(""), "\"\"");
    // A peer's own quote and note stay inside; the service's note is outside.
    const std::string forged = "x\" ...(cut from 9 bytes)";
    // The forged quote is escaped, so the forged note stays inside the value rather than looking
    // like the service's own note.
    EXPECT_EQ(orv::LogQuoted(forged), "\"x\\x22 ...(cut from 9 bytes)\"");
    // The cut keeps 256 bytes inside the quotes, and the service's note follows the closing quote.
    EXPECT_EQ(orv::LogQuoted(std::string(300, 'a')), "\"" + std::string(256, 'a') + "\"...(cut from 300 bytes)");
    // The value's quote would take 4 escaped bytes on top of 255, passing 256, so it is dropped
    // whole and the note counts all 256 input bytes.
    EXPECT_EQ(orv::LogQuoted(std::string(255, 'a') + "\""), "\"" + std::string(255, 'a') + "\"...(cut from 256 bytes)");
}

TEST(LogLineText, EscapesWhatCouldBreakALineAndLeavesBackslashesAndLengthAlone) {
    // This pass escapes the newline, ESC and 0xFF, but leaves the existing backslash-x text as it
    // is.
    EXPECT_EQ(orv::LogLineText("a\\x0A\nb\x1b\xff"), "a\\x0A\\x0Ab\\x1B\\xFF");
    const std::string json = "{\"v\":\"a\\\"b\\\\\",\"long\":\"" + std::string(1000, 'x') + "\"}";
    // There is no length cut here, and JSON quotes and backslashes pass unchanged even past 1000
    // bytes.
    EXPECT_EQ(orv::LogLineText(json), json);
}

TEST(LogLineLimiter, LetsABurstThenTenASecondThroughAndNotesTheRestOnceASecond) {
    orv::LogLineLimiter limiter;
    uint64_t leftOut = 0;
    orv::LogLevel level = orv::LogVerbose;
    const uint64_t start = 5000;
    for (int i = 0; i < orv::LogLineLimiter::kBurstLines; ++i) {
        // Within the burst, every line passes and no refused count is reported.
        ASSERT_TRUE(limiter.allow(start, orv::LogDebug, leftOut, level)) << i;
        EXPECT_EQ(leftOut, 0u);
    }
    // The burst is spent: lines of any level are refused and counted.
    EXPECT_FALSE(limiter.allow(start, orv::LogDebug, leftOut, level));
    // Refusal ignores the level, but the highest refused level is remembered for the note.
    EXPECT_FALSE(limiter.allow(start + 50, orv::LogError, leftOut, level));
    EXPECT_FALSE(limiter.allow(start + 99, orv::LogDebug, leftOut, level));
    // One line every 100 ms; a note is due only a second after the first line.
    EXPECT_TRUE(limiter.allow(start + 100, orv::LogDebug, leftOut, level));
    // A line passes at 100 ms, but no note comes with it because a second has not passed since the
    // first line.
    EXPECT_EQ(leftOut, 0u);
    EXPECT_FALSE(limiter.allow(start + 150, orv::LogDebug, leftOut, level));
    int passed = 0;
    for (uint64_t t = start + 151; t < start + 1000; ++t) {
        if (limiter.allow(t, orv::LogDebug, leftOut, level)) ++passed;
    }
    // Between 151 and 999 ms, lines pass at 200, 300 and so on up to 900: 8 in all.
    EXPECT_EQ(passed, 8);
    EXPECT_TRUE(limiter.allow(start + 1000, orv::LogDebug, leftOut, level));
    // Refused lines are the 4 before the loop (three in the burst's second, one at 150) plus the
    // 849 loop times less the 8 that passed. That gives 845, reported with the line allowed at
    // 1000 ms.
    EXPECT_EQ(leftOut, 4u + 849 - 8);
    EXPECT_EQ(level, orv::LogError) << "the highest level among the lines left out";

    // The next note waits a second; the last one is taken when the source ends.
    EXPECT_FALSE(limiter.allow(start + 1001, orv::LogInfo, leftOut, level));
    EXPECT_TRUE(limiter.allow(start + 1100, orv::LogDebug, leftOut, level));
    EXPECT_EQ(leftOut, 0u);
    // takeLeftOut hands over the count held since the last note, here the Info line refused at
    // 1001, and then resets it to zero.
    EXPECT_EQ(limiter.takeLeftOut(level), 1u);
    EXPECT_EQ(level, orv::LogInfo);
    EXPECT_EQ(limiter.takeLeftOut(level), 0u);

    // A quiet spell gives back the whole burst, no more.
    int afterQuiet = 0;
    while (limiter.allow(start + 60000, orv::LogDebug, leftOut, level)) ++afterQuiet;
    EXPECT_EQ(afterQuiet, orv::LogLineLimiter::kBurstLines);
}

// A source of the plain line form with a name of its own.
class PlainSource final : public orv::PeerLineSource {
public:
    explicit PlainSource(std::string name) : _name(std::move(name)) {}
    // When the source is destroyed it reports what its limiter refused, so the last note is
    // written even if no later line carried it.
    ~PlainSource() { NoteLeftOutLines(); }
    PlainSource(const PlainSource&) = default;

private:
    // Lines go out through WritePlainLine at the level given.
    void writePeerSourceLine(orv::LogLevel level, const std::string& message) override {
        orv::WritePlainLine(level, message);
    }
    std::string peerSourceName() const override { return _name; }
    std::string _name;
};

TEST_F(LogLevelTest, ASourceNotesWhatItsLimitLeftOutNamingItself) {
    orv::Log::setCurrentLevel(orv::LogDebug);
    Output output = captured([] {
        PlainSource source("terminal 012345678901 channel 1");
        // 300 lines are offered in one go, and only those the source's limit allows are printed.
        for (int i = 0; i < 300; ++i) ORV_LIMITED_LINE(source.AllowPeerLine, orv::logDebugConsole, logd("packet " << i));
        // Lines below the threshold neither pass nor count.
        for (int i = 0; i < 10; ++i) EXPECT_FALSE(source.AllowPeerLine(orv::logVerboseConsole));
        // A copy has a limit of its own and notes nothing of the original's.
        PlainSource copy(source);
        EXPECT_TRUE(copy.AllowPeerLine(orv::logDebugConsole));
    });
    // The burst, and a line more for every 100 ms that the run took.
    const int passed = orvtest::countLines(output.out, {"packet "});
    EXPECT_GE(passed, orv::LogLineLimiter::kBurstLines);
    EXPECT_LE(passed, orv::LogLineLimiter::kBurstLines + 5);
    // Exactly one note appears, written when the original is destroyed at the end of the lambda.
    // The copy refused nothing.
    EXPECT_EQ(orvtest::countLines(output.out, {"left out "}), 1) << output.out;
    const std::string note = ">>>> left out " + std::to_string(300 - passed) +
                             " log lines of terminal 012345678901 channel 1";
    // The note is a D line and carries the source's own name with the refused count.
    EXPECT_EQ(orvtest::countLines(output.out, {"D ", note}), 1) << output.out;
}

TEST_F(LogLevelTest, SourcesWithinTheirOwnLimitsShareOneBudgetThatSumsUpWhatItLeftOut) {
    orv::Log::setCurrentLevel(orv::LogDebug);
    const int sources = 20;
    Output output = captured([] {
        std::vector<std::unique_ptr<PlainSource>> all;
        for (int i = 0; i < sources; ++i) all.push_back(std::make_unique<PlainSource>("source " + std::to_string(i)));
        // Each within the burst of its own limit: none has a line to note.
        for (int line = 0; line < orv::LogLineLimiter::kBurstLines; ++line) {
            // Each source stays within its own burst, so any refusal comes from the shared process
            // budget.
            for (auto& source : all) ORV_LIMITED_LINE(source->AllowPeerLine, orv::logDebugConsole, logd("request " << line));
        }
        // Destroying the sources writes no note, since none of them refused a line.
        all.clear();
        // The summary waits a second after the budget's first line.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        orv::autoLogSubpackage();
        // It is called twice so the test can show the summary is written only once.
        orv::autoLogSubpackage();
    });
    const int offered = sources * orv::LogLineLimiter::kBurstLines;
    // The budget's burst (less what earlier tests of this process spent), and
    // a line more for every 50 ms that the run took.
    const int passed = orvtest::countLines(output.out, {"request "});
    // Only a nonzero count is required, because other tests in the same process may already have
    // spent part of the shared budget.
    EXPECT_GT(passed, 0);
    EXPECT_LE(passed, orv::PeerLineBudget::kBurstLines + 5);
    EXPECT_EQ(orvtest::countLines(output.out, {"left out "}), 1) << output.out;
    const std::string summary =
        ">>>> left out " + std::to_string(offered - passed) + " log lines of peers, over the budget of the process";
    // The summary counts every offered line the budget refused, as a D line.
    EXPECT_EQ(orvtest::countLines(output.out, {"D ", summary}), 1) << output.out;
}

TEST_F(LogLevelTest, BudgetSpendsABurstThenTwentyASecondAndSumsUpAtMostOnceASecond) {
    orv::Log::setCurrentLevel(orv::LogVerbose);
    orv::PeerLineBudget budget;
    const uint64_t start = 5000;
    Output output = captured([&budget] {
        // A fresh budget lets exactly kBurstLines lines through at one instant.
        for (int i = 0; i < orv::PeerLineBudget::kBurstLines; ++i) ASSERT_TRUE(budget.allow(start, orv::LogDebug)) << i;
        EXPECT_FALSE(budget.allow(start, orv::LogDebug));
        // A source's note that finds no room counts the lines it reports.
        EXPECT_FALSE(budget.allow(start, orv::LogError, 7));
        // One line every 50 ms; no summary within a second of the first line.
        EXPECT_FALSE(budget.allow(start + 49, orv::LogDebug));
        EXPECT_TRUE(budget.allow(start + 50, orv::LogDebug));
        // At 999 ms a summary is not yet due, so nothing is written.
        budget.writeDueSummary(start + 999);
    });
    EXPECT_EQ(output.out + output.err, "");

    output = captured([&budget] {
        budget.writeDueSummary(start + 1000);
        budget.writeDueSummary(start + 1001);
    });
    EXPECT_EQ(output.out, "");
    // Nine lines were refused: 1 at start, 7 carried by the note and 1 at 49 ms. The summary takes
    // the highest level among them, Error, so it goes to standard error as an E line.
    EXPECT_EQ(orvtest::countLines(output.err, {"E ", ">>>> \x1b[0mleft out 9 log lines of peers"}), 1) << output.err;
    EXPECT_EQ(orvtest::countLines(output.err, {"left out"}), 1) << output.err;

    output = captured([&budget] {
        // 950 ms gave 19 lines back.
        for (int i = 0; i < 19; ++i) ASSERT_TRUE(budget.allow(start + 1000, orv::LogDebug)) << i;
        EXPECT_FALSE(budget.allow(start + 1000, orv::LogInfo));
        EXPECT_TRUE(budget.allow(start + 1500, orv::LogDebug));
        // This line, a second after the last summary, is the first due to carry one. It reports
        // the Info line refused at 1000 ms.
        EXPECT_TRUE(budget.allow(start + 2000, orv::LogDebug));
    });
    // The next summary comes with the first line a second after the last one,
    // at the highest level of what it counts.
    EXPECT_EQ(orvtest::countLines(output.out, {"I ", ">>>> left out 1 log lines of peers"}), 1) << output.out;
    EXPECT_EQ(orvtest::countLines(output.out + output.err, {"left out"}), 1);
}

TEST(CreateDirectories, MakesEveryPrefixThatEndsInASeparator) {
    orvtest::TempDir dir;
    const std::string root = dir.path();
    // Only prefixes ending in a separator are made, so c without a trailing slash is left out.
    EXPECT_TRUE(orv::createdirectories(root + "/a/b/c"));
    EXPECT_TRUE(fs::is_directory(root + "/a/b"));
    EXPECT_FALSE(fs::exists(root + "/a/b/c"));

    EXPECT_TRUE(orv::createdirectories(root + "/a/b/c/"));
    EXPECT_TRUE(fs::is_directory(root + "/a/b/c"));

    // A backslash also ends a prefix. On a POSIX filesystem the names keep the backslash, so the
    // directory made is literally "x\y\".
    EXPECT_TRUE(orv::createdirectories(root + "/x\\y\\z"));
    EXPECT_TRUE(fs::is_directory(root + "/x\\y\\"));
    EXPECT_FALSE(fs::exists(root + "/x\\y\\z"));
}

TEST(CreateDirectories, FailsWhereMkdirFails) {
    orvtest::TempDir dir;
    orvtest::writeFile(dir.file("plain"), "x");
    // The first prefix is a regular file, so mkdir below it fails and the call returns false.
    EXPECT_FALSE(orv::createdirectories(dir.file("plain") + "/sub/"));
}

TEST(CreateDirectories, RefusesPathsOf512BytesOrMore) {
    orvtest::TempDir dir;
    // A directory path of exactly total bytes, ending in '/', in levels of at most 100 bytes.
    auto pathOfLength = [&](size_t total, char fill) {
        std::string path = dir.path() + "/";
        while (path.size() < total) path += std::string(std::min<size_t>(total - path.size() - 1, 100), fill) + "/";
        return path;
    };
    std::string longest = pathOfLength(511, 'a');
    ASSERT_EQ(longest.size(), 511u);
    EXPECT_TRUE(orv::createdirectories(longest));
    EXPECT_TRUE(fs::is_directory(longest));

    std::string tooLong = pathOfLength(512, 'b');
    ASSERT_EQ(tooLong.size(), 512u);
    EXPECT_FALSE(orv::createdirectories(tooLong));
    // Not even the first level exists, so the length is refused before any directory is made.
    EXPECT_FALSE(fs::exists(dir.path() + "/" + std::string(100, 'b')));
}

class LogFileTest : public ::testing::Test {
protected:
    // Each test gets a private log directory inside its own temporary directory.
    void SetUp() override { AppSetting::Instance()->logDir = dir.file("log"); }

    std::string logFile() const { return dir.file("log/main.log"); }
    std::string archiveDir() const { return dir.file("log/main"); }
    std::map<std::string, std::string> archives() const { return orvtest::filesIn(archiveDir()); }

    orvtest::TempDir dir;
    orvtest::SavedSettings savedSettings;
};

TEST_F(LogFileTest, FirstStartCreatesTheDirectoryAndAnEmptyFile) {
    // On first start the log directory and an empty main.log are created, and no archive directory
    // is made.
    ASSERT_TRUE(orv::setLogfile("main"));
    EXPECT_TRUE(fs::is_regular_file(logFile()));
    EXPECT_EQ(fs::file_size(logFile()), 0u);
    EXPECT_FALSE(fs::exists(archiveDir()));
}

TEST_F(LogFileTest, EmptyPreviousFileIsNotArchived) {
    fs::create_directories(dir.file("log"));
    // An empty previous file is reused, not moved.
    orvtest::writeFile(logFile(), "");
    ASSERT_TRUE(orv::setLogfile("main"));
    EXPECT_TRUE(fs::is_regular_file(logFile()));
    EXPECT_FALSE(fs::exists(archiveDir()));
}

TEST_F(LogFileTest, NonEmptyPreviousFileMovesToAStampedArchive) {
    fs::create_directories(dir.file("log"));
    orvtest::writeFile(logFile(), "previous run\n");
    time_t before = time(nullptr);
    // A non-empty previous file moves into log/main under a name stamped with the local time, and
    // a fresh empty file replaces it.
    ASSERT_TRUE(orv::setLogfile("main"));

    EXPECT_EQ(fs::file_size(logFile()), 0u);
    auto found = archives();
    ASSERT_EQ(found.size(), 1u);
    const std::string& name = found.begin()->first;
    ASSERT_TRUE(std::regex_match(name, std::regex("main_[0-9]{6}_[0-9]{6}\\.log"))) << name;
    // The stamp starts after "main_", 5 characters in, and is 13 characters long.
    EXPECT_TRUE(isNow(name.substr(5, 13), "%y%m%d_%H%M%S", before)) << name;
    EXPECT_EQ(found.begin()->second, "previous run\n");
}

TEST_F(LogFileTest, ArchiveOfTheSameSecondKeepsTheOlderOne) {
    fs::create_directories(archiveDir());
    // Archives already taken for this second and the next two, so that the
    // new one is certain to collide with one of them.
    time_t now = time(nullptr);
    std::set<std::string> older;
    for (time_t t = now; t <= now + 2; ++t) {
        std::string name = "main_" + orvtest::localTime("%y%m%d_%H%M%S", t) + ".log";
        orvtest::writeFile(archiveDir() + "/" + name, "older " + name);
        older.insert(name);
    }
    // With names for the next three seconds all taken, the archive name is sure to collide with
    // one of them.
    orvtest::writeFile(logFile(), "current\n");
    ASSERT_TRUE(orv::setLogfile("main"));

    auto found = archives();
    // The result must be the three older archives untouched plus one new archive under a name of
    // its own.
    ASSERT_EQ(found.size(), 4u);
    int current = 0;
    for (const auto& archive : found) {
        if (older.count(archive.first)) {
            EXPECT_EQ(archive.second, "older " + archive.first);
        } else {
            EXPECT_EQ(archive.second, "current\n") << archive.first;
            ++current;
        }
    }
    EXPECT_EQ(current, 1);
    EXPECT_EQ(fs::file_size(logFile()), 0u);
}

TEST_F(LogFileTest, FileIsCreatedReadableAndWritableButNotExecutable) {
    // A zero umask exposes the exact mode setLogfile asks for. The mask is restored before
    // asserting, so a failure does not leave it changed.
    const mode_t savedMask = umask(0);
    const bool made = orv::setLogfile("main");
    umask(savedMask);
    ASSERT_TRUE(made);
    // Owner read and write, and read for group and others: 0644.
    EXPECT_EQ(fs::status(logFile()).permissions() & fs::perms::all, fs::perms(0644));
}

// The directory comes from the settings: its line shows it as log lines
// show text.
TEST_F(LogFileTest, DirectoryThatCannotBeCreatedIsFatalAndNamedAsLogLinesShowText) {
    // A regular file holding the directory's parent name makes the log directory impossible to
    // create.
    orvtest::writeFile(dir.file("plain\x1b[2J"), "x");
    AppSetting::Instance()->logDir = dir.file("plain\x1b[2J/log");
    Output output = captured([] { EXPECT_FALSE(orv::setLogfile("main")); });
    // The failure is written as a colored E line on standard error.
    EXPECT_NE(output.err.find("\x1b[31mE "), std::string::npos) << output.err;
    // The escape byte in the path appears as \x1B, the form LogText writes.
    EXPECT_NE(output.err.find("create log directory failed: \"" + dir.file("plain\\x1B[2J/log") + "\" "),
              std::string::npos)
        << output.err;
}

TEST_F(LogFileTest, LogPathThatIsADirectoryIsFatal) {
    // A directory at the log file's path makes setLogfile fail with an E line.
    fs::create_directories(logFile());
    Output output = captured([] { EXPECT_FALSE(orv::setLogfile("main")); });
    EXPECT_NE(output.err.find("\x1b[31mE "), std::string::npos) << output.err;
}

}  // namespace
