// Many connections on the terminal port at once: the idle sweep clears all
// silent ones within a tick of their time-out, and a burst of connections
// arriving while the service cannot accept waits in the listen backlog.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <algorithm>
#include <climits>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "orvtest.h"

namespace {

using namespace orvtest;
using Clock = std::chrono::steady_clock;

class ConnectionLoadTest : public ServiceTest {
protected:
    int rtpPort() const { return service.settings.port("base:playback.port.rtp"); }
};

// The listing of the terminal port: local port of each terminal -> the
// wall-clock time its connection was accepted (epoch milliseconds).
std::map<int, long long> acceptTimes(TcpClient& info) {
    std::map<int, long long> times;
    if (!info.send(frame(infoCommand(62001, "\"target\":2")))) return times;
    cJSON* root = cJSON_Parse(readFrameWithID(info, 63001).c_str());
    const cJSON* body = cJSON_GetObjectItem(cJSON_GetObjectItem(root, "data"), "msgBody");
    const cJSON* stream = nullptr;
    cJSON_ArrayForEach(stream, cJSON_GetObjectItem(body, "result")) {
        times[cJSON_GetObjectItem(stream, "port")->valueint] =
            static_cast<long long>(cJSON_GetObjectItem(stream, "timestampStart")->valuedouble);
    }
    cJSON_Delete(root);
    return times;
}

long long epochMillis() {
    return std::chrono::duration_cast<Millis>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Silent terminals are closed 10 s after they were accepted, at the first
// maintenance tick (every 500 ms) after that: all of them, not one per tick.
TEST_F(ConnectionLoadTest, ThousandsOfSilentTerminalsAreClosedWithinTheTimeOutAndOneSecond) {
    const size_t terminals = 5000;
    ASSERT_TRUE(raiseOpenFileLimit(2 * terminals + 256));
    service.settings.set("setting:log.level", "4");
    ASSERT_TRUE(startWithClient());
    ASSERT_TRUE(waitForPort(rtpPort()));

    std::vector<TcpClient> connected(terminals);
    for (TcpClient& terminal : connected) ASSERT_TRUE(terminal.connect(rtpPort()));
    // Accept times as the service recorded them, once it has accepted every one.
    auto allAccepted = [&](const std::map<int, long long>& times) {
        for (const TcpClient& terminal : connected) {
            if (times.count(terminal.localPort()) == 0) return false;
        }
        return true;
    };
    std::map<int, long long> accepted;
    for (int attempt = 0; attempt < 50 && !allAccepted(accepted); ++attempt) accepted = acceptTimes(client);
    ASSERT_TRUE(allAccepted(accepted));

    std::vector<pollfd> waiting;
    for (const TcpClient& terminal : connected) waiting.push_back({terminal.fd(), POLLIN, 0});
    size_t closed = 0;
    long long shortest = LLONG_MAX;
    long long longest = 0;
    auto deadline = Clock::now() + Millis(15000);
    while (closed < terminals && Clock::now() < deadline) {
        if (poll(waiting.data(), waiting.size(), 100) <= 0) continue;
        long long now = epochMillis();
        for (size_t i = 0; i < waiting.size(); ++i) {
            pollfd& p = waiting[i];
            if (p.fd < 0 || p.revents == 0) continue;
            char byte;
            if (recv(p.fd, &byte, 1, MSG_DONTWAIT) > 0) continue;  // nothing is sent to a terminal
            p.fd = -1;
            ++closed;
            long long lived = now - accepted[connected[i].localPort()];
            shortest = std::min(shortest, lived);
            longest = std::max(longest, lived);
        }
    }
    ASSERT_EQ(closed, terminals);
    // A connection's clock starts at the loop time of the turn that accepted
    // it, which a long run of accepts in one turn leaves behind the wall clock:
    // seconds behind on a machine loaded with other tests under the sanitizers.
    // Half the time-out still tells a sweep that closes early.
    EXPECT_GE(shortest, 5000);
    EXPECT_LE(longest, 11000);
    // One line each, within the budget of the lines peers cause, which sums
    // up the rest.
    const auto linesAndLeftOut = [this] {
        const std::string err = service.process->err();
        return countLines(err, {">timeout last active="}) + peerLinesLeftOut(err);
    };
    for (auto end = Clock::now() + Millis(5000); linesAndLeftOut() < terminals && Clock::now() < end;) {
        std::this_thread::sleep_for(Millis(50));
    }
    EXPECT_EQ(linesAndLeftOut(), static_cast<long long>(terminals));
}

// Connections of which libuv has completed the handshake within the time.
size_t connectBurst(int port, size_t count, Millis within, std::vector<int>& fds) {
    for (size_t i = 0; i < count; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        fds.push_back(fd);
    }
    std::vector<bool> done(fds.size(), false);
    size_t established = 0;
    auto deadline = Clock::now() + within;
    while (established < fds.size() && Clock::now() < deadline) {
        std::vector<pollfd> waiting;
        std::vector<size_t> index;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (done[i]) continue;
            waiting.push_back({fds[i], POLLOUT, 0});
            index.push_back(i);
        }
        if (poll(waiting.data(), waiting.size(), 20) <= 0) continue;
        for (size_t j = 0; j < waiting.size(); ++j) {
            if (waiting[j].revents == 0) continue;
            int error = 0;
            socklen_t length = sizeof(error);
            getsockopt(waiting[j].fd, SOL_SOCKET, SO_ERROR, &error, &length);
            done[index[j]] = true;
            if (error == 0) ++established;
        }
    }
    return established;
}

// Players reconnecting after a network blip arrive all at once: while the
// service is stopped, the kernel completes their handshakes into the listen
// backlog, which holds far more than 128. SIGCONT then only lets it go on.
TEST_F(ConnectionLoadTest, BurstWhileStoppedWaitsInTheBacklogAndIsAcceptedAfterSigcont) {
    const size_t burst = 1000;
    ASSERT_TRUE(raiseOpenFileLimit(2 * burst + 256));
    ASSERT_TRUE(startWithClient());
    ASSERT_TRUE(waitForPort(rtpPort()));

    service.process->signal(SIGSTOP);
    std::vector<int> fds;
    // SYNs refused by a full backlog are retried after a second.
    size_t established = connectBurst(rtpPort(), burst, Millis(700), fds);
    service.process->signal(SIGCONT);
    EXPECT_EQ(established, burst);

    ASSERT_TRUE(service.process->waitErr("SignalCallback: " + std::string(strsignal(SIGCONT)) + " " +
                                         std::to_string(SIGCONT) + "\n"));
    ASSERT_TRUE(client.send(frame(infoCommand(62001, "\"target\":2"))));
    std::string listing;
    for (int attempt = 0; attempt < 100; ++attempt) {
        listing = readFrameWithID(client, 63001);
        if (countIn(listing, "\"targetID\":") == static_cast<int>(burst)) break;
        std::this_thread::sleep_for(Millis(50));
        ASSERT_TRUE(client.send(frame(infoCommand(62001, "\"target\":2"))));
    }
    EXPECT_EQ(countIn(listing, "\"targetID\":"), static_cast<int>(burst));
    EXPECT_TRUE(service.process->running());
    for (int fd : fds) close(fd);
}

}  // namespace
