// The upstream command link on a private loop, against a fake upstream server.
#include "MediaH7Protocol.h"

#include <gtest/gtest.h>

#include <cjson/cJSON.h>
#include <sys/socket.h>

#include <cstring>
#include <functional>
#include <thread>

#include "AppSetting.h"
#include "ClientManager.h"
#include "orvtest.h"

namespace {

using orv::MediaH7Protocol;
using orv::MessageBaseSetting;
using orvtest::Millis;
using Answers = std::vector<std::pair<int, int>>;

const std::string kHeartbeat =
    "{\"data\":\"streaming_media_client_id-Playback\",\"desc\":{\"messageType\":0,\"msgID\":3079,"
    "\"sysTime\":\"201110095921\",\"type\":\"0\",\"uuid\":\"\"}}";

class RecordingSink final : public orv::IMediaH7ProtocolAnswer {
public:
    void onAnswer1078(int msgSN, int result) override { answers.emplace_back(msgSN, result); }
    Answers answers;
};

MessageBaseSetting target(const std::shared_ptr<RecordingSink>& sink) {
    MessageBaseSetting base;
    base.simcard = "013800138000";
    base.deviceID = "dev-7";
    base.vehicleId = "veh-9";
    base.channelNum = "1";
    base.answer = sink;
    return base;
}

std::string answer(int msgSN, const std::string& result) {
    return orvtest::frame(orvtest::upstreamAnswer(msgSN, result));
}

// The member "data.msgHead.<key>" of a command, as an integer.
int headMember(const std::string& json, const char* key) {
    cJSON* root = cJSON_Parse(json.c_str());
    cJSON* head = cJSON_GetObjectItem(cJSON_GetObjectItem(root, "data"), "msgHead");
    cJSON* item = cJSON_GetObjectItem(head, key);
    int value = cJSON_IsNumber(item) ? item->valueint : -1;
    cJSON_Delete(root);
    return value;
}

class MediaH7ProtocolTest : public ::testing::Test {
protected:
    void SetUp() override {
        AppSetting* setting = AppSetting::Instance();
        setting->h7Ip = "127.0.0.1";
        setting->h7Port = _upstream.port();
        setting->h7timeout = 5;
        setting->rtpIpSend = "10.1.2.3";
        setting->rtpPortSend = 7612;
        setting->readbufferMax = 1024000;
        setting->streamDir = _dir.path() + "/";
        _loop = uvw::Loop::create();
        orv::ClientManager::SetupOnce(_loop);
        MediaH7Protocol::SetClientID("Playback");
    }

    void TearDown() override {
        if (auto link = MediaH7Protocol::Instance()) link->Close();
        EXPECT_TRUE(runUntil([] { return !MediaH7Protocol::Instance(); }));
        _peer.close();
        for (int i = 0; i < 100 && _loop->alive(); ++i) _loop->runNoWait();
    }

    bool runUntil(const std::function<bool()>& done, Millis timeout = Millis(5000)) {
        return orvtest::runUntil(*_loop, done, timeout);
    }

    // The link's connection accepted by the fake upstream server.
    bool acceptLink() {
        _received.clear();
        return runUntil([this] {
            _peer = _upstream.accept(Millis(0));
            return _peer.connected();
        });
    }

    // The next frame the link wrote, length included.
    std::string nextRawFrame() {
        size_t size = 0;
        bool complete = runUntil([this, &size] {
            _received += _peer.recvSome(Millis(0));
            if (_received.size() < 4) return false;
            size = 4 + orv::ReadUint32BE(_received.data());
            return _received.size() >= size;
        });
        if (!complete) return "";
        std::string frame = _received.substr(0, size);
        _received.erase(0, size);
        return frame;
    }

    std::string nextFrame() {
        std::string frame = nextRawFrame();
        return frame.size() < 4 ? "" : frame.substr(4);
    }

    // Connects the link through a heartbeat and reads that heartbeat.
    std::shared_ptr<MediaH7Protocol> connectLink() {
        MediaH7Protocol::Heartbeat();
        if (!acceptLink() || nextFrame() != kHeartbeat) return nullptr;
        return MediaH7Protocol::Instance();
    }

    // What the loop does on a read: hand out the link's buffer, fill it, report the length.
    static void feed(MediaH7Protocol& link, const std::string& bytes) {
        uv_buf_t buf = uv_buf_init(nullptr, 0);
        link.OnAlloc(&buf, 65536);
        ASSERT_GE(buf.len, bytes.size());
        memcpy(buf.base, bytes.data(), bytes.size());
        link.OnData(buf.base, static_cast<int>(bytes.size()));
    }

    orvtest::TempDir _dir;
    orvtest::TcpServer _upstream;
    orvtest::TcpClient _peer;
    std::string _received;
    std::shared_ptr<uvw::Loop> _loop;
    orvtest::SavedSettings _savedSettings;
};

TEST_F(MediaH7ProtocolTest, CommandsIssuedWhileConnectingFollowTheHeartbeat) {
    auto sink = std::make_shared<RecordingSink>();
    MediaH7Protocol::Heartbeat();  // opens the link; dropped while it connects
    ASSERT_TRUE(MediaH7Protocol::Instance());
    int first = MediaH7Protocol::PlayRealTime(target(sink), "0", "0");
    int second = MediaH7Protocol::ControlRealTime(target(sink), "0", "0", "1");
    MediaH7Protocol::Heartbeat();  // still connecting: dropped
    EXPECT_GE(first, 1);
    EXPECT_EQ(second, first + 1);

    ASSERT_TRUE(acceptLink());
    EXPECT_EQ(nextRawFrame(), std::string("\x00\x00\x00\x81", 4) + kHeartbeat);
    std::string command = nextFrame();
    EXPECT_EQ(headMember(command, "msgSN"), first);
    EXPECT_EQ(headMember(command, "msgID"), 37121);
    command = nextFrame();
    EXPECT_EQ(headMember(command, "msgSN"), second);
    EXPECT_EQ(headMember(command, "msgID"), 37122);
    // A heartbeat on the live link goes out at once, right behind the commands.
    MediaH7Protocol::Heartbeat();
    EXPECT_EQ(nextFrame(), kHeartbeat);
}

TEST_F(MediaH7ProtocolTest, NextCommandReconnectsAfterTheServerClosesAndNumbersContinue) {
    auto sink = std::make_shared<RecordingSink>();
    auto link = connectLink();
    ASSERT_TRUE(link);
    int first = MediaH7Protocol::PlayPlayback(target(sink), "201201120000", "201201110000", "0", "0", "0", "0");
    EXPECT_EQ(headMember(nextFrame(), "msgSN"), first);

    _peer.close();
    ASSERT_TRUE(runUntil([] { return !MediaH7Protocol::Instance(); }));
    link.reset();

    int second = MediaH7Protocol::ControlPlayback(target(sink), "000000000000", "0", "2");
    EXPECT_EQ(second, first + 1);
    ASSERT_TRUE(acceptLink());
    EXPECT_EQ(nextFrame(), kHeartbeat);
    EXPECT_EQ(headMember(nextFrame(), "msgSN"), second);

    // The record of the first connection went with it.
    ASSERT_TRUE(_peer.send(answer(first, "0") + answer(second, "0")));
    ASSERT_TRUE(runUntil([&] { return !sink->answers.empty(); }));
    EXPECT_EQ(sink->answers, (Answers{{second, 0}}));
}

TEST_F(MediaH7ProtocolTest, FailedConnectLosesTheQueueAndTheNextCommandTriesAgain) {
    auto sink = std::make_shared<RecordingSink>();
    AppSetting::Instance()->h7Port = orvtest::freePort();
    int lost = MediaH7Protocol::PlayRealTime(target(sink), "0", "0");
    ASSERT_TRUE(runUntil([] { return !MediaH7Protocol::Instance(); }));

    AppSetting::Instance()->h7Port = _upstream.port();
    int next = MediaH7Protocol::PlayRealTime(target(sink), "0", "0");
    EXPECT_EQ(next, lost + 1);
    ASSERT_TRUE(acceptLink());
    EXPECT_EQ(nextFrame(), kHeartbeat);
    EXPECT_EQ(headMember(nextFrame(), "msgSN"), next);
}

// The upstream's end of the link, or an error on it, closes the socket at
// once, and the link goes only in the loop's close phase: a command issued in
// between, by another connection's event of the same turn, opens a new link.
TEST_F(MediaH7ProtocolTest, CommandIssuedWhileTheLinkClosesGoesOutOnANewLink) {
    auto sink = std::make_shared<RecordingSink>();
    auto link = connectLink();
    ASSERT_TRUE(link);
    link->shareClient()->close();  // what an end of stream or a read error does

    const int issued = MediaH7Protocol::PlayRealTime(target(sink), "0", "0");
    EXPECT_NE(MediaH7Protocol::Instance(), link);
    ASSERT_TRUE(acceptLink()) << "no new link: the command went into the closing one";
    EXPECT_EQ(nextFrame(), kHeartbeat);
    EXPECT_EQ(headMember(nextFrame(), "msgSN"), issued);
}

TEST_F(MediaH7ProtocolTest, AnswersReachTheirSenderWhateverTheFraming) {
    auto realtime = std::make_shared<RecordingSink>();
    auto playback = std::make_shared<RecordingSink>();
    auto link = connectLink();
    ASSERT_TRUE(link);
    int a1 = MediaH7Protocol::PlayRealTime(target(realtime), "0", "0");
    int b1 = MediaH7Protocol::PlayPlayback(target(playback), "1", "2", "0", "0", "0", "0");
    int a2 = MediaH7Protocol::ControlRealTime(target(realtime), "0", "0", "1");
    int b2 = MediaH7Protocol::ControlPlayback(target(playback), "000000000000", "0", "5");
    for (int i = 0; i < 4; ++i) ASSERT_FALSE(nextFrame().empty());

    // One answer split into single bytes.
    std::string split = answer(a1, "0");
    for (size_t i = 0; i < split.size(); ++i) {
        EXPECT_TRUE(realtime->answers.empty());
        feed(*link, split.substr(i, 1));
    }
    EXPECT_EQ(realtime->answers, (Answers{{a1, 0}}));

    // Many frames in one write; the broken ones are dropped and those behind them still run.
    std::string burst = orvtest::frame("{broken") + orvtest::frame("") + answer(b1, "7") +
                        orvtest::frame("{\"nodata\":1}") + orvtest::frame("{\"data\":{\"msgHead\":{}}}") +
                        orvtest::frame(kHeartbeat) + orvtest::frame("{\"data\":{\"msgHead\":{\"msgID\":3079}}}") +
                        answer(999999, "0") + answer(a2, "\"0\"") +
                        orvtest::frame("{\"data\":{\"msgHead\":{\"msgID\":1}}}") +
                        orvtest::frame("{\"DATA\":{\"MSGHEAD\":{\"MSGID\":1},\"MsgBody\":{\"MSGSNACK\":" +
                                       std::to_string(a2) + ",\"Result\":0}}}") +
                        answer(a1, "0") + answer(b2, "-1");
    ASSERT_TRUE(_peer.send(burst));
    ASSERT_TRUE(runUntil([&] { return playback->answers.size() == 2; }));
    EXPECT_EQ(realtime->answers, (Answers{{a1, 0}, {a2, 0}}));  // the duplicate for a1 is not delivered
    EXPECT_EQ(playback->answers, (Answers{{b1, 7}, {b2, -1}}));
    EXPECT_EQ(link->SentCount(), 0u);

    // Still the same live link.
    EXPECT_EQ(MediaH7Protocol::Instance(), link);
    int a3 = MediaH7Protocol::PlayRealTime(target(realtime), "0", "0");
    EXPECT_EQ(headMember(nextFrame(), "msgSN"), a3);
}

TEST_F(MediaH7ProtocolTest, FrameBeyondTheReadLimitClosesTheLink) {
    AppSetting::Instance()->readbufferMax = 16384;
    ASSERT_TRUE(connectLink());
    std::string header("\x00\x0f\x42\x40", 4);  // announces 1,000,000 bytes
    ASSERT_TRUE(_peer.send(header + std::string(20000, 'x')));
    EXPECT_TRUE(runUntil([] { return !MediaH7Protocol::Instance(); }));
    EXPECT_TRUE(_peer.waitClosed(Millis(2000)));
}

// A length the receive buffer can never hold closes the link as soon as it
// arrives, not once the bytes behind it have filled the buffer; the next
// message opens a new link.
TEST_F(MediaH7ProtocolTest, LengthThatCanNeverFitClosesTheLinkAtOnce) {
    struct Case {
        uint32_t length;
        bool closes;
    };
    const Case cases[] = {{0x80000000u, true}, {0xffffffffu, true}, {1024000 - 3, true}, {1024000 - 4, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        orvtest::OutputCapture output;
        auto sink = std::make_shared<RecordingSink>();
        auto link = connectLink();
        ASSERT_TRUE(link);
        const int sn = MediaH7Protocol::PlayRealTime(target(sink), "0", "0");
        ASSERT_EQ(headMember(nextFrame(), "msgSN"), sn);
        char header[4];
        orv::WriteUint32BE(header, c.length);
        ASSERT_TRUE(_peer.send(std::string(header, 4) + answer(sn, "1")));
        if (c.closes) {
            EXPECT_TRUE(runUntil([] { return !MediaH7Protocol::Instance(); }, Millis(2000)));
            EXPECT_TRUE(_peer.waitClosed(Millis(2000)));
            EXPECT_TRUE(output.waitErr("Read buffer full:answer of " + std::to_string(c.length) + " bytes"));
        } else {
            // Waits for the rest of its frame, and writes on.
            const int next = MediaH7Protocol::PlayRealTime(target(sink), "0", "0");
            EXPECT_EQ(headMember(nextFrame(), "msgSN"), next);
            EXPECT_EQ(MediaH7Protocol::Instance(), link);
            link->Close();
            ASSERT_TRUE(runUntil([] { return !MediaH7Protocol::Instance(); }));
        }
        EXPECT_TRUE(sink->answers.empty());
        _peer.close();
    }
}

// Whatever the length check admits is taken however its bytes arrive: an
// answer that fills the read buffer to its ceiling, in reads of 1,000 bytes.
TEST_F(MediaH7ProtocolTest, AnswerUpToTheReadCeilingIsTakenInPieces) {
    for (int ceiling : {16384, 16385, 20000, 1024000}) {
        SCOPED_TRACE("ceiling " + std::to_string(ceiling));
        AppSetting::Instance()->readbufferMax = ceiling;
        auto sink = std::make_shared<RecordingSink>();
        auto link = connectLink();
        ASSERT_TRUE(link);
        const int sn = MediaH7Protocol::PlayRealTime(target(sink), "0", "0");
        ASSERT_EQ(headMember(nextFrame(), "msgSN"), sn);
        const std::string bytes =
            orvtest::frame(orvtest::paddedTo(orvtest::upstreamAnswer(sn, "1"), static_cast<size_t>(ceiling) - 4));
        ASSERT_EQ(bytes.size(), static_cast<size_t>(ceiling));
        for (size_t at = 0; at < bytes.size() && !HasFatalFailure(); at += 1000) feed(*link, bytes.substr(at, 1000));
        EXPECT_EQ(sink->answers, (Answers{{sn, 1}}));
        EXPECT_EQ(MediaH7Protocol::Instance(), link);
        link->Close();
        ASSERT_TRUE(runUntil([] { return !MediaH7Protocol::Instance(); }));
        _peer.close();
    }
}

// An answer whose sink closes the link ends the read: the answers behind it
// in the same read reach nobody.
TEST_F(MediaH7ProtocolTest, ReaderStopsAtTheFrameBehindAClose) {
    auto link = connectLink();
    ASSERT_TRUE(link);
    auto before = std::make_shared<RecordingSink>();
    auto other = std::make_shared<RecordingSink>();
    int first = MediaH7Protocol::PlayRealTime(target(before), "0", "0");
    int second = MediaH7Protocol::PlayRealTime(target(other), "0", "0");
    int third = MediaH7Protocol::PlayRealTime(target(other), "0", "0");
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(nextFrame().empty());

    class ClosingSink final : public orv::IMediaH7ProtocolAnswer {
    public:
        explicit ClosingSink(MediaH7Protocol& link) : _link(link) {}
        void onAnswer1078(int, int) override { _link.Close(); }

    private:
        MediaH7Protocol& _link;
    };
    auto closing = std::make_shared<ClosingSink>(*link);
    MessageBaseSetting base = target(before);
    base.answer = closing;
    int closes = MediaH7Protocol::ControlRealTime(base, "0", "0", "1");
    ASSERT_FALSE(nextFrame().empty());

    feed(*link, answer(first, "0") + answer(closes, "0") + answer(second, "0") + answer(third, "0"));
    EXPECT_EQ(before->answers, (Answers{{first, 0}}));
    EXPECT_TRUE(other->answers.empty());
    EXPECT_TRUE(runUntil([] { return !MediaH7Protocol::Instance(); }));
}

// Commands past the backstop are dropped, not queued, and the link stays:
// those queued before arrive in order, and later ones once the upstream has
// taken them.
TEST_F(MediaH7ProtocolTest, CommandsPastTheBacklogCeilingAreDroppedAndTheLinkStays) {
    AppSetting::Instance()->h7timeout = 600;  // every room still waits
    auto link = connectLink();
    ASSERT_TRUE(link);
    auto sink = std::make_shared<RecordingSink>();
    const std::string large(1024 * 1024, '7');
    const int issued = 80;  // more than the ceiling and the sockets' buffers together
    int first = 0;
    for (int i = 0; i < issued; ++i) {
        int number = MediaH7Protocol::ControlPlayback(target(sink), "000000000000", "0", large);
        if (i == 0) first = number;
    }
    EXPECT_LE(link->WaitingBytes(), MediaH7Protocol::kCommandBacklogCeiling);

    // The upstream reads everything; then one more command.
    std::string bytes;
    std::vector<int> arrived;
    size_t at = 0;
    auto readFrames = [&] {
        bytes += _peer.recvAvailable();
        while (bytes.size() - at >= 4) {
            const size_t size = orv::ReadUint32BE(bytes.data() + at);
            if (bytes.size() - at - 4 < size) break;
            arrived.push_back(headMember(bytes.substr(at + 4, size), "msgSN"));
            at += 4 + size;
        }
    };
    ASSERT_TRUE(runUntil([&] {
        readFrames();
        return link->WaitingBytes() == 0 && at == bytes.size();
    }, Millis(60000)));
    const int later = MediaH7Protocol::PlayRealTime(target(sink), "0", "0");
    ASSERT_TRUE(runUntil([&] {
        readFrames();
        return !arrived.empty() && arrived.back() == later;
    }));

    EXPECT_EQ(MediaH7Protocol::Instance(), link);
    const int taken = static_cast<int>(arrived.size()) - 1;
    EXPECT_GE(taken, 60);
    EXPECT_LT(taken, issued);
    for (int i = 0; i < taken; ++i) ASSERT_EQ(arrived[i], first + i) << "in order, the first ones";
}

// Commands wait in the link's queue while the upstream has not taken those
// ahead of them; the maintenance tick drops the ones no room waits for any
// more: their room is gone, or they are older than the room's time-out. A
// room's stop command outlives its room, up to that time-out.
TEST_F(MediaH7ProtocolTest, QueuedCommandsThatNoRoomWaitsForAreDroppedUnsent) {
    AppSetting::Instance()->h7timeout = 60;
    auto link = connectLink();
    ASSERT_TRUE(link);
    int small = 64 * 1024;  // no growing as it reads
    setsockopt(_peer.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    auto live = std::make_shared<RecordingSink>();
    const std::string large(4 * 1024 * 1024, '7');  // more than the sockets hold while the upstream reads nothing
    orvtest::OutputCapture output;

    int blocker = MediaH7Protocol::ControlPlayback(target(live), "000000000000", "0", large);
    auto leaving = std::make_shared<RecordingSink>();
    MediaH7Protocol::PlayRealTime(target(leaving), "0", "0");
    MessageBaseSetting stop = target(leaving);
    stop.roomStop = true;
    const int stopped = MediaH7Protocol::ControlRealTime(stop, "0", "0", "0");
    const int waited = MediaH7Protocol::PlayRealTime(target(live), "0", "0");
    leaving.reset();
    MediaH7Protocol::CheckProgress();
    EXPECT_TRUE(output.waitErr("h7>Commands dropped unsent, no room waits for them any more: 1\n"));
    EXPECT_EQ(headMember(nextFrame(), "msgSN"), blocker);
    EXPECT_EQ(headMember(nextFrame(), "msgSN"), stopped);
    EXPECT_EQ(headMember(nextFrame(), "msgSN"), waited);

    // Older than base:h7.timeout whole seconds: the room has given it up.
    AppSetting::Instance()->h7timeout = 0;
    blocker = MediaH7Protocol::ControlPlayback(target(live), "000000000000", "0", large);
    MediaH7Protocol::PlayRealTime(target(live), "0", "0");
    stop.answer = live;
    MediaH7Protocol::ControlRealTime(stop, "0", "0", "0");
    std::this_thread::sleep_for(Millis(1100));
    const int fresh = MediaH7Protocol::PlayRealTime(target(live), "0", "0");
    MediaH7Protocol::CheckProgress();
    EXPECT_TRUE(output.waitErr("h7>Commands dropped unsent, no room waits for them any more: 2\n"));
    EXPECT_EQ(headMember(nextFrame(), "msgSN"), blocker);
    EXPECT_EQ(headMember(nextFrame(), "msgSN"), fresh);
    EXPECT_EQ(MediaH7Protocol::Instance(), link);
}

// An upstream that answers but takes nothing keeps the link, its answers
// being progress: the heartbeats of that time do not pile up behind what
// waits, one is enough.
TEST_F(MediaH7ProtocolTest, HeartbeatsDoNotPileUpBehindCommandsThatWait) {
    auto link = connectLink();
    ASSERT_TRUE(link);
    int small = 64 * 1024;
    setsockopt(_peer.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    auto sink = std::make_shared<RecordingSink>();
    const std::string large(4 * 1024 * 1024, '7');  // more than the sockets hold while the upstream reads nothing
    const int blocker = MediaH7Protocol::ControlPlayback(target(sink), "000000000000", "0", large);
    const int64_t waiting = link->WaitingBytes();
    for (int i = 0; i < 1000; ++i) MediaH7Protocol::Heartbeat();
    EXPECT_EQ(link->WaitingBytes(), waiting + 4 + static_cast<int64_t>(kHeartbeat.size()));

    const int after = MediaH7Protocol::PlayRealTime(target(sink), "0", "0");
    EXPECT_EQ(headMember(nextFrame(), "msgSN"), blocker);
    EXPECT_EQ(nextFrame(), kHeartbeat);
    EXPECT_EQ(headMember(nextFrame(), "msgSN"), after);
}

struct BuilderCase {
    const char* name;
    std::function<int(const MessageBaseSetting&)> issue;
    std::string body;  // "msgBody"
    std::string head;  // "msgHead" before the serial number; the rest is common
    int id;
};

const std::vector<BuilderCase>& builderCases() {
    static const std::vector<BuilderCase> cases = {
        {"PlayRealTime",
         [](const MessageBaseSetting& base) { return MediaH7Protocol::PlayRealTime(base, "0", "1"); },
         R"({"channelNum":1,"serverIp":"10.1.2.3","streamType":0,"tcpPort":7612,"type":1,"udpPort":0})",
         R"({"bodySize":0,"encrypt":0,"mobile":"013800138000","msgID":37121,)", 37121},
        {"ControlRealTime",
         [](const MessageBaseSetting& base) { return MediaH7Protocol::ControlRealTime(base, "1", "0", "2"); },
         R"({"channelNum":1,"changeStreamType":1,"closeVideoType":0,"deviceType":"1","control":2})",
         R"({"bodySize":0,"encrypt":0,"mobile":"013800138000","msgID":37122,)", 37122},
        {"PlayPlayback",
         [](const MessageBaseSetting& base) {
             return MediaH7Protocol::PlayPlayback(base, "201201120000", "201201110000", "0", "0", "1", "0");
         },
         R"({"channelNum":1,"deviceType":"1","endTime":"201201120000","startTime":"201201110000",)"
         R"("forwardOrRewind":0,"remoteMode":0,"serverIp":"10.1.2.3","storageType":0,"streamType":2,)"
         R"("tcpPort":7612,"udpPort":0,"videoType":0})",
         R"({"bodySize":0,"encrypt":0,"mobile":"013800138000","msgID":37377,"deviceType":"1",)", 37377},
        {"PlayPlaybackEmptyStreamType",
         [](const MessageBaseSetting& base) {
             return MediaH7Protocol::PlayPlayback(base, "201201120000", "201201110000", "1", "2", "", "1");
         },
         R"({"channelNum":1,"deviceType":"1","endTime":"201201120000","startTime":"201201110000",)"
         R"("forwardOrRewind":1,"remoteMode":2,"serverIp":"10.1.2.3","storageType":1,"streamType":1,)"
         R"("tcpPort":7612,"udpPort":0,"videoType":0})",
         R"({"bodySize":0,"encrypt":0,"mobile":"013800138000","msgID":37377,"deviceType":"1",)", 37377},
        {"ControlPlayback",
         [](const MessageBaseSetting& base) {
             return MediaH7Protocol::ControlPlayback(base, "201201110530", "1", "5");
         },
         R"({"channelNum":1,"dragPlaybackTime":"201201110530","forwardOrRewind":1,"remote":5})",
         R"({"bodySize":0,"encrypt":0,"mobile":"013800138000","msgID":37378,)", 37378},
    };
    return cases;
}

TEST_F(MediaH7ProtocolTest, BuildersWriteTheSpecifiedBytes) {
    auto sink = std::make_shared<RecordingSink>();
    ASSERT_TRUE(connectLink());
    for (const BuilderCase& c : builderCases()) {
        SCOPED_TRACE(c.name);
        int number = c.issue(target(sink));
        std::string id = std::to_string(c.id);
        std::string expected = R"({"data":{"msgBody":)" + c.body + R"(,"msgHead":)" + c.head + R"("msgSN":)" +
                               std::to_string(number) +
                               R"(,"packageNO":0,"packageSum":0,"subPackage":0,"type":0}},"desc":{"messageType":0,)"
                               R"("msgID":)" + id +
                               R"(,"sysTime":"201110093338","type":"0","deviceId":"dev-7","uuid":"veh-9"}})";
        EXPECT_EQ(nextFrame(), expected);
    }
}

// Member names of a JSON text, depth first in order, as dotted paths; empty when it does not parse.
std::vector<std::string> memberPaths(const std::string& json) {
    std::vector<std::string> paths;
    cJSON* root = cJSON_Parse(json.c_str());
    if (root == nullptr) return paths;
    std::function<void(const cJSON*, const std::string&)> walk = [&](const cJSON* node, const std::string& at) {
        for (const cJSON* child = node->child; child != nullptr; child = child->next) {
            std::string path = at + "." + (child->string ? child->string : "?");
            paths.push_back(path);
            if (cJSON_IsObject(child)) walk(child, path);
        }
    };
    walk(root, "");
    cJSON_Delete(root);
    return paths;
}

// String members whose value is exactly text.
int countStrings(const cJSON* node, const std::string& text) {
    int count = 0;
    for (const cJSON* child = node->child; child != nullptr; child = child->next) {
        if (cJSON_IsString(child) && text == child->valuestring) ++count;
        if (cJSON_IsObject(child)) count += countStrings(child, text);
    }
    return count;
}

TEST_F(MediaH7ProtocolTest, HostileTextStaysInsideItsField) {
    auto sink = std::make_shared<RecordingSink>();
    ASSERT_TRUE(connectLink());
    struct Builder {
        const char* name;
        std::function<int(const MessageBaseSetting&, const std::string&)> issue;
        int textFields;  // fields that take the given text, the target's four included
    };
    const std::vector<Builder> builders = {
        {"PlayRealTime", [](const MessageBaseSetting& b, const std::string& t) {
             return MediaH7Protocol::PlayRealTime(b, t, t);
         }, 6},
        {"ControlRealTime", [](const MessageBaseSetting& b, const std::string& t) {
             return MediaH7Protocol::ControlRealTime(b, t, t, t);
         }, 7},
        {"PlayPlayback", [](const MessageBaseSetting& b, const std::string& t) {
             return MediaH7Protocol::PlayPlayback(b, t, t, t, t, t, t);
         }, 9},
        {"ControlPlayback", [](const MessageBaseSetting& b, const std::string& t) {
             return MediaH7Protocol::ControlPlayback(b, t, t, t);
         }, 7},
    };
    const std::vector<std::string> hostile = {
        "1,\"serverIp\":\"6.6.6.6\"", "x\",\"mobile\":\"13900000000", "\"}},{\"a\":[", "back\\slash\\",
        "ctl\x01\x1f\n\t", "", "01", "1.5", "-", "通道一",
    };
    for (const Builder& builder : builders) {
        builder.issue(target(sink), "0");
        std::vector<std::string> specified = memberPaths(nextFrame());
        ASSERT_FALSE(specified.empty());
        for (const std::string& text : hostile) {
            SCOPED_TRACE(std::string(builder.name) + " with " + text);
            MessageBaseSetting base = target(sink);
            base.simcard = base.deviceID = base.vehicleId = base.channelNum = text;
            builder.issue(base, text);
            std::string json = nextFrame();
            EXPECT_EQ(memberPaths(json), specified);
            cJSON* root = cJSON_Parse(json.c_str());
            ASSERT_NE(root, nullptr);
            EXPECT_EQ(countStrings(root, text), builder.textFields);
            cJSON_Delete(root);
        }
    }

    MediaH7Protocol::SetClientID("Playback\",\"uuid\":\"x");
    MediaH7Protocol::Heartbeat();
    EXPECT_EQ(memberPaths(nextFrame()), memberPaths(kHeartbeat));
}

TEST_F(MediaH7ProtocolTest, SentMessagesArePrunedWhenAnsweredOrAbandoned) {
    auto sink = std::make_shared<RecordingSink>();
    auto link = connectLink();
    ASSERT_TRUE(link);

    int answered = MediaH7Protocol::PlayRealTime(target(sink), "0", "0");
    EXPECT_EQ(link->SentCount(), 1u);
    feed(*link, answer(answered, "0"));
    EXPECT_EQ(link->SentCount(), 0u);

    auto gone = std::make_shared<RecordingSink>();
    MediaH7Protocol::PlayRealTime(target(gone), "0", "0");
    gone.reset();
    int kept = MediaH7Protocol::PlayRealTime(target(sink), "0", "0");
    EXPECT_EQ(link->SentCount(), 1u);

    // With base:h7.timeout -1 the room gives a command up at once; the link keeps it one second.
    AppSetting::Instance()->h7timeout = -1;
    int late = MediaH7Protocol::PlayRealTime(target(sink), "0", "0");
    EXPECT_EQ(link->SentCount(), 2u);
    std::this_thread::sleep_for(Millis(1100));
    int fresh = MediaH7Protocol::PlayRealTime(target(sink), "0", "0");
    EXPECT_EQ(link->SentCount(), 1u);
    feed(*link, answer(kept, "0") + answer(late, "0") + answer(fresh, "0"));
    EXPECT_EQ(sink->answers, (Answers{{answered, 0}, {fresh, 0}}));
}

}  // namespace
