// The play-and-receive scenario with real WebSocket clients instead of the
// tests' own framing: python3-websockets, Node's ws and headless Chromium
// running a small page. Each client sends the play request, answers the
// terminal's 1001 with a talk-audio packet (which the playback row drops)
// and reports the replies and the binary frames it received in one line:
//   RESULT replies=<codes> binary=<length:FNV-1a of each frame>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "fakeupstream.h"
#include "orvrtp.h"
#include "orvtest.h"
#include "players.h"

using orvtest::FakeUpstream;
using orvtest::Millis;

namespace {

const std::string kClients = std::string(ORV_SOURCE_DIR) + "/tests/e2e/webclients/";

struct Launch {
    std::vector<std::string> args;
    // Where the client writes its result line.
    bool onStderr = false;
};

struct Client {
    const char* name;
    // The program, by absolute path or looked up in PATH.
    const char* program;
    std::function<Launch(const std::string& program, int port, const std::string& request, const std::string& talk,
                         const std::string& dir)>
        launch;
};

void PrintTo(const Client& client, std::ostream* out) { *out << client.name; }

std::string hex(const std::string& bytes) {
    std::string out;
    char digits[3];
    for (char c : bytes) {
        snprintf(digits, sizeof(digits), "%02x", static_cast<uint8_t>(c));
        out += digits;
    }
    return out;
}

std::string percentEncoded(const std::string& text) {
    std::string out;
    char escape[4];
    for (char c : text) {
        if (isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.') {
            out += c;
            continue;
        }
        snprintf(escape, sizeof(escape), "%%%02X", static_cast<uint8_t>(c));
        out += escape;
    }
    return out;
}

const int kFrames = 3;
// The python client's keepalive: a ping every interval, answered within one,
// over a stream that lives through more than two intervals.
const char* const kKeepaliveSeconds = "1";

const Client kRealClients[] = {
    {"python3_websockets", "/usr/bin/python3",
     [](const std::string& program, int port, const std::string& request, const std::string& talk,
        const std::string&) {
         return Launch{{program, kClients + "ws_client.py", "ws://127.0.0.1:" + std::to_string(port) + "/python",
                        std::to_string(kFrames), request, talk, kKeepaliveSeconds}};
     }},
    {"node_ws", "node",
     [](const std::string& program, int port, const std::string& request, const std::string& talk,
        const std::string&) {
         return Launch{{program, kClients + "ws_client.js", "ws://127.0.0.1:" + std::to_string(port) + "/node",
                        std::to_string(kFrames), request, talk}};
     }},
    {"chromium", "chromium",
     [](const std::string& program, int port, const std::string& request, const std::string& talk,
        const std::string& dir) {
         const std::string page = "file://" + kClients + "ws_player.html?port=" + std::to_string(port) +
                                  "&frames=" + std::to_string(kFrames) + "&play=" + percentEncoded(request) +
                                  "&talk=" + talk;
         // Root needs --no-sandbox; nothing may reach out to the network.
         return Launch{{program, "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                        "--no-first-run", "--no-default-browser-check", "--disable-background-networking",
                        "--disable-component-update", "--disable-extensions", "--disable-sync",
                        "--user-data-dir=" + dir + "/chromium", "--enable-logging=stderr", "--v=0", page},
                       true};
     }},
};

// The text after "RESULT " up to the end of its line or the console's closing quote.
std::string resultOf(const std::string& output) {
    size_t at = output.find("RESULT ");
    if (at == std::string::npos) return "";
    at += 7;
    size_t end = output.find_first_of("\"\n", at);
    return output.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

class RealWebClients : public orvtest::PlayerServiceTest, public ::testing::WithParamInterface<Client> {};

TEST_P(RealWebClients, PlayReceiveAndTalk) {
    const Client& client = GetParam();
    const std::string program = client.program[0] == '/'
                                    ? (access(client.program, X_OK) == 0 ? client.program : "")
                                    : orvtest::findProgram(client.program);
    if (program.empty()) {
        printf("SKIPPED: %s is not installed here; scripts/setup.sh installs it for the test command\n",
               client.program);
        GTEST_SKIP() << client.program << " is not installed";
    }
    start();

    const std::vector<uint8_t> talkBytes = orvtest::RtpPacket().number(9).type(3).payloadByte(8).body(320).bytes();
    const std::string talk(talkBytes.begin(), talkBytes.end());
    Launch launch = client.launch(program, webPort, orvtest::playRequest("12345678901", "1"), hex(talk), dir.path());
    orvtest::Process player(launch.args, dir.path());

    // The request reached the room, which asked upstream for the stream.
    ASSERT_FALSE(upstream.waitFor(FakeUpstream::kPlayPlayback, Millis(30000)).empty())
        << "client output:\n" << player.out() << player.err();
    orvtest::TcpClient terminal;
    ASSERT_TRUE(terminal.connect(rtpPort));
    const orvtest::SampleStream stream;
    ASSERT_TRUE(terminal.send(stream.sent));
    // A playback stream carries no talk: the packet reaches no terminal.
    EXPECT_TRUE(service->waitOut("talk audio dropped (" + std::to_string(talk.size()) + " bytes)", Millis(15000)));
    EXPECT_EQ(terminal.recvSome(Millis(200)), "");

    const bool found = launch.onStderr ? player.waitErr("RESULT ", Millis(30000)) : player.waitOut("RESULT ", Millis(30000));
    ASSERT_TRUE(found) << "client output:\n" << player.out() << player.err();
    std::string expected = "replies=0,1001 binary=";
    for (size_t i = 0; i < stream.received.size(); ++i) {
        char entry[32];
        snprintf(entry, sizeof(entry), "%s%zu:%08x", i == 0 ? "" : ",", stream.received[i].size(),
                 orvtest::fnv1a(stream.received[i]));
        expected += entry;
    }
    EXPECT_EQ(resultOf(launch.onStderr ? player.err() : player.out()), expected);
    printf("%s: RESULT %s\n", client.name, resultOf(launch.onStderr ? player.err() : player.out()).c_str());

    // The client's close frame ends the player: the terminal follows.
    EXPECT_TRUE(terminal.waitClosed(Millis(10000)));
    if (player.running()) player.signal(SIGTERM);
    EXPECT_NE(player.wait(Millis(15000)), -1);
}

INSTANTIATE_TEST_SUITE_P(Clients, RealWebClients, ::testing::ValuesIn(kRealClients),
                         [](const ::testing::TestParamInfo<Client>& info) { return std::string(info.param.name); });

}  // namespace
