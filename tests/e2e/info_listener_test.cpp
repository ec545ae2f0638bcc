// The info listener: the address it binds (base:info.bind), and a stream
// listing larger than the write limit.
#include <string>
#include <thread>
#include <vector>

#include "orvtest.h"

namespace {

using namespace orvtest;

class InfoListenerTest : public ServiceTest {
protected:
    // Where the service listens on the info port.
    std::vector<std::string> infoListeners() const {
        std::vector<std::string> found;
        const std::string suffix = ":" + std::to_string(service.infoPort());
        for (const std::string& address : listeningAddresses(service.process->pid())) {
            if (address.size() > suffix.size() && address.compare(address.size() - suffix.size(), suffix.size(),
                                                                  suffix) == 0) {
                found.push_back(address);
            }
        }
        return found;
    }

    // Listening sockets on a port that is not one of the row's ports.
    std::vector<std::string> unconfiguredListeners() const {
        std::vector<std::string> found;
        for (const std::string& address : listeningAddresses(service.process->pid())) {
            std::string port = address.substr(address.rfind(':') + 1);
            bool configured = false;
            for (const char* key : {"base:playback.port.info", "base:playback.port.rtp", "base:playback.port.web",
                                    "base:playback.port.app"}) {
                configured = configured || service.settings.get(key) == port;
            }
            if (!configured) found.push_back(address);
        }
        return found;
    }

    void waitForTerminalPort() { ASSERT_TRUE(waitForPort(service.settings.port("base:playback.port.rtp"))); }
};

TEST_F(InfoListenerTest, BindsTheConfiguredAddressOnly) {
    service.settings.set("base:info.bind", "127.0.0.2");
    service.start();
    TcpClient info;
    for (int attempt = 0; attempt < 100 && !info.connect(service.infoPort(), Millis(500), "127.0.0.2"); ++attempt) {
        std::this_thread::sleep_for(Millis(50));
    }
    ASSERT_TRUE(info.connected()) << service.process->err();
    EXPECT_EQ(Json(readFrame(info)).body("state"), "0");
    EXPECT_FALSE(client.connect(service.infoPort(), Millis(1000), "127.0.0.1"));
    waitForTerminalPort();
    EXPECT_EQ(infoListeners(), std::vector<std::string>{"127.0.0.2:" + std::to_string(service.infoPort())});
}

TEST_F(InfoListenerTest, BindsEveryAddressByDefault) {
    ASSERT_TRUE(startWithClient());
    waitForTerminalPort();
    EXPECT_EQ(infoListeners(), std::vector<std::string>{"0.0.0.0:" + std::to_string(service.infoPort())});
}

// An address that does not parse leaves the info port closed: it is not
// opened on every address and a port of the system's choice instead.
TEST_F(InfoListenerTest, AddressThatCannotBeBoundLeavesTheInfoPortClosed) {
    service.settings.set("base:info.bind", "not-an-address");
    service.start();
    waitForTerminalPort();
    ASSERT_TRUE(service.process->waitErr("server(MediaInfoService:" + std::to_string(service.infoPort()) +
                                         ") error=-22,name=EINVAL"));
    EXPECT_EQ(infoListeners(), std::vector<std::string>{});
    EXPECT_EQ(unconfiguredListeners(), std::vector<std::string>{});
    EXPECT_TRUE(service.process->running());
}

// About 200 bytes a stream: the listing of 5,500 terminals passes the write
// limit of 1,023,999 bytes. A client that reads gets it whole; one that asks
// for more while its answers pile up unread gets each of them once it reads:
// none is built while an earlier answer waits to be written, so none is
// refused.
TEST_F(InfoListenerTest, ListingLargerThanTheWriteLimitReachesAReadingClient) {
    const size_t terminals = 5500;
    ASSERT_TRUE(raiseOpenFileLimit(2 * terminals + 256));
    service.settings.set("setting:log.level", "3");
    ASSERT_TRUE(startWithClient());
    const int rtpPort = service.settings.port("base:playback.port.rtp");
    std::vector<TcpClient> connected(terminals);
    for (TcpClient& terminal : connected) ASSERT_TRUE(terminal.connect(rtpPort));

    const std::string listTerminals = frame(infoCommand(62001, "\"target\":2"));
    std::string listing;
    for (int attempt = 0; attempt < 100; ++attempt) {
        ASSERT_TRUE(client.send(listTerminals));
        listing = readFrameWithID(client, 63001);
        ASSERT_FALSE(listing.empty()) << "no listing (" << attempt << " answered before)";
        if (countIn(listing, "\"targetID\":") == static_cast<int>(terminals)) break;
        std::this_thread::sleep_for(Millis(100));
    }
    EXPECT_EQ(countIn(listing, "\"targetID\":"), static_cast<int>(terminals));
    EXPECT_GT(listing.size(), 1023999u);
    EXPECT_TRUE(Json(listing).valid());
    EXPECT_EQ(service.process->countErr("Write buffer is full"), 0);

    TcpClient unread;
    ASSERT_TRUE(service.connectInfo(unread));
    constexpr int kAsked = 30;
    for (int i = 0; i < kAsked; ++i) ASSERT_TRUE(unread.send(listTerminals));
    std::this_thread::sleep_for(Millis(1000));
    int answered = 0;
    while (answered < kAsked && !readFrameWithID(unread, 63001).empty()) ++answered;
    EXPECT_EQ(answered, kAsked);
    EXPECT_EQ(service.process->countErr("Write buffer is full"), 0);
}

}  // namespace
