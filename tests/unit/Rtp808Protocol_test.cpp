// The terminal connection on a real event loop: a terminal listener on a free
// loopback port, a plain TCP peer as the terminal, and recorders on the
// accepted connection (its callbacks and the events of its handle).
#include "Rtp808Protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "AppSetting.h"
#include "CommonLog.h"
#include "Rtp808Service.h"
#include "orvrtp.h"
#include "orvtest.h"

using orvtest::Millis;
using orvtest::RtpPacket;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr int VideoI = 0, VideoP = 1, Audio = 3;
constexpr int All = 0, Begin = 1, End = 2, Middle = 3;

Bytes concat(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes slice(const Bytes& bytes, size_t from, size_t to) {
    return Bytes(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(to));
}

// A P-frame left open: `packets` packets of 950 body bytes, Begin and then
// Middle, numbered on from number.
Bytes openFrame(int& number, int packets) {
    Bytes frame;
    for (int i = 0; i < packets; ++i) {
        const Bytes packet = RtpPacket().number(number++).type(VideoP).flag(i ? Middle : Begin).body(950).bytes();
        frame.insert(frame.end(), packet.begin(), packet.end());
    }
    return frame;
}

// One accepted terminal: the test's end of the socket and what the
// connection object did with the bytes.
struct Terminal {
    orvtest::TcpClient peer;
    std::shared_ptr<orv::Rtp808Protocol> connection;
    std::vector<Bytes> frames;
    std::vector<std::string> dataErrors;
    // "ready" and "frame", in the order they happened.
    std::vector<std::string> events;
    StreamInfo readyInfo;
    // Per read: the room handed out before it, where it landed, its length.
    std::vector<size_t> readOffered;
    std::vector<const char*> readStarts;
    std::vector<size_t> readLengths;
    size_t lastOffered = 0;
    int allocations = 0;
    size_t received = 0;
};

class TerminalConnection : public ::testing::Test {
protected:
    void SetUp() override {
        AppSetting* setting = AppSetting::Instance();
        setting->readbufferMax = 1024000;
        setting->streamDir = _dir.path() + "/data/";
    }

    void TearDown() override { stopService(); }

    void startService(const std::string& name = "RealStream_RTP") {
        _loop = uvw::Loop::create();
        _port = orvtest::freePort();
        _service = std::make_unique<orv::Rtp808Service>(name, _port, _loop);
        _service->Init();
    }

    // Closes the listener and every terminal and lets the loop finish them.
    void stopService() {
        if (_service) {
            _service->Shutdown();
            _loop->run();
        }
        _terminals.clear();
        _service.reset();
    }

    bool runUntil(const std::function<bool()>& done, Millis timeout = Millis(5000)) {
        return orvtest::runUntil(*_loop, done, timeout);
    }

    // Connects a terminal, waits until the listener has accepted it and
    // installs the recorders before any byte is sent.
    Terminal& connectTerminal() {
        auto terminal = std::make_unique<Terminal>();
        Terminal* t = terminal.get();
        size_t before = _service->Clients().size();
        EXPECT_TRUE(t->peer.connect(_port));
        EXPECT_TRUE(runUntil([&] { return _service->Clients().size() > before; }));
        t->connection = std::static_pointer_cast<orv::Rtp808Protocol>(_service->Clients().back());
        t->connection->SetOnDataCallback([t](char* data, int len) {
            t->frames.emplace_back(data, data + len);
            t->events.push_back("frame");
        });
        t->connection->SetOnDataErrorCallback([t](const std::string& field) { t->dataErrors.push_back(field); });
        t->connection->SetOnConnection([t](std::shared_ptr<orv::Rtp808Protocol> connection) {
            t->events.push_back("ready");
            t->readyInfo = connection->GetStreamInfo();
        });
        auto handle = t->connection->shareClient();
        handle->on<uvw::AllocEvent>([t](uvw::AllocEvent& event, uvw::TCPHandle&) {
            t->allocations += 1;
            t->lastOffered = event.buf->len;
        });
        handle->on<uvw::DataEvent>([t](uvw::DataEvent& event, uvw::TCPHandle&) {
            t->readOffered.push_back(t->lastOffered);
            t->readStarts.push_back(event.data.get());
            t->readLengths.push_back(event.length);
            t->received += event.length;
        });
        _terminals.push_back(std::move(terminal));
        return *t;
    }

    // Sends the bytes and runs the loop until the connection has read them.
    void deliver(Terminal& t, const Bytes& bytes) {
        size_t target = t.received + bytes.size();
        ASSERT_TRUE(t.peer.send(std::string(bytes.begin(), bytes.end())));
        ASSERT_TRUE(runUntil([&] { return t.received >= target; })) << "read " << t.received << " of " << target;
    }

    bool closed(const Terminal& t) {
        for (const auto& client : _service->Clients()) {
            if (client == t.connection) return false;
        }
        return true;
    }

    orvtest::TempDir _dir;
    std::shared_ptr<uvw::Loop> _loop;
    int _port = 0;
    std::unique_ptr<orv::Rtp808Service> _service;
    std::vector<std::unique_ptr<Terminal>> _terminals;
    orvtest::SavedSettings _savedSettings;
};

TEST_F(TerminalConnection, ReadBufferStartsAt8192AndGrowsOnlyWhen8191OrFewerAreFree) {
    startService();
    Terminal& t = connectTerminal();
    Bytes first = RtpPacket().type(VideoP).body(40).bytes();
    Bytes second = RtpPacket().number(1).type(VideoP).body(40).bytes();

    deliver(t, first);
    deliver(t, slice(second, 0, 1));
    deliver(t, slice(second, 1, second.size()));

    // After the first frame the buffer is empty again: 8192 free, not enlarged;
    // with one byte kept, 8191 are free and it grows by 8192.
    ASSERT_EQ(t.readOffered.size(), 3u);
    EXPECT_EQ(t.readOffered[0], 8192u);
    EXPECT_EQ(t.readOffered[1], 8192u);
    EXPECT_EQ(t.readOffered[2], 8191u + 8192u);
    EXPECT_EQ(t.frames, (std::vector<Bytes>{first, second}));
}

TEST_F(TerminalConnection, TwoWholeFramesInOneReadAreDeliveredInOrderAndTheBufferIsCompacted) {
    startService();
    Terminal& t = connectTerminal();
    Bytes first = RtpPacket().type(VideoP).body(100).bytes();
    Bytes second = RtpPacket().number(1).type(Audio).payloadByte(8).body(60).bytes();
    Bytes third = RtpPacket().number(2).type(VideoP).body(10).bytes();

    deliver(t, concat({first, second}));
    ASSERT_EQ(t.readLengths.size(), 1u) << "the two packets must arrive in one read";
    EXPECT_EQ(t.frames, (std::vector<Bytes>{first, second}));

    // Nothing was left behind: the next read lands at the buffer start again.
    deliver(t, third);
    ASSERT_EQ(t.readStarts.size(), 2u);
    EXPECT_EQ(t.readStarts[1], t.readStarts[0]);
    EXPECT_EQ(t.readOffered[1], 8192u);
    EXPECT_EQ(t.frames.back(), third);
}

TEST_F(TerminalConnection, FrameSplitAcrossThreeReadsIsDeliveredOnceWhole) {
    startService();
    Terminal& t = connectTerminal();
    Bytes begin = RtpPacket().type(VideoI).flag(Begin).body(950).bytes();
    Bytes middle = RtpPacket().number(1).type(VideoI).flag(Middle).body(950).bytes();
    Bytes end = RtpPacket().number(2).type(VideoI).flag(End).body(17).bytes();

    deliver(t, begin);
    deliver(t, middle);
    EXPECT_TRUE(t.frames.empty());
    deliver(t, end);

    ASSERT_EQ(t.frames.size(), 1u);
    EXPECT_EQ(t.frames[0].size(), begin.size() + middle.size() + end.size());
    EXPECT_EQ(t.frames[0], concat({begin, middle, end}));
}

TEST_F(TerminalConnection, PacketCutAtTheEndOfAReadIsCompletedByTheNext) {
    startService();
    Bytes whole = RtpPacket().type(VideoP).body(50).bytes();
    RtpPacket cut = RtpPacket().number(1).type(VideoP).body(200);
    struct Case {
        const char* where;
        bool marked;
        size_t at;
    };
    const Case cases[] = {
        {"inside the marker", true, 2},
        {"one byte short of the 30 examined", true, 29},
        {"after the header", true, 30},
        {"one byte short of the body's end", true, 229},
        {"unmarked, before 30 bytes", false, 20},
        {"unmarked, repaired but its body incomplete", false, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        Terminal& t = connectTerminal();
        Bytes sent = c.marked ? cut.bytes() : cut.unmarked();
        deliver(t, concat({whole, slice(sent, 0, c.at)}));
        EXPECT_EQ(t.frames, std::vector<Bytes>{whole});
        deliver(t, slice(sent, c.at, sent.size()));
        // A packet sent without the marker comes out as the marked packet.
        EXPECT_EQ(t.frames, (std::vector<Bytes>{whole, cut.bytes()}));
        EXPECT_TRUE(t.dataErrors.empty());
    }
}

TEST_F(TerminalConnection, ReadsGoToTheOtherBufferAfterAnIFrameOnly) {
    startService();
    Terminal& t = connectTerminal();
    int number = 0;
    auto frame = [&number](int type) { return RtpPacket().number(number++).type(type).body(64).bytes(); };
    const Bytes frames[] = {frame(VideoI), frame(VideoP), frame(VideoI), frame(VideoP)};
    for (const Bytes& bytes : frames) deliver(t, bytes);

    ASSERT_EQ(t.readStarts.size(), 4u);
    EXPECT_NE(t.readStarts[1], t.readStarts[0]) << "an I-frame switches buffers";
    EXPECT_EQ(t.readStarts[2], t.readStarts[1]) << "a P-frame does not";
    EXPECT_EQ(t.readStarts[3], t.readStarts[0]) << "the next I-frame switches back";
    EXPECT_EQ(t.frames, std::vector<Bytes>(std::begin(frames), std::end(frames)));
}

TEST_F(TerminalConnection, TinyFramesBehindALargeOneAreAllDeliveredAndTheBufferShrinksBack) {
    startService();
    Terminal& t = connectTerminal();
    int number = 0;
    std::vector<Bytes> packets;
    auto add = [&](int type, int flag, int body) {
        packets.push_back(RtpPacket().number(number++).type(type).flag(flag).body(body).bytes());
    };
    // A 285 KB P-frame in 950-byte subpackets, then 5,000 one-packet frames.
    add(VideoP, Begin, 950);
    for (int i = 0; i < 298; ++i) add(VideoP, Middle, 950);
    add(VideoP, End, 950);
    const size_t large = packets.size();
    for (int i = 0; i < 5000; ++i) add(Audio, All, 10);
    deliver(t, concat(packets));

    ASSERT_EQ(t.frames.size(), 5001u);
    EXPECT_EQ(t.frames[0], concat(std::vector<Bytes>(packets.begin(), packets.begin() + large)));
    EXPECT_EQ(t.frames[5000], packets.back());
    // Memory grown for the large frame is given back once the buffer is empty.
    deliver(t, RtpPacket().number(number++).type(Audio).body(10).bytes());
    EXPECT_LE(t.readOffered.back(), 2u * orv::BaseProtocol::kReadGrowStep);
}

// Whether or not packets without the marker came before, a read is offered
// only what leaves room below the ceiling for a marker in front of every
// packet it may hold: the first packet without one may be in it.
TEST_F(TerminalConnection, ReadsLeaveRoomForMarkersBelowTheCeiling) {
    AppSetting::Instance()->readbufferMax = 16384;
    startService();
    struct Case {
        const char* name;
        bool unmarkedFirst;
    };
    const Case cases[] = {{"all marked", false}, {"one without the marker", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Terminal& t = connectTerminal();
        const RtpPacket first = RtpPacket().type(Audio).payloadByte(8).body(100);
        deliver(t, c.unmarkedFirst ? first.unmarked() : first.bytes());
        int number = 1;
        const Bytes held = openFrame(number, 8);
        deliver(t, held);
        const Bytes end = RtpPacket().number(number).type(VideoP).flag(End).body(10).bytes();
        deliver(t, end);
        // 7840 bytes held: 8544 free, of which (16384 - 7840 - 12) * 14 / 18.
        EXPECT_EQ(t.readOffered.back(), 6636u);
        EXPECT_EQ(t.frames, (std::vector<Bytes>{first.bytes(), concat({held, end})}));
    }
}

// Many frames of video and audio, some without markers, cut into reads of
// random sizes: what remains after each frame moves to the start of the same
// or (after an I-frame) the other buffer, and every frame still comes out
// byte for byte.
TEST_F(TerminalConnection, LongStreamCutAtRandomComesOutFrameByFrame) {
    startService();
    Terminal& t = connectTerminal();
    std::mt19937 rng(808);
    std::uniform_int_distribution<int> pSize(300, 4000);
    std::uniform_int_distribution<int> readSize(1, 3000);
    Bytes sent;
    std::vector<Bytes> expected;
    int number = 0;
    for (int i = 0; i < 60; ++i) {
        int type = i % 3 == 2 ? Audio : (i % 15 == 0 ? VideoI : VideoP);
        int length = type == Audio ? 160 : (type == VideoI ? 20000 : pSize(rng));
        bool marked = i % 4 != 1;
        int sentNumber = number;
        Bytes frame;
        orvtest::appendFrame(frame, number, type, length);
        expected.push_back(frame);
        if (!marked) {
            frame.clear();
            orvtest::appendFrame(frame, sentNumber, type, length, 950, false);
        }
        sent.insert(sent.end(), frame.begin(), frame.end());
    }

    for (size_t at = 0; at < sent.size();) {
        size_t next = std::min(sent.size(), at + static_cast<size_t>(readSize(rng)));
        deliver(t, slice(sent, at, next));
        at = next;
    }

    ASSERT_EQ(t.frames.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(t.frames[i], expected[i]) << "frame " << i;
    EXPECT_TRUE(t.dataErrors.empty());
}

TEST_F(TerminalConnection, FirstAcceptedPacketMakesItReadyBeforeAnyFrameIsDelivered) {
    startService();
    Terminal& t = connectTerminal();
    EXPECT_EQ(t.connection->GetStreamInfo().targetType, "0");
    EXPECT_EQ(t.connection->getUrl(), "");

    deliver(t, RtpPacket().channel(1).type(VideoI).body(20).bytes());
    deliver(t, RtpPacket().number(1).channel(1).type(VideoP).body(20).bytes());

    EXPECT_EQ(t.events, (std::vector<std::string>{"ready", "frame", "frame"}));
    EXPECT_EQ(t.readyInfo.state, "1");
    EXPECT_EQ(t.readyInfo.simNumber, "012345678901");
    EXPECT_EQ(t.readyInfo.channel, "1");
    EXPECT_EQ(t.connection->getUrl(), "/012345678901/1");
}

TEST_F(TerminalConnection, FirstPacketOpeningAFrameMakesItReadyAtOnce) {
    startService();
    Terminal& t = connectTerminal();
    deliver(t, RtpPacket().type(VideoI).flag(Begin).body(20).bytes());
    EXPECT_EQ(t.events, std::vector<std::string>{"ready"});
    deliver(t, RtpPacket().number(1).type(VideoI).flag(End).body(20).bytes());
    EXPECT_EQ(t.events, (std::vector<std::string>{"ready", "frame"}));
}

TEST_F(TerminalConnection, BadPacketClosesWithTheCheckNameAndTheParserText) {
    startService();
    const Bytes good0 = RtpPacket().type(VideoP).body(10).bytes();
    const Bytes good1 = RtpPacket().number(1).type(VideoP).body(10).bytes();
    struct Case {
        std::vector<Bytes> before;
        Bytes bad;
        const char* field;
        const char* message;
    };
    const Case cases[] = {
        {{good0}, RtpPacket().number(1).headByte(0x80).bytes(), "Head", "RTP error:"},
        {{good0, good1}, RtpPacket().number(3).type(VideoP).bytes(), "Package number",
         "RTP error:package number last=1, current=3"},
        {{good0}, RtpPacket().number(1).sim({{0x01, 0x23, 0x45, 0x67, 0x89, 0x02}}).bytes(), "Simcard",
         "RTP error:sim number last=012345678901, current=012345678902"},
        {{good0}, RtpPacket().number(1).channel(2).bytes(), "Channel", "RTP error:channel last=1, current=2"},
        {{good0}, RtpPacket().number(1).type(5).bytes(), "Datatype", "RTP error:dataType =5"},
        {{}, RtpPacket().flag(End).bytes(), "Package", "RTP error:partFlag last=-1, current=2"},
        {{good0}, RtpPacket().number(1).declaredLen(951).bytes(), "Length", "RTP error:dataLen :951"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        Terminal& t = connectTerminal();
        // Behind the bad packet, one that would be accepted had it been examined.
        const int next = static_cast<int>(c.before.size());
        Bytes behind = RtpPacket().number(next).type(VideoP).body(10).bytes();
        std::vector<Bytes> parts = c.before;
        parts.push_back(c.bad);
        parts.push_back(behind);
        deliver(t, concat(parts));

        ASSERT_TRUE(runUntil([&] { return closed(t); }));
        EXPECT_EQ(t.dataErrors, std::vector<std::string>{c.field});
        EXPECT_EQ(t.connection->GetStreamInfo().message, c.message);
        EXPECT_EQ(t.frames, c.before) << "frames before the bad packet stay delivered, none after";
        EXPECT_TRUE(t.peer.waitClosed(Millis(2000)));
    }
}

TEST_F(TerminalConnection, CurrentFlowCountsTheBytesSinceThePreviousCall) {
    startService();
    Terminal& t = connectTerminal();
    Bytes packet = RtpPacket().type(VideoP).body(70).bytes();
    deliver(t, packet);
    EXPECT_EQ(t.connection->getCurrentFlow(), 100);
    deliver(t, slice(RtpPacket().number(1).type(VideoP).body(70).bytes(), 0, 45));
    EXPECT_EQ(t.connection->getCurrentFlow(), 45);
    EXPECT_EQ(t.connection->getCurrentFlow(), 0);
}

// A frame that never ends fills the read buffer up to setting:buffer.read.max.
TEST_F(TerminalConnection, FullReadBufferClosesUnlessTheTerminalIsAPlaybackOne) {
    struct Case {
        const char* service;
        bool staysOpen;
    };
    const Case cases[] = {{"Playback_RTP", true}, {"RealStream_RTP", false}, {"Talkback_RTP", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.service);
        AppSetting::Instance()->readbufferMax = 16384;
        startService(c.service);
        Terminal& t = connectTerminal();
        Bytes endless;
        int number = 0;
        for (int i = 0; i < 24; ++i) {
            endless = concat({endless, RtpPacket().number(number++).flag(i == 0 ? Begin : Middle).body(950).bytes()});
        }

        // No assertion may leave the test while standard error is captured.
        testing::internal::CaptureStderr();
        bool refused = t.peer.send(std::string(endless.begin(), endless.end())) &&
                       runUntil([&] { return t.allocations > 0 && t.lastOffered == 0; });
        // Run the loop on a timer for a while: a terminal that keeps asking
        // for memory it cannot get would show as many allocations.
        int allocationsAtRefusal = t.allocations;
        int ticks = 0;
        auto timer = _loop->resource<uvw::TimerHandle>();
        timer->on<uvw::TimerEvent>([&](uvw::TimerEvent&, uvw::TimerHandle& handle) {
            if (++ticks < 30) return;
            handle.close();
            _loop->stop();
        });
        timer->start(10, 10);
        _loop->run();
        std::string errors = testing::internal::GetCapturedStderr();

        ASSERT_TRUE(refused) << "no read was refused";
        EXPECT_EQ(ticks, 30);
        EXPECT_LE(t.allocations - allocationsAtRefusal, 1) << "the loop keeps asking for a read buffer";
        EXPECT_TRUE(t.frames.empty());
        EXPECT_TRUE(t.dataErrors.empty());
        EXPECT_EQ(orvtest::countIn(errors, "playback readbuffer full"), 1) << errors;
        if (c.staysOpen) {
            EXPECT_FALSE(closed(t));
            EXPECT_EQ(t.connection->GetStreamInfo().message, "");
            EXPECT_EQ(orvtest::countIn(errors, "Read buffer full!"), 0) << errors;
            EXPECT_FALSE(t.peer.waitClosed(Millis(100)));
        } else {
            EXPECT_TRUE(closed(t));
            EXPECT_EQ(t.connection->GetStreamInfo().message, "Buffer full(r)!");
            EXPECT_EQ(orvtest::countIn(errors, "Read buffer full!"), 1) << errors;
            EXPECT_TRUE(t.peer.waitClosed(Millis(2000)));
        }
        stopService();
    }
}

TEST_F(TerminalConnection, TerminalIsFoundByItsExactUrlOnly) {
    startService();
    Terminal& ten = connectTerminal();
    Terminal& silent = connectTerminal();
    deliver(ten, RtpPacket().channel(10).body(5).bytes());

    EXPECT_EQ(_service->GetRtpServiceByUrl("/012345678901/10"), ten.connection);
    EXPECT_EQ(_service->GetRtpServiceByUrl("/012345678901/1"), nullptr);
    EXPECT_EQ(_service->GetRtpServiceByUrl("/012345678901/100"), nullptr);
    EXPECT_EQ(_service->GetRtpServiceByUrl(""), silent.connection) << "no packet yet: empty URL";
}

// A playback terminal fed read by read the way the event loop feeds it: each
// read asks OnAlloc for memory and takes at most what it is offered, so the
// test decides where every read ends.
class FedTerminal {
public:
    explicit FedTerminal(std::shared_ptr<uvw::Loop> loop)
        : _loop(std::move(loop)),
          _tcp(_loop->resource<uvw::TCPHandle>()),
          _connection(std::make_shared<orv::Rtp808Protocol>(_loop, _tcp, "Playback_RTP")) {
        _connection->SetOnDataCallback([this](char* data, int len) { frames.emplace_back(data, data + len); });
        _connection->SetOnDataErrorCallback([this](const std::string& field) { dataErrors.push_back(field); });
    }
    ~FedTerminal() {
        _tcp->close();
        _loop->run();
    }

    // Reads the bytes, each read taking at most take(offered) of them; false
    // as soon as a read is refused (no memory offered).
    bool read(const Bytes& bytes, const std::function<size_t(size_t offered)>& take) {
        for (size_t at = 0; at < bytes.size();) {
            uv_buf_t buf{nullptr, 0};
            _connection->OnAlloc(&buf, 65536);
            if (buf.len == 0) return false;
            const size_t n = std::min({take(buf.len), static_cast<size_t>(buf.len), bytes.size() - at});
            memcpy(buf.base, bytes.data() + at, n);
            _connection->OnRecvData(static_cast<int>(n));
            _connection->OnData(buf.base, static_cast<int>(n));
            at += n;
        }
        return true;
    }

    static size_t whole(size_t offered) { return offered; }

    std::vector<Bytes> frames;
    std::vector<std::string> dataErrors;

private:
    std::shared_ptr<uvw::Loop> _loop;
    std::shared_ptr<uvw::TCPHandle> _tcp;
    std::shared_ptr<orv::Rtp808Protocol> _connection;
};

class TerminalReadCeiling : public ::testing::Test {
protected:
    // Marker repairs write a debug line each and a terminal without a room an
    // error line; keep them out of the output.
    void SetUp() override {
        _level = orv::Log::getCurrentLevel();
        orv::Log::setCurrentLevel(static_cast<orv::LogLevel>(orv::LogError + 1));
    }
    void TearDown() override { orv::Log::setCurrentLevel(_level); }

    orvtest::ConnectionSettings _settings;
    std::shared_ptr<uvw::Loop> _loop = uvw::Loop::create();
    orv::LogLevel _level = orv::LogDebug;
};

struct TerminalStream {
    Bytes sent;
    // Each with every packet marked, as the room gets it.
    std::vector<Bytes> frames;
};

// Frames of every data type that take, with their markers, from one packet up
// to half the ceiling: a quarter of them just half, a quarter from a quarter
// to a half; packets of random body sizes (down to none), none, some or all
// sent without the marker; and a closing frame long enough to be examined
// with nothing behind it.
TerminalStream randomStream(std::mt19937& rng, int ceiling, int frameCount) {
    auto uniform = [&rng](int from, int to) { return std::uniform_int_distribution<int>(from, to)(rng); };
    TerminalStream stream;
    const int unmarkedPercent = uniform(0, 4) * 25;
    int number = uniform(0, 65535);
    for (int i = 0; i <= frameCount; ++i) {
        const bool closing = i == frameCount;
        const int type = closing ? VideoP : uniform(VideoI, 4);
        const int head = RtpPacket().type(type).headLen();
        int size = head + 10;
        if (!closing) {
            const int kind = uniform(0, 3);
            size = kind == 0 ? ceiling / 2 : kind == 1 ? uniform(ceiling / 4, ceiling / 2) : uniform(head, ceiling / 4);
        }
        const int maxBody = uniform(0, 3) ? uniform(0, 950) : 950;
        Bytes frame;
        for (int left = size; left >= head;) {
            const bool first = frame.empty();
            const int body = std::min(maxBody, left - head);
            left -= head + body;
            const bool last = left < head;
            RtpPacket packet = RtpPacket().number(number).type(type).body(body);
            packet.flag(first ? (last ? All : Begin) : (last ? End : Middle));
            if (type == Audio) packet.payloadByte(8);
            number = (number + 1) & 0xFFFF;
            const Bytes marked = packet.bytes();
            frame.insert(frame.end(), marked.begin(), marked.end());
            const bool sendMarked = closing || uniform(0, 99) >= unmarkedPercent;
            const Bytes sent = sendMarked ? marked : packet.unmarked();
            stream.sent.insert(stream.sent.end(), sent.begin(), sent.end());
        }
        stream.frames.push_back(frame);
    }
    return stream;
}

// Small ceilings, streams of frames up to half the ceiling with their markers,
// read in random splits, half of the reads taking all they are offered: every
// frame is taken and comes out as sent, with its markers. Marker repair and
// the move after an I-frame leave buffer sizes that are no multiple of the
// growth step, and a read that fills the buffer may end in a packet without
// the marker.
TEST_F(TerminalReadCeiling, FramesUpToHalfTheCeilingAreTakenWhateverTheMarkersAndReads) {
    for (int ceiling : {16384, 20000, 32768, 40960}) {
        AppSetting::Instance()->readbufferMax = ceiling;
        for (uint32_t seed = 1; seed <= 20; ++seed) {
            std::mt19937 rng(seed);
            const TerminalStream stream = randomStream(rng, ceiling, 20);
            FedTerminal t(_loop);
            std::uniform_int_distribution<int> coin(0, 1);
            const bool allRead = t.read(stream.sent, [&](size_t offered) {
                return coin(rng) ? offered : std::uniform_int_distribution<size_t>(1, offered)(rng);
            });
            const std::string where = "ceiling " + std::to_string(ceiling) + ", seed " + std::to_string(seed);
            ASSERT_TRUE(allRead) << where << ": a read was refused after " << t.frames.size() << " of "
                                 << stream.frames.size() << " frames";
            ASSERT_EQ(t.dataErrors, std::vector<std::string>{}) << where;
            ASSERT_EQ(t.frames.size(), stream.frames.size()) << where;
            for (size_t i = 0; i < stream.frames.size(); ++i) {
                ASSERT_EQ(t.frames[i], stream.frames[i]) << where << ", frame " << i;
            }
        }
    }
}

// A read that fills the buffer right up to the ceiling could end the frame in
// progress with its first packet without the marker, and the marker found no
// room: nothing before the frame could be dropped to make some. The small
// frames behind it may lack their markers too.
TEST_F(TerminalReadCeiling, EndWithoutMarkerOfAHeldFrameIsTakenWithTheFramesBehindIt) {
    AppSetting::Instance()->readbufferMax = 16384;
    struct Case {
        const char* behind;
        bool everyOtherUnmarked;
    };
    const Case cases[] = {{"all marked", false}, {"every other without the marker", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behind);
        FedTerminal t(_loop);
        int number = 0;
        const Bytes held = openFrame(number, 8);
        ASSERT_EQ(held.size(), 7840u);
        const RtpPacket end = RtpPacket().number(number++).type(VideoP).flag(End).body(10);
        std::vector<Bytes> expected{concat({held, end.bytes()})};
        Bytes rest = end.unmarked();
        // More than the 8,544 bytes left below the ceiling.
        for (int i = 0; i < 90; ++i) {
            const RtpPacket small = RtpPacket().number(number++).type(Audio).payloadByte(8).body(81);
            expected.push_back(small.bytes());
            rest = concat({rest, c.everyOtherUnmarked && i % 2 ? small.unmarked() : small.bytes()});
        }

        EXPECT_TRUE(t.read(held, FedTerminal::whole));
        EXPECT_TRUE(t.read(rest, FedTerminal::whole)) << "refused after " << t.frames.size() << " frames";
        EXPECT_TRUE(t.frames == expected) << t.frames.size() << " frames of " << expected.size();
        EXPECT_TRUE(t.dataErrors.empty());
    }
}

// An I-frame followed by one byte of the next frame moves that byte to the
// other buffer, which then grows from one byte in steps: the step that would
// pass the ceiling is cut short at it, so a frame larger than half the
// ceiling is still taken.
TEST_F(TerminalReadCeiling, LastGrowthStepStopsAtTheCeiling) {
    for (int ceiling : {16384, 20000, 40960}) {
        SCOPED_TRACE(ceiling);
        AppSetting::Instance()->readbufferMax = ceiling;
        FedTerminal t(_loop);
        int number = 0;
        Bytes iFrame;
        orvtest::appendFrame(iFrame, number, VideoI, 8191 - 9 * 30);
        ASSERT_EQ(iFrame.size(), 8191u);
        Bytes pFrame;
        orvtest::appendFrame(pFrame, number, VideoP, ceiling * 83 / 100);

        EXPECT_TRUE(t.read(concat({iFrame, pFrame}), FedTerminal::whole))
            << "refused after " << t.frames.size() << " frames";
        EXPECT_TRUE(t.frames == (std::vector<Bytes>{iFrame, pFrame}));
    }
}

}  // namespace
