/*
 * Starts the service binary (ORVANTA_BIN) as a child process with a generated settings file and
 * checks how the start ends: the exit status, the coloured log lines on stdout and stderr, whether
 * the log directory gets made, and which listeners open. The fixture gives each test a fresh
 * temporary directory and settings. SetUp points the h7 and Redis settings at two local TCP
 * servers, and every started process is kept so TearDown can end it with SIGTERM. Tests either
 * wait for status 1 on refused input, or wait for a marker line and an open port to see a running
 * start.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "orvtest.h"

namespace fs = std::filesystem;

namespace {

class StartupTest : public ::testing::Test {
protected:
    // The binary with these arguments, ended with the test.
    orvtest::Process& run(const std::vector<std::string>& args) {
        // Each process is kept in started so TearDown can end it; holding it by unique_ptr keeps
        // the returned reference valid when the vector grows.
        started.push_back(std::make_unique<orvtest::Process>(args, dir.path()));
        return *started.back();
    }

    // The service takes exactly one argument, the settings path; any other count is refused (see
    // the first test).
    orvtest::Process& startService(const std::string& settingsPath) { return run({ORVANTA_BIN, settingsPath}); }
    // Writes the settings as they stand at this call, so every settings.set a test needs must come
    // before it.
    orvtest::Process& startService() { return startService(settings.write()); }

    void TearDown() override {
        // Every process the test started gets SIGTERM, so no service outlives its test and keeps
        // holding its ports.
        for (auto& process : started) orvtest::endWithSigterm(*process);
    }

    // The log directory the refusal tests expect never to be created, showing the start stopped
    // before logging began; the normal start expects the service to report this path as
    // setting:log.dir.
    std::string logDir() const { return dir.file("log"); }

    // Archived logs under log/main, as file name mapped to contents.
    std::map<std::string, std::string> archives() const { return orvtest::filesIn(logDir() + "/main"); }

    std::vector<std::unique_ptr<orvtest::Process>> started;
    orvtest::TempDir dir;
    // Declared after dir because members are built in declaration order and settings needs dir's
    // path; moving it above dir would hand it a path from an unbuilt object.
    orvtest::Settings settings{dir.path()};
    // The upstream command server and the Redis server the service connects to at start.
    orvtest::TcpServer upstream;
    orvtest::TcpServer redis;

    void SetUp() override {
        // SetUp runs before each test body, so every settings file written later dials these local
        // servers unless a test overrides a key.
        settings.set("base:h7.port", std::to_string(upstream.port()));
        settings.set("base:redis.ip", "127.0.0.1");
        settings.set("base:redis.port", std::to_string(redis.port()));
    }
};

// Regex for one error-level ('E') log line from main.cpp in the given function.
std::string errorLineRe(const std::string& function, const std::string& messageRe) {
    return orvtest::logLineRe('E', "main.cpp", function, messageRe);
}

TEST_F(StartupTest, WrongArgumentCountIsRefusedBeforeAnythingElse) {
    const std::string path = settings.write();
    // No settings path at all, and one path too many; both must be refused the same way.
    const std::vector<std::vector<std::string>> cases = {{ORVANTA_BIN}, {ORVANTA_BIN, path, path}};
    for (const auto& args : cases) {
        SCOPED_TRACE(args.size());
        orvtest::Process& service = run(args);
        EXPECT_EQ(service.wait(), 1);
        // regex_match over the whole of stderr: exactly this one error line and nothing more.
        EXPECT_TRUE(std::regex_match(service.err(), std::regex(errorLineRe("main", "error: param error!") + "\n")))
            << service.err();
        EXPECT_EQ(service.out(), "");
        // The argument check comes before the log directory is made.
        EXPECT_FALSE(fs::exists(logDir()));
    }
}

TEST_F(StartupTest, SettingsOrLogDirectoryThatCannotBeUsedEndTheStart) {
    // A regular file, so a log directory at plain/log can never be created under it.
    orvtest::writeFile(dir.file("plain"), "x");
    // This file carries the blocked log directory; the next line puts the usable one back for any
    // later write.
    const std::string unusableLogDir = settings.set("setting:log.dir", dir.file("plain/log")).write("badlog.ini");
    settings.set("setting:log.dir", logDir());
    fs::create_directories(dir.file("settings.d"));
    // A path that does not exist, a directory where a file is expected, and a settings file whose
    // log directory cannot be made.
    const std::string cases[] = {dir.file("absent.ini"), dir.file("settings.d"), unusableLogDir};
    for (const auto& path : cases) {
        SCOPED_TRACE(path);
        orvtest::Process& service = startService(path);
        EXPECT_EQ(service.wait(), 1);
        // The red ANSI colour escape followed by the level letter E marks an error line.
        EXPECT_NE(service.err().find("\x1b[31mE "), std::string::npos) << service.err();
        EXPECT_EQ(service.out(), "");
        EXPECT_FALSE(fs::exists(logDir()));
    }
}

// Values that cannot be right end the start as a settings file that cannot
// be loaded does: one error line naming the key and its value, status 1.
TEST_F(StartupTest, SettingsThatCannotBeRightEndTheStartAndTheirEdgesDoNot) {
    struct BadValue {
        const char* key;
        const char* value;  // null: the key is left out
        const char* message;
    };
    const BadValue cases[] = {
        {"base:h7.ip", "h7.example.test", "Setting base:h7.ip = \"h7.example.test\" is not a numeric IPv4 address"},
        {"base:h7.ip", "::1", "Setting base:h7.ip = \"::1\" is not a numeric IPv4 address"},
        {"base:h7.port", "0", "Setting base:h7.port = 0 is not a port from 1 to 65535 (base:h7.ip = \"127.0.0.1\")"},
        {"base:h7.port", "65536",
         "Setting base:h7.port = 65536 is not a port from 1 to 65535 (base:h7.ip = \"127.0.0.1\")"},
        {"base:redis.port", "106629",
         "Setting base:redis.port = 106629 is not a port from 1 to 65535 (base:redis.ip = \"127.0.0.1\")"},
        // 2^32 + 80: a plain int read would keep 80; the line shows it as written.
        {"base:redis.port", "4294967376",
         "Setting base:redis.port = 4294967376 is not a port from 1 to 65535 (base:redis.ip = \"127.0.0.1\")"},
        // Text the integer read would cut short, dialling 71, 7100 or 0.
        {"base:h7.port", "71 00",
         "Setting base:h7.port = \"71 00\" is not a port from 1 to 65535 (base:h7.ip = \"127.0.0.1\")"},
        {"base:h7.port", "7100abc",
         "Setting base:h7.port = \"7100abc\" is not a port from 1 to 65535 (base:h7.ip = \"127.0.0.1\")"},
        {"base:redis.port", "0x",
         "Setting base:redis.port = \"0x\" is not a port from 1 to 65535 (base:redis.ip = \"127.0.0.1\")"},
        {"base:redis.port", "",
         "Setting base:redis.port = \"\" is not a port from 1 to 65535 (base:redis.ip = \"127.0.0.1\")"},
        {"base:redis.port", "-1",
         "Setting base:redis.port = -1 is not a port from 1 to 65535 (base:redis.ip = \"127.0.0.1\")"},
        {"setting:buffer.read.max", "16383", "Setting setting:buffer.read.max = 16383 is below 16384"},
        {"setting:buffer.read.max", "1M", "Setting setting:buffer.read.max = \"1M\" is not a whole number of bytes"},
        // The ports of the row that runs, and the one its terminals are told.
        {"base:playback.port.web", "70000", "Setting base:playback.port.web = 70000 is not a port from 1 to 65535"},
        {"base:playback.port.info", "0", "Setting base:playback.port.info = 0 is not a port from 1 to 65535"},
        {"base:playback.port.rtp", "22022abc",
         "Setting base:playback.port.rtp = \"22022abc\" is not a port from 1 to 65535"},
        {"base:playback.port.app", nullptr,
         "Setting base:playback.port.app = -1 (not set) is not a port from 1 to 65535"},
        {"base:rtp.port.playback", "abc", "Setting base:rtp.port.playback = \"abc\" is not a port from 1 to 65535"},
        {"base:h7.timeout", "-5", "Setting base:h7.timeout = -5 is not a whole number of seconds, 0 or more"},
        {"base:h7.timeout", "5s", "Setting base:h7.timeout = \"5s\" is not a whole number of seconds, 0 or more"},
        {"setting:log.level", "info", "Setting setting:log.level = \"info\" is not a whole number from 0 to 5"},
    };
    // Each case changes a single key, so its error line can name only that key.
    for (const BadValue& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + (c.value ? c.value : "(not set)"));
        // A copy, so every case starts from the good fixture settings and one case's change does
        // not leak into the next.
        orvtest::Settings bad = settings;
        if (c.value) {
            bad.set(c.key, c.value);
        } else {
            // A left-out key is reported with the value -1 and "(not set)".
            bad.erase(c.key);
        }
        orvtest::Process& service = startService(bad.write("bad.ini"));
        EXPECT_EQ(service.wait(), 1);
        const std::string line =
            orvtest::logLineRe('E', "main.cpp", "settingsAreRight", orvtest::escapeRe(c.message));
        // The (^|\n) anchor makes the expected text a whole line, wherever it appears among the
        // other output.
        EXPECT_TRUE(std::regex_search(service.err(), std::regex("(^|\n)" + line + "\n"))) << service.err();
        // Exactly one error line: the check stops at the first bad value.
        EXPECT_EQ(service.countErr("\x1b[31mE "), 1) << service.err();
        EXPECT_EQ(service.out(), "");
        EXPECT_FALSE(fs::exists(logDir()));
    }

    // The edges still start; an empty address leaves its port unchecked, and
    // the rows that do not run are not checked.
    settings.set("base:h7.port", "65535");
    // With the Redis address empty, the out-of-range Redis port 106629 on the next line must not
    // be checked.
    settings.set("base:redis.ip", "");
    settings.set("base:redis.port", "106629");
    settings.set("setting:buffer.read.max", "16384");
    settings.set("base:h7.timeout", "0");
    settings.set("base:rtp.port.playback", "65535");
    settings.set("base:realstream.port.web", "70000");
    settings.set("base:talkback.port.app", "abc");
    orvtest::Process& service = startService();
    // Waits for the marker line printed at the end of initialisation, then for the info port to
    // accept, before checking the service still runs.
    ASSERT_TRUE(service.waitOut("InitializeAutomationTask\n"));
    ASSERT_TRUE(orvtest::waitForPort(settings.port("base:playback.port.info")));
    EXPECT_TRUE(service.running());
    // None of the edge values may produce a "Setting " complaint.
    EXPECT_EQ(service.countErr("Setting "), 0) << service.err();
}

TEST_F(StartupTest, NormalStartArchivesTheLogAndWritesTheFirstLines) {
    // Set so that the rtmp port appears in the ports message checked below.
    settings.set("base:playback.port.rtmp", "1936");
    fs::create_directories(logDir());
    // Leftover content from an earlier run; it must move into an archive, and main.log must be
    // left empty.
    orvtest::writeFile(logDir() + "/main.log", "previous run\n");

    orvtest::Process& service = startService();
    ASSERT_TRUE(service.waitOut("InitializeAutomationTask\n"));
    const std::string portsMessage =
        "Orvanta:web port=" + settings.get("base:playback.port.web") + ",info port=" +
        settings.get("base:playback.port.info") + ",rtp port=" + settings.get("base:playback.port.rtp") +
        ",app port=" + settings.get("base:playback.port.app") + ".rtmp port=1936";
    // The leading ^ makes these four lines the very first of stdout, in this order. The first
    // matches a month abbreviation, a day padded with a space, a four-digit year and a time.
    const std::string firstLines =
        "^" +
        orvtest::logLineRe('I', "main.cpp", "main",
                           "\\[Orvanta\\] [A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}") +
        "\n" + orvtest::logLineRe('I', "main.cpp", "main", "Child start: Playback") + "\n" +
        orvtest::logLineRe('D', "Orvanta.cpp", "init", orvtest::escapeRe(portsMessage)) + "\n" +
        orvtest::logLineRe('D', "Orvanta.cpp", "InitializeAutomationTask", "InitializeAutomationTask") + "\n";
    EXPECT_TRUE(std::regex_search(service.out(), std::regex(firstLines))) << service.out();

    // The settings echo goes to stderr as [key]=[value].
    EXPECT_NE(service.err().find("[setting:log.dir]=[" + logDir() + "]\n"), std::string::npos) << service.err();
    EXPECT_EQ(service.err().find("\x1b[31mE "), std::string::npos) << service.err();

    EXPECT_TRUE(fs::is_regular_file(logDir() + "/main.log"));
    EXPECT_EQ(fs::file_size(logDir() + "/main.log"), 0u);
    auto found = archives();
    ASSERT_EQ(found.size(), 1u);
    // Archive names are main_ plus two six-digit groups plus .log.
    EXPECT_TRUE(std::regex_match(found.begin()->first, std::regex("main_[0-9]{6}_[0-9]{6}\\.log")))
        << found.begin()->first;
    EXPECT_EQ(found.begin()->second, "previous run\n");
}

// A second instance finds every port taken: it ends at once with status 1
// instead of running dry as a success. One listener that opens is enough to
// keep the service up.
TEST_F(StartupTest, ExitsWithStatus1WhenNoListenerCouldOpen) {
    // Every listener port; each is given a port that is already held.
    const std::vector<std::string> listenerKeys = {"base:playback.port.info", "base:playback.port.rtp",
                                                   "base:playback.port.web", "base:playback.port.app"};
    std::vector<std::unique_ptr<orvtest::TcpServer>> taken;
    for (const std::string& key : listenerKeys) {
        // Each TcpServer holds its port for the whole test, so the service's bind on it fails.
        taken.push_back(std::make_unique<orvtest::TcpServer>());
        settings.set(key, std::to_string(taken.back()->port()));
    }
    orvtest::Process& busy = startService(settings.write("busy.ini"));
    EXPECT_EQ(busy.wait(), 1);
    EXPECT_EQ(orvtest::countLines(busy.err(), {"init(): >>>> ", "No listener could open"}), 1) << busy.err();
    // -98 is the errno reported with EADDRINUSE; at least two failing listeners must be logged.
    EXPECT_GE(orvtest::countLines(busy.err(), {"error=-98,name=EADDRINUSE"}), 2) << busy.err();

    // Only the rtp port is freed; the other three stay taken.
    const int rtpPort = orvtest::freePort();
    settings.set("base:playback.port.rtp", std::to_string(rtpPort));
    orvtest::Process& oneOpen = startService(settings.write("one.ini"));
    ASSERT_TRUE(orvtest::waitForPort(rtpPort));
    EXPECT_TRUE(oneOpen.running());
    // The status after SIGTERM is expected to be 1 here too.
    EXPECT_EQ(orvtest::endWithSigterm(oneOpen), 1);
    EXPECT_EQ(oneOpen.countErr("No listener could open"), 0);
}

// A listener that cannot open its address names the settings that give it;
// the others serve.
TEST_F(StartupTest, ListenerThatCannotOpenNamesItsSettings) {
    orvtest::TcpServer taken;
    // A bind address given as a host name; the service is expected to report the info listener as
    // not listening, naming this setting.
    settings.set("base:info.bind", "localhost");
    settings.set("base:playback.port.web", std::to_string(taken.port()));
    orvtest::Process& service = startService();
    const std::string info = "MediaInfoService does not listen: check base:info.bind = \"localhost\", "
                             "base:playback.port.info = " + settings.get("base:playback.port.info");
    const std::string web =
        "Playback_WEB does not listen: check base:playback.port.web = " + std::to_string(taken.port());
    ASSERT_TRUE(service.waitErr(info + "\n")) << service.err();
    ASSERT_TRUE(service.waitErr(web + "\n")) << service.err();
    // The rtp listener still opens while the other two fail.
    EXPECT_TRUE(orvtest::waitForPort(settings.port("base:playback.port.rtp")));
    EXPECT_TRUE(service.running());
    // Exactly the two failing listeners are reported.
    EXPECT_EQ(service.countErr(" does not listen: "), 2) << service.err();
}

}  // namespace
