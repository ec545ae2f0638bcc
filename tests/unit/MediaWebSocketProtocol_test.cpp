// The web-player connection on a private loop: a listener accepts a plain
// TCP peer, the tests hand the connection its reads the way the loop does
// (free tail handed out, bytes copied in, OnData), so that every cut of the
// byte stream is exact, and read what it writes at the peer.
#include "MediaWebSocketProtocol.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AppSetting.h"
#include "BaseService.h"
#include "ClosingSocket.h"
#include "MediaWebSocketService.h"
#include "orvrtp.h"
#include "orvtest.h"
#include "orvmedia.h"
#include "players.h"
#include "rawplayer.h"

using orvtest::clientFrame;
using orvtest::Millis;
using orvtest::RtpPacket;

namespace {

constexpr int Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10, Continuation = 0;
// The talk test reads the saved web audio at the talk directory plus this path plus ".web.audio";
// since the path starts with a slash, that path holds a doubled slash.
const std::string kRoomUrl = "/012345678901/1";

// A web-player connection with its protected state in reach.
class Probe : public orv::MediaWebSocketProtocol {
public:
    using MediaWebSocketProtocol::MediaWebSocketProtocol;

    // Enters a room without a play request.
    void join() {
        // With both fields set, binary frames reach the audio callback.
        // StrayFramesAreDroppedUnanswered drops a binary frame before join() and hands the same
        // frame on after it.
        _roomKey = "ROOM";
        _url = kRoomUrl;
    }
    // The count of bytes held in _readParam's buffer. Tests expect 0 once a read ended on a frame
    // boundary or the request bytes were used up.
    int filled() const { return _readParam.second; }
    size_t readBufferSize() const { return _readParam.first.size(); }
    WEBSOCKET_STATUS status() const { return _status; }
    const std::string& clientIp() const { return _clientIp; }
    // Bytes queued for writing. Tests fill it with writeData until a byte bound is reached or
    // writeData returns -3.
    int64_t backlog() const { return _writeBufferSize; }

    // The reads the loop would make of these bytes: each fills the free tail
    // handed out. False once no tail was handed out.
    bool read(const std::string& bytes) {
        // The do-while makes at least one OnAlloc/OnData pair even for an empty string. A string
        // longer than the tail handed out is split into several reads, as the loop would split it.
        size_t at = 0;
        do {
            uv_buf_t buf{nullptr, 0};
            OnAlloc(&buf, 65536);
            // No free tail was handed out. Tests whose connection closes in the middle of a read
            // do not assert on this result.
            if (buf.len == 0) return false;
            // n is bounded by the tail and by what is left. With tails of 65536 bytes, a
            // 200000-byte string would take four calls: three of 65536 and one of 3392.
            size_t n = std::min(buf.len, bytes.size() - at);
            memcpy(buf.base, bytes.data() + at, n);
            OnData(buf.base, static_cast<int>(n));
            at += n;
        } while (at < bytes.size());
        return true;
    }
};

std::string audioPacket(int payloadLength, int number = 0) {
    // The frame-reader cases count on the packet being payloadLength bytes long: a 60-byte packet
    // makes a 66-byte masked frame.
    std::vector<uint8_t> bytes =
        RtpPacket().type(3).payloadByte(8).number(number).body(payloadLength - 26).bytes();
    return std::string(bytes.begin(), bytes.end());
}

// A terminal frame as the room hands it on: a video I-frame packet and len - 30 body bytes.
std::string iFrame(int len) {
    std::vector<uint8_t> bytes = RtpPacket().type(0).body(len - 30).bytes();
    return std::string(bytes.begin(), bytes.end());
}

class WebSocketConnection : public ::testing::Test {
protected:
    void SetUp() override {
        orv::Log::setCurrentLevel(orv::LogDebug);
        AppSetting* setting = AppSetting::Instance();
        // Talk audio is saved under this test's own settings directory.
        // TalkAudioFromTheWebIsSavedFromTheFrameOnly reads the file there, and
        // NoFrameIsHandledOnceTheConnectionAskedToClose expects the directory empty.
        setting->holdTalkWebPath = _settings.dir() + "/talk/";
        setting->holdTalkWeb = true;
    }

    void TearDown() override { reset(); }

    // Ends the connection, the listener and the loop, for the next case of a table.
    void reset() {
        // The loop is drained while _probe, _service and _loop still hold their objects, so
        // closing handles run against live connections. Only then are the objects released, in
        // this order.
        if (_service) _service->Shutdown();
        if (_loop) {
            EXPECT_TRUE(orvtest::closeAllAndDrain(*_loop));
        }
        _probe.reset();
        _service.reset();
        _loop.reset();
        // The peer socket and both byte stores are emptied too, so the next case of a table starts
        // with no leftover bytes.
        _peer.close();
        _peerPending.clear();
        _delivered.clear();
    }

    // Accepts the peer on a listener of the given service name.
    Probe& open(const std::string& serviceName = "RealStream_WEB") {
        // Each open() makes a new loop and a free port, so the cases of a table share no listener
        // or connection.
        _loop = uvw::Loop::create();
        int port = orvtest::freePort();
        _service = std::make_unique<orv::BaseService>(serviceName, port, _loop);
        _service->Init([](std::shared_ptr<uvw::Loop> loop, std::shared_ptr<uvw::TCPHandle> tcp,
                          const std::string& name) -> orv::BaseProtocol* { return new Probe(loop, tcp, name); });
        EXPECT_TRUE(_peer.connect(port));
        EXPECT_TRUE(orvtest::runUntil(*_loop, [&] { return !_service->Clients().empty(); }));
        // back() is the connection just accepted. The loop above waited until the list was no
        // longer empty.
        _probe = std::static_pointer_cast<Probe>(_service->Clients().back());
        // The callback copies each audio packet, so tests compare _delivered with the exact
        // packets they framed, in order.
        _probe->setOnAudioDataCallback([this](orv::IMediaClientConnection*, orv::BaseProtocol*, char* data, int len) {
            _delivered.emplace_back(data, static_cast<size_t>(len));
        });
        return *_probe;
    }

    // open() and the handshake with the sample key.
    Probe& openUpgraded(const std::string& serviceName = "RealStream_WEB") {
        Probe& probe = open(serviceName);
        // Peer bytes are consumed up to the end of the upgrade answer. A later peerFrame() then
        // starts on a frame boundary.
        EXPECT_TRUE(probe.read(orvtest::upgradeRequest()));
        EXPECT_EQ(peerTake(orvtest::upgradeAnswer(orvtest::kSampleAccept).size()),
                  orvtest::upgradeAnswer(orvtest::kSampleAccept));
        return probe;
    }

    // The next n bytes the peer receives (fewer when they did not come in time).
    std::string peerTake(size_t n, Millis timeout = Millis(5000)) {
        // Bytes beyond n stay in _peerPending for the next call. On a timeout, fewer than n bytes
        // are returned and only those are erased.
        orvtest::runUntil(*_loop, [&] {
            _peerPending += _peer.recvAvailable();
            return _peerPending.size() >= n;
        }, timeout);
        std::string taken = _peerPending.substr(0, n);
        _peerPending.erase(0, taken.size());
        return taken;
    }

    // Everything the peer has received by now, after the loop has run a little.
    std::string peerAll() {
        orvtest::runFor(*_loop, Millis(20));
        _peerPending += _peer.recvAvailable();
        // exchange hands back everything gathered and leaves _peerPending empty.
        return std::exchange(_peerPending, std::string());
    }

    // True once the connection closed the socket; bytes before the end are kept.
    bool peerClosed(Millis timeout = Millis(5000)) {
        bool closed = false;
        orvtest::runUntil(*_loop, [&] {
            char buffer[65536];
            // With MSG_DONTWAIT, recv returns data, 0 on the peer's orderly end, or -1 when
            // nothing is there yet. Only 0 ends the wait, and data read meanwhile is kept for the
            // test to compare.
            ssize_t n = ::recv(_peer.fd(), buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n > 0) _peerPending.append(buffer, static_cast<size_t>(n));
            closed = n == 0;
            return closed;
        }, timeout);
        return closed;
    }

    // The frame the peer receives next, split into header and payload.
    orvtest::ServerFrame peerFrame() {
        orvtest::ServerFrame frame;
        frame.header = peerTake(2);
        if (frame.header.size() < 2) return frame;
        frame.first = static_cast<uint8_t>(frame.header[0]);
        // Server frames are unmasked, so the header is two bytes plus an extended length. A low
        // 7-bit value of 126 adds 2 length bytes and 127 adds 8, read big-endian: bytes 0x00 0x7E
        // give 126.
        uint64_t n = static_cast<uint8_t>(frame.header[1]) & 0x7F;
        if (n >= 126) {
            std::string extended = peerTake(n == 126 ? 2 : 8);
            frame.header += extended;
            n = 0;
            for (char c : extended) n = (n << 8) | static_cast<uint8_t>(c);
        }
        frame.payload = peerTake(n);
        return frame;
    }

    orvtest::ConnectionSettings _settings;
    std::shared_ptr<uvw::Loop> _loop;
    std::unique_ptr<orv::BaseService> _service;
    std::shared_ptr<Probe> _probe;
    orvtest::TcpClient _peer;
    std::string _peerPending;
    std::vector<std::string> _delivered;
};

// A control request without its keys: the connection answers -1007 and
// closes, which shows that a text frame reached the request protocol.
const std::string kBadControl = "{\"data\":{\"msgHead\":{\"msgID\":50002},\"msgBody\":{}}}";

}  // namespace

// ---- Handshake ----

TEST_F(WebSocketConnection, UpgradeCutAnywhereIsAnsweredOnceWithTheWholeKey) {
    // key and value are offsets into the request, so the cuts land inside the header name and
    // inside the key value, wherever upgradeRequest puts them.
    const std::string request = orvtest::upgradeRequest();
    const size_t key = request.find("Sec-WebSocket-Key");
    const size_t value = request.find(orvtest::kSampleKey);
    struct Case {
        const char* name;
        std::vector<size_t> cuts;
    };
    const Case cases[] = {
        {"one read", {}},
        {"inside the request line", {7}},
        {"inside the key header name", {key + 9}},
        {"inside the key value", {value + 5}},
        {"inside the key value, byte by byte", {value + 1, value + 2, value + 3, value + 20}},
        {"before the blank line", {request.size() - 2}},
    };
    // After each partial piece the request is still unanswered and filled() stays 0: the request
    // bytes are not kept in the read buffer between reads.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Probe& probe = open();
        size_t from = 0;
        for (size_t cut : c.cuts) {
            ASSERT_TRUE(probe.read(request.substr(from, cut - from)));
            EXPECT_EQ(probe.status(), WEBSOCKET_INIT);
            EXPECT_EQ(probe.filled(), 0);
            from = cut;
        }
        ASSERT_TRUE(probe.read(request.substr(from)));
        EXPECT_EQ(probe.status(), SEND_HANDSHAKE);
        EXPECT_EQ(peerAll(), orvtest::upgradeAnswer(orvtest::kSampleAccept));
        // Every case needs a new loop and listener, since the upgraded connection cannot take a
        // second request.
        reset();
    }
}

TEST_F(WebSocketConnection, HeaderNamesMatchInAnyCase) {
    // Four spellings of the key header: the upgrade is answered for each. The lowercase
    // x-forwarded-for is also taken as the client address.
    for (const char* name : {"Sec-WebSocket-Key", "sec-websocket-key", "SEC-WEBSOCKET-KEY", "Sec-Websocket-Key"}) {
        SCOPED_TRACE(name);
        Probe& probe = open();
        ASSERT_TRUE(probe.read(orvtest::upgradeRequest(std::string(name) + ": " + orvtest::kSampleKey, "/live",
                                                       "x-forwarded-for: 10.9.9.9\r\n")));
        EXPECT_EQ(peerAll(), orvtest::upgradeAnswer(orvtest::kSampleAccept));
        EXPECT_EQ(probe.status(), SEND_HANDSHAKE);
        EXPECT_EQ(probe.clientIp(), "10.9.9.9");
        reset();
    }
}

TEST_F(WebSocketConnection, KeyIsTakenWithoutTheBlanksAroundIt) {
    const std::string key = orvtest::kSampleKey;
    // Trailing spaces, a tab, and blanks on both sides. The answer must match kSampleAccept, so
    // the blanks were not part of the hashed key.
    for (const std::string& value : {key + "   ", key + "\t", " \t" + key + " \t "}) {
        SCOPED_TRACE("[" + value + "]");
        open();
        ASSERT_TRUE(_probe->read(orvtest::upgradeRequest("Sec-WebSocket-Key:" + value)));
        EXPECT_EQ(peerAll(), orvtest::upgradeAnswer(orvtest::kSampleAccept));
        reset();
    }
}

TEST_F(WebSocketConnection, RequestWithoutAKeyIsRefusedWith400AndClosed) {
    const char* const badRequest = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    struct Case {
        const char* name;
        std::string keyHeader;
    };
    // Each case lacks a usable key. The last one shows the name must match whole, not as a prefix.
    const Case cases[] = {
        {"no key header", "X-Other: 1"},
        {"empty key", "Sec-WebSocket-Key:"},
        {"key of blanks", "Sec-WebSocket-Key:   "},
        // A name misspelt is no key either.
        {"other header of a similar name", std::string("Sec-WebSocket-Keys: ") + orvtest::kSampleKey},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        orvtest::OutputCapture output;
        Probe& probe = open();
        // The result is not asserted, since the connection closes in this read.
        probe.read(orvtest::upgradeRequest(c.keyHeader));
        EXPECT_TRUE(peerClosed());
        // The 400 answer is the only thing the peer receives before the end of the stream.
        EXPECT_EQ(_peerPending, badRequest);
        EXPECT_NE(probe.status(), SEND_HANDSHAKE);
        EXPECT_EQ(probe.GetStreamInfo().message, "Error connect");
        EXPECT_TRUE(output.waitErr("upgrade request without Sec-WebSocket-Key"));
        reset();
    }
}

TEST_F(WebSocketConnection, MalformedRequestClosesWithErrorConnect) {
    orvtest::OutputCapture output;
    Probe& probe = open();
    // An unparsable request line gets no HTTP answer at all. The close comes with the assertion
    // log line and the "Error connect" message.
    probe.read("NOT HTTP AT ALL\r\n\r\n");
    EXPECT_TRUE(peerClosed());
    EXPECT_EQ(_peerPending, "");
    EXPECT_EQ(probe.GetStreamInfo().message, "Error connect");
    EXPECT_TRUE(output.waitErr("ORVANTA_ASSERT_RETURN: -1"));
}

TEST_F(WebSocketConnection, PeerThatNeverUpgradesTimesOutWithoutAFrame) {
    // It waits for an HTTP answer: neither the time-out reply nor a Close
    // frame may come in its place.
    Probe& probe = open();
    // No blank line, so the request never completes. CheckTimeout(1) is true after 20 ms with a
    // limit of 1.
    ASSERT_TRUE(probe.read("GET /live HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    orvtest::runFor(*_loop, Millis(20));
    ASSERT_TRUE(probe.CheckTimeout(1));
    probe.Close();
    EXPECT_TRUE(peerClosed());
    // The peer gets neither a reply nor a Close frame before the socket ends.
    EXPECT_EQ(_peerPending, "");
}

TEST_F(WebSocketConnection, BytesBehindTheUpgradeRequestInItsReadAreLost) {
    Probe& probe = open();
    // The bad control request and the Close frame sit in the same read as the upgrade. Only the
    // upgrade is answered, and the connection stays open.
    ASSERT_TRUE(probe.read(orvtest::upgradeRequest() + clientFrame(Text, kBadControl) + clientFrame(Close, "")));
    EXPECT_EQ(peerAll(), orvtest::upgradeAnswer(orvtest::kSampleAccept));
    EXPECT_EQ(probe.filled(), 0);
    // The reader starts clean with the next read.
    ASSERT_TRUE(probe.read(clientFrame(Text, kBadControl)));
    EXPECT_EQ(orvtest::replyCode(peerFrame().payload), -1007);
    EXPECT_TRUE(peerClosed());
}

TEST_F(WebSocketConnection, BytesBehindARequestWithoutUpgradeHeadersAreLost) {
    Probe& probe = open();
    // No Upgrade or Connection header, only the key: the request is still answered as an upgrade,
    // and the text frame behind it is dropped.
    const std::string request =
        std::string("GET /live HTTP/1.1\r\nSec-WebSocket-Key: ") + orvtest::kSampleKey + "\r\n\r\n";
    ASSERT_TRUE(probe.read(request + clientFrame(Text, kBadControl)));
    EXPECT_EQ(peerAll(), orvtest::upgradeAnswer(orvtest::kSampleAccept));
    EXPECT_EQ(probe.filled(), 0);
    // The reader starts clean with the next read.
    ASSERT_TRUE(probe.read(clientFrame(Text, kBadControl)));
    EXPECT_EQ(orvtest::replyCode(peerFrame().payload), -1007);
}

TEST_F(WebSocketConnection, ForwardedForBecomesTheLogAddressWithControlBytesEscaped) {
    orvtest::OutputCapture output;
    Probe& probe = open();
    // The whole header value, both addresses, becomes clientIp and the log prefix.
    // GetStreamInfo().ip keeps the socket's own address.
    ASSERT_TRUE(probe.read(orvtest::upgradeRequest(std::string("Sec-WebSocket-Key: ") + orvtest::kSampleKey, "/live",
                                                   "X-Forwarded-For: 10.1.1.1, 10.2.2.2\r\n")));
    EXPECT_EQ(probe.clientIp(), "10.1.1.1, 10.2.2.2");
    EXPECT_EQ(probe.GetStreamInfo().ip, "127.0.0.1");
    EXPECT_TRUE(output.waitOut("change ip :10.1.1.1, 10.2.2.2\n"));
    EXPECT_TRUE(output.waitOut("[10.1.1.1, 10.2.2.2:"));

    // Whatever the parser lets through, a CR, LF or escape sequence in the
    // value is written as text.
    const std::string forged = "1.2.3.4\r\n\x1b[0mD forged\x7f";
    // Control bytes, including 0x7F, become \xHH text. In the second string, bytes at or above
    // 0x80 pass through unchanged.
    EXPECT_EQ(orv::LogText(forged), "1.2.3.4\\x0D\\x0A\\x1B[0mD forged\\x7F");
    EXPECT_EQ(orv::LogText("10.0.0.1, ::1 \xe4\xb8\xad"),
              "10.0.0.1, ::1 \xe4\xb8\xad");
}

TEST_F(WebSocketConnection, ForwardedForWithControlBytesNeverReachesALogLineRaw) {
    Probe& probe = open();
    http_parser parser;
    http_parser_init(&parser, HTTP_REQUEST);
    parser.data = &probe;
    const std::string name = "X-Forwarded-For";
    const std::string value = "1.2.3.4\r\nE forged";
    // Handed over in pieces, as across reads.
    orv::MediaWebSocketProtocol::onHeaderField(&parser, name.data(), 9);
    orv::MediaWebSocketProtocol::onHeaderField(&parser, name.data() + 9, name.size() - 9);
    orv::MediaWebSocketProtocol::onHeaderValue(&parser, value.data(), 8);
    orv::MediaWebSocketProtocol::onHeaderValue(&parser, value.data() + 8, value.size() - 8);
    // For http_parser, a return of 1 from on_headers_complete means the request has no body to
    // parse.
    EXPECT_EQ(orv::MediaWebSocketProtocol::onHeadersComplete(&parser), 1);
    EXPECT_EQ(probe.clientIp(), "1.2.3.4\\x0D\\x0AE forged");
    EXPECT_EQ(probe.status(), PARSE_HEAD_COMPLETED);
}

// ---- Frame reader ----

TEST_F(WebSocketConnection, FramesCutAnywhereAreHandledWholeAndInOrder) {
    struct Case {
        const char* name;
        std::vector<int> payloads;
        std::vector<size_t> cuts;
    };
    // Worked cut positions: a 60-byte packet has a 2-byte header plus a 4-byte mask, so cut 4
    // falls in the mask. At 200 bytes the 16-bit length takes bytes 2-3 and the mask 4-7. At 65536
    // the 64-bit length takes 2-9 and the mask 10-13. 66+3 falls 3 bytes into the second frame's
    // header.
    const Case cases[] = {
        {"7-bit length, cut inside the mask", {60}, {4}},
        {"16-bit length, cut inside the length", {200}, {3}},
        {"16-bit length, cut inside the mask", {200}, {6}},
        {"64-bit length, cut inside the length", {65536}, {5}},
        {"64-bit length, cut inside the mask", {65536}, {12}},
        {"payload cut twice", {3000}, {100, 2000}},
        {"three frames in one read", {60, 300, 70000}, {}},
        {"second header cut", {60, 300}, {66 + 3}},
        {"lengths 125, 126, 65535, 65536", {125, 126, 65535, 65536}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Probe& probe = openUpgraded();
        probe.join();
        std::string stream;
        std::vector<std::string> packets;
        for (int payload : c.payloads) {
            // Each packet carries its index as its number, so an order swap would show in the
            // comparison with _delivered.
            packets.push_back(audioPacket(payload, static_cast<int>(packets.size())));
            stream += clientFrame(Binary, packets.back());
        }
        size_t from = 0;
        for (size_t cut : c.cuts) {
            ASSERT_TRUE(probe.read(stream.substr(from, cut - from)));
            from = cut;
        }
        // The last piece is read whatever its size; every packet must come out whole, in order,
        // with nothing left held.
        ASSERT_TRUE(probe.read(stream.substr(from)));
        EXPECT_EQ(_delivered, packets);
        EXPECT_EQ(probe.filled(), 0);
        reset();
    }
}

TEST_F(WebSocketConnection, EmptyFrameEndingAReadIsTakenAtOnce) {
    Probe& probe = openUpgraded();
    probe.join();
    // The empty frame leaves nothing held and is not handed on: _delivered later holds only the
    // next packet.
    ASSERT_TRUE(probe.read(clientFrame(Binary, "")));
    EXPECT_EQ(probe.filled(), 0);
    const std::string packet = audioPacket(100);
    ASSERT_TRUE(probe.read(clientFrame(Binary, packet)));
    EXPECT_EQ(_delivered, std::vector<std::string>{packet});
    EXPECT_EQ(probe.filled(), 0);
}

TEST_F(WebSocketConnection, PayloadLimitIsOneFrameOfTheLargestReadBuffer) {
    // 1024000 - 14: the largest payload whose frame fits the read buffer.
    Probe& probe = openUpgraded();
    probe.join();
    // A packet of 1023985 bytes in a 14-byte-header frame is taken. The "one byte more" case
    // below, at 1023986, is refused.
    const std::string largest = audioPacket(1023985);
    ASSERT_TRUE(probe.read(clientFrame(Binary, largest)));
    ASSERT_EQ(_delivered.size(), 1u);
    EXPECT_EQ(_delivered[0], largest);
    // Waiting 50 ms without the peer seeing an end shows the largest frame does not close the
    // connection.
    EXPECT_FALSE(peerClosed(Millis(50)));

    struct Case {
        const char* name;
        std::string header;
        const char* message;
    };
    // Only the 14 header bytes of each frame are sent. The close message quotes the declared
    // length in full, up to the largest unsigned 64-bit value.
    const Case cases[] = {
        {"one byte more", clientFrame(Binary, std::string(1023986, 'x')).substr(0, 14),
         "error websocket message length:1023986"},
        {"16-bit form below, 64-bit form above", std::string("\x82\xFF\x00\x00\x00\x00\x00\x0F\xA0\x00\x1\x2\x3\x4", 14),
         "error websocket message length:1024000"},
        {"top bit set", std::string("\x82\xFF\x80\x00\x00\x00\x00\x00\x00\x01\x1\x2\x3\x4", 14),
         "error websocket message length:9223372036854775809"},
        {"all bits set", std::string("\x82\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x1\x2\x3\x4", 14),
         "error websocket message length:18446744073709551615"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        Probe& next = openUpgraded();
        next.join();
        next.read(c.header);
        EXPECT_TRUE(peerClosed());
        EXPECT_EQ(next.GetStreamInfo().message, c.message);
    }
}

// Whatever the length check admits is taken however its bytes arrive: the
// largest frame, in reads of 1,000 bytes, at ceilings on and between steps.
TEST_F(WebSocketConnection, TheLargestFrameIsTakenInPiecesAtAnyCeiling) {
    // readbufferMax is changed on the shared AppSetting instance before open(), so the new
    // connection reads under that ceiling.
    for (int ceiling : {16384, 20000, 24576, 1024000}) {
        SCOPED_TRACE("ceiling " + std::to_string(ceiling));
        AppSetting::Instance()->readbufferMax = ceiling;
        Probe& probe = openUpgraded();
        probe.join();
        // ceiling - 15 mirrors the 1024000 case, where 1023985 passes. The frame is fed in
        // 1000-byte reads, each of which must get a free tail.
        const std::string largest = audioPacket(ceiling - 15);
        const std::string frame = clientFrame(Binary, largest);
        for (size_t at = 0; at < frame.size(); at += 1000) ASSERT_TRUE(probe.read(frame.substr(at, 1000))) << at;
        ASSERT_EQ(_delivered.size(), 1u);
        EXPECT_EQ(_delivered[0], largest);
        EXPECT_FALSE(peerClosed(Millis(20)));
        reset();
    }
}

// A text frame is a request: one of 16 KiB, or as much as the read ceiling
// holds, reaches the request protocol (a control request without its keys
// gets -1007); a longer one gets -1001 as soon as its header is in, whatever
// its payload (a binary frame of that length passes).
TEST_F(WebSocketConnection, TextFramesOverTheRequestCeilingAreRefusedAtTheirHeader) {
    struct Case {
        int ceiling;
        size_t length;
        int code;
    };
    // At a ceiling of 16384, 16369 bytes (16384 - 15) still reach the request protocol and one
    // more is refused. At 1024000, the request limit is what refuses.
    const Case cases[] = {
        {1024000, orv::kMaxRequestBytes, -1007},
        {1024000, orv::kMaxRequestBytes + 1, -1001},
        {1024000, 1023985, -1001},
        {16384, 16369, -1007},
        {16384, 16370, -1001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " bytes at a ceiling of " + std::to_string(c.ceiling));
        AppSetting::Instance()->readbufferMax = c.ceiling;
        Probe& probe = openUpgraded();
        const std::string frame = clientFrame(Text, orvtest::paddedTo(kBadControl, c.length));
        // Client frames carry a 4-byte mask. The header is 2+8+4 = 14 bytes above 65535 and 2+2+4
        // = 8 otherwise, so this checks that clientFrame used the form the length calls for.
        ASSERT_EQ(frame.size() - (c.length > 65535 ? 14 : 8), c.length);
        const bool refused = c.code == -1001;
        // A refused frame is sent as its header alone, frame.size() - length bytes: the -1001
        // answer must come before any payload.
        probe.read(refused ? frame.substr(0, frame.size() - c.length) : frame);
        const std::string text = orvtest::replyText(c.code, orv::GetErrorMessage(static_cast<orv::EErrorCode>(c.code)));
        EXPECT_EQ(peerFrame().payload, text);
        EXPECT_TRUE(peerClosed());
        // Only the refused cases record "Request too long!". The -1007 cases close for the bad
        // request instead.
        EXPECT_EQ(probe.GetStreamInfo().message == "Request too long!", refused);
        reset();
    }
}

TEST_F(WebSocketConnection, UnmaskedFramesAndReservedBitsClose) {
    const std::string packet = audioPacket(40);
    // An unmasked frame, then the three reserved bits set one at a time: 0x40, 0x20 and 0x10 in
    // the first byte.
    const std::string frames[] = {
        clientFrame(Binary, packet, false),
        clientFrame(Binary, packet, true, 0x40),
        clientFrame(Binary, packet, true, 0x20),
        clientFrame(Text, "{}", true, 0x10),
    };
    for (const std::string& frame : frames) {
        Probe& probe = openUpgraded();
        probe.join();
        // Two bytes carry the mask bit and the reserved bits, so the connection refuses the frame
        // before any payload comes.
        probe.read(frame.substr(0, 2));
        EXPECT_TRUE(peerClosed());
        // A Close frame with status 1002, protocol error.
        EXPECT_EQ(_peerPending, std::string("\x88\x02\x03\xEA", 4));
        EXPECT_EQ(probe.GetStreamInfo().message, "Error head!");
        EXPECT_TRUE(_delivered.empty());
        reset();
    }
}

TEST_F(WebSocketConnection, CloseFrameIsAnsweredWithStatus1000AndCloses) {
    Probe& probe = openUpgraded();
    // Its first two bytes are enough.
    probe.read(clientFrame(Close, "\x03\xE8").substr(0, 2));
    EXPECT_TRUE(peerClosed());
    // The reply echoes status 1000, and the recorded reason is the client's shutdown.
    EXPECT_EQ(_peerPending, std::string("\x88\x02\x03\xE8", 4));
    EXPECT_EQ(probe.GetStreamInfo().message, "Client shutdown!");
}

// ---- Closing ----

TEST_F(WebSocketConnection, PlayersCloseGetsTheFrameInFlightWholeThenTheRepliesAndTheCloseFrame) {
    Probe& probe = openUpgraded();
    probe.join();
    std::string frame = iFrame(100000);
    size_t written = 0;
    // 100000-byte I-frames are written until about 500 KB are queued, so most of them still wait
    // when the Close frame comes.
    for (; written < 1000 && probe.backlog() < 500000; ++written) ASSERT_GT(probe.writeData(frame.data(), 100000), 0);
    const std::string reply = "{\"reply\":1}";
    probe.sendMessage(reply.data(), static_cast<int>(reply.size()));
    ASSERT_TRUE(probe.read(clientFrame(Close, "\x03\xE8")));
    // The connection ends at once, its close reported, while the peer has
    // not read a byte of what is left.
    ASSERT_TRUE(orvtest::runUntil(*_loop, [&] { return _service->Clients().empty(); }));
    EXPECT_EQ(probe.GetStreamInfo().state, "2");
    EXPECT_EQ(probe.GetStreamInfo().message, "Client shutdown!");

    // The long wait covers the peer draining every queued frame before the end of the stream.
    ASSERT_TRUE(peerClosed(Millis(20000)));
    std::vector<orvtest::ServerFrame> frames;
    ASSERT_TRUE(orvtest::splitServerFrames(_peerPending, frames)) << "no frame is cut";
    ASSERT_GE(frames.size(), 3u);
    EXPECT_EQ(frames.back().header + frames.back().payload, orvtest::closeFrame(1000));
    EXPECT_EQ(frames[frames.size() - 2].payload, reply);
    // Everything before the reply and the Close frame must be the same whole media frame; a cut
    // frame would fail splitServerFrames first.
    for (size_t i = 0; i + 2 < frames.size(); ++i) ASSERT_TRUE(frames[i].payload == frame) << i;
    // At most written - 4 media frames arrive, so some of the frames written were dropped.
    EXPECT_LE(frames.size() - 2, written - 4) << "media not yet begun is dropped";
}

TEST_F(WebSocketConnection, ServiceClosesEndWithACloseFrameWhoseStatusFitsTheReason) {
    struct Case {
        const char* name;
        std::function<void(Probe&)> close;
        int status;
        int reply;
    };
    // Each way of closing maps to a Close status. Two of them, the refused request and the
    // time-out, first send a reply with an error code, so their peer sees two frames.
    const Case cases[] = {
        {"a refused request", [](Probe& p) { p.read(clientFrame(Text, kBadControl)); },
         1008, -1007},
        {"a frame longer than the read buffer",
         [](Probe& p) { p.read(clientFrame(Binary, std::string(1023986, 'x')).substr(0, 14)); },
         1009, 0},
        {"the room's stop", [](Probe& p) { p.closeConnection("Stop"); }, 1000, 0},
        {"the idle time-out",
         [this](Probe& p) {
             // 5 ms pass, so a limit of 1 ms has run out; Close() follows the time-out as the idle
             // sweep would.
             orvtest::runFor(*_loop, Millis(5));
             if (p.CheckTimeout(1)) p.Close();
         },
         1011, -1005},
        {"the listener shutting down", [this](Probe&) { _service->Shutdown(); }, 1001, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Probe& probe = openUpgraded();
        probe.join();
        c.close(probe);
        ASSERT_TRUE(peerClosed());
        std::vector<orvtest::ServerFrame> frames;
        ASSERT_TRUE(orvtest::splitServerFrames(_peerPending, frames));
        // Nothing but the optional reply and the Close frame reaches the peer.
        ASSERT_EQ(frames.size(), c.reply != 0 ? 2u : 1u);
        if (c.reply != 0) EXPECT_EQ(orvtest::replyCode(frames.front().payload), c.reply);
        EXPECT_EQ(frames.back().header + frames.back().payload, orvtest::closeFrame(c.status));
        reset();
    }
}

TEST_F(WebSocketConnection, ClosingSocketWaitsForAPeerThatReadsLateButNoLongerThanItsBound) {
    // Read after a second: everything left arrives whole, the Close frame last.
    Probe& late = openUpgraded();
    std::string frame = iFrame(100000);
    // The late peer starts reading only after a second of loop time. It still gets whole frames
    // and the Close frame last.
    for (int i = 0; i < 1000 && late.backlog() < 500000; ++i) ASSERT_GT(late.writeData(frame.data(), 100000), 0);
    late.closeConnection("Stop");
    orvtest::runFor(*_loop, Millis(1000));
    ASSERT_TRUE(peerClosed(Millis(20000)));
    std::vector<orvtest::ServerFrame> frames;
    ASSERT_TRUE(orvtest::splitServerFrames(_peerPending, frames)) << "no frame is cut";
    EXPECT_EQ(frames.back().header + frames.back().payload, orvtest::closeFrame(1000));
    reset();

    // Never read: the socket is let go once the bound has passed.
    Probe& never = openUpgraded();
    for (int i = 0; i < 1000 && never.backlog() < 500000; ++i) ASSERT_GT(never.writeData(frame.data(), 100000), 0);
    never.closeConnection("Stop");
    // Count() and Bytes() are static. Waiting for exactly one counts on the late peer's socket
    // having been let go.
    ASSERT_TRUE(orvtest::runUntil(*_loop, [] { return orv::ClosingSocket::Count() == 1; }));
    EXPECT_GT(orv::ClosingSocket::Bytes(), 0u);
    const auto closedAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(orvtest::runUntil(*_loop, [] { return orv::ClosingSocket::Count() == 0; }, Millis(5000)));
    // The hold is measured from when the socket was counted, so it must lie between
    // kClosingLingerMilli - 100 and kClosingLingerMilli + 1000 ms.
    const auto held = std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - closedAt);
    EXPECT_GE(held.count(), static_cast<int64_t>(orv::BaseProtocol::kClosingLingerMilli) - 100);
    EXPECT_LE(held.count(), static_cast<int64_t>(orv::BaseProtocol::kClosingLingerMilli) + 1000);
    EXPECT_EQ(orv::ClosingSocket::Bytes(), 0u);
}

TEST_F(WebSocketConnection, PingsAreAnsweredWithTheirPayloadInOrder) {
    Probe& probe = openUpgraded();
    const std::string longest(125, 'p');
    // Payloads of 5, 0, 125 and 3 bytes; the last holds a zero byte and bytes with the top bit
    // set. 125 is the longest one-byte length form.
    const std::string payloads[] = {"ping?", "", longest, std::string("\x00\xFF\x80", 3)};
    // Each in a read of its own: a read answers only its latest ping.
    for (const std::string& payload : payloads) ASSERT_TRUE(probe.read(clientFrame(Ping, payload)));
    // The last ping cut inside its mask and inside its payload.
    const std::string cutPing = clientFrame(Ping, "cut ping");
    // The 6-byte header plus the 8-byte payload is cut at 4, inside the mask, and at 9, three
    // bytes into the payload.
    ASSERT_TRUE(probe.read(cutPing.substr(0, 4)));
    ASSERT_TRUE(probe.read(cutPing.substr(4, 5)));
    ASSERT_TRUE(probe.read(cutPing.substr(9)));
    for (const std::string& payload : payloads) {
        orvtest::ServerFrame pong = peerFrame();
        // 0x8A is a final Pong frame; every payload here fits the one-byte length.
        EXPECT_EQ(pong.header, std::string("\x8A") + static_cast<char>(payload.size()));
        EXPECT_EQ(pong.payload, payload);
    }
    orvtest::ServerFrame pong = peerFrame();
    EXPECT_EQ(pong.header, "\x8A\x08");
    EXPECT_EQ(pong.payload, "cut ping");
    EXPECT_EQ(peerAll(), "");
    EXPECT_EQ(probe.filled(), 0);

    // A ping longer than a control frame may be is not answered; the
    // connection stays.
    ASSERT_TRUE(probe.read(clientFrame(Ping, std::string(126, 'q')) + clientFrame(Text, kBadControl)));
    EXPECT_EQ(orvtest::replyCode(peerFrame().payload), -1007);
}

TEST_F(WebSocketConnection, PingsOfOneReadAreAnsweredOnceWithTheLatestPayload) {
    // One write per ping would cost a flooding peer's neighbours a system
    // call for every six bytes it sends.
    Probe& probe = openUpgraded();
    std::string pings;
    // Each payload "ping 1xxxx" is 10 bytes, so each frame is 16 bytes and the read is 16000
    // bytes.
    for (int i = 0; i < 1000; ++i) pings += clientFrame(Ping, "ping " + std::to_string(10000 + i));
    ASSERT_TRUE(probe.read(pings));
    std::vector<orvtest::ServerFrame> pongs;
    ASSERT_TRUE(orvtest::splitServerFrames(peerAll(), pongs));
    ASSERT_FALSE(pongs.empty());
    for (const orvtest::ServerFrame& pong : pongs) EXPECT_EQ(pong.opcode(), Pong);
    // read() hands the 16000 bytes over in as many tails as OnAlloc gives, and each of those reads
    // answers only its latest ping.
    EXPECT_LE(pongs.size(), 4u) << "one pong for each of the few reads that took the pings";
    EXPECT_EQ(pongs.back().payload, "ping 10999");
}

TEST_F(WebSocketConnection, PingFloodFromAPeerThatDoesNotReadHoldsOnePongWithTheLatestPayload) {
    // Playback keeps a full queue as it is.
    Probe& probe = openUpgraded("Playback_WEB");
    std::string frame = iFrame(100000);
    // A 100000-byte payload takes the 64-bit length form, 2 + 8 header bytes unmasked, so each
    // queued frame is 100010 bytes.
    const int64_t frameBytes = 10 + 100000;
    int result = 0;
    for (int i = 0; i < 1000 && result != -3; ++i) result = probe.writeData(frame.data(), 100000);
    // Playback keeps its full queue, so writes go on until writeData returns -3.
    ASSERT_EQ(result, -3);
    const int64_t before = probe.backlog();
    ASSERT_EQ(before % frameBytes, 0) << "whole frames wait";
    std::string pings;
    for (int i = 0; i < 2000; ++i) pings += clientFrame(Ping, "ping " + std::to_string(10000 + i));
    ASSERT_TRUE(probe.read(pings));
    // 2000 pings of 16 bytes, 32000 bytes in all, add a single pong: a 2-byte header and a 10-byte
    // payload, 12 bytes.
    EXPECT_EQ(probe.backlog(), before + 2 + 10) << "one pong waits, never refused for the full queue";
    EXPECT_FALSE(probe.CloseRequested());

    // It goes out right behind the frame in flight, ahead of every frame queued.
    int mediaBefore = 0;
    orvtest::ServerFrame next = peerFrame();
    // Media frames already on their way may come first, up to 400 of them; the first non-binary
    // frame must be the pong.
    for (; mediaBefore < 400 && next.opcode() == Binary; ++mediaBefore) next = peerFrame();
    EXPECT_EQ(next.opcode(), Pong);
    EXPECT_EQ(next.payload, "ping 11999");
    // Behind the pong, exactly the whole frames counted before the pings follow, so none was
    // dropped or reordered.
    for (int64_t i = 0; i < before / frameBytes; ++i) {
        orvtest::ServerFrame media = peerFrame();
        ASSERT_EQ(media.opcode(), Binary) << i;
        ASSERT_TRUE(media.payload == frame) << i;
    }
    EXPECT_EQ(peerAll(), "");
}

TEST_F(WebSocketConnection, PongGoesAheadOfQueuedMediaAndOutlivesAClearedQueue) {
    struct Case {
        const char* service;
        bool queueFull;
    };
    // Live: about 500 KB queued, the ping, a reply, then media until the
    // full queue is cleared. Playback: the ping finds the queue full, then a
    // drag clears it.
    for (const Case& c : {Case{"RealStream_WEB", false}, Case{"Playback_WEB", true}}) {
        SCOPED_TRACE(c.service);
        Probe& probe = openUpgraded(c.service);
        std::string frame = iFrame(100000);
        int result = 0;
        // Live stops at about 500 KB queued. Playback goes on until writeData returns -3.
        for (int i = 0; i < 1000 && result != -3 && (c.queueFull || probe.backlog() < 500000); ++i) {
            result = probe.writeData(frame.data(), 100000);
        }
        ASSERT_EQ(result == -3, c.queueFull);
        const int64_t before = probe.backlog();
        ASSERT_TRUE(probe.read(clientFrame(Ping, "keepalive")));
        // The pong is queued at once: 2 header bytes and the 9 bytes of "keepalive".
        EXPECT_EQ(probe.backlog(), before + 2 + 9);
        const std::string reply = "{\"reply\":1}";
        probe.sendMessage(reply.data(), static_cast<int>(reply.size()));
        if (c.queueFull) {
            probe.ClearWriteBuffer();
        } else {
            // Live media is written until the queue fills.
            // FullQueueDropsQueuedMediaOfLiveStreamsAndKeepsReplies shows a live stream clears its
            // queued media at that point.
            for (int i = 0; i < 1000 && result != -3; ++i) result = probe.writeData(frame.data(), 100000);
            ASSERT_EQ(result, -3);
        }
        int pongAt = -1;
        int replyAt = -1;
        for (int i = 0; i < 400 && replyAt < 0; ++i) {
            orvtest::ServerFrame next = peerFrame();
            ASSERT_GE(next.header.size(), 2u);
            if (next.opcode() == Pong && next.payload == "keepalive") pongAt = i;
            if (next.opcode() == Text && next.payload == reply) replyAt = i;
        }
        EXPECT_GE(pongAt, 0) << "the pong came";
        // The pong must come before the reply sent after it, whether the queue was cleared or
        // held.
        EXPECT_LT(pongAt, replyAt);
        reset();
    }
}

TEST_F(WebSocketConnection, StrayFramesAreDroppedUnanswered) {
    Probe& probe = openUpgraded();
    const std::string packet = audioPacket(40);
    // Binary before the player joined, pong, continuation, an unknown
    // opcode, empty text, text not starting with a brace: nothing happens.
    ASSERT_TRUE(probe.read(clientFrame(Binary, packet) + clientFrame(Pong, "") +
                           clientFrame(Continuation, kBadControl) + clientFrame(3, kBadControl) +
                           clientFrame(Text, "") + clientFrame(Text, " " + kBadControl)));
    // None of the six stray frames produced a byte to the peer, a delivered packet or held bytes.
    EXPECT_EQ(peerAll(), "");
    EXPECT_TRUE(_delivered.empty());
    EXPECT_EQ(probe.filled(), 0);

    probe.join();
    ASSERT_TRUE(probe.read(clientFrame(Binary, packet)));
    EXPECT_EQ(_delivered, std::vector<std::string>{packet});
    // Text whose first byte is a brace reaches the request protocol.
    ASSERT_TRUE(probe.read(clientFrame(Text, kBadControl)));
    EXPECT_EQ(orvtest::replyCode(peerFrame().payload), -1007);
}

TEST_F(WebSocketConnection, NoFrameIsHandledOnceTheConnectionAskedToClose) {
    Probe& probe = openUpgraded("Talkback_WEB");
    probe.join();
    // The bad control request closes; the talk audio behind it in the same
    // read is neither handed on nor saved.
    ASSERT_TRUE(probe.read(clientFrame(Text, kBadControl) + clientFrame(Binary, audioPacket(40))));
    EXPECT_TRUE(peerClosed());
    EXPECT_TRUE(_delivered.empty());
    // The talk directory stays empty, so the audio behind the close was not written to a file.
    EXPECT_TRUE(orvtest::filesIn(_settings.dir() + "/talk").empty());
}

TEST_F(WebSocketConnection, TinyFramesBehindALargeOneAreAllTakenAndTheBufferShrinksBack) {
    Probe& probe = openUpgraded();
    probe.join();
    // One 600000-byte frame, then 5000 empty frames with an audio packet after every thousandth:
    // five packets in all.
    std::string stream = clientFrame(Binary, std::string(600000, 'x'));
    std::vector<std::string> packets;
    for (int i = 0; i < 5000; ++i) {
        stream += clientFrame(Binary, "");
        if (i % 1000 == 0) {
            packets.push_back(audioPacket(40, static_cast<int>(packets.size())));
            stream += clientFrame(Binary, packets.back());
        }
    }
    ASSERT_TRUE(probe.read(stream));
    // Only the five packets reach the callback; neither the large frame of 'x' bytes nor the empty
    // frames do.
    EXPECT_EQ(_delivered, packets);
    EXPECT_EQ(probe.filled(), 0);
    // After the large frame, the read buffer is at most two growth steps, so it does not keep the
    // size it grew to.
    EXPECT_LE(probe.readBufferSize(), 2u * orv::BaseProtocol::kReadGrowStep);
}

TEST_F(WebSocketConnection, TalkAudioFromTheWebIsSavedFromTheFrameOnly) {
    Probe& probe = openUpgraded("Talkback_WEB");
    probe.join();
    const std::string whole = audioPacket(26 + 80);
    // The length field claims 4000 bytes; only the 20 present are saved.
    std::vector<uint8_t> shortBytes = RtpPacket().type(3).payloadByte(8).body(20).declaredLen(4000).bytes();
    const std::string truncated(shortBytes.begin(), shortBytes.end());
    ASSERT_TRUE(probe.read(clientFrame(Binary, whole) + clientFrame(Binary, truncated)));
    EXPECT_EQ(_delivered, (std::vector<std::string>{whole, truncated}));
    // The file holds each packet from byte 26 on. The truncated packet adds only the 20 bytes
    // actually present, not the 4000 its length field claims.
    EXPECT_EQ(orvtest::readFile(_settings.dir() + "/talk/" + kRoomUrl + ".web.audio"),
              whole.substr(26) + truncated.substr(26));
}

// ---- Frame writer ----

TEST_F(WebSocketConnection, FramesAndRepliesTakeTheThreeLengthForms) {
    struct Case {
        int len;
        std::string lengthBytes;
    };
    // 125 fits the 7-bit length, 126 and 65535 take the 16-bit form after 0x7E, and 65536 takes
    // the 64-bit form after 0x7F.
    const Case cases[] = {
        {125, "\x7D"},
        {126, std::string("\x7E\x00\x7E", 3)},
        {65535, "\x7E\xFF\xFF"},
        {65536, std::string("\x7F\x00\x00\x00\x00\x00\x01\x00\x00", 9)},
    };
    Probe& probe = openUpgraded();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.len);
        std::string frame = iFrame(c.len);
        EXPECT_GT(probe.writeData(frame.data(), c.len), 0);
        orvtest::ServerFrame media = peerFrame();
        // 0x82 is a final binary frame for media; 0x81 is a final text frame for replies. Both use
        // the same length forms.
        EXPECT_EQ(media.header, "\x82" + c.lengthBytes);
        EXPECT_EQ(media.payload, frame);

        std::string json(static_cast<size_t>(c.len), 'j');
        probe.sendMessage(json.data(), c.len);
        orvtest::ServerFrame reply = peerFrame();
        EXPECT_EQ(reply.header, "\x81" + c.lengthBytes);
        EXPECT_EQ(reply.payload, json);
    }
}

TEST_F(WebSocketConnection, FullQueueDropsQueuedMediaOfLiveStreamsAndKeepsReplies) {
    struct Case {
        const char* service;
        bool cleared;
    };
    for (const Case& c : {Case{"RealStream_WEB", true}, Case{"Talkback_WEB", true}, Case{"Playback_WEB", false}}) {
        SCOPED_TRACE(c.service);
        Probe& probe = openUpgraded(c.service);
        std::string frame = iFrame(100000);
        // The socket takes what the kernel holds; then the queue fills.
        int result = 0;
        // The loop stops once about 500 KB are queued; the last result shows that writes were
        // still accepted.
        for (int i = 0; i < 1000 && probe.backlog() < 500000; ++i) result = probe.writeData(frame.data(), 100000);
        ASSERT_GT(result, 0);
        const std::string reply = "{\"reply\":1}";
        probe.sendMessage(reply.data(), static_cast<int>(reply.size()));
        // An 11-byte reply is below 126, so its frame is 2 + 11 = 13 bytes.
        const int64_t replyFrame = 2 + static_cast<int64_t>(reply.size());
        for (int i = 0; i < 1000 && result > 0; ++i) result = probe.writeData(frame.data(), 100000);
        ASSERT_EQ(result, -3);
        if (c.cleared) {
            // For live and talk, the full queue dropped all queued media and kept the 13-byte
            // reply. The next media write is accepted again.
            EXPECT_EQ(probe.backlog(), replyFrame);
            EXPECT_GT(probe.writeData(frame.data(), 100000), 0);
        } else {
            // Playback keeps its media queued near kWriteBacklogLimit, and further writes go on
            // being refused with -3.
            EXPECT_GT(probe.backlog(), orv::BaseProtocol::kWriteBacklogLimit - 100002);
            EXPECT_EQ(probe.writeData(frame.data(), 100000), -3);
        }
        // The reply still reaches the player.
        bool replySeen = false;
        for (int i = 0; i < 400 && !replySeen; ++i) {
            orvtest::ServerFrame next = peerFrame();
            ASSERT_GE(next.header.size(), 2u);
            replySeen = next.opcode() == Text && next.payload == reply;
        }
        EXPECT_TRUE(replySeen);
        reset();
    }
}

// ---- Talk mode, in a real room ----

TEST(WebTalk, AudioPacketsFromAWebPlayerReachTheTerminalSocketByteForByte) {
    // A real Talkback room with a web listener on any free port; the rig stands in for the
    // terminal side and for answering commands.
    orvtest::RoomRig rig("Talkback");
    orvtest::AnyPortService<orv::MediaWebSocketService> web("Talkback_WEB", 0, rig.loop);
    web.Init();
    orvtest::TcpClient player;
    ASSERT_TRUE(player.connect(web.port()));
    std::string fromService;
    auto receivedHolds = [&](const std::string& text) {
        return rig.runUntil([&] {
            fromService += player.recvAvailable();
            return fromService.find(text) != std::string::npos;
        });
    };
    ASSERT_TRUE(player.send(orvtest::upgradeRequest()));
    ASSERT_TRUE(receivedHolds("\r\n\r\n"));
    ASSERT_TRUE(player.send(clientFrame(Text, orvtest::playRequest("12345678901", "1", "G726-32K"))));
    // The play request makes the room send command 37121. Answering its serial number with 0 lets
    // the player get its first status text.
    orvtest::Command start = rig.nextCommand();
    EXPECT_EQ(start.id, 37121);
    rig.answer(start.sn, 0);
    ASSERT_TRUE(receivedHolds("连接成功，等待数据中"));
    // Attaching terminal 1 brings the second status text to the player; after that, talk audio can
    // flow to the terminal.
    orvtest::RoomRig::Terminal& terminal = rig.attachTerminal(1);
    ASSERT_TRUE(receivedHolds("终端连接成功"));

    // Two seconds of 8 kHz audio in 40 ms packets, each in a frame of its own.
    orvtest::Packetizer packetizer(orvtest::simBcd("012345678901"), 1);
    std::string talk;
    for (int i = 0; i < 50; ++i) {
        orvtest::MediaFrame chunk;
        chunk.type = orvtest::kAudio;
        chunk.timestampMs = static_cast<uint64_t>(i) * 40;
        // Each byte is derived from its index in the whole stream, so a lost, doubled or reordered
        // packet changes the bytes the terminal receives.
        for (int j = 0; j < 320; ++j) chunk.payload.push_back(static_cast<uint8_t>((i * 320 + j) * 7));
        std::vector<uint8_t> packet;
        packetizer.append(chunk, packet);
        std::string bytes(packet.begin(), packet.end());
        talk += bytes;
        ASSERT_TRUE(player.send(clientFrame(Binary, bytes)));
    }
    // The wait ends once the terminal holds at least as many bytes as were sent; the comparison
    // after it must then match byte for byte.
    ASSERT_TRUE(rig.runUntil([&] { return terminal.received.size() >= talk.size(); }));
    EXPECT_TRUE(terminal.received == talk);

    // The web listener is shut down before rig.finish(), which reports whether the room ended
    // cleanly.
    web.Shutdown();
    EXPECT_TRUE(rig.finish());
}
