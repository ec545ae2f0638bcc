/*
 * Runs the service binary for one player test and stops it afterwards. start writes fresh settings
 * whose upstream port is the fake server's, launches the binary, and returns once the info client
 * has had its first message and the web port accepts. TearDown ends it with SIGTERM and expects
 * exit status 1.
 */
#include "players.h"

#include <csignal>

#include "logmatch.h"

namespace orvtest {

void PlayerServiceTest::start(const std::string& h7Timeout, const std::map<std::string, std::string>& extra) {
    Settings settings(dir.path());
    settings.set("base:h7.port", std::to_string(upstream.port())).set("base:h7.timeout", h7Timeout);
    // Applied after the defaults and the upstream entries, so an extra key with the same name
    // replaces them.
    for (const auto& [key, value] : extra) settings.set(key, value);
    webPort = settings.port("base:playback.port.web");
    appPort = settings.port("base:playback.port.app");
    infoPort = settings.port("base:playback.port.info");
    rtpPort = settings.port("base:playback.port.rtp");
    service = Process::service(settings.write(), dir.path());
    ASSERT_TRUE(info.connect(settings.port("base:playback.port.info")));
    ASSERT_FALSE(info.waitFor(isMessage(65601)).empty()) << "the info port reports its own connection";
    ASSERT_TRUE(waitForPort(webPort));
}

void PlayerServiceTest::TearDown() {
    if (!service) return;
    if (service->running()) service->signal(SIGTERM);
    EXPECT_EQ(service->wait(), 1);
    EXPECT_EQ(sanitizerReport(service->err()), "");
}

}  // namespace orvtest
