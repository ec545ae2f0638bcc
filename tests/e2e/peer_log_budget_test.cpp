// The lines that peers cause share one budget of the whole process: many
// short-lived connections that misbehave once each add little log, and at
// log level 5 nothing a peer does reaches the standard streams.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "orvapp.h"
#include "orvrtp.h"
#include "orvtest.h"

namespace {

using orvtest::Millis;
using orvtest::TcpClient;

class PeerLogBudget : public ::testing::Test {
protected:
    void start(const std::string& level) {
        service.settings.set("setting:log.level", level);
        service.start();
        for (const char* key : {"base:playback.port.rtp", "base:playback.port.web", "base:playback.port.app",
                                "base:playback.port.info"}) {
            ASSERT_TRUE(orvtest::waitForPort(service.settings.port(key))) << key;
        }
    }
    void TearDown() override {
        if (service.process) EXPECT_EQ(service.stop(), 1);
    }
    size_t logBytes() const { return service.process->out().size() + service.process->err().size(); }

    // Connections that each misbehave once and leave, `each` of every kind:
    // app players and info clients sending `requests` requests that are no
    // command, terminals whose first packet has a wrong header byte, web
    // players sending 5 bytes of garbage. Each waits until the service has
    // closed it, so everything it sent was read. Returns the bytes sent.
    size_t misbehaveAndLeave(int each, int requests) {
        std::string bad;
        for (int i = 0; i < requests; ++i) bad += orvtest::frame("{\"n\":1}");
        const std::vector<uint8_t> wrongHead = orvtest::RtpPacket().headByte(0x80).body(10).bytes();
        const std::vector<std::pair<int, std::string>> kinds = {
            {service.settings.port("base:playback.port.app"), bad},
            {service.settings.port("base:playback.port.info"), bad},
            {service.settings.port("base:playback.port.rtp"), std::string(wrongHead.begin(), wrongHead.end())},
            {service.settings.port("base:playback.port.web"), std::string("\x01\x02\x03\x04\x05", 5)},
        };
        std::atomic<size_t> sent{0};
        std::atomic<int> failed{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
                for (int i = t; i < each * static_cast<int>(kinds.size()); i += 8) {
                    const auto& [port, bytes] = kinds[static_cast<size_t>(i) % kinds.size()];
                    TcpClient peer;
                    if (!peer.connect(port) || !peer.send(bytes)) {
                        ++failed;
                        continue;
                    }
                    peer.shutdownWrite();
                    if (!peer.waitClosed(Millis(20000))) ++failed;
                    sent += bytes.size();
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
        EXPECT_EQ(failed.load(), 0);
        return sent.load();
    }

    orvtest::Service service;
};

// Each connection alone stays within its own limit; without a budget for the
// process as a whole, 1,200 of them wrote about 8 MB.
TEST_F(PeerLogBudget, ManyShortLivedMisbehavingConnectionsAddLittleLog) {
    start("2");
    const size_t before = logBytes();
    const size_t sent = misbehaveAndLeave(300, 100);
    // What the budget left out is summed up within a second or so.
    EXPECT_TRUE(service.process->waitErr(" log lines of peers, over the budget of the process\n", Millis(5000)));
    const size_t added = logBytes() - before;
    std::cout << "sent " << sent << " bytes, log added " << added << " bytes\n";
    // 1,200 connections; the bound is 1 MB for 3,000.
    EXPECT_LT(added, 400000u) << "bytes of log added";
    EXPECT_GE(service.process->countErr("fail parse json:"), 10) << "the first lines are written";
    EXPECT_GE(service.process->countErr("error head 30 31 63 64 80 "), 1) << "with the start of the packet";
}

TEST_F(PeerLogBudget, AtLevelFiveNothingThatPeersCauseReachesTheStandardStreams) {
    start("5");
    misbehaveAndLeave(20, 20);
    // Packets without their start marker, each with a debug line.
    TcpClient terminal;
    ASSERT_TRUE(terminal.connect(service.settings.port("base:playback.port.rtp")));
    std::string unmarked;
    for (int i = 0; i < 50; ++i) {
        const std::vector<uint8_t> packet = orvtest::RtpPacket().number(i).type(1).body(20).unmarked();
        unmarked.append(packet.begin(), packet.end());
    }
    const std::vector<uint8_t> wrongHead = orvtest::RtpPacket().number(50).headByte(0x80).body(10).bytes();
    unmarked.append(wrongHead.begin(), wrongHead.end());
    ASSERT_TRUE(terminal.send(unmarked));
    ASSERT_TRUE(terminal.waitClosed(Millis(10000)));
    // Errors pass from here on: a line of a command marks the end of what
    // level 5 kept out.
    TcpClient info;
    ASSERT_TRUE(service.connectInfo(info));
    ASSERT_TRUE(info.send(orvtest::frame(orvtest::infoCommand(61001, "\"level\":4"))));
    ASSERT_TRUE(service.markLogs(info, "after-peers", false));

    // Before the mark's two lines, only those of the start, written before
    // the settings' level applies.
    const std::string err = service.process->err();
    const size_t mark = err.find("executeQORACommand - no data");
    ASSERT_NE(mark, std::string::npos);
    EXPECT_EQ(service.process->countErr("fail parse command:"), 1);
    for (const std::string& stream : {service.process->out(), err.substr(0, err.rfind('\n', mark) + 1)}) {
        EXPECT_EQ(stream.find("30 31 63 64"), std::string::npos) << stream;
        EXPECT_EQ(stream.find("BUFFER("), std::string::npos) << stream;
        EXPECT_EQ(orvtest::countLines(stream, {">>>> "}), orvtest::countLines(stream, {"[main.cpp:"})) << stream;
    }
}

// With the upstream gone, every play request in a loop turn of its own opens
// the command link anew; the lines that say so are bounded like any other
// that peers cause, and with a limit of their own, so that peers that spent
// the process budget do not hide them.
TEST_F(PeerLogBudget, CommandLinkOpenedForEveryPlayRequestLogsBoundedLines) {
    service.settings.set("base:h7.port", std::to_string(orvtest::freePort()));
    start("2");
    int players = 0;
    auto playOnce = [&] {
        auto fields = orvtest::playFields();
        fields["simcardNumber"] = std::to_string(100000000000LL + players++);
        TcpClient player;
        ASSERT_TRUE(player.connect(service.settings.port("base:playback.port.app")));
        ASSERT_TRUE(player.send(orvtest::frame(orvtest::playRequest(fields))));
        player.shutdownWrite();
        ASSERT_TRUE(player.waitClosed(Millis(20000))) << "player " << players;
    };
    while (players < 800) playOnce();
    // The lines left out are noted with a line that passes a second or more
    // after the last note.
    const std::string note = " log lines of the command link's openings\n";
    for (int i = 0; i < 40 && service.process->countOut(note) == 0; ++i) {
        playOnce();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(service.process->countOut(note), 1);
    // The first link was opened, and refused, for the first request.
    EXPECT_GE(service.process->countOut("Connect H7: 127.0.0.1:"), 1);
    EXPECT_LE(service.process->countOut("Connect H7: 127.0.0.1:"), 150) << players << " players";
}

}  // namespace
