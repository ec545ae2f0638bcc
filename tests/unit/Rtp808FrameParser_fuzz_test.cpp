// Seeded random and mutated packet streams through the parser, driven the way
// a terminal connection drives it: reads of random size appended to a
// receive buffer, accepted packets stepped over, every completed frame cut
// off the front of the buffer. Runs under the sanitizers like every test; a
// failure names the seed that reproduces it.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <sstream>

#include "CommonLog.h"
#include "Rtp808FrameParser.h"
#include "orvrtp.h"

using orv::Rtp808Buffer;
using orv::Rtp808FrameParser;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr int Iterations = 1000;

// The first broken invariant, with the seed and step that broke it.
class Findings {
public:
    void check(bool holds, const std::string& what) {
        if (holds || !_first.empty()) return;
        std::ostringstream text;
        text << "seed " << _seed << ": " << what;
        _first = text.str();
    }
    void setSeed(uint32_t seed) { _seed = seed; }
    const std::string& first() const { return _first; }

private:
    uint32_t _seed = 0;
    std::string _first;
};

class Connection {
public:
    explicit Connection(Findings& findings) : _findings(findings) {}

    // Appends one read and parses what it completes. False once a packet was rejected.
    bool read(const uint8_t* data, size_t len) {
        if (_rejected) return false;
        std::vector<uint8_t>& bytes = _buffer.first;
        if (bytes.size() - _buffer.second < len) bytes.resize(_buffer.second + len);
        memcpy(bytes.data() + _buffer.second, data, len);
        _buffer.second += static_cast<int>(len);
        parse();
        return !_rejected;
    }

    const Bytes& delivered() const { return _delivered; }
    int frames() const { return _frames; }
    const Rtp808FrameParser& parser() const { return _parser; }

private:
    void parse() {
        for (;;) {
            const size_t sizeBefore = _buffer.first.size();
            const int filledBefore = _buffer.second;
            const int result = _parser.loadData(_buffer, _next);
            checkBuffer(sizeBefore, filledBefore);
            if (result == -2) return;
            if (result == -1) {
                static const std::set<std::string> fields = {"Head",     "Package number", "Simcard", "Channel",
                                                             "Datatype", "Package",        "Length"};
                _findings.check(fields.count(_parser.errorField()) == 1, "unknown field " + _parser.errorField());
                _rejected = true;
                return;
            }
            _findings.check(result == 0, "result " + std::to_string(result));
            checkAccepted();
            _next += _parser.rtpFrameLen();
            const int state = _parser.currentState();
            if (state == orv::Rtp808PartAll || state == orv::Rtp808PartEnd) deliverFrame();
        }
    }

    void checkBuffer(size_t sizeBefore, int filledBefore) {
        const size_t size = _buffer.first.size();
        // A repair adds one 4-byte marker per packet of the run it fixes.
        const int added = _buffer.second - filledBefore;
        _findings.check(added >= 0 && added % 4 == 0, "filled count jumped");
        _findings.check(static_cast<size_t>(_buffer.second) <= size, "filled beyond the vector");
        const bool hadRoom = sizeBefore - static_cast<size_t>(filledBefore) >= static_cast<size_t>(added);
        _findings.check(hadRoom ? size == sizeBefore : size == static_cast<size_t>(_buffer.second),
                        "vector grew more than needed");
    }

    void checkAccepted() {
        const int length = _parser.rtpFrameLen();
        _findings.check(length >= orv::Rtp808HeadLenT && length <= orv::Rtp808HeadLenV + orv::Rtp808MaxDataLen,
                        "frame length " + std::to_string(length));
        _findings.check(_next + length <= _buffer.second, "packet ends beyond the filled bytes");
        _findings.check(memcmp(_buffer.first.data() + _next, orv::magic, 4) == 0, "accepted without marker");
        _findings.check(_parser.url().size() >= 15, "url " + _parser.url());
    }

    void deliverFrame() {
        _delivered.insert(_delivered.end(), _buffer.first.begin(), _buffer.first.begin() + _next);
        ++_frames;
        const int rest = _buffer.second - _next;
        memmove(_buffer.first.data(), _buffer.first.data() + _next, rest);
        _buffer.second = rest;
        _next = 0;
    }

    Findings& _findings;
    Rtp808FrameParser _parser;
    Rtp808Buffer _buffer{Bytes(), 0};
    int _next = 0;
    bool _rejected = false;
    Bytes _delivered;
    int _frames = 0;
};

struct Stream {
    Bytes sent;      // as the terminal sends it
    Bytes expected;  // every packet with its marker
    int frames = 0;
};

// Video frames of a picture group (a large I-frame, smaller P-frames) with
// audio packets between them; some packets sent without their marker.
Stream validStream(std::mt19937& rng, int frames) {
    Stream stream;
    int number = std::uniform_int_distribution<int>(0, 65535)(rng);
    std::uniform_int_distribution<int> percent(0, 99);
    for (int i = 0; i < frames; ++i) {
        int type = 3;
        int length = std::uniform_int_distribution<int>(4, 400)(rng);
        if (percent(rng) < 60) {
            type = percent(rng) < 15 ? 0 : 1;
            length = std::uniform_int_distribution<int>(1, type == 0 ? 6000 : 2500)(rng);
        }
        const int maxBody = std::uniform_int_distribution<int>(12, 950)(rng);
        const bool marked = percent(rng) >= 20;
        int sentNumber = number;
        orvtest::appendFrame(stream.expected, number, type, length, maxBody);
        orvtest::appendFrame(stream.sent, sentNumber, type, length, maxBody, marked);
        ++stream.frames;
    }
    // A closing frame long enough to be examined even when nothing follows it.
    orvtest::appendFrame(stream.expected, number, 1, 100);
    stream.sent.insert(stream.sent.end(), stream.expected.end() - 130, stream.expected.end());
    ++stream.frames;
    return stream;
}

void mutate(std::mt19937& rng, Bytes& bytes) {
    std::uniform_int_distribution<int> byte(0, 255);
    const int edits = std::uniform_int_distribution<int>(1, 6)(rng);
    for (int i = 0; i < edits && !bytes.empty(); ++i) {
        const size_t at = std::uniform_int_distribution<size_t>(0, bytes.size() - 1)(rng);
        switch (byte(rng) % 4) {
        case 0: bytes[at] ^= static_cast<uint8_t>(1 << (byte(rng) % 8)); break;
        case 1: bytes[at] = static_cast<uint8_t>(byte(rng)); break;
        case 2: bytes.erase(bytes.begin() + at, bytes.begin() + std::min(bytes.size(), at + byte(rng) % 40)); break;
        default: bytes.insert(bytes.begin() + at, byte(rng) % 40, static_cast<uint8_t>(byte(rng))); break;
        }
    }
}

// Random bytes, often starting like a packet so that the checks past the
// marker and header byte get exercised too.
Bytes randomBytes(std::mt19937& rng) {
    std::uniform_int_distribution<int> byte(0, 255);
    Bytes bytes(std::uniform_int_distribution<int>(0, 3000)(rng));
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(byte(rng));
    if (bytes.size() >= 16 && byte(rng) % 2) {
        memcpy(bytes.data(), orv::magic, 4);
        bytes[4] = 0x81;
        bytes[15] = static_cast<uint8_t>(bytes[15] & 0x4F);
    }
    return bytes;
}

// Feeds the bytes in reads of random size; false once the parser rejected a packet.
bool feed(std::mt19937& rng, Connection& connection, const Bytes& bytes) {
    std::uniform_int_distribution<size_t> readSize(1, 3000);
    for (size_t at = 0; at < bytes.size();) {
        const size_t len = std::min(readSize(rng), bytes.size() - at);
        if (!connection.read(bytes.data() + at, len)) return false;
        at += len;
    }
    return true;
}

class Rtp808FrameParserFuzz : public testing::Test {
protected:
    // Rejections write error lines and hex dumps; keep them out of the output.
    void SetUp() override {
        _level = orv::Log::getCurrentLevel();
        orv::Log::setCurrentLevel(static_cast<orv::LogLevel>(orv::LogError + 1));
        testing::internal::CaptureStdout();
    }
    void TearDown() override {
        testing::internal::GetCapturedStdout();
        orv::Log::setCurrentLevel(_level);
    }

    orv::LogLevel _level = orv::LogDebug;
    Findings _findings;
};

}  // namespace

TEST_F(Rtp808FrameParserFuzz, ValidStreamsInRandomReadsComeOutAsTheirFrames) {
    for (uint32_t seed = 1; seed <= Iterations && _findings.first().empty(); ++seed) {
        _findings.setSeed(seed);
        std::mt19937 rng(seed);
        const Stream stream = validStream(rng, std::uniform_int_distribution<int>(1, 40)(rng));
        Connection connection(_findings);
        _findings.check(feed(rng, connection, stream.sent), "rejected: " + connection.parser().errorMessage());
        _findings.check(connection.frames() == stream.frames, "frame count");
        _findings.check(connection.delivered() == stream.expected, "delivered bytes differ");
    }
    EXPECT_EQ(_findings.first(), "");
}

TEST_F(Rtp808FrameParserFuzz, MutatedAndRandomStreamsStayWithinTheBuffer) {
    for (uint32_t seed = 1; seed <= Iterations * 4 && _findings.first().empty(); ++seed) {
        _findings.setSeed(seed);
        std::mt19937 rng(seed);
        Bytes bytes;
        if (seed % 3 == 0) {
            bytes = randomBytes(rng);
        } else {
            bytes = validStream(rng, std::uniform_int_distribution<int>(1, 20)(rng)).sent;
            mutate(rng, bytes);
        }
        Connection connection(_findings);
        feed(rng, connection, bytes);
    }
    EXPECT_EQ(_findings.first(), "");
}
