// The info listener's reports on a private loop: the reports of one loop turn
// leave together, in order, and a connection that reads loses none of them.
#include "MediaInfoService.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "MediaInfoProtocol.h"
#include "orvtest.h"

namespace {

using orvtest::Millis;
using orvtest::TcpClient;

StreamInfo numbered(int number) {
    StreamInfo info;
    info.targetID = std::to_string(number);
    return info;
}

// The targetIDs of the 65601 reports in a run of frames, in order.
std::vector<std::string> reportedIDs(const std::string& bytes) {
    std::vector<std::string> ids;
    for (size_t at = 0; at + 4 <= bytes.size();) {
        const size_t length = orv::ReadUint32BE(bytes.data() + at);
        if (at + 4 + length > bytes.size()) break;
        const std::string json = bytes.substr(at + 4, length);
        const std::string key = "\"targetID\":";
        const size_t from = json.find(key) + key.size();
        ids.push_back(json.substr(from, json.find(',', from) - from));
        at += 4 + length;
    }
    return ids;
}

class InfoReports : public ::testing::Test {
protected:
    void SetUp() override {
        _level = orv::Log::getCurrentLevel();
        orv::Log::setCurrentLevel(orv::LogWarn);
        _service = orv::MediaInfoService::SetupOnce(_port, _loop);
        _service->SetBindAddress("127.0.0.1");
        _service->Init();
    }

    void TearDown() override {
        _service->Shutdown();
        EXPECT_TRUE(orvtest::closeAllAndDrain(*_loop));
        orv::Log::setCurrentLevel(_level);
    }

    // A connected client that has received the report of its own connection.
    void join(TcpClient& peer) {
        const size_t before = _service->Clients().size();
        ASSERT_TRUE(peer.connect(_port));
        ASSERT_TRUE(orvtest::runUntil(*_loop, [&] { return _service->Clients().size() == before + 1; }));
        std::string own;
        ASSERT_TRUE(orvtest::runUntil(*_loop, [&] {
            own += peer.recvAvailable();
            return reportedIDs(own).size() == 1;
        }));
    }

    // What the peer receives while the loop runs, until `count` reports came.
    std::string receiveReports(TcpClient& peer, size_t count, std::string got = "") {
        orvtest::runUntil(*_loop, [&] {
            got += peer.recvAvailable();
            return reportedIDs(got).size() >= count;
        }, Millis(10000));
        return got;
    }

    orvtest::ConnectionSettings _settings;
    orv::LogLevel _level = orv::LogWarn;
    std::shared_ptr<uvw::Loop> _loop = uvw::Loop::create();
    int _port = orvtest::freePort();
    orv::MediaInfoService* _service = nullptr;
};

// Reports are not written one by one as they come but in the loop's next
// turn, all of a turn together, in the order they came; and a connection
// that reads gets them all, also past the size at which a batch leaves early.
TEST_F(InfoReports, ReportsOfATurnLeaveTogetherInTheNextTurnInOrder) {
    TcpClient first;
    TcpClient second;
    join(first);
    join(second);
    ASSERT_EQ(reportedIDs(receiveReports(first, 1)).size(), 1u) << "the second one's connection";
    struct Case {
        const char* name;
        int reports;
    };
    // About 330 bytes a report: the large turn passes the batch size twice over.
    const Case cases[] = {{"a few", 3}, {"past the batch size", 500}};
    int number = 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> sent;
        for (int i = 0; i < c.reports; ++i) {
            sent.push_back(std::to_string(number));
            _service->sendFlowInfo(numbered(number++));
        }
        std::string early = first.recvAvailable();
        EXPECT_LT(reportedIDs(early).size(), sent.size()) << "the last reports wait for the turn to end";
        if (c.reports < 10) EXPECT_EQ(early, "");

        EXPECT_EQ(reportedIDs(receiveReports(first, sent.size(), early)), sent);
        EXPECT_EQ(reportedIDs(receiveReports(second, sent.size())), sent);
    }
}

// The reports queued for info connections that do not read: each one's own
// ceiling times many such connections would be no bound, so all of them
// together hold no more than the ceiling of the service; those that lag the
// most are closed, while a connection that reads, if a little behind and the
// oldest, keeps getting every report.
TEST_F(InfoReports, ConnectionsThatDoNotReadHoldNoMoreReportsTogetherThanTheServiceCeiling) {
    ASSERT_TRUE(orvtest::raiseOpenFileLimit(512));
    // Peers with a small receive window: the kernel takes little of what waits.
    auto connectSmall = [this] {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        const int small = 4096;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(_port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        return TcpClient(fd);
    };
    TcpClient reader = connectSmall();
    ASSERT_TRUE(orvtest::runUntil(*_loop, [&] { return _service->Clients().size() == 1u; }));
    const int laggards = 150;
    std::vector<TcpClient> stalled;
    for (int i = 0; i < laggards; ++i) stalled.push_back(connectSmall());
    ASSERT_TRUE(orvtest::runUntil(*_loop, [&] { return _service->Clients().size() == laggards + 1u; }));
    // And a small send buffer on the service's side of each, the reader's
    // too: between its reads, it holds some reports as well.
    for (size_t i = 0; i < _service->Clients().size(); ++i) {
        uv_os_fd_t fd = -1;
        ASSERT_EQ(uv_fileno(reinterpret_cast<const uv_handle_t*>(_service->Clients()[i]->shareClient()->raw()), &fd), 0);
        const int small = 4096;
        ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
    }
    std::string got = reader.recvAvailable();
    // About 330 bytes a report: each laggard holds most of its own ceiling.
    const int reports = 2400;
    int64_t largestHeld = 0;
    for (int i = 0; i < reports; ++i) {
        _service->sendFlowInfo(numbered(5000 + i));
        if (i % 200 != 199) continue;
        orvtest::runFor(*_loop, Millis(20));
        got += reader.recvAvailable();
        int64_t held = 0;
        for (const auto& client : _service->Clients()) {
            auto connection = std::dynamic_pointer_cast<orv::MediaInfoProtocol>(client);
            if (connection && !connection->CloseRequested()) held += connection->HeldBytes();
        }
        largestHeld = std::max(largestHeld, held);
    }
    EXPECT_LE(largestHeld, orv::MediaInfoService::kQueuedReportsCeiling + 2 * 65536);
    // The reader gets every report, among those of the laggards' closes.
    const std::string last = "\"targetID\":" + std::to_string(5000 + reports - 1) + ",";
    orvtest::runUntil(*_loop, [&] {
        got += reader.recvAvailable();
        return got.find(last) != std::string::npos;
    }, Millis(10000));
    std::vector<std::string> sent;
    std::vector<std::string> received;
    for (int i = 0; i < reports; ++i) sent.push_back(std::to_string(5000 + i));
    for (const std::string& id : reportedIDs(got)) {
        if (id.size() == 4 && id >= "5000") received.push_back(id);
    }
    EXPECT_EQ(received, sent);
}

}  // namespace
