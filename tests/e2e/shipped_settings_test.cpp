// The settings file that ships with the program, run as it stands but for its
// ports and directories.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "orvtest.h"

namespace {

// The shipped file with the values of the given keys replaced, every other
// line (log level included) kept as written.
std::string shippedWith(const std::map<std::string, std::string>& values) {
    std::istringstream shipped(orvtest::readFile(std::string(ORV_SOURCE_DIR) + "/conf/orvanta.ini"));
    std::string text;
    for (std::string line; std::getline(shipped, line);) {
        const std::string key = line.substr(0, line.find_first_of(" ="));
        const auto value = values.find(key);
        text += (value == values.end() ? line : key + " = " + value->second) + "\n";
    }
    return text;
}

// Debug lines, one per request or packet of any peer, are for looking into a
// fault: the shipped settings log start-up and errors, and leave them out.
TEST(ShippedSettings, LogInfoAndErrorLinesButNoDebugLines) {
    orvtest::TempDir dir;
    orvtest::TcpServer upstream;
    const int rtpPort = orvtest::freePort(), infoPort = orvtest::freePort();
    const std::string path = dir.file("orvanta.ini");
    orvtest::writeFile(path, shippedWith({{"h7.port", std::to_string(upstream.port())},
                                          {"playback.port.rtp", std::to_string(rtpPort)},
                                          {"rtp.port.playback", std::to_string(rtpPort)},
                                          {"playback.port.web", std::to_string(orvtest::freePort())},
                                          {"playback.port.info", std::to_string(infoPort)},
                                          {"playback.port.app", std::to_string(orvtest::freePort())},
                                          {"savetalk.path", dir.file("talk/")},
                                          {"log.dir", dir.file("log")},
                                          {"stream.dir", dir.file("data/")}}));
    auto service = orvtest::Process::service(path, dir.path());

    // An info command that does not parse: a debug line of the command, then
    // an error line.
    ASSERT_TRUE(orvtest::waitForPort(infoPort));
    orvtest::TcpClient info;
    ASSERT_TRUE(info.connect(infoPort));
    ASSERT_TRUE(info.send(orvtest::frame("{\"mark\":\"shipped\"}")));
    EXPECT_TRUE(service->waitErr("fail parse command:{\"mark\":\"shipped\"}\n"));
    // Ended, its standard output has been read to the end.
    EXPECT_EQ(orvtest::endWithSigterm(*service), 1);

    const std::string out = service->out();
    EXPECT_NE(out.find("\x1b[0mI "), std::string::npos) << "no info line:\n" << out;
    EXPECT_NE(out.find("Child start: Playback"), std::string::npos) << out;
    EXPECT_EQ(out.find("\x1b[0mD "), std::string::npos) << "a debug line:\n" << out;
    EXPECT_EQ(out.find("\x1b[0mV "), std::string::npos) << "a verbose line:\n" << out;
    EXPECT_EQ(out.find("executeQORACommand:"), std::string::npos) << out;
}

}  // namespace
