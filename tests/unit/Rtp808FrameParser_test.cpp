/*
 * Unit tests for Rtp808FrameParser::loadData, run against receive buffers built from
 * orvtest::RtpPacket packets. Each buffer is an Rtp808Buffer: the byte vector plus a count of how
 * many of its bytes are filled. A result of 0 accepts the packet at the position, -2 asks for more
 * bytes, and -1 rejects it, with errorField, errorMessage and a log line saying why. Parser state
 * carries from one call to the next, so each case builds a fresh parser and first feeds it
 * whatever packets must come before. The tests also cover inserting missing 4-byte markers, the
 * buffer ceiling, encodeMessage framing and the display names.
 */
#include "Rtp808FrameParser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "ORVPublic.h"
#include "logmatch.h"
#include "orvrtp.h"

using orv::Rtp808Buffer;
using orv::Rtp808FrameParser;
using orvtest::RtpPacket;
using Bytes = std::vector<uint8_t>;

namespace {

// Data type codes as passed to RtpPacket::type. Codes 0 to 2 use a 30-byte header, audio a 26-byte
// one and transparent an 18-byte one, as the layout test checks.
constexpr int Audio = 3;
constexpr int Transparent = 4;
// Subpackage flag values, as reported by currentState and named by getPackageDisplay: 0 is "All"
// and 3 is "Middle".
constexpr int All = 0, Begin = 1, End = 2, Middle = 3;

// Lays the parts end to end in order, the way consecutive packets sit in one read.
Bytes concat(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// A receive buffer holding bytes, with spare bytes of room behind them.
Rtp808Buffer bufferOf(const Bytes& bytes, size_t spare = 0) {
    // The filled count covers only the given bytes; the resize then appends zeroed spare room that
    // a marker repair may move bytes into.
    Rtp808Buffer buffer{bytes, static_cast<int>(bytes.size())};
    buffer.first.resize(bytes.size() + spare);
    return buffer;
}

// Only the first `second` bytes count as received; anything beyond them is spare room.
Bytes filledPart(const Rtp808Buffer& buffer) {
    return Bytes(buffer.first.begin(), buffer.first.begin() + buffer.second);
}

// Walks a buffer of packets laid one after another, as the connection does.
// Returns every call's result up to and including the first that is not 0.
std::vector<int> walk(Rtp808FrameParser& parser, Rtp808Buffer& buffer) {
    // The position advances by rtpFrameLen, which includes a marker the parser has just inserted,
    // so each call starts exactly on the next packet. The walk also stops once the position
    // reaches the filled count. Because the buffer is passed by reference, any repairs stay
    // visible to the caller.
    std::vector<int> results;
    int position = 0;
    while (position < buffer.second) {
        results.push_back(parser.loadData(buffer, position));
        if (results.back() != 0) break;
        position += parser.rtpFrameLen();
    }
    return results;
}

std::vector<int> walk(Rtp808FrameParser& parser, const std::vector<Bytes>& packets) {
    // This overload gives the buffer no spare room, so any repair must enlarge the vector.
    Rtp808Buffer buffer = bufferOf(concat(packets));
    return walk(parser, buffer);
}

}  // namespace

// For each data type, the body length must be read from that type's own header offset, and the
// frame length must equal header plus body, e.g. audio 26 + 160 = 186.
TEST(Rtp808FrameParserLayout, ReadsTheBodyLengthAtTheOffsetOfEachLayout) {
    struct Case {
        int type;
        int body;
        int headLen;
    };
    // The builder fills the time stamp with bytes >= 0xB0, so a length read
    // at another layout's offset would be far above the 950-byte limit.
    const Case cases[] = {{0, 100, 30}, {1, 950, 30}, {2, 0, 30}, {Audio, 160, 26}, {Transparent, 12, 18}};
    for (const Case& c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type));
        Rtp808FrameParser parser;
        Rtp808Buffer buffer = bufferOf(RtpPacket().type(c.type).body(c.body).bytes());
        ASSERT_EQ(parser.loadData(buffer, 0), 0);
        EXPECT_EQ(parser.currentHeadLen(), c.headLen);
        EXPECT_EQ(parser.payloadDataLen(), c.body);
        EXPECT_EQ(parser.rtpFrameLen(), c.headLen + c.body);
        EXPECT_EQ(parser.currentType(), c.type);
    }
}

// The parser examines nothing until 30 bytes are filled, even when a shorter packet is already
// whole. After that it waits until the body declared in the header has fully arrived.
TEST(Rtp808FrameParserLoad, WaitsForThirtyBytesAndForTheWholeBody) {
    struct Case {
        const char* name;
        Bytes bytes;
        int available;
        int result;
    };
    const Bytes video100 = RtpPacket().body(100).bytes();
    const Bytes transparent12 = RtpPacket().type(Transparent).body(12).bytes();
    // A whole 18-byte packet followed by the start of the next one.
    const Bytes transparentPair =
        concat({RtpPacket().type(Transparent).bytes(), RtpPacket().type(Transparent).number(1).bytes()});
    // Expected results per case: the 18-byte transparent packet inside 29 bytes still gets -2. A
    // 12-byte transparent body gives exactly 30 bytes, so it is accepted. A 100-byte video body
    // needs 30 + 100 = 130 bytes, so 129 waits. Thirty bytes of an audio packet (26 + 20 = 46)
    // also wait.
    const Case cases[] = {
        {"nothing", video100, 0, -2},
        {"29 bytes holding a whole transparent packet", transparentPair, 29, -2},
        {"transparent packet of exactly 30 bytes", transparent12, 30, 0},
        {"video body one byte short", video100, 129, -2},
        {"video body complete", video100, 130, 0},
        {"audio header only", RtpPacket().type(Audio).body(20).bytes(), 30, -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rtp808FrameParser parser;
        Rtp808Buffer buffer = bufferOf(Bytes(c.bytes.begin(), c.bytes.begin() + c.available), 64);
        ASSERT_EQ(parser.loadData(buffer, 0), c.result);
        // When a fresh parser waits, it reports -1 for length, number and state. An accepted
        // default builder packet reports number 0 and state All.
        EXPECT_EQ(parser.rtpFrameLen(), c.result == 0 ? c.available : -1);
        EXPECT_EQ(parser.number(), c.result == 0 ? 0 : -1);
        EXPECT_EQ(parser.currentState(), c.result == 0 ? All : -1);
    }
}

TEST(Rtp808FrameParserLoad, ExaminesThePacketAgainOnceTheRestHasArrived) {
    Rtp808FrameParser parser;
    // The whole packet is 30 + 300 = 330 bytes; only 200 are filled at first, with 200 spare bytes
    // that later receive the remaining 130.
    const Bytes packet = RtpPacket().number(41).flag(Begin).body(300).bytes();
    Rtp808Buffer buffer = bufferOf(Bytes(packet.begin(), packet.begin() + 200), 200);
    ASSERT_EQ(parser.loadData(buffer, 0), -2);
    // The first packet fixes SIM, channel and URL even before it is complete.
    EXPECT_EQ(parser.url(), "/012345678901/1");
    // The rest is written into the spare room and the filled count raised. The second call at the
    // same position then accepts the packet whole.
    memcpy(buffer.first.data() + 200, packet.data() + 200, 130);
    buffer.second = 330;
    ASSERT_EQ(parser.loadData(buffer, 0), 0);
    EXPECT_EQ(parser.number(), 41);
    EXPECT_EQ(parser.currentState(), Begin);
    EXPECT_EQ(parser.rtpFrameLen(), 330);
}

// Each rejection names its field and message and writes a line to stderr. It leaves the parser's
// number, state and the buffer's filled bytes as they were.
TEST(Rtp808FrameParserErrors, EachCheckNamesItsFieldMessageAndLogLine) {
    struct Case {
        const char* field;
        std::vector<Bytes> before;  // accepted first
        Bytes bad;
        const char* message;
        const char* logText;
    };
    const Bytes first = RtpPacket().number(6).bytes();
    // Expected rejections: the number must be the last one plus one, so 6 then 6 or 8 fails. SIM
    // and channel must match the first packet. Data type 5 is refused. End is refused with no
    // packet before it (last=-1), and flag 4 is refused after All. A body of 951 is over the
    // 950-byte limit, and so is an audio packet declaring 65535.
    const Case cases[] = {
        {"Package number", {first}, RtpPacket().number(6).bytes(), "package number last=6, current=6",
         "Package Number error:_number=6, currentNumber=6"},
        {"Package number", {first}, RtpPacket().number(8).bytes(), "package number last=6, current=8",
         "Package Number error:_number=6, currentNumber=8"},
        {"Simcard", {first}, RtpPacket().number(7).sim({{0x01, 0x23, 0x45, 0x67, 0x89, 0x02}}).bytes(),
         "sim number last=012345678901, current=012345678902",
         "Error sim number  last=012345678901, current=012345678902"},
        {"Channel", {first}, RtpPacket().number(7).channel(2).bytes(), "channel last=1, current=2",
         "Error channel  last=1, current=2"},
        {"Datatype", {first}, RtpPacket().number(7).type(5).bytes(), "dataType =5", "Error dataType :5"},
        {"Package", {}, RtpPacket().flag(End).bytes(), "partFlag last=-1, current=2",
         "Error partFlag last=-1, current=2"},
        {"Package", {first}, RtpPacket().number(7).flag(4).bytes(), "partFlag last=0, current=4",
         "Error partFlag last=0, current=4"},
        {"Length", {first}, RtpPacket().number(7).body(951).bytes(), "dataLen :951", "Error dataLen :951"},
        {"Length", {first}, RtpPacket().number(7).type(Audio).body(10).declaredLen(65535).bytes(), "dataLen :65535",
         "Error dataLen :65535"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Rtp808FrameParser parser;
        // The packets listed before the bad one must all be accepted, so that the rejection tested
        // is the intended one.
        ASSERT_EQ(walk(parser, c.before), std::vector<int>(c.before.size(), 0));
        const int number = parser.number();
        const int state = parser.currentState();
        Rtp808Buffer buffer = bufferOf(c.bad);
        testing::internal::CaptureStderr();
        EXPECT_EQ(parser.loadData(buffer, 0), -1);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(parser.errorField(), c.field);
        EXPECT_EQ(parser.errorMessage(), c.message);
        // The log line is searched for with its exact prefix and text, ending in a newline.
        EXPECT_NE(log.find(std::string("loadData(): >>>> \x1b[0m") + c.logText + "\n"), std::string::npos) << log;
        // A rejected packet changes neither the state nor the buffer.
        EXPECT_EQ(parser.number(), number);
        EXPECT_EQ(parser.currentState(), state);
        EXPECT_EQ(filledPart(buffer), c.bad);
    }
}

// The head byte must be 0x81 exactly. Each of these values differs from it, and the final packet
// shows 0x81 itself is accepted.
TEST(Rtp808FrameParserErrors, HeadByteOtherThan0x81KeepsThePreviousMessageAndDumpsThePacket) {
    for (uint8_t head : {0x80, 0x91, 0xA1, 0x01, 0xC1}) {
        SCOPED_TRACE(static_cast<int>(head));
        Rtp808FrameParser parser;
        // A Length rejection is produced first so that errorMessage holds "dataLen :951". The head
        // rejection then changes only errorField and leaves that message unchanged.
        Rtp808Buffer tooLong = bufferOf(RtpPacket().declaredLen(951).bytes());
        ASSERT_EQ(parser.loadData(tooLong, 0), -1);
        Rtp808Buffer buffer = bufferOf(RtpPacket().headByte(head).body(10).bytes());
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        EXPECT_EQ(parser.loadData(buffer, 0), -1);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(parser.errorField(), "Head");
        EXPECT_EQ(parser.errorMessage(), "dataLen :951");
        // The first 32 of the 40 bytes, in the error line and nowhere else.
        const std::vector<uint8_t> bytes = RtpPacket().headByte(head).body(10).bytes();
        // PrintBuffer writes three characters per byte minus one, so 32 bytes give 95 characters.
        // Only the first 32 bytes of the 30 + 10 = 40-byte packet appear in the dump.
        const std::string dump = orv::PrintBuffer(bytes.data(), 32);
        EXPECT_EQ(dump.size(), 32u * 3 - 1);
        EXPECT_NE(log.find("loadData(): >>>> \x1b[0merror head " + dump + "\n"), std::string::npos) << log;
        // The dump must be the only stderr line, and nothing may go to stdout.
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
        EXPECT_EQ(out, "");
    }
    Rtp808FrameParser parser;
    Rtp808Buffer buffer = bufferOf(RtpPacket().headByte(0x81).bytes());
    EXPECT_EQ(parser.loadData(buffer, 0), 0);
}

TEST(Rtp808FrameParserSequence, NumbersFollowOnByOneAndWrapToZero) {
    struct Case {
        int last;
        int current;
        bool accepted;
    };
    // Sequence cases: zero is accepted after both 65535 and 65534, while 65533 to 0 and 65535 to 1
    // are refused. A refused packet leaves number at the last accepted value.
    const Case cases[] = {
        {6, 7, true},         {6, 6, false},     {6, 8, false},     {6, 5, false},
        {65534, 65535, true}, {65535, 0, true},  {65534, 0, true},  {65533, 0, false},
        {65535, 1, false},    {0, 1, true},      {65535, 65535, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.last) + " then " + std::to_string(c.current));
        Rtp808FrameParser parser;
        const std::vector<int> results =
            walk(parser, {RtpPacket().number(c.last).bytes(), RtpPacket().number(c.current).bytes()});
        EXPECT_EQ(results, (std::vector<int>{0, c.accepted ? 0 : -1}));
        EXPECT_EQ(parser.number(), c.accepted ? c.current : c.last);
    }
}

// A Begin must be followed by Middle or End before any All or Begin. A stream may not open with
// Middle or End. Flags above Middle are refused. A frame may change data type between its
// subpackages.
TEST(Rtp808FrameParserSequence, SubpackageFlagsFollowOneAnotherAcrossDataTypes) {
    struct Step {
        int type;
        int flag;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        int failsAt;  // -1: all accepted
    };
    const Case cases[] = {
        {"Begin Middle Middle End", {{0, Begin}, {0, Middle}, {0, Middle}, {0, End}}, -1},
        {"frames and audio in turn", {{0, Begin}, {0, End}, {Audio, All}, {1, All}, {Audio, Begin}, {Audio, End}}, -1},
        {"a frame may continue in another type", {{0, Begin}, {Audio, Middle}, {1, End}}, -1},
        {"Begin then audio All", {{0, Begin}, {Audio, All}}, 1},
        {"Begin then Begin", {{0, Begin}, {0, Begin}}, 1},
        {"End first", {{0, End}}, 0},
        {"Middle first", {{0, Middle}}, 0},
        {"Middle after All", {{0, All}, {0, Middle}}, 1},
        {"End after End", {{0, Begin}, {0, End}, {0, End}}, 2},
        {"flag above Middle", {{0, Begin}, {0, 4}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Bytes> packets;
        for (size_t i = 0; i < c.steps.size(); ++i)
            packets.push_back(RtpPacket().number(static_cast<int>(i)).type(c.steps[i].type).flag(c.steps[i].flag).body(40).bytes());
        Rtp808FrameParser parser;
        const std::vector<int> results = walk(parser, packets);
        const size_t accepted = c.failsAt < 0 ? c.steps.size() : c.failsAt;
        std::vector<int> expected(accepted, 0);
        if (c.failsAt >= 0) expected.push_back(-1);
        EXPECT_EQ(results, expected);
        // The state after the walk is the flag of the last accepted packet, or -1 when none was
        // accepted.
        EXPECT_EQ(parser.currentState(), accepted == 0 ? -1 : c.steps[accepted - 1].flag);
        if (c.failsAt >= 0) {
            EXPECT_EQ(parser.errorField(), "Package");
        }
    }
}

// The six SIM bytes are read as twelve nibble digits. The URL is "/" + SIM + "/" + channel in
// decimal. A second packet with the same identity must then be accepted.
TEST(Rtp808FrameParserIdentity, FirstPacketFixesSimChannelAndUrl) {
    struct Case {
        std::array<uint8_t, 6> sim;
        int channel;
        const char* simDigits;
        const char* url;
    };
    const Case cases[] = {
        {{{0x01, 0x23, 0x45, 0x67, 0x89, 0x01}}, 1, "012345678901", "/012345678901/1"},
        {{{0x01, 0x23, 0x45, 0x67, 0x89, 0x01}}, 10, "012345678901", "/012345678901/10"},
        {{{0x00, 0x00, 0x00, 0x00, 0x00, 0x00}}, 255, "000000000000", "/000000000000/255"},
        // Nibbles above 9 are not refused: they give the characters after '9'.
        {{{0x13, 0x80, 0x01, 0x3A, 0xBF, 0x00}}, 0, "1380013:;?00", "/1380013:;?00/0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        Rtp808FrameParser parser;
        const std::vector<int> results =
            walk(parser, {RtpPacket().sim(c.sim).channel(c.channel).bytes(),
                          RtpPacket().number(1).sim(c.sim).channel(c.channel).bytes()});
        EXPECT_EQ(results, (std::vector<int>{0, 0}));
        EXPECT_EQ(parser.simNumber(), c.simDigits);
        EXPECT_EQ(parser.logicChannel(), c.channel);
        EXPECT_EQ(parser.url(), c.url);
    }
}

// unmarked() is the packet without its leading 4-byte marker. The parser must insert the marker so
// that the filled bytes equal the marked packet, and the returned length includes it.
TEST(Rtp808FrameParserRepair, PacketWithoutMarkerBecomesTheMarkedPacket) {
    struct Case {
        const char* name;
        RtpPacket packet;
        size_t spare;
    };
    const Case cases[] = {
        {"video, room behind", RtpPacket().number(3).flag(Begin).body(200).payloadByte(0x80 | 98), 64},
        {"video, buffer full", RtpPacket().number(3).body(200), 0},
        {"audio, buffer full", RtpPacket().type(Audio).payloadByte(8).body(160), 0},
        {"transparent, two bytes of room", RtpPacket().type(Transparent).body(40), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes marked = c.packet.bytes();
        const Bytes unmarked = c.packet.unmarked();
        ASSERT_EQ(unmarked.size() + 4, marked.size());
        Rtp808Buffer buffer = bufferOf(unmarked, c.spare);
        const size_t size = buffer.first.size();
        Rtp808FrameParser parser;
        ASSERT_EQ(parser.loadData(buffer, 0), 0);
        EXPECT_EQ(filledPart(buffer), marked);
        EXPECT_EQ(parser.rtpFrameLen(), static_cast<int>(marked.size()));
        // Moved within the vector when there is room, enlarged by 4 otherwise.
        EXPECT_EQ(buffer.first.size(), c.spare >= 4 ? size : unmarked.size() + 4);
    }
}

TEST(Rtp808FrameParserRepair, RepairsInsideAStreamKeepTheBytesAroundAndTheCapacity) {
    // Marked and unmarked packets in turn, with room for every marker.
    std::vector<RtpPacket> packets;
    for (int i = 0; i < 40; ++i)
        packets.push_back(RtpPacket().number(65520 + i).type(i % 3 == 2 ? Audio : 1).body(30 + i * 7));
    std::vector<Bytes> sent;
    std::vector<Bytes> expected;
    for (size_t i = 0; i < packets.size(); ++i) {
        sent.push_back(i % 2 ? packets[i].unmarked() : packets[i].bytes());
        expected.push_back(packets[i].bytes());
    }
    // The spare room is 4 × 40 = 160 bytes, exactly enough for every marker. Size, capacity and
    // data pointer must stay unchanged, so the repairs never reallocate.
    Rtp808Buffer buffer = bufferOf(concat(sent), 4 * packets.size());
    const size_t size = buffer.first.size();
    const size_t capacity = buffer.first.capacity();
    const uint8_t* data = buffer.first.data();
    Rtp808FrameParser parser;
    EXPECT_EQ(walk(parser, buffer), std::vector<int>(packets.size(), 0));
    EXPECT_EQ(filledPart(buffer), concat(expected));
    EXPECT_EQ(buffer.first.size(), size);
    EXPECT_EQ(buffer.first.capacity(), capacity);
    EXPECT_EQ(buffer.first.data(), data);
}

TEST(Rtp808FrameParserRepair, ARunOfUnmarkedPacketsIsRepairedInOnePass) {
    // Unmarked packets of each layout back to back, the last one cut short:
    // the first examination marks every complete one, each byte moving once,
    // and leaves the cut one (and what follows it) for later.
    std::vector<RtpPacket> packets;
    // i % 5 == 4 maps to type 1, so the run uses types 0 to 3. Bodies grow from 12 bytes.
    for (int i = 0; i < 30; ++i) packets.push_back(RtpPacket().number(i).type(i % 5 == 4 ? 1 : i % 5).body(12 + i));
    const RtpPacket cut = RtpPacket().number(30).body(100);
    std::vector<Bytes> sent;
    std::vector<Bytes> expected;
    for (const RtpPacket& packet : packets) {
        sent.push_back(packet.unmarked());
        expected.push_back(packet.bytes());
    }
    const Bytes cutUnmarked = cut.unmarked();
    // Only 40 bytes of the cut packet are sent. It is incomplete, so it must stay unmarked.
    sent.push_back(Bytes(cutUnmarked.begin(), cutUnmarked.begin() + 40));
    expected.push_back(Bytes(cutUnmarked.begin(), cutUnmarked.begin() + 40));
    Rtp808Buffer buffer = bufferOf(concat(sent));

    // One call on a fresh parser must mark all 30 complete packets. With no spare room, the vector
    // grows to exactly the new filled count.
    Rtp808FrameParser first;
    ASSERT_EQ(first.loadData(buffer, 0), 0);
    EXPECT_EQ(filledPart(buffer), concat(expected));
    EXPECT_EQ(buffer.first.size(), static_cast<size_t>(buffer.second));
    // A second fresh parser walks the repaired buffer from the start. It accepts the 30 packets
    // and waits (-2) on the cut one.
    Rtp808FrameParser parser;
    std::vector<int> results = walk(parser, buffer);
    EXPECT_EQ(results.back(), -2);
    EXPECT_EQ(std::count(results.begin(), results.end(), 0), static_cast<long>(packets.size()));
}

TEST(Rtp808FrameParserRepair, OneRepairMarksEveryUnmarkedPacketOfAMixedReadAndLogsEach) {
    // Marked and unmarked packets in turn behind a marked one: examining the
    // first unmarked packet marks all of them at once, with one line each; the
    // packets after it are examined without a repair. The third unmarked one
    // breaks the numbering, so the walk ends there.
    std::vector<RtpPacket> packets;
    // Packet 5 is numbered 50 to break the sequence. Odd-indexed packets (1, 3, 5, 7) are sent
    // unmarked.
    for (int i = 0; i < 9; ++i) packets.push_back(RtpPacket().number(i == 5 ? 50 : i).type(1).body(20 + i));
    std::vector<Bytes> sent;
    std::vector<Bytes> expected;
    for (size_t i = 0; i < packets.size(); ++i) {
        sent.push_back(i % 2 ? packets[i].unmarked() : packets[i].bytes());
        expected.push_back(packets[i].bytes());
    }
    Rtp808Buffer buffer = bufferOf(concat(sent));
    Rtp808FrameParser parser;
    const std::vector<int> results = {0, 0, 0, 0, 0, -1};
    // Expected stdout lines per call: only the second call, at the first unmarked packet, prints
    // one repair line for each of the four unmarked packets.
    const std::vector<long> lines = {0, 4, 0, 0, 0, 0};
    int position = 0;
    for (size_t i = 0; i < results.size(); ++i) {
        SCOPED_TRACE(i);
        testing::internal::CaptureStdout();
        EXPECT_EQ(parser.loadData(buffer, position), results[i]);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), lines[i]) << out;
        if (lines[i] > 0) EXPECT_NE(out.find("loadData(): >>>> change start:\n"), std::string::npos) << out;
        if (i == 1) EXPECT_EQ(filledPart(buffer), concat(expected));
        // Positions advance by the marked size, which is correct once the second call has repaired
        // the whole buffer.
        position += packets[i].size();
    }
    EXPECT_EQ(parser.errorField(), "Package number");
}

TEST(Rtp808FrameParserRepair, RepairLinesAreLimitedAndOneNoteNamesTheTerminalThoughTheParserWasCopied) {
    const int packets = 300;
    std::vector<Bytes> sent;
    // 300 unmarked packets with exactly 4 × 300 spare bytes, so every one is repaired.
    for (int i = 0; i < packets; ++i) sent.push_back(RtpPacket().number(i).type(1).body(20).unmarked());
    Rtp808Buffer buffer = bufferOf(concat(sent), packets * 4);
    std::vector<int> results;
    testing::internal::CaptureStdout();
    {
        Rtp808FrameParser parser;
        results = walk(parser, buffer);
        // The copy and the assignment put three parsers in the block. The check that follows
        // expects one "left out" note after all three are destroyed.
        Rtp808FrameParser copy(parser);
        Rtp808FrameParser assigned;
        assigned = parser;
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(results, std::vector<int>(packets, 0));
    // The repair lines are capped near the limiter's burst size. The note counts the lines that
    // were left out (300 minus those printed) and names the SIM and channel.
    const int lines = orvtest::countLines(out, {"loadData(): >>>> change start:"});
    EXPECT_GE(lines, orv::LogLineLimiter::kBurstLines);
    EXPECT_LE(lines, orv::LogLineLimiter::kBurstLines + 5);
    EXPECT_EQ(orvtest::countLines(out, {"left out "}), 1) << out;
    const std::string note =
        ">>>> left out " + std::to_string(packets - lines) + " log lines of terminal 012345678901 channel 1";
    EXPECT_EQ(orvtest::countLines(out, {note}), 1) << out;
}

TEST(Rtp808FrameParserRepair, MarkersStopAtTheBufferCeilingAndAskForRoom) {
    // Three unmarked packets with room below the ceiling for two markers.
    std::vector<RtpPacket> packets;
    for (int i = 0; i < 3; ++i) packets.push_back(RtpPacket().number(i).type(1).body(40));
    std::vector<Bytes> sent;
    for (const RtpPacket& packet : packets) sent.push_back(packet.unmarked());
    Rtp808Buffer buffer = bufferOf(concat(sent));
    // Eleven bytes above the filled count leave room for two 4-byte markers but not a third.
    const int ceiling = buffer.second + 11;
    Rtp808FrameParser parser;
    parser.setBufferCeiling(ceiling);

    ASSERT_EQ(parser.loadData(buffer, 0), 0);
    EXPECT_FALSE(parser.needsRoom());
    ASSERT_EQ(parser.loadData(buffer, packets[0].size()), 0);
    const int third = packets[0].size() + packets[1].size();
    EXPECT_EQ(parser.loadData(buffer, third), -2);
    EXPECT_TRUE(parser.needsRoom());
    // Two markers were inserted, so the filled count is the original + 8, three below the ceiling,
    // and the capacity has not passed the ceiling.
    EXPECT_EQ(buffer.second, ceiling - 3);
    EXPECT_LE(buffer.first.capacity(), static_cast<size_t>(ceiling));
    EXPECT_EQ(parser.number(), 1) << "a packet waiting for room is not taken";

    // Once the bytes before it have left the buffer, it gets its marker.
    buffer.first.erase(buffer.first.begin(), buffer.first.begin() + third);
    buffer.second -= third;
    ASSERT_EQ(parser.loadData(buffer, 0), 0);
    EXPECT_FALSE(parser.needsRoom());
    EXPECT_EQ(filledPart(buffer), packets[2].bytes());
}

TEST(Rtp808FrameParserRepair, IncompleteRepairedPacketIsNotRepairedTwice) {
    const RtpPacket packet = RtpPacket().number(9).body(500);
    const Bytes unmarked = packet.unmarked();
    // Only 100 bytes of a 30 + 500 packet are sent unmarked, with 500 spare bytes.
    Rtp808Buffer buffer = bufferOf(Bytes(unmarked.begin(), unmarked.begin() + 100), 500);
    Rtp808FrameParser parser;
    ASSERT_EQ(parser.loadData(buffer, 0), -2);
    // The marker is inserted even though the call waits, giving 100 + 4 filled bytes.
    EXPECT_EQ(buffer.second, 104);
    // The rest goes in after the marker. The second call must accept the packet without inserting
    // another marker.
    memcpy(buffer.first.data() + 104, unmarked.data() + 100, unmarked.size() - 100);
    buffer.second = static_cast<int>(unmarked.size()) + 4;
    ASSERT_EQ(parser.loadData(buffer, 0), 0);
    EXPECT_EQ(filledPart(buffer), packet.bytes());
}

TEST(Rtp808FrameParserRepair, GarbageGetsTheMarkerAndFailsTheHeadCheck) {
    // Forty bytes with no marker are first given one (logged as a repair) and then fail the
    // head-byte check. The four inserted bytes stay in the buffer.
    Rtp808Buffer buffer = bufferOf(Bytes(40, 0xEE));
    Rtp808FrameParser parser;
    testing::internal::CaptureStdout();
    EXPECT_EQ(parser.loadData(buffer, 0), -1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("change start:"), std::string::npos);
    EXPECT_EQ(parser.errorField(), "Head");
    EXPECT_EQ(buffer.second, 44);
    EXPECT_EQ(memcmp(buffer.first.data(), "01cd", 4), 0);
}

TEST(Rtp808FrameParserLoad, RefusesAPositionOutsideTheBuffer) {
    Rtp808FrameParser parser;
    Rtp808Buffer buffer = bufferOf(RtpPacket().bytes());
    // A negative position, or a filled count above the vector size, is a Buffer error. A position
    // past the filled bytes only waits (-2).
    EXPECT_EQ(parser.loadData(buffer, -1), -1);
    EXPECT_EQ(parser.errorField(), "Buffer");
    buffer.second = static_cast<int>(buffer.first.size()) + 1;
    EXPECT_EQ(parser.loadData(buffer, 0), -1);
    buffer.second = 30;
    EXPECT_EQ(parser.loadData(buffer, 31), -2);
}

TEST(Rtp808FrameParserEncode, FramesTheBodyWithALittleEndianLength) {
    int size = -1;
    std::unique_ptr<uint8_t[]> packet = Rtp808FrameParser::encodeMessage("abc", size);
    ASSERT_TRUE(packet);
    // Expected bytes: marker, 0x81, 0x80, zeros up to byte 15, which holds 0x40, then the body
    // length in bytes 16 and 17, low byte first, then the body.
    const Bytes expected = {'0', '1', 'c', 'd', 0x81, 0x80, 0, 0, 0, 0, 0,   0,   0,   0,
                            0,   0x40, 0x03, 0x00, 'a', 'b', 'c'};
    EXPECT_EQ(Bytes(packet.get(), packet.get() + size), expected);

    // 65535 is the largest length the two bytes hold, written as 0xFF 0xFF, for a total size of 18
    // + 65535.
    const std::string largest(65535, 'x');
    packet = Rtp808FrameParser::encodeMessage(largest, size);
    ASSERT_TRUE(packet);
    EXPECT_EQ(size, 18 + 65535);
    EXPECT_EQ(packet[16], 0xFF);
    EXPECT_EQ(packet[17], 0xFF);
    EXPECT_EQ(memcmp(packet.get() + 18, largest.data(), largest.size()), 0);

    packet = Rtp808FrameParser::encodeMessage("", size);
    ASSERT_TRUE(packet);
    EXPECT_EQ(size, 18);

    testing::internal::CaptureStderr();
    // One byte more returns null, sets size to 0 and logs the refused length to stderr.
    packet = Rtp808FrameParser::encodeMessage(std::string(65536, 'x'), size);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(packet);
    EXPECT_EQ(size, 0);
    EXPECT_NE(log.find("65536"), std::string::npos);
}

TEST(Rtp808FrameParserDisplay, NamesFlagsTypesAndPayloads) {
    // Values outside each table, including -1, display as "Unknow"; payload 8 is outside the
    // payload names.
    EXPECT_STREQ(orv::getPackageDisplay(0), "All");
    EXPECT_STREQ(orv::getPackageDisplay(3), "Middle");
    EXPECT_STREQ(orv::getPackageDisplay(4), "Unknow");
    EXPECT_STREQ(orv::getDataTypeDisplay(2), "V/B");
    EXPECT_STREQ(orv::getDataTypeDisplay(4), "Unknow");
    EXPECT_STREQ(orv::getDataTypeDisplay(-1), "Unknow");
    EXPECT_STREQ(orv::getPayloadDisplay(26), "ADPCMA");
    EXPECT_STREQ(orv::getPayloadDisplay(98), "H.264");
    EXPECT_STREQ(orv::getPayloadDisplay(8), "Unknow");
}
