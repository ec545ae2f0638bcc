// JSON text pieces, and the report and listing texts built from them: hostile
// field texts must never break the JSON or add members; normal values keep
// their exact form.
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "JsonText.h"
#include "MediaInfoProtocol.h"
#include "MediaInfoService.h"
#include "orvtest.h"

namespace {

using Field = std::string StreamInfo::*;
using Members = std::vector<std::pair<std::string, Field>>;

// Texts a terminal or player could put into a field.
const std::vector<std::string> kHostileTexts = {
    "\"",
    "\\",
    "\\\"",
    "\"},\"evil\":{\"x\":\"",
    "1,\"x\":2",
    "}]}}}",
    "line\nbreak\ttab\rreturn\bback\fform",
    std::string("\x01\x02\x1b\x1f\x7f"),
    "\xc3\xa9t\xc3\xa9",
    "",
    "01",
    "1.5",
    "-",
    "+1",
    " 7",
};

// Builds a StreamInfo whose seventeen listed string fields all hold the same text, so whichever of
// them a writer puts into its JSON, every emitted member carries that text and can be checked
// against it.
StreamInfo filledWith(const std::string& text) {
    StreamInfo info;
    for (Field field : {&StreamInfo::targetID, &StreamInfo::targetType, &StreamInfo::ip, &StreamInfo::port,
                        &StreamInfo::state, &StreamInfo::timestampStart, &StreamInfo::timestampEnd,
                        &StreamInfo::message, &StreamInfo::sendBytes, &StreamInfo::recvBytes, &StreamInfo::simNumber,
                        &StreamInfo::channel, &StreamInfo::timestampStartData, &StreamInfo::uuid,
                        &StreamInfo::playType, &StreamInfo::userID, &StreamInfo::vehicleId}) {
        // Assignment through a pointer to member, so one loop fills every listed field without
        // naming each one again.
        info.*field = text;
    }
    return info;
}

// Member names and order expected in each stream object of the listing and in the flow report
// (65601). Fields such as playType, userID, vehicleId and timestampStartData are filled by
// filledWith but must not appear here.
const Members kStreamMembers = {
    {"targetID", &StreamInfo::targetID},       {"targetType", &StreamInfo::targetType},
    {"ip", &StreamInfo::ip},                   {"port", &StreamInfo::port},
    {"state", &StreamInfo::state},             {"timestampStart", &StreamInfo::timestampStart},
    {"timestampEnd", &StreamInfo::timestampEnd}, {"message", &StreamInfo::message},
    {"sendBytes", &StreamInfo::sendBytes},     {"recvBytes", &StreamInfo::recvBytes},
    {"simNumber", &StreamInfo::simNumber},     {"channel", &StreamInfo::channel},
    {"uuid", &StreamInfo::uuid},
};

// The JSON names differ from the field names for some members: simNumber is written as
// simcardNumber, channel as channelNumber, timestampStartData as startTime and timestampEnd as
// endTime.
const Members kUserEndMembers = {
    {"playType", &StreamInfo::playType},
    {"targetType", &StreamInfo::targetType},
    {"vehicleId", &StreamInfo::vehicleId},
    {"simcardNumber", &StreamInfo::simNumber},
    {"channelNumber", &StreamInfo::channel},
    {"sendBytes", &StreamInfo::sendBytes},
    {"recvBytes", &StreamInfo::recvBytes},
    {"startTime", &StreamInfo::timestampStartData},
    {"endTime", &StreamInfo::timestampEnd},
    {"uuid", &StreamInfo::uuid},
    {"userID", &StreamInfo::userID},
};

// The whole text parses as one JSON value, with nothing after it.
struct Parsed {
    // With the third argument set to 1, cJSON rejects input that has anything but whitespace after
    // the first value, so trailing text left by a broken escape makes root null.
    explicit Parsed(const std::string& text) {
        const char* end = nullptr;
        root = cJSON_ParseWithOpts(text.c_str(), &end, 1);
    }
    // The destructor frees the parsed tree, including when the object is a temporary used only to
    // test root against null.
    ~Parsed() { cJSON_Delete(root); }
    // Copying is deleted so that the tree is freed by exactly one owner.
    Parsed(const Parsed&) = delete;
    Parsed& operator=(const Parsed&) = delete;
    cJSON* root = nullptr;
};

// Walks the child list in document order and keeps duplicates, so an injected or repeated key
// changes the result. A null object yields an empty list, so the comparisons fail instead of
// dereferencing null.
std::vector<std::string> keysOf(const cJSON* object) {
    std::vector<std::string> keys;
    for (const cJSON* item = object ? object->child : nullptr; item; item = item->next) keys.push_back(item->string);
    return keys;
}

// Checks that the object holds exactly these members, in order, each
// carrying its field's text: as a number when the text is an integer,
// otherwise as a string.
void expectMembers(const cJSON* object, const Members& members, const StreamInfo& info) {
    std::vector<std::string> expectedKeys;
    for (const auto& member : members) expectedKeys.push_back(member.first);
    // Asserting on the full key list first checks order, extra members and duplicates, and it
    // stops before a missing member could be looked up as null.
    ASSERT_EQ(keysOf(object), expectedKeys);
    for (const auto& member : members) {
        const std::string& text = info.*member.second;
        const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, member.first.c_str());
        SCOPED_TRACE(member.first);
        // The member type follows the text: "7" must read back as a number, while "01" or "1.5"
        // must read back as strings, matching JsonBare.
        if (orv::IsJsonInteger(text)) {
            ASSERT_TRUE(cJSON_IsNumber(item));
            // A double holds integers up to 2^53 exactly, so a millisecond time such as
            // 1607337300123 compares without loss.
            EXPECT_EQ(item->valuedouble, std::stod(text));
        } else {
            ASSERT_TRUE(cJSON_IsString(item));
            EXPECT_EQ(std::string(item->valuestring), text);
        }
    }
}

// No control byte may stand raw in the text, except the TAB that follows the
// opening brace of msgBody.
void expectOnlyTheBodyTab(const std::string& text) {
    // The pattern is 12 bytes long, so the allowed TAB sits at the found position plus 11. If
    // msgBody is missing, the assertion stops the check.
    const std::string bodyStart = "\"msgBody\":{\t";
    size_t tab = text.find(bodyStart);
    ASSERT_NE(tab, std::string::npos);
    tab += bodyStart.size() - 1;
    for (size_t i = 0; i < text.size(); ++i) {
        if (i == tab) continue;
        // The cast to unsigned char keeps UTF-8 lead and continuation bytes at 0x80 and above out
        // of the failure range. DEL (0x7f) also passes, since only bytes below 0x20 are flagged.
        EXPECT_GE(static_cast<unsigned char>(text[i]), 0x20) << "raw control byte at " << i;
    }
}

// U+FFFD REPLACEMENT CHARACTER.
const std::string kFffd = "\xef\xbf\xbd";

// Each case checks both JsonEscape and JsonQuoted, which must equal the same escape wrapped in
// quotes. The NUL case is built with an explicit length of 3 so that the byte after it is not cut
// off.
TEST(JsonText, EscapeTable) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain text / 123", "plain text / 123"},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"back\\slash", "back\\\\slash"},
        {"\n\r\t\b\f", "\\n\\r\\t\\b\\f"},
        {std::string("a\0b", 3), "a\\u0000b"},
        {"\x01\x1b\x1f", "\\u0001\\u001b\\u001f"},
        {"\x7f\xc3\xa9", "\x7f\xc3\xa9"},
        {"", ""},
        // Well-formed UTF-8 stays as it is; every other byte becomes U+FFFD.
        {"\xe4\xba\xac" "A\xf0\x9f\x9a\x8c\xf4\x8f\xbf\xbf", "\xe4\xba\xac" "A\xf0\x9f\x9a\x8c\xf4\x8f\xbf\xbf"},
        {"V\xff\xfe" "1", "V" + kFffd + kFffd + "1"},
        {"u\xc0\xaf", "u" + kFffd + kFffd},                          // overlong
        {"\xed\xa0\x80", kFffd + kFffd + kFffd},                    // surrogate
        {"\xf4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},       // past U+10FFFF
        {"a\xe4\xb8", "a" + kFffd + kFffd},                          // cut short at the end
        {"\xe4\xb8\"", kFffd + kFffd + "\\\""},                   // cut short before a quote
        {"\x80\xbf", kFffd + kFffd},                                 // lone continuation bytes
    };
    for (const auto& c : cases) {
        EXPECT_EQ(orv::JsonEscape(c.first), c.second);
        EXPECT_EQ(orv::JsonQuoted(c.first), "\"" + c.second + "\"");
    }
}

// JSON between systems is UTF-8 (RFC 8259, 8.1): whatever bytes reach a
// field, the listing a management system reads decodes.
TEST(JsonText, WrittenTextIsUtf8WhateverTheFieldsHold) {
    // A fixed seed of 29 makes the 2000 random byte strings, each 0 to 24 bytes long, the same on
    // every run, so a failure can be reproduced.
    std::mt19937 random(29);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> length(0, 24);
    for (int round = 0; round < 2000; ++round) {
        std::string text;
        for (int n = length(random); n > 0; --n) text += static_cast<char>(byte(random));
        SCOPED_TRACE(orv::LogText(text));
        const std::string escaped = orv::JsonEscape(text);
        ASSERT_TRUE(orvtest::decodesAsUtf8(escaped));
        // The library's own UTF-8 check must agree with the test's decoder on every random input.
        EXPECT_EQ(orv::IsWellFormedUtf8(text), orvtest::decodesAsUtf8(text));
        // Text with no control byte, quote or backslash needs no escaping, so when it is also
        // well-formed UTF-8, JsonEscape must return it unchanged.
        const bool plain = std::none_of(text.begin(), text.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\';
        });
        if (plain && orvtest::decodesAsUtf8(text)) EXPECT_EQ(escaped, text) << "well-formed text is kept byte for byte";
        std::string listing;
        // The whole listing built from such fields, not only the escaped piece, must decode as
        // UTF-8 and parse as a single JSON value.
        orv::MediaInfoProtocol::parseStreamInfoJson({filledWith(text)}, listing);
        ASSERT_TRUE(orvtest::decodesAsUtf8(listing));
        EXPECT_NE(Parsed(listing).root, nullptr) << listing;
    }
}

// JsonBare writes only plain decimal integers, optionally with a leading minus, unquoted. Leading
// zeros, fractions, exponents, a plus sign, spaces, a lone minus and empty text all become quoted
// strings.
TEST(JsonText, BareValuesPassOnlyIntegersUnchanged) {
    const std::pair<std::string, std::string> cases[] = {
        {"0", "0"},
        {"7", "7"},
        {"-1", "-1"},
        {"1607337300123", "1607337300123"},
        {"01", "\"01\""},
        {"1.5", "\"1.5\""},
        {"", "\"\""},
        {"-", "\"-\""},
        {"+1", "\"+1\""},
        {" 7", "\" 7\""},
        {"1e3", "\"1e3\""},
        {"1,\"x\":2", "\"1,\\\"x\\\":2\""},
    };
    for (const auto& c : cases) EXPECT_EQ(orv::JsonBare(c.first), c.second) << c.first;
}

TEST(JsonText, HostileTextsAlwaysMakeValidJsonWithTheIntendedMembers) {
    for (const std::string& text : kHostileTexts) {
        SCOPED_TRACE(orv::JsonQuoted(text));
        const std::string json = "{\"quoted\":" + orv::JsonQuoted(text) + ",\"bare\":" + orv::JsonBare(text) + "}";
        Parsed parsed(json);
        ASSERT_NE(parsed.root, nullptr) << json;
        // An injected text such as "},\"evil\":{..." would show up here as an extra key.
        EXPECT_EQ(keysOf(parsed.root), (std::vector<std::string>{"quoted", "bare"}));
        EXPECT_EQ(std::string(cJSON_GetObjectItem(parsed.root, "quoted")->valuestring), text);
        EXPECT_EQ(std::string(cJSON_GetObjectItem(parsed.root, "bare")->valuestring), text);
    }
}

// Two identical streams are listed so that the separator between array elements is also exercised
// with hostile content.
TEST(JsonText, StreamListingStaysValidWithHostileFields) {
    for (const std::string& text : kHostileTexts) {
        SCOPED_TRACE(orv::JsonQuoted(text));
        const StreamInfo hostile = filledWith(text);
        std::string json;
        orv::MediaInfoProtocol::parseStreamInfoJson({hostile, hostile}, json);
        expectOnlyTheBodyTab(json);
        Parsed parsed(json);
        ASSERT_NE(parsed.root, nullptr) << json;
        ASSERT_EQ(keysOf(parsed.root), std::vector<std::string>{"data"});
        const cJSON* data = cJSON_GetObjectItem(parsed.root, "data");
        EXPECT_EQ(keysOf(data), (std::vector<std::string>{"msgHead", "msgBody"}));
        // 63001 is the message ID the stream listing carries in msgHead.
        EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetObjectItem(data, "msgHead"), "msgID")->valueint, 63001);
        const cJSON* body = cJSON_GetObjectItem(data, "msgBody");
        ASSERT_EQ(keysOf(body), std::vector<std::string>{"result"});
        const cJSON* result = cJSON_GetObjectItem(body, "result");
        ASSERT_EQ(cJSON_GetArraySize(result), 2);
        for (const cJSON* stream = result->child; stream; stream = stream->next) {
            expectMembers(stream, kStreamMembers, hostile);
        }
    }
}

// An empty vector gives an empty result array. The second call reuses json, and the expected text
// shows that it is replaced, not appended to.
TEST(JsonText, StreamListingOfNormalValuesIsExact) {
    StreamInfo info;
    info.targetID = "3";
    info.ip = "10.0.0.8";
    info.port = "5100";
    std::string json;
    orv::MediaInfoProtocol::parseStreamInfoJson({}, json);
    EXPECT_EQ(json, "{\"data\":{\"msgHead\":{\"msgID\":63001},\"msgBody\":{\t\"result\":[]}}}");
    // A default StreamInfo shows the defaults on the wire: state -1, ip "0" and an empty message.
    // ip, message, simNumber and uuid are quoted even when they hold "0".
    orv::MediaInfoProtocol::parseStreamInfoJson({info, StreamInfo()}, json);
    EXPECT_EQ(json,
              "{\"data\":{\"msgHead\":{\"msgID\":63001},\"msgBody\":{\t\"result\":["
              "{\"targetID\":3,\"targetType\":0,\"ip\":\"10.0.0.8\",\"port\":5100,\"state\":-1,"
              "\"timestampStart\":0,\"timestampEnd\":0,\"message\":\"\",\"sendBytes\":0,\"recvBytes\":0,"
              "\"simNumber\":\"0\",\"channel\":0,\"uuid\":\"0\"},"
              "{\"targetID\":0,\"targetType\":0,\"ip\":\"0\",\"port\":0,\"state\":-1,"
              "\"timestampStart\":0,\"timestampEnd\":0,\"message\":\"\",\"sendBytes\":0,\"recvBytes\":0,"
              "\"simNumber\":\"0\",\"channel\":0,\"uuid\":\"0\"}]}}}");
}

// The reports as an info client receives them, over loopback.
class ReportTextTest : public ::testing::Test {
protected:
    // The loop runs until the service has registered exactly one client, so later reports have a
    // recipient before any is sent.
    void SetUp() override {
        service.Init();
        ASSERT_TRUE(client.connect(port));
        ASSERT_TRUE(orvtest::runUntil(*loop, [&] { return service.Clients().size() == 1; }));
    }

    // Closing every handle and draining the loop must succeed, so no handle outlives the test.
    void TearDown() override { EXPECT_TRUE(orvtest::closeAllAndDrain(*loop)); }

    // The next frame the info client receives, length header included;
    // reports leave in the loop's next turn.
    std::string nextFrame() {
        // A frame is a 4-byte big-endian length followed by that many bytes. For example, a header
        // of 00 00 00 0A needs 14 bytes in the buffer before it counts as complete.
        auto complete = [&] { return _received.size() >= 4 && _received.size() >= 4 + orv::ReadUint32BE(_received.data()); };
        // The loop is pumped while the client's available bytes are gathered, since reports go out
        // only on a later loop turn.
        orvtest::runUntil(*loop, [&] {
            _received += client.recvAvailable();
            return complete();
        });
        // If the loop stops before a whole frame arrives, an empty string is returned, and the
        // callers' size or equality checks then fail.
        if (!complete()) return "";
        const size_t size = 4 + orv::ReadUint32BE(_received.data());
        std::string frame = _received.substr(0, size);
        // Bytes past this frame stay buffered for the next call.
        _received.erase(0, size);
        return frame;
    }
    // Received bytes not yet returned as a frame, kept between calls.
    std::string _received;

    orvtest::ConnectionSettings settings;
    // Members are initialized in declaration order, so loop and port are ready before service is
    // constructed with them.
    std::shared_ptr<uvw::Loop> loop = uvw::Loop::create();
    int port = orvtest::freePort();
    orv::MediaInfoService service{"MediaInfoService", port, loop};
    orvtest::TcpClient client;
};

// The flow report (65601) carries the same members in the same order as a listing entry, with its
// body directly in msgBody. A leading-zero simNumber stays a string, and 13-digit times stay bare
// numbers.
TEST_F(ReportTextTest, FlowReportOfNormalValuesIsExact) {
    StreamInfo info;
    info.targetID = "12";
    info.ip = "127.0.0.1";
    info.port = "40312";
    info.state = "2";
    info.timestampStart = "1607337300123";
    info.timestampEnd = "1607337310456";
    info.message = "connect end!";
    info.sendBytes = "1024";
    info.recvBytes = "77";
    info.simNumber = "013800138000";
    info.channel = "3";
    info.uuid = "b6f0";
    service.sendFlowInfo(info);
    EXPECT_EQ(nextFrame(), orvtest::frame("{\"data\":{\"msgHead\":{\"msgID\":65601},\"msgBody\":{\t"
                                          "\"targetID\":12,\"targetType\":0,\"ip\":\"127.0.0.1\",\"port\":40312,"
                                          "\"state\":2,\"timestampStart\":1607337300123,"
                                          "\"timestampEnd\":1607337310456,\"message\":\"connect end!\","
                                          "\"sendBytes\":1024,\"recvBytes\":77,\"simNumber\":\"013800138000\","
                                          "\"channel\":3,\"uuid\":\"b6f0\"}}}"));
}

TEST_F(ReportTextTest, EveryReportStaysValidWithHostileFields) {
    struct Report {
        int msgID;
        std::function<void(orv::MediaInfoService&, const StreamInfo&)> send;
        Members members;
    };
    // A terminal's end report has the members of a player's, without targetType.
    Members deviceEndMembers = kUserEndMembers;
    // Index 1 of kUserEndMembers is targetType, so removing it leaves the terminal end report's
    // members in order.
    deviceEndMembers.erase(deviceEndMembers.begin() + 1);
    // The player start report (51003) has startTime but no byte counts and no endTime.
    const Report reports[] = {
        {65601, [](orv::MediaInfoService& s, const StreamInfo& i) { s.sendFlowInfo(i); }, kStreamMembers},
        {51003,
         [](orv::MediaInfoService& s, const StreamInfo& i) { s.sendUserStart(i); },
         {{"playType", &StreamInfo::playType},
          {"targetType", &StreamInfo::targetType},
          {"vehicleId", &StreamInfo::vehicleId},
          {"simcardNumber", &StreamInfo::simNumber},
          {"channelNumber", &StreamInfo::channel},
          {"startTime", &StreamInfo::timestampStartData},
          {"uuid", &StreamInfo::uuid},
          {"userID", &StreamInfo::userID}}},
        {51002, [](orv::MediaInfoService& s, const StreamInfo& i) { s.sendUserEnd(i); }, kUserEndMembers},
        {51001, [](orv::MediaInfoService& s, const StreamInfo& i) { s.sendDeviceEnd(i); }, deviceEndMembers},
    };
    for (const std::string& text : kHostileTexts) {
        const StreamInfo hostile = filledWith(text);
        for (const Report& report : reports) {
            SCOPED_TRACE(std::to_string(report.msgID) + " with " + orv::JsonQuoted(text));
            // Each send is immediately followed by reading its frame, so each parsed frame belongs
            // to the report just sent.
            report.send(service, hostile);
            const std::string frame = nextFrame();
            ASSERT_GE(frame.size(), 4u);
            // Dropping the 4-byte length header leaves the JSON text alone.
            const std::string json = frame.substr(4);
            expectOnlyTheBodyTab(json);
            Parsed parsed(json);
            ASSERT_NE(parsed.root, nullptr) << json;
            ASSERT_EQ(keysOf(parsed.root), std::vector<std::string>{"data"});
            const cJSON* data = cJSON_GetObjectItem(parsed.root, "data");
            ASSERT_EQ(keysOf(data), (std::vector<std::string>{"msgHead", "msgBody"}));
            EXPECT_EQ(cJSON_GetObjectItem(cJSON_GetObjectItem(data, "msgHead"), "msgID")->valueint, report.msgID);
            expectMembers(cJSON_GetObjectItem(data, "msgBody"), report.members, hostile);
        }
    }
}

}  // namespace
