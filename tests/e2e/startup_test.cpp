#include <csignal>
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
    std::unique_ptr<orvtest::Process> startService() {
        return orvtest::Process::service(settings.write(), dir.path());
    }

    // Ends a started service (its listeners keep it up) and returns its exit status.
    static int stopService(orvtest::Process& service) {
        service.signal(SIGTERM);
        return service.wait();
    }

    std::string logDir() const { return dir.file("log"); }

    std::map<std::string, std::string> archives() const { return orvtest::filesIn(logDir() + "/main"); }

    orvtest::TempDir dir;
    orvtest::Settings settings{dir.path()};
    // The upstream command server and the Redis server the service connects to at start.
    orvtest::TcpServer upstream;
    orvtest::TcpServer redis;

    void SetUp() override {
        settings.set("base:h7.port", std::to_string(upstream.port()));
        settings.set("base:redis.ip", "127.0.0.1");
        settings.set("base:redis.port", std::to_string(redis.port()));
    }
};

std::string errorLineRe(const std::string& function, const std::string& messageRe) {
    return orvtest::logLineRe('E', "main.cpp", function, messageRe);
}

TEST_F(StartupTest, WrongArgumentCountIsRefusedBeforeAnythingElse) {
    const std::string path = settings.write();
    const std::vector<std::vector<std::string>> cases = {{ORVANTA_BIN}, {ORVANTA_BIN, path, path}};
    for (const auto& args : cases) {
        SCOPED_TRACE(args.size());
        orvtest::Process service(args, dir.path());
        EXPECT_EQ(service.wait(), 1);
        EXPECT_TRUE(std::regex_match(service.err(), std::regex(errorLineRe("main", "error: param error!") + "\n")))
            << service.err();
        EXPECT_EQ(service.out(), "");
        EXPECT_FALSE(fs::exists(logDir()));
    }
}

TEST_F(StartupTest, SettingsOrLogDirectoryThatCannotBeUsedEndTheStart) {
    orvtest::writeFile(dir.file("plain"), "x");
    const std::string unusableLogDir = settings.set("setting:log.dir", dir.file("plain/log")).write("badlog.ini");
    settings.set("setting:log.dir", logDir());
    fs::create_directories(dir.file("settings.d"));
    const std::string cases[] = {dir.file("absent.ini"), dir.file("settings.d"), unusableLogDir};
    for (const auto& path : cases) {
        SCOPED_TRACE(path);
        auto service = orvtest::Process::service(path, dir.path());
        EXPECT_EQ(service->wait(), 1);
        EXPECT_NE(service->err().find("\x1b[31mE "), std::string::npos) << service->err();
        EXPECT_EQ(service->out(), "");
        EXPECT_FALSE(fs::exists(logDir()));
    }
}

TEST_F(StartupTest, NormalStartArchivesTheLogAndWritesTheFirstLines) {
    settings.set("base:playback.port.rtmp", "1936");
    fs::create_directories(logDir());
    orvtest::writeFile(logDir() + "/main.log", "previous run\n");

    auto service = startService();
    ASSERT_TRUE(service->waitOut("InitializeAutomationTask\n"));
    const std::string portsMessage =
        "Orvanta:web port=" + settings.get("base:playback.port.web") + ",info port=" +
        settings.get("base:playback.port.info") + ",rtp port=" + settings.get("base:playback.port.rtp") +
        ",app port=" + settings.get("base:playback.port.app") + ".rtmp port=1936";
    const std::string firstLines =
        "^" +
        orvtest::logLineRe('I', "main.cpp", "main",
                           "\\[Orvanta\\] [A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}") +
        "\n" + orvtest::logLineRe('I', "main.cpp", "main", "Child start: Playback") + "\n" +
        orvtest::logLineRe('D', "Orvanta.cpp", "init", orvtest::escapeRe(portsMessage)) + "\n" +
        orvtest::logLineRe('D', "Orvanta.cpp", "InitializeAutomationTask", "InitializeAutomationTask") + "\n";
    EXPECT_TRUE(std::regex_search(service->out(), std::regex(firstLines))) << service->out();

    EXPECT_NE(service->err().find("[setting:log.dir]=[" + logDir() + "]\n"), std::string::npos) << service->err();
    EXPECT_EQ(service->err().find("\x1b[31mE "), std::string::npos) << service->err();

    EXPECT_TRUE(fs::is_regular_file(logDir() + "/main.log"));
    EXPECT_EQ(fs::file_size(logDir() + "/main.log"), 0u);
    auto found = archives();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(std::regex_match(found.begin()->first, std::regex("main_[0-9]{6}_[0-9]{6}\\.log")))
        << found.begin()->first;
    EXPECT_EQ(found.begin()->second, "previous run\n");
    stopService(*service);
}

TEST_F(StartupTest, LoopWithNothingToHoldItRunsDryAndExitsWithStatus0) {
    // Every listening port is taken and no Redis address is set, so no
    // listener or link opens and only the unreferenced timers remain.
    settings.set("base:redis.ip", "");
    std::vector<std::unique_ptr<orvtest::TcpServer>> taken;
    for (const char* key : {"base:playback.port.info", "base:playback.port.rtp", "base:playback.port.web",
                            "base:playback.port.app"}) {
        taken.push_back(std::make_unique<orvtest::TcpServer>());
        settings.set(key, std::to_string(taken.back()->port()));
    }
    auto service = startService();
    EXPECT_EQ(service->wait(), 0);
    EXPECT_NE(service->out().find("InitializeAutomationTask\n"), std::string::npos) << service->out();
}

}  // namespace
