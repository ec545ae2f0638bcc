// The Redis link through the binary. A server that misbehaves: a reply
// nobody asked for, a bulk string and an array far past the reply ceilings,
// a reply of tiny elements; the service stays up, keeps answering its info
// port, holds its memory, logs why the link went and reconnects. And the
// settings without a Redis password or without a Redis address.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <thread>

#include "loopprobe.h"
#include "orvtest.h"

namespace {

using orvtest::Millis;

struct Case {
    const char* name;
    // What the server answers to AUTH and SELECT, and the block it then
    // writes over and over, up to budget bytes.
    std::string answer;
    std::string block;
    size_t budget;
    std::string errorLine;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RedisLink : public ::testing::TestWithParam<Case> {};

TEST_P(RedisLink, LinkIsDroppedAndReopenedWhileTheServiceStaysUpAndSmall) {
    const Case& c = GetParam();
    orvtest::FakeRedis redis(c.answer, c.block, c.budget);
    orvtest::Service service;
    service.settings.set("base:redis.ip", "127.0.0.1").set("base:redis.port", std::to_string(redis.port()));
    service.start();
    orvtest::TcpClient info;
    ASSERT_TRUE(service.connectInfo(info));
    const pid_t pid = service.process->pid();
    const long before = orvtest::residentKiB(pid);

    orvtest::LoopProbe probe(service.infoPort());
    redis.serve();
    // The first link opens at start; the maintenance ticks, the first 5 s
    // after start, open the next ones.
    long peak = before;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (redis.handshakes() < 3 && std::chrono::steady_clock::now() < deadline && service.process->running()) {
        peak = std::max(peak, orvtest::residentKiB(pid));
        std::this_thread::sleep_for(Millis(50));
    }
    peak = std::max(peak, orvtest::residentKiB(pid));
    std::vector<long> times = probe.times();
    const long slowest = times.empty() ? -1 : times.back();
    std::cout << c.name << ": slowest info answer " << slowest << " ms, resident memory grew by "
              << (peak - before) << " KiB, " << redis.handshakes() << " links opened\n";

    EXPECT_TRUE(service.process->running());
    EXPECT_GE(redis.handshakes(), 3) << "the link was not reopened";
    // The line names the link with its address.
    const std::string line = "redis 127.0.0.1:" + std::to_string(redis.port()) + ": " + c.errorLine;
    EXPECT_TRUE(service.process->waitErr(line, Millis(0))) << service.process->err();
    ASSERT_GE(times.size(), 10u);
    EXPECT_LE(times[times.size() * 95 / 100], 100) << "95th percentile";
    EXPECT_LT(slowest, 1000) << "slowest";
    EXPECT_LT(peak - before, 32 * 1024) << "KiB";
    service.stop();
}

const std::string kHandshakeOk = "+OK\r\n+OK\r\n";

INSTANTIATE_TEST_SUITE_P(
    Replies, RedisLink,
    ::testing::Values(
        Case{"ReplyNobodyAskedFor", kHandshakeOk + "+OK\r\n", "", 0, "disconnect: Unexpected redis reply\n"},
        // SELECT is answered with a bulk string of 2e9 bytes, 64 MiB of it sent.
        Case{"HugeBulkString", "+OK\r\n$2000000000\r\n", std::string(65536, 'x'), 64u << 20,
             "disconnect: Redis reply over 1048576 bytes\n"},
        // SELECT is answered with an array of 2^31 - 1 integers, 16 MiB of them sent.
        Case{"HugeArray", "+OK\r\n*2147483647\r\n", [] {
                 std::string block;
                 for (int i = 0; i < 16384; ++i) block += ":1\r\n";
                 return block;
             }(),
             16u << 20, "disconnect: Redis reply over 65536 elements\n"},
        // SELECT is answered with 5 arrays of 65,536 empty statuses: under
        // 1 MiB as sent, tens of MiB as reply objects.
        Case{"TinyElements", "+OK\r\n*5\r\n", [] {
                 std::string block = "*65536\r\n";
                 for (int i = 0; i < 65536; ++i) block += "+\r\n";
                 return block;
             }(),
             5 * (8 + 3 * 65536), "disconnect: Redis reply over 1048576 bytes\n"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

const std::string kErrorLine = "\x1b[31mE ";

// A stock redis-server has no password: with base:redis.password empty the
// link is ready at once and stays, with no error line.
TEST(RedisSettings, ServerWithoutPasswordGivesAReadyLinkWithAnEmptyPassword) {
    orvtest::Service service;
    orvtest::RedisServer redis("", service.dir.path());
    ASSERT_TRUE(redis.running()) << "redis-server did not start";
    service.settings.set("base:redis.ip", "127.0.0.1")
        .set("base:redis.port", std::to_string(redis.port()))
        .set("base:redis.password", "");
    service.start();
    ASSERT_TRUE(service.process->waitOut("commandCallback Select\n")) << service.process->err();
    // The first maintenance tick comes 5 s after start; the link outlives it.
    std::this_thread::sleep_for(Millis(6000));
    EXPECT_EQ(service.process->countOut("commandCallback Select\n"), 1);
    EXPECT_EQ(service.process->countOut("Reconnection redis"), 0);
    EXPECT_EQ(service.process->countErr(kErrorLine), 0) << service.process->err();
    service.stop();
}

// The shipped settings set no Redis address: no link is tried, one line at
// start says so, and the maintenance ticks after it log nothing about Redis.
TEST(RedisSettings, NoAddressOpensNoLinkAndSaysSoOnce) {
    orvtest::Service service;
    service.settings.set("base:redis.ip", "");
    service.start();
    const std::string notOpened = "connectRedis(): >>>> No Redis link is opened: base:redis.ip is empty\n";
    ASSERT_TRUE(service.process->waitOut(notOpened));
    // What is tested is that the first ticks, 5 s after start, stay quiet.
    std::this_thread::sleep_for(Millis(6500));
    EXPECT_EQ(service.process->countOut(notOpened), 1);
    EXPECT_EQ(service.process->countOut("Reconnection redis"), 0);
    EXPECT_EQ(service.process->countErr(kErrorLine), 0) << service.process->err();
    service.stop();
}

// The Redis address is the settings' text, not checked as an address: the
// line that names it shows it as log lines show text. The lookup goes to a
// name server that never answers, so no query leaves this machine.
TEST(RedisSettings, AddressIsShownAsLogLinesShowText) {
    orvtest::Service service;
    orvtest::SilentNameServer nameServer;
    if (!nameServer.bound()) GTEST_SKIP() << "no UDP port 53 on a loopback address";
    const std::string resolvConf = service.dir.file("resolv.conf");
    orvtest::writeFile(resolvConf, nameServer.resolvConf());
    service.settings.set("base:redis.ip", "redis\x1b[2J\\x0A.test");
    service.process = orvtest::serviceWithResolvConf(service.settings.write(), service.dir.path(), resolvConf);
    if (!service.process) GTEST_SKIP() << "no private mount namespace";
    EXPECT_TRUE(service.process->waitOut("connectRedis,par1=redis\\x1B[2J\\x5Cx0A.test,par2="))
        << service.process->out();
    service.stop();
}

}  // namespace
