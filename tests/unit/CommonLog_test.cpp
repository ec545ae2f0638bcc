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
#include <regex>
#include <set>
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

Output captured(const std::function<void()>& emit) {
    orvtest::CaptureFd out(STDOUT_FILENO);
    orvtest::CaptureFd err(STDERR_FILENO);
    emit();
    return {out.text(), err.text()};
}

// True when the stamp equals the local time formatted now or a moment before.
bool isNow(const std::string& stamp, const char* format, time_t before) {
    return stamp == orvtest::localTime(format, before) || stamp == orvtest::localTime(format, time(nullptr));
}

class LogLevelTest : public ::testing::Test {
protected:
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
#define ORV_TEST_PIECES "piece " << 42 << " " << (void*)0x10 << " " << fs::path("a b") << std::setw(3) << 7
    const Case cases[] = {
        {'V', false, __LINE__, [] { logv(ORV_TEST_PIECES); }},
        {'D', false, __LINE__, [] { logd(ORV_TEST_PIECES); }},
        {'I', false, __LINE__, [] { logi(ORV_TEST_PIECES); }},
        {'W', true, __LINE__, [] { logw(ORV_TEST_PIECES); }},
        {'E', true, __LINE__, [] { loge(ORV_TEST_PIECES); }},
    };
#undef ORV_TEST_PIECES
    orv::Log::setCurrentLevel(orv::LogVerbose);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        time_t before = time(nullptr);
        Output output = captured(c.emit);
        const std::string& written = c.toStderr ? output.err : output.out;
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
    const std::pair<int, std::string> cases[] = {{0, "VDIWE"}, {1, "DIWE"}, {2, "IWE"},
                                                 {3, "WE"},    {4, "WE"},   {5, ""}};
    for (const auto& c : cases) {
        orv::Log::setCurrentLevel(static_cast<orv::LogLevel>(c.first));
        Output output = captured(emitAll);
        std::string passed;
        for (char level : std::string("VDIWE")) {
            bool found = (output.out + output.err).find(std::string("line ") + level) != std::string::npos;
            if (found) passed += level;
        }
        EXPECT_EQ(passed, c.second) << "threshold " << c.first;
    }
}

TEST_F(LogLevelTest, FileNameIsTheTextAfterTheLastSlash) {
    orv::Log::setCurrentLevel(orv::LogInfo);
    orv::Log info(orv::LogConsole, orv::LogInfo);
    EXPECT_EQ(info.filtersFileName("/a/b/c.cpp"), "c.cpp");
    EXPECT_EQ(info.filtersFileName("main.cpp"), "main.cpp");
    EXPECT_EQ(info.filtersFileName("dir/"), "");
    orv::Log debug(orv::LogConsole, orv::LogDebug);
    EXPECT_EQ(debug.filtersFileName("/a/b/c.cpp"), "");
}

int failingCheck() {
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
    ASSERT_TRUE(std::regex_match(fileStamp, std::regex("[0-9]{6}_[0-9]{6}_[0-9]{3}"))) << fileStamp;
    EXPECT_TRUE(isNow(logStamp.substr(0, 17), "%C-%m-%d %T", before)) << logStamp;
    EXPECT_TRUE(isNow(fileStamp.substr(0, 13), "%y%m%d_%H%M%S", before)) << fileStamp;
}

TEST(CreateDirectories, MakesEveryPrefixThatEndsInASeparator) {
    orvtest::TempDir dir;
    const std::string root = dir.path();
    EXPECT_TRUE(orv::createdirectories(root + "/a/b/c"));
    EXPECT_TRUE(fs::is_directory(root + "/a/b"));
    EXPECT_FALSE(fs::exists(root + "/a/b/c"));

    EXPECT_TRUE(orv::createdirectories(root + "/a/b/c/"));
    EXPECT_TRUE(fs::is_directory(root + "/a/b/c"));

    EXPECT_TRUE(orv::createdirectories(root + "/x\\y\\z"));
    EXPECT_TRUE(fs::is_directory(root + "/x\\y\\"));
    EXPECT_FALSE(fs::exists(root + "/x\\y\\z"));
}

TEST(CreateDirectories, FailsWhereMkdirFails) {
    orvtest::TempDir dir;
    orvtest::writeFile(dir.file("plain"), "x");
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
    EXPECT_FALSE(fs::exists(dir.path() + "/" + std::string(100, 'b')));
}

class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override { AppSetting::Instance()->logDir = dir.file("log"); }

    std::string logFile() const { return dir.file("log/main.log"); }
    std::string archiveDir() const { return dir.file("log/main"); }
    std::map<std::string, std::string> archives() const { return orvtest::filesIn(archiveDir()); }

    orvtest::TempDir dir;
    orvtest::SavedSettings savedSettings;
};

TEST_F(LogFileTest, FirstStartCreatesTheDirectoryAndAnEmptyFile) {
    ASSERT_TRUE(orv::setLogfile("main"));
    EXPECT_TRUE(fs::is_regular_file(logFile()));
    EXPECT_EQ(fs::file_size(logFile()), 0u);
    EXPECT_FALSE(fs::exists(archiveDir()));
}

TEST_F(LogFileTest, EmptyPreviousFileIsNotArchived) {
    fs::create_directories(dir.file("log"));
    orvtest::writeFile(logFile(), "");
    ASSERT_TRUE(orv::setLogfile("main"));
    EXPECT_TRUE(fs::is_regular_file(logFile()));
    EXPECT_FALSE(fs::exists(archiveDir()));
}

TEST_F(LogFileTest, NonEmptyPreviousFileMovesToAStampedArchive) {
    fs::create_directories(dir.file("log"));
    orvtest::writeFile(logFile(), "previous run\n");
    time_t before = time(nullptr);
    ASSERT_TRUE(orv::setLogfile("main"));

    EXPECT_EQ(fs::file_size(logFile()), 0u);
    auto found = archives();
    ASSERT_EQ(found.size(), 1u);
    const std::string& name = found.begin()->first;
    ASSERT_TRUE(std::regex_match(name, std::regex("main_[0-9]{6}_[0-9]{6}\\.log"))) << name;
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
    orvtest::writeFile(logFile(), "current\n");
    ASSERT_TRUE(orv::setLogfile("main"));

    auto found = archives();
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

TEST_F(LogFileTest, DirectoryThatCannotBeCreatedIsFatal) {
    orvtest::writeFile(dir.file("plain"), "x");
    AppSetting::Instance()->logDir = dir.file("plain/log");
    Output output = captured([] { EXPECT_FALSE(orv::setLogfile("main")); });
    EXPECT_NE(output.err.find("\x1b[31mE "), std::string::npos) << output.err;
}

TEST_F(LogFileTest, LogPathThatIsADirectoryIsFatal) {
    fs::create_directories(logFile());
    Output output = captured([] { EXPECT_FALSE(orv::setLogfile("main")); });
    EXPECT_NE(output.err.find("\x1b[31mE "), std::string::npos) << output.err;
}

}  // namespace
