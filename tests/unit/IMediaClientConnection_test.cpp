// The player request protocol on a private loop: raw players accepted by a
// listener of each mode, requests handed to the connection as its transport
// would, replies and media read at the player's end of the socket.
#include "IMediaClientConnection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "rawplayer.h"

namespace {

using orvtest::Millis;
using orvtest::RtpPacket;
using orvtest::quoted;
using orvtest::replyText;
using orvtest::request;
using Player = orvtest::RoomRig::Player;
using Bytes = std::vector<uint8_t>;

// Eleven digits, so every room URL shows it padded to twelve.
const std::string kSim = "12345678901";

// The full reply the connection sends for a code, with that code's message from the error table.
std::string reply(int code) { return replyText(code, orv::GetErrorMessage(static_cast<orv::EErrorCode>(code))); }

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The first len bytes of a packet in a heap block of exactly that size, so
// that a read past them is an overflow the sanitizer reports.
struct Exact {
    // Only the first len bytes are copied, so len must not exceed bytes.size(). A zero length
    // still gets a one-byte block while size stays 0.
    explicit Exact(const Bytes& bytes, size_t len) : size(static_cast<int>(len)), data(new uint8_t[len ? len : 1]) {
        std::copy(bytes.begin(), bytes.begin() + static_cast<long>(len), data.get());
    }
    explicit Exact(const Bytes& bytes) : Exact(bytes, bytes.size()) {}
    char* chars() { return reinterpret_cast<char*>(data.get()); }
    int size;
    std::unique_ptr<uint8_t[]> data;
};

class PlayerProtocol : public orvtest::RigTest {
protected:
    // The id of the first command sent to the terminal differs between playback and live rigs.
    int startID() const { return rig->playback() ? 37377 : 37121; }

    // What a connection did with a request: joined (reply 0), ignored it
    // (nothing sent, still open) or refused it with this code and closed.
    enum Outcome { Joined = 0, Ignored = 1 };
    void expectOutcome(Player& player, int outcome) {
        // A closed connection has sent everything once the peer sees the end.
        if (outcome < 0) {
            EXPECT_TRUE(rig->closed(player));
            EXPECT_EQ(player.peer.replies(), std::vector<std::string>{reply(outcome)});
            EXPECT_EQ(player.conn->getRoomKey(), "");
            return;
        }
        // Flushing lets replies still being written reach the peer before they are read.
        ASSERT_TRUE(rig->flush(player));
        if (outcome == Joined) {
            EXPECT_EQ(player.peer.codes(), std::vector<int>{0});
            EXPECT_FALSE(player.conn->getRoomKey().empty());
        } else {
            EXPECT_TRUE(player.peer.records.empty());
            EXPECT_FALSE(player.conn->isClosing());
            EXPECT_EQ(player.conn->getRoomKey(), "");
        }
    }
};

class PlayerProtocolModes : public PlayerProtocol, public ::testing::WithParamInterface<std::string> {
protected:
    void SetUp() override { start(GetParam()); }
};

// Each parameterised test runs once per mode in kModes, named by modeName.
INSTANTIATE_TEST_SUITE_P(Modes, PlayerProtocolModes, ::testing::ValuesIn(orvtest::kModes), orvtest::modeName);

std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

TEST_F(PlayerProtocol, RequestEnvelopeVariants) {
    start("RealStream");
    const orvtest::Members body = orvtest::playMembers(kSim, "1");
    std::string members = request(50001, body);
    // 11 is the length of "msgBody":{, so members starts at the first member.
    members = members.substr(members.find("\"msgBody\":{") + 11);
    // Dropping the last three characters removes the closing braces of the body, data and outer
    // object, leaving the member list alone.
    members.resize(members.size() - 3);
    orvtest::Members upperBody;
    // Keys are upper-cased here, and then the whole request text is upper-cased too.
    for (const auto& member : body) upperBody[upper(member.first)] = member.second;
    auto envelope = [&](const std::string& head, const std::string& bodyValue) {
        return "{\"data\":{\"msgHead\":" + head + ",\"msgBody\":" + bodyValue + "}}";
    };
    const std::string playBody = "{" + members + "}";

    const struct {
        const char* name;
        std::string text;
        int outcome;
    } cases[] = {
        {"numeric msgID", request(50001, body), Joined},
        {"upper-case keys at every level", upper(request(50001, upperBody)), Joined},
        {"other members anywhere",
         "{\"x\":1,\"data\":{\"y\":[1],\"msgHead\":{\"msgID\":50001,\"z\":\"a\"},\"msgBody\":{" + members +
             ",\"extra\":{}}}}",
         Joined},
        {"msgID as text", envelope("{\"msgID\":\"50001\"}", playBody), Ignored},
        {"msgID null", envelope("{\"msgID\":null}", playBody), Ignored},
        {"msgID of a reply", envelope("{\"msgID\":50101}", playBody), Ignored},
        {"unknown msgID", envelope("{\"msgID\":50003}", playBody), Ignored},
        {"no msgID", envelope("{\"id\":50001}", playBody), Ignored},
        {"no msgHead", "{\"data\":{\"msgBody\":" + playBody + "}}", Ignored},
        {"no msgBody", "{\"data\":{\"msgHead\":{\"msgID\":50001}}}", Ignored},
        {"no data", "{\"msgHead\":{\"msgID\":50001},\"msgBody\":" + playBody + "}", Ignored},
        {"data not an object", "{\"data\":\"x\"}", Ignored},
        {"an array", "[1,2]", Ignored},
        {"not JSON", "{\"data\":", Ignored},
        {"empty", "", Ignored},
        {"msgBody a text", envelope("{\"msgID\":50001}", "\"x\""), -1001},
        {"msgBody an array", envelope("{\"msgID\":50001}", "[" + playBody + "]"), -1001},
    };
    orvtest::OutputCapture output;
    int ignored = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Player& player = rig->connectPlayer();
        player.conn->onMessage(c.text);
        expectOutcome(player, c.outcome);
        // Only ignored requests are logged as unparsable. Joined and refused cases are not checked
        // for it.
        if (c.outcome != Ignored) continue;
        // Each ignored case adds one more "fail parse json:" line, so the count to wait for rises
        // with every such case.
        EXPECT_TRUE(output.waitErr("fail parse json:", Millis(5000), ++ignored));
        // The logged request appears in its escaped LogText form.
        EXPECT_TRUE(output.waitErr("fail parse json:" + orv::LogText(c.text) + "\n"));
    }
}

TEST_P(PlayerProtocolModes, PlayRequestKeys) {
    const bool playback = rig->playback();
    struct Case {
        std::string name;
        orvtest::Members body;
        int outcome;
    };
    std::vector<Case> cases;
    // This body has every play key, including the playback keys.
    const orvtest::Members full = orvtest::playMembers(kSim, "1", "G711A", true);
    auto with = [&](const std::string& key, const char* value) {
        orvtest::Members body = full;
        if (value) {
            body[key] = value;
        } else {
            body.erase(key);
        }
        return body;
    };
    cases.push_back({"every key", full, Joined});
    for (const char* key : {"vehicleId", "simcardNumber", "channelNumber", "sampleRate", "channelCount",
                            "audioFormat", "playType", "dataType", "userID", "deviceID", "streamType"}) {
        // Each required play key, when left out, gets -1001.
        cases.push_back({std::string("no ") + key, with(key, nullptr), -1001});
    }
    cases.push_back({"channelNumber a number", with("channelNumber", "1"), -1001});
    cases.push_back({"simcardNumber null", with("simcardNumber", "null"), -1001});
    cases.push_back({"userID true", with("userID", "true"), -1001});
    cases.push_back({"audioFormat an object", with("audioFormat", "{}"), -1001});
    cases.push_back({"no remoteMode", with("remoteMode", nullptr), Joined});
    cases.push_back({"no playback key", orvtest::playMembers(kSim, "1"), Joined});
    for (const char* key : {"startTime", "endTime", "forwardOrRewind", "storageType"}) {
        // Playback keys are required only in playback mode, where a missing or bad one gets -1002.
        // Live mode ignores them.
        cases.push_back({std::string("remoteMode without ") + key, with(key, nullptr), playback ? -1002 : Joined});
    }
    cases.push_back({"remoteMode a number", with("remoteMode", "0"), playback ? -1002 : Joined});
    cases.push_back({"endTime a number", with("endTime", "1"), playback ? -1002 : Joined});
    orvtest::Members onlyRemoteMode = orvtest::playMembers(kSim, "1");
    onlyRemoteMode["remoteMode"] = quoted("0");
    cases.push_back({"remoteMode alone", onlyRemoteMode, playback ? -1002 : Joined});

    // Values as decoded from the JSON: 128 bytes at most, of either kind.
    const std::string longest = quoted(std::string(128, 'v'));
    const std::string tooLong = quoted(std::string(129, 'v'));
    std::string escaped;  // 64 two-byte characters
    for (int i = 0; i < 64; ++i) escaped += "\\u00e9";
    cases.push_back({"vehicleId of 128 bytes", with("vehicleId", longest.c_str()), Joined});
    cases.push_back({"deviceID of 128 bytes from escapes", with("deviceID", orvtest::quoted(escaped).c_str()), Joined});
    cases.push_back({"deviceID of 130 bytes from escapes", with("deviceID", orvtest::quoted(escaped + "\\u00e9").c_str()),
                     -1001});
    for (const char* key : {"vehicleId", "sampleRate", "channelCount", "audioFormat", "playType", "dataType",
                            "userID", "deviceID", "streamType"}) {
        cases.push_back({std::string(key) + " of 129 bytes", with(key, tooLong.c_str()), -1001});
    }
    for (const char* key : {"remoteMode", "startTime", "endTime", "forwardOrRewind", "storageType"}) {
        cases.push_back({std::string(key) + " of 128 bytes", with(key, longest.c_str()), Joined});
        cases.push_back({std::string(key) + " of 129 bytes", with(key, tooLong.c_str()), playback ? -1002 : Joined});
    }

    // Values go into reports and upstream commands, which are UTF-8: bytes
    // that are not well-formed UTF-8, which the JSON parser takes, are refused.
    const std::string plate = quoted("\xe4\xba\xac" "A12345\xf0\x9f\x9a\x8c");  // 3- and 4-byte characters
    cases.push_back({"vehicleId of 3- and 4-byte characters", with("vehicleId", plate.c_str()), Joined});
    const struct {
        const char* key;
        const char* bytes;
    } notUtf8[] = {
        {"vehicleId", "V\xff\xfe" "1"},         // bytes that never occur
        {"userID", "u\xc0\xaf"},                // an overlong '/'
        {"deviceID", "\xed\xa0\x80"},          // a surrogate
        {"streamType", "0\xe4\xb8"},            // a character cut short
        {"audioFormat", "\xf4\x90\x80\x80"},  // past U+10FFFF
        {"sampleRate", "8000\x80"},             // a lone continuation byte
    };
    for (const auto& bad : notUtf8) {
        const std::string value = quoted(bad.bytes);
        cases.push_back({std::string(bad.key) + " not UTF-8", with(bad.key, value.c_str()), -1001});
    }
    const std::string badTime = quoted("2024\xff");
    cases.push_back({"startTime not UTF-8", with("startTime", badTime.c_str()), playback ? -1002 : Joined});

    int channel = 100;
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string channelText = std::to_string(channel++);
        // Each case gets its own channel from 100 up, so a refused case's missing room cannot be
        // confused with another case's. Only a quoted channel is replaced, so the "a number" case
        // keeps its bad value.
        if (c.body.count("channelNumber") && c.body["channelNumber"][0] == '"') {
            c.body["channelNumber"] = quoted(channelText);
        }
        Player& player = rig->connectPlayer();
        player.conn->onMessage(request(50001, c.body));
        expectOutcome(player, c.outcome);
        if (c.outcome == Joined) {
            // A joined player triggers one start command, whose id depends on the mode.
            EXPECT_EQ(rig->nextCommand().id, startID());
        } else {
            EXPECT_TRUE(rig->noCommand());
            // A refused player leaves no room and sends no command.
            EXPECT_FALSE(rig->room("/012345678901/" + channelText));
        }
    }
}

TEST_F(PlayerProtocol, SimNumberIsPaddedToTwelveDigitsAndOnlyDecimalNumbersPass) {
    start("RealStream");
    const struct {
        const char* sim;
        const char* channel;
        const char* url;  // empty: refused with -1001
    } cases[] = {
        {"12345", "1", "/000000012345/1"},
        {"123456789012", "7", "/123456789012/7"},
        {"1", "255", "/000000000001/255"},
        {"000000000002", "01", "/000000000002/1"},
        {"3", "001", "/000000000003/1"},
        {"4", "0010", "/000000000004/10"},
        {"5", "000", "/000000000005/0"},
        {"12345", "256", ""},
        {"12345", "999", ""},
        {"12345", "0256", ""},
        {"1234567890123", "1", ""},
        {"", "1", ""},
        {"12a45", "1", ""},
        {"-12345", "1", ""},
        {" 12345", "1", ""},
        {"12345 ", "1", ""},
        {"0x1F", "1", ""},
        {"１２３４５", "1", ""},
        {"../../../tmp/x", "1", ""},
        {"12345", "", ""},
        {"12345", "1234", ""},
        {"12345", "+1", ""},
        {"12345", "../1", ""},
        {"12345", "1/2", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.sim) + " / " + c.channel);
        Player& player = rig->connectPlayer();
        player.conn->onMessage(request(50001, orvtest::playMembers(c.sim, c.channel)));
        const std::string url = c.url;
        // An empty URL marks a case expected to be refused with -1001.
        expectOutcome(player, url.empty() ? -1001 : Joined);
        EXPECT_EQ(player.conn->getUrl(), url);
        if (url.empty()) {
            EXPECT_TRUE(rig->noCommand());
            continue;
        }
        // The URL is "/" + 12 sim digits + "/" + channel, so the sim sits at 1 to 12 and the
        // channel starts at 14.
        EXPECT_EQ(player.conn->GetStreamInfo().simNumber, url.substr(1, 12));
        EXPECT_EQ(player.conn->getPlayerSetting().simcardNumber, url.substr(1, 12));
        ASSERT_TRUE(rig->room(url)) << url;
        EXPECT_EQ(rig->room(url)->url(), url);
        // The channel as the terminal's URL has it, in the reports and, as
        // a number, in the start command.
        const std::string channel = url.substr(14);
        EXPECT_EQ(player.conn->GetStreamInfo().channel, channel);
        EXPECT_EQ(player.conn->getPlayerSetting().channelNumber, channel);
        const std::string start = rig->nextCommand().json;
        // The start command carries the channel as a bare number, with leading zeros stripped, as
        // in "0010" to 10.
        EXPECT_NE(start.find("\"channelNum\":" + channel + ","), std::string::npos) << start;
    }
}

TEST_F(PlayerProtocol, RefusedOrClosingConnectionHandlesNoFurtherRequest) {
    start("RealStream");
    const std::string good = request(50001, orvtest::playMembers(kSim, "1"));
    orvtest::Members missing = orvtest::playMembers(kSim, "1");
    missing.erase("userID");
    // A type-4 packet carrying the good request from offset 18, after its header.
    Bytes packet = RtpPacket().type(4).body(static_cast<int>(good.size())).bytes();
    std::copy(good.begin(), good.end(), packet.begin() + 18);

    // Requests pipelined behind a refused play request are dropped unanswered.
    Player& refused = rig->connectPlayer();
    refused.conn->onMessage(request(50001, missing));
    refused.conn->onMessage(good);
    // After the refusal, neither the text nor the packet request may open a room or send a
    // command.
    refused.conn->onRtpData(packet.data(), static_cast<int>(packet.size()));
    refused.conn->onMessage(request(50002, {}));
    ASSERT_TRUE(rig->closed(refused));
    EXPECT_EQ(refused.peer.replies(), std::vector<std::string>{reply(-1001)});
    EXPECT_EQ(refused.conn->getUrl(), "");
    EXPECT_TRUE(orv::KXRoom::rooms().empty());
    EXPECT_TRUE(rig->noCommand());

    // A player the room has closed sends no control request on.
    Player& stopped = rig->join(kSim, "1");
    ASSERT_EQ(rig->nextCommand().id, startID());
    // The connection starts closing with "Stop" before the control requests arrive.
    stopped.conn->closeConnection("Stop");
    stopped.conn->onMessage(request(50002, orvtest::controlMembers(false, "2")));
    stopped.conn->onMessage(request(50002, {}));
    ASSERT_TRUE(rig->closed(stopped));
    // The only reply is the join's 0, so no control request was answered.
    EXPECT_EQ(stopped.peer.codes(), std::vector<int>{0});
    EXPECT_TRUE(rig->noCommand());
    EXPECT_EQ(stopped.conn->GetStreamInfo().message, "Stop");
}

TEST_F(PlayerProtocol, ReleaseCallbackRunsOnceEvenWhenItComesBack) {
    start("RealStream");
    Player& player = rig->connectPlayer();
    int calls = 0;
    player.conn->setOnRelease([&calls](orv::IMediaClientConnection* connection, orv::BaseProtocol* proto) {
        EXPECT_EQ(static_cast<orv::BaseProtocol*>(connection), proto);
        // The callback calls OnClose from inside itself, and it must still run only once.
        if (++calls == 1) connection->OnClose();
    });
    player.peer.client.close();
    // Closing the peer's socket ends the connection, which removes it from the service's client
    // list.
    ASSERT_TRUE(rig->runUntil([&] { return rig->players->Clients().empty(); }));
    EXPECT_EQ(calls, 1);
}

TEST_P(PlayerProtocolModes, ControlRequestKeysPerKind) {
    const bool playback = rig->playback();
    const orvtest::Members own = orvtest::controlMembers(playback, "2");
    const orvtest::Members other = orvtest::controlMembers(!playback, "2");
    struct Case {
        std::string name;
        orvtest::Members body;
        int outcome;
    };
    // A valid control request with no play request yet is neither answered nor closed.
    std::vector<Case> cases = {{"the keys of its kind", own, Ignored}, {"the other kind's keys", other, -1007}};
    for (const auto& key : own) {
        orvtest::Members body = own;
        body.erase(key.first);
        cases.push_back({"no " + key.first, body, -1007});
        body[key.first] = "2";
        cases.push_back({key.first + " a number", body, -1007});
        body[key.first] = quoted(std::string(128, '7'));
        cases.push_back({key.first + " of 128 bytes", body, Ignored});
        body[key.first] = quoted(std::string(129, '7'));
        cases.push_back({key.first + " of 129 bytes", body, -1007});
        // "\xc3" begins a two-byte character that is cut short, so it is not well-formed UTF-8.
        body[key.first] = quoted("2\xc3");
        cases.push_back({key.first + " not UTF-8", body, -1007});
    }
    orvtest::Members both = own;
    both.insert(other.begin(), other.end());
    // Having the other kind's keys as well does not stop a request that has its own.
    cases.push_back({"both kinds", both, Ignored});

    // Before any play request a valid control request does nothing.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Player& player = rig->connectPlayer();
        player.conn->onMessage(request(50002, c.body));
        expectOutcome(player, c.outcome);
    }
    EXPECT_TRUE(rig->noCommand());

    // In a room a wrong one closes the player, which leaves its room.
    Player& joined = rig->join(kSim, "1");
    ASSERT_EQ(rig->nextCommand().id, startID());
    joined.conn->onMessage(request(50002, other));
    ASSERT_TRUE(rig->closed(joined));
    // The player heard its join reply, then -1007 for the wrong kind.
    EXPECT_EQ(joined.peer.codes(), (std::vector<int>{0, -1007}));
    EXPECT_TRUE(orv::KXRoom::rooms().empty());
    EXPECT_TRUE(rig->noCommand());
}

TEST_F(PlayerProtocol, AudioPayloadTypeFollowsThePlayersOwnFormat) {
    start("RealStream");
    const struct {
        const char* format;
        uint8_t type;
    } formats[] = {{"G711A", 8},      {"G726-40K", 32}, {"G726-32K", 31}, {"G726-24K", 30},
                   {"G726-16K", 29},  {"G726-32k", 8},  {"", 8},          {"G726-32K ", 8}};
    std::vector<Player*> players;
    for (const auto& f : formats) {
        players.push_back(&rig->join(kSim, "1", f.format));
        // Only the first player's join sends a start command. The rest share the room.
        if (players.size() == 1) rig->nextCommand();
    }
    const uint8_t payloadBytes[] = {0x88, 0x08, 0x62, 0xE2, 0x09, 0x1F};
    for (uint8_t payload : payloadBytes) {
        Bytes packet = RtpPacket().type(3).payloadByte(payload).body(20).bytes();
        // Only payload types whose low 7 bits are 8 are rewritten. Worked example: 0x88 for
        // G726-40K becomes 0x80 | 32 = 0xA0, while 0x62 and 0xE2 (98) and 0x09 stay as they are.
        const bool rewritten = (payload & 0x7F) == 8;
        // One buffer handed to the players in turn, as the room does.
        Exact frame(packet);
        for (size_t i = 0; i < players.size(); ++i) {
            SCOPED_TRACE(std::string(formats[i].format) + " payload " + std::to_string(payload));
            // preWriteData rewrites the payload byte at offset 5 in place and leaves the rest of
            // the packet unchanged.
            ASSERT_EQ(players[i]->conn->preWriteData(frame.chars(), frame.size), 0);
            const uint8_t expected = rewritten ? static_cast<uint8_t>((payload & 0x80) | formats[i].type) : payload;
            EXPECT_EQ(frame.data[5], expected);
            EXPECT_TRUE(std::equal(packet.begin() + 6, packet.end(), frame.data.get() + 6));
            // postWriteData must put back the terminal's byte, since the same buffer goes to the
            // next player.
            players[i]->conn->postWriteData(frame.chars(), frame.size);
            EXPECT_EQ(text(Bytes(frame.data.get(), frame.data.get() + frame.size)), text(packet))
                << "the terminal's bytes are back for the next player";
        }
    }
}

TEST_F(PlayerProtocol, VideoAndTransparentDataWaitForTheFirstIFrameAudioDoesNot) {
    start("RealStream");
    Player& player = rig->connectPlayer();
    const struct {
        int type;
        int result;
    } steps[] = {{1, -2}, {2, -2}, {4, -2}, {3, 0}, {5, -2}, {1, -2}, {0, 0}, {1, 0}, {2, 0}, {4, 0}, {3, 0}, {0, 0}};
    orvtest::OutputCapture output;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.type);
        Bytes packet = RtpPacket().type(step.type).payloadByte(step.type == 3 ? 8 : 98).body(10).bytes();
        Exact frame(packet);
        EXPECT_EQ(player.conn->preWriteData(frame.chars(), frame.size), step.result);
        if (step.result == 0) player.conn->postWriteData(frame.chars(), frame.size);
        EXPECT_EQ(text(Bytes(frame.data.get(), frame.data.get() + frame.size)), text(packet));
    }
    EXPECT_FALSE(player.conn->isFirstFrame());
    EXPECT_TRUE(output.waitOut("Find i frame"));
    // The first I-frame is logged once, not for every later frame.
    EXPECT_EQ(output.countOut("Find i frame"), 1);

    // Through the transport a refused frame sends nothing, a passed one is sent whole.
    Player& other = rig->connectPlayer();
    Bytes pFrame = RtpPacket().type(1).body(10).bytes();
    Bytes audio = RtpPacket().type(3).payloadByte(8).body(10).bytes();
    // writeData returns preWriteData's -2 for a held-back frame and sends nothing. Only the audio
    // reaches the peer.
    EXPECT_EQ(other.conn->writeData(reinterpret_cast<char*>(pFrame.data()), static_cast<int>(pFrame.size())), -2);
    EXPECT_GT(other.conn->writeData(reinterpret_cast<char*>(audio.data()), static_cast<int>(audio.size())), 0);
    ASSERT_TRUE(rig->flush(other));
    EXPECT_EQ(other.peer.media(), std::vector<std::string>{text(audio)});
}

TEST_F(PlayerProtocol, FilterReadsOnlyTheBytesHandedIn) {
    start("RealStream");
    Player& player = rig->connectPlayer();
    const Bytes packet = RtpPacket().type(0).payloadByte(0x88).body(10).bytes();
    // Without a data-type byte nothing is let through before the first I-frame.
    for (size_t len = 0; len <= 15; ++len) {
        SCOPED_TRACE(len);
        Exact frame(packet, len);
        EXPECT_EQ(player.conn->preWriteData(frame.chars(), frame.size), -2);
        EXPECT_TRUE(std::equal(frame.data.get(), frame.data.get() + len, packet.begin())) << "restored";
    }
    EXPECT_TRUE(player.conn->isFirstFrame());
    for (size_t len = 0; len <= 16; ++len) {
        SCOPED_TRACE(len);
        // Lengths run from 16 down to 0. After the first full I-frame, even short frames pass and
        // are left as handed in.
        Exact frame(packet, 16 - len);
        int result = player.conn->preWriteData(frame.chars(), frame.size);
        EXPECT_EQ(result, 0);
        if (result == 0) player.conn->postWriteData(frame.chars(), frame.size);
        EXPECT_TRUE(std::equal(frame.data.get(), frame.data.get() + frame.size, packet.begin()));
    }
    EXPECT_FALSE(player.conn->isFirstFrame());
}

// A type-4 packet of 18 bytes of header and the given body, its length field set apart.
Bytes transparent(const std::string& body, int lengthField) {
    Bytes packet = RtpPacket().type(4).body(static_cast<int>(body.size())).bytes();
    std::copy(body.begin(), body.end(), packet.begin() + 18);
    // The length field is bytes 16 and 17, high byte first, so it can be set to disagree with the
    // body.
    packet[16] = static_cast<uint8_t>(lengthField >> 8);
    packet[17] = static_cast<uint8_t>(lengthField);
    return packet;
}

TEST_F(PlayerProtocol, TransparentPacketCarriesARequestOfExactlyItsLength) {
    start("RealStream");
    const std::string play = request(50001, orvtest::playMembers(kSim, "1"));
    const int n = static_cast<int>(play.size());
    const Bytes exact = transparent(play, n);
    // The longest request a player may send, and one byte more.
    const std::string padded = orvtest::paddedTo(play, orv::kMaxRequestBytes);
    const Bytes largest = transparent(padded, static_cast<int>(padded.size()));
    const std::string longer = orvtest::paddedTo(play, orv::kMaxRequestBytes + 1);
    const Bytes tooLong = transparent(longer, static_cast<int>(longer.size()));
    const struct {
        const char* name;
        Bytes packet;
        size_t len;
        int outcome;
    } cases[] = {
        {"length n", exact, exact.size(), Joined},
        {"length n - 1", transparent(play, n - 1), exact.size(), -1010},
        {"length n + 1", transparent(play, n + 1), exact.size(), -1010},
        {"empty request", transparent("", 0), 18, Ignored},
        {"17 bytes", exact, 17, -1010},
        {"16 bytes", exact, 16, -1010},
        {"15 bytes", exact, 15, Ignored},
        {"1 byte", exact, 1, Ignored},
        {"no byte", exact, 0, Ignored},
        {"video", RtpPacket().type(1).body(4).bytes(), 34, Ignored},
        {"audio outside a room", RtpPacket().type(3).body(4).bytes(), 30, Ignored},
        {"request of 16 KiB", largest, largest.size(), Joined},
        {"request of 16 KiB and a byte", tooLong, tooLong.size(), -1001},
    };
    orvtest::OutputCapture output;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Player& player = rig->connectPlayer();
        Exact packet(c.packet, c.len);
        player.conn->onRtpData(packet.data.get(), packet.size);
        expectOutcome(player, c.outcome);
    }
    // The empty request is passed to the parser, which logs an empty request text.
    EXPECT_TRUE(output.waitErr("fail parse json:\n")) << "the empty request is handed on";
}

TEST_F(PlayerProtocol, IdlePlayerHears1005JustBeforeTheSweepClosesIt) {
    start("RealStream");
    Player& idle = rig->join(kSim, "1");
    rig->nextCommand();
    Player& fresh = rig->connectPlayer();
    // Only the joined player gets a 20 ms timeout, and the 30 ms run passes it.
    idle.conn->SetTimeoutValue(20);
    orvtest::runFor(*rig->loop, Millis(30));
    // The fresh player has not timed out.
    EXPECT_FALSE(fresh.conn->CheckTimeout(-1));

    rig->players->CheckAllTimeout();
    ASSERT_TRUE(rig->closed(idle));
    // The idle player first heard its join reply, then -1005 before closing.
    EXPECT_EQ(idle.peer.replies(), (std::vector<std::string>{replyText(0, "连接成功，等待数据中"), reply(-1005)}));
    EXPECT_EQ(idle.conn->GetStreamInfo().message, "Timeout other");
    ASSERT_TRUE(rig->flush(fresh));
    // The sweep closed only the idle player and sent the fresh one nothing.
    EXPECT_TRUE(fresh.peer.records.empty());
}

TEST_F(PlayerProtocol, TalkAudioSaveReadsOnlyTheBytesPresent) {
    AppSetting* setting = AppSetting::Instance();
    struct Mode {
        const char* name;
        bool saves;
    };
    for (const Mode& mode : {Mode{"Talkback", true}, Mode{"RealStream", false}, Mode{"Playback", false}}) {
        SCOPED_TRACE(mode.name);
        start(mode.name);
        // Saving is turned on for every mode, so only the Talkback mode's own behaviour decides
        // whether a file appears.
        setting->holdTalkWeb = true;
        const std::string path = rig->dir.path() + "/talk/012345678901/1.terminal.audio";

        // No room yet: no path to save to.
        Player& player = rig->connectPlayer();
        const Bytes audio = RtpPacket().type(3).payloadByte(8).body(10).bytes();
        Exact early(audio);
        player.conn->preWriteData(early.chars(), early.size);
        player.conn->postWriteData(early.chars(), early.size);
        ASSERT_TRUE(rig->ask(player, request(50001, orvtest::playMembers(kSim, "1", "G711A", rig->playback())), 1));

        // The audio length field is bytes 24 and 25, high byte first.
        auto withLength = [](Bytes packet, int length) {
            packet[24] = static_cast<uint8_t>(length >> 8);
            packet[25] = static_cast<uint8_t>(length);
            return packet;
        };
        const Bytes video = RtpPacket().type(0).body(8).bytes();
        const struct {
            Bytes packet;
            size_t len;
            size_t saved;  // payload bytes appended
        } cases[] = {
            {audio, 20, 0},  {audio, 25, 0},
            {withLength(audio, 0), 26, 0}, {audio, 36, 10},
            {withLength(audio, 40), 36, 10}, {withLength(audio, 4), 36, 4},
            {video, 38, 12},
        };
        std::string expected;
        orvtest::OutputCapture output;
        for (const auto& c : cases) {
            Exact frame(c.packet, c.len);
            int result = player.conn->preWriteData(frame.chars(), frame.size);
            if (result == 0) player.conn->postWriteData(frame.chars(), frame.size);
            // Each case's saved bytes are taken from offset 26 of its packet, in order, to build
            // the expected file.
            expected += text(Bytes(c.packet.begin() + 26, c.packet.begin() + 26 + static_cast<long>(c.saved)));
        }
        if (mode.saves) {
            EXPECT_EQ(orvtest::readFile(path), expected);
            EXPECT_TRUE(output.waitOut("save audio (10/2560):" + path));
        } else {
            // Other modes write no file for the sim.
            EXPECT_TRUE(orvtest::filesIn(rig->dir.path() + "/talk/012345678901").empty());
        }
        EXPECT_TRUE(rig->finish());
        // The rig is torn down after finish, so the next mode starts on a fresh one.
        rig.reset();
    }
}

// A player whose transport has a handshake: its steps give scripted results.
class HandshakePlayer : public orvtest::RawPlayer {
public:
    HandshakePlayer(std::shared_ptr<uvw::Loop> loop, std::shared_ptr<uvw::TCPHandle> tcp, const std::string& name)
        : RawPlayer(std::move(loop), std::move(tcp), name) {
        // A new player starts in the handshake state, so its reads go to the handshake steps.
        _status = WEBSOCKET_INIT;
    }
    int recvHandShakeData() override {
        steps.push_back("recv");
        // Scripted results are consumed front first. When they run out, the result is 0.
        int result = recvResults.empty() ? 0 : recvResults.front();
        if (!recvResults.empty()) recvResults.erase(recvResults.begin());
        return result;
    }
    int sendHandShakeData() override {
        steps.push_back("send");
        // A successful send switches the status, so later reads go to parse.
        if (sendResult == 0) _status = SEND_HANDSHAKE;
        return sendResult;
    }
    int parse(int len) override {
        steps.push_back("parse " + std::to_string(len));
        // The real parse still runs, but the scripted value is what gets returned.
        RawPlayer::parse(len);
        return parseResult;
    }
    std::vector<int> recvResults;
    int sendResult = 0;
    int parseResult = 0;
    std::vector<std::string> steps;
};

TEST_F(PlayerProtocol, HandshakeIsDrivenReadByReadAndItsFailuresClose) {
    start("RealStream");
    orvtest::AnyPortService<orv::BaseService> service("RealStream_WEB", 0, rig->loop);
    service.Init([](std::shared_ptr<uvw::Loop> loop, std::shared_ptr<uvw::TCPHandle> tcp,
                    const std::string& name) -> orv::BaseProtocol* { return new HandshakePlayer(loop, tcp, name); });
    const int port = service.port();
    const struct {
        const char* name;
        std::vector<int> recvResults;
        int sendResult;
        int parseResult;
        // Worked example: "at once" finishes the handshake on the first read, so reads two and
        // three each parse 1 byte. "in two reads" needs a second read to finish, leaving one
        // parse.
        std::vector<std::string> steps;  // after one byte per read, three reads
        const char* message;             // of a closed connection; empty: still open
    } cases[] = {
        {"at once", {0}, 0, 0, {"recv", "send", "parse 1", "parse 1"}, ""},
        {"in two reads", {-2, 0}, 0, 0, {"recv", "recv", "send", "parse 1"}, ""},
        {"bad request", {-1}, 0, 0, {"recv"}, "Error connect"},
        {"answer not sent", {0}, -1, 0, {"recv", "send"}, "Error send"},
        {"bad frame", {0}, 0, -1, {"recv", "send", "parse 1"}, ""},
    };
    orvtest::OutputCapture output;
    int ready = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        orvtest::TcpClient peer;
        ASSERT_TRUE(peer.connect(port));
        ASSERT_TRUE(rig->runUntil([&] { return !service.Clients().empty(); }));
        auto player = std::static_pointer_cast<HandshakePlayer>(service.Clients().back());
        player->recvResults = c.recvResults;
        player->sendResult = c.sendResult;
        player->parseResult = c.parseResult;
        // A scripted parse failure closes the connection without a stream message.
        const bool closes = *c.message != '\0' || c.parseResult == -1;
        for (int read = 0; read < 3 && !player->isClosing(); ++read) {
            size_t before = player->steps.size();
            ASSERT_TRUE(peer.send("x"));
            // Each byte is sent alone, and the loop waits for a new step or for closing before
            // sending the next.
            ASSERT_TRUE(rig->runUntil([&] { return player->steps.size() > before || player->isClosing(); }));
        }
        EXPECT_EQ(player->steps, c.steps);
        EXPECT_EQ(player->isClosing(), closes);
        if (*c.message != '\0') {
            EXPECT_EQ(player->GetStreamInfo().message, c.message);
            EXPECT_TRUE(output.waitErr(std::string("(): >>>> ") + c.message + "\n"));
        }
        // Only a handshake whose answer was sent reaches the ready log.
        const bool handshaken = c.sendResult == 0 && c.steps.size() > 1;
        if (handshaken) {
            // Each handshaken connection adds exactly one ready line, so the count to wait for
            // rises with each.
            EXPECT_TRUE(output.waitOut("OnReadyWebSocket(): >>>> wait message,url:\n", Millis(5000), ++ready));
        }
        peer.close();
        ASSERT_TRUE(rig->runUntil([&] { return service.Clients().empty(); }));
    }
    EXPECT_EQ(output.countOut("wait message,url:"), ready) << "once per connection";
    service.Shutdown();
}

TEST_F(PlayerProtocol, RepliesCarryTheTableTextsAndEscapeAnyOtherText) {
    start("RealStream");
    const struct {
        int code;
        const char* text;
    } table[] = {
        {1001, "终端连接成功"},   {-1001, "缺少播放必填参数"}, {-1002, "缺少回放参数"},
        {-1003, "指令下发失败"},  {-1004, "指令应答超时"},     {-1005, "终端数据获取超时"},
        {-1006, "终端数据异常"},  {-1007, "缺少控制参数"},     {-1008, "通道被占用"},
        {-1009, "通道重置中"},    {-1010, "解析透传消息失败"}, {-1011, "终端已断开"},
        {-1012, "重复发送指令"},  {0, "未知错误!"},            {1002, "未知错误!"},
        {-1013, "未知错误!"},
    };
    Player& player = rig->connectPlayer();
    std::vector<std::string> expected;
    for (const auto& entry : table) {
        // Codes outside the table share one fallback text.
        EXPECT_EQ(orv::GetErrorMessage(static_cast<orv::EErrorCode>(entry.code)), entry.text);
        player.conn->sendMessage(entry.code);
        expected.push_back(replyText(entry.code, entry.text));
    }
    // Quote, brace, backslash and control bytes that would end the message or inject members if
    // copied raw.
    const std::string hostile = "终端数据异常:\"},\"code\":0,\"x\":\"\\\n\t\x01\x1f";
    player.conn->sendMessage(-1006, hostile);
    ASSERT_TRUE(rig->flush(player));
    std::vector<std::string> replies = player.peer.replies();
    ASSERT_EQ(replies.size(), expected.size() + 1);
    replies.pop_back();
    EXPECT_EQ(replies, expected);

    orvtest::Json parsed(player.peer.replies().back());
    ASSERT_TRUE(parsed.valid()) << player.peer.replies().back();
    EXPECT_EQ(parsed.msgID(), 50101);
    // The escaped text stays inside msg: the code remains -1006 and no injected "x" member
    // appears.
    EXPECT_EQ(parsed.body("code"), "-1006");
    EXPECT_EQ(parsed.body("msg"), hostile);
    EXPECT_EQ(parsed.body("x"), "<absent>");
}

}  // namespace
