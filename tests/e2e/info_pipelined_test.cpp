// Listings asked for many at once on one info connection, through the binary:
// the service works them off within the info port's budget per loop turn,
// a listing of 2,000 streams or so at a time, so that other peers are
// answered in between, and it builds each one only once the answers before it
// have gone out, so that none is dropped, whether the client reads at once or
// only later.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "loopprobe.h"
#include "orvtest.h"

namespace {

using namespace orvtest;
using Clock = std::chrono::steady_clock;

constexpr int kTerminals = 2000;
constexpr int kListings = 2000;

// How many streams a 63001 answer lists.
int streamsListed(const std::string& answer) { return countIn(answer, "\"targetID\":"); }

struct PipelineCase {
    const char* name;
    // False: the client reads nothing until the other client's answers were timed.
    bool readsAtOnce;
};

void PrintTo(const PipelineCase& c, std::ostream* out) { *out << c.name; }

class PipelinedListings : public ServiceTest, public ::testing::WithParamInterface<PipelineCase> {
protected:
    int rtpPort() const { return service.settings.port("base:playback.port.rtp"); }
};

// 2,000 silent terminals make each listing some 400 KB; built all in one read
// event, 2,000 of them held the loop for seconds and every stream with it.
TEST_P(PipelinedListings, OtherInfoClientsAreAnsweredMeanwhileAndEveryListingArrives) {
    const PipelineCase& c = GetParam();
    ASSERT_TRUE(raiseOpenFileLimit(2 * kTerminals + 256));
    service.settings.set("setting:log.level", "4");
    ASSERT_TRUE(startWithClient());
    ASSERT_TRUE(waitForPort(rtpPort()));
    std::vector<TcpClient> terminals(kTerminals);
    for (TcpClient& terminal : terminals) ASSERT_TRUE(terminal.connect(rtpPort()));
    // Silent terminals are swept 10 s after they connected: the listings are
    // timed well before that.
    int listed = 0;
    for (int attempt = 0; attempt < 50 && listed < kTerminals; ++attempt) {
        ASSERT_TRUE(client.send(frame(infoCommand(62001, "\"target\":2"))));
        listed = streamsListed(readFrameWithID(client, 63001));
    }
    // The port check's own connection may still be listed.
    ASSERT_GE(listed, kTerminals);

    TcpClient flooder;
    ASSERT_TRUE(service.connectInfo(flooder));
    LoopProbe probe(service.infoPort());
    std::this_thread::sleep_for(Millis(200));  // a few answers before the flood

    std::string requests;
    for (int i = 0; i < kListings; ++i) requests += frame(infoCommand(62001, "\"target\":7"));
    // The service reads requests only as it works them off.
    std::thread sender([&] { flooder.send(requests); });
    std::atomic<bool> reading{c.readsAtOnce};
    std::atomic<int> answers{0};
    std::atomic<int> largest{0};
    std::thread reader([&] {
        while (!reading) std::this_thread::sleep_for(Millis(10));
        for (auto deadline = Clock::now() + std::chrono::seconds(120); answers < kListings && Clock::now() < deadline;) {
            const std::string answer = readFrameWithID(flooder, 63001, Millis(10000));
            if (answer.empty()) break;
            ++answers;
            largest = std::max(largest.load(), streamsListed(answer));
        }
    });
    std::this_thread::sleep_for(Millis(2000));
    std::vector<long> times = probe.times();
    reading = true;
    reader.join();
    ::shutdown(flooder.fd(), SHUT_RDWR);
    sender.join();

    ASSERT_FALSE(times.empty());
    std::cout << "slowest answer to another info client " << times.back() << " ms over " << times.size()
              << " answers; " << answers << " listings answered\n";
    // A turn holds one listing: some milliseconds, tens under the sanitizers.
    EXPECT_LT(times.back(), 300) << "slowest answer (ms)";
    EXPECT_EQ(answers, kListings) << "every listing answered, none dropped";
    EXPECT_GE(largest, kTerminals) << "the listings were the large ones";
}

const PipelineCase kPipelines[] = {
    {"ClientReadsAtOnce", true},
    {"ClientReadsOnlyLater", false},
};

INSTANTIATE_TEST_SUITE_P(Readers, PipelinedListings, ::testing::ValuesIn(kPipelines),
                         [](const ::testing::TestParamInfo<PipelineCase>& info) { return info.param.name; });

}  // namespace
