// Commands on the info port: the stream listing, the log threshold, the
// stream dump switch, framing across reads, and bad frames.
#include <filesystem>
#include <string>

#include "orvtest.h"

namespace {

using namespace orvtest;

// The exact answer to a listing that finds no streams, matched byte for byte, including the tab
// before "result"; every test here compares whole answer frames against it.
const std::string kEmptyListing = "{\"data\":{\"msgHead\":{\"msgID\":63001},\"msgBody\":{\t\"result\":[]}}}";
// A listing command with target 7, sent after other frames to show that the connection is still
// answered.
const std::string kListAll = infoCommand(62001, "\"target\":7");

class InfoCommandsTest : public ServiceTest {};

TEST_F(InfoCommandsTest, ListingWithoutMediaListenersIsEmpty) {
    // Each of these must get the empty listing: targets 0, 1, 2, 4 and 7, a spelling with
    // different letter case, and a command with reordered members, a fractional msgID and an extra
    // member.
    const char* commands[] = {
        "{\"data\":{\"msgHead\":{\"msgID\":62001},\"msgBody\":{\"target\":0}}}",
        "{\"data\":{\"msgHead\":{\"msgID\":62001},\"msgBody\":{\"target\":1}}}",
        "{\"data\":{\"msgHead\":{\"msgID\":62001},\"msgBody\":{\"target\":2}}}",
        "{\"data\":{\"msgHead\":{\"msgID\":62001},\"msgBody\":{\"target\":4}}}",
        "{\"data\":{\"msgHead\":{\"msgID\":62001},\"msgBody\":{\"target\":7}}}",
        "{\"DATA\":{\"MsgHead\":{\"MSGID\":62001},\"msgbody\":{\"Target\":7}}}",
        "{\"data\":{\"msgBody\":{\"target\":7},\"msgHead\":{\"msgID\":62001.9},\"extra\":[1]}}",
    };
    ASSERT_TRUE(startWithClient());
    // Info connections are never listed.
    TcpClient other;
    // The second info connection is only there to show that info connections never appear in a
    // listing.
    ASSERT_TRUE(service.connectInfo(other));
    ASSERT_FALSE(readFrame(other).empty());
    // Both connections receive the new connection's connect report, so they are read here;
    // otherwise a report could be taken for a listing answer.
    ASSERT_FALSE(readFrame(client).empty());

    for (const char* command : commands) {
        SCOPED_TRACE(command);
        ASSERT_TRUE(client.send(frame(command)));
        EXPECT_EQ(readFrame(client), kEmptyListing);
    }
}

// A listing whose text is exactly `size` bytes long, padded with a member the command ignores.
std::string listingOfSize(size_t size) {
    const std::string bare = infoCommand(62001, "\"target\":0,\"pad\":\"\"");
    // Builds the command with an empty pad, then adds size - bare.size() bytes of 'p'. For
    // example, if the bare text were 60 bytes, size 100 would add 40 bytes. The size must be at
    // least the bare length, or the subtraction wraps.
    return infoCommand(62001, "\"target\":0,\"pad\":\"" + std::string(size - bare.size(), 'p') + "\"");
}

std::string lengthHeader(uint32_t length) {
    // A big-endian four-byte length. For example, 1000000 is 0x000F4240, which gives the bytes 00
    // 0F 42 40.
    return {static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
            static_cast<char>(length)};
}

// A command text may be 16384 bytes long at most. A longer one is refused as
// soon as its length header is in, before a byte of it is parsed: one error
// line, and its connection is closed; the other connections go on.
TEST_F(InfoCommandsTest, CommandLongerThan16KiBIsRefusedFromItsHeaderAndItsConnectionClosed) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* line;
    };
    // A null line means the command is taken. Otherwise it names the single error line expected
    // before the peer is closed.
    const Case cases[] = {
        {"largest taken", frame(listingOfSize(16384)), nullptr},
        {"one byte more", frame(listingOfSize(16385)), "Command of 16385 bytes refused"},
        {"header of 1,000,000 alone", lengthHeader(1000000), "Command of 1000000 bytes refused"},
        {"header of 2^32-1 and a little", lengthHeader(0xFFFFFFFFu) + "{\"data\"", "Command of 4294967295 bytes refused"},
        // Commands before the long one are answered.
        {"behind a listing", frame(listingOfSize(100)) + frame(listingOfSize(20000)), "Command of 20000 bytes refused"},
    };
    ASSERT_TRUE(startWithClient());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TcpClient peer;
        ASSERT_TRUE(service.connectInfo(peer));
        ASSERT_FALSE(readFrame(peer).empty());
        ASSERT_FALSE(readFrame(client).empty());
        ASSERT_TRUE(peer.send(c.bytes));
        if (c.line == nullptr) {
            EXPECT_EQ(readFrameWithID(peer, 63001), kEmptyListing);
            // The accepted peer must stay open for 200 ms after its answer.
            EXPECT_FALSE(peer.waitClosed(Millis(200)));
        } else {
            std::string rest;
            EXPECT_TRUE(peer.recvUntilClosed(rest)) << "closed at once";
            // Only "behind a listing" is longer than 20000 bytes, so only it gets an answer to its
            // 100-byte listing. "One byte more" is 16389 bytes and gets none.
            EXPECT_EQ(countIn(rest, "63001"), c.bytes.size() > 20000 ? 1 : 0) << "only what came before was answered";
            EXPECT_TRUE(service.process->waitErr(c.line));
            EXPECT_EQ(service.process->countErr(c.line), 1);
        }
        // The other connection is still answered.
        ASSERT_TRUE(client.send(frame(listingOfSize(100))));
        EXPECT_EQ(readFrameWithID(client, 63001), kEmptyListing);
    }
}

// Which log kinds a level lets through: verbose means the client-free line, debug means the
// command echo and the OnConnection line, and warn means the unknown-ID warning.
struct Threshold {
    int level;
    bool verbose;
    bool debug;
    bool warn;
};

TEST_F(InfoCommandsTest, LogLevelSetsTheThresholdAtOnce) {
    const Threshold rows[] = {
        {1, false, true, true},  {2, false, false, true},  {4, false, false, true},
        {5, false, false, false}, {-1, true, true, true}, {0, true, true, true},
    };
    ASSERT_TRUE(startWithClient());
    for (const auto& row : rows) {
        std::string level = std::to_string(row.level);
        SCOPED_TRACE("level " + level);
        // Counts the warnings so far, so that each row checks only its own increase.
        int warnings = service.process->countErr("Unknow message ID!");
        // The probe in the same read as the level change already runs at the new level.
        std::string probe = infoCommand(1, "\"tag\":\"probe" + level + "\"");
        // Sends three frames in one send: the level change, a probe with the unknown msgID 1, and
        // a listing. The listing's answer shows that all three were handled.
        ASSERT_TRUE(client.send(frame(infoCommand(61001, "\"level\":" + level)) + frame(probe) + frame(kListAll)));
        ASSERT_EQ(readFrame(client), kEmptyListing);

        TcpClient peer;
        ASSERT_TRUE(service.connectInfo(peer));
        ASSERT_FALSE(readFrame(peer).empty());
        std::string peerTag = "[127.0.0.1:" + std::to_string(peer.localPort()) + "]";
        peer.close();
        // The close report is read so that the peer's close has been handled before the level is
        // reset below.
        ASSERT_FALSE(readFrameWithID(client, 51001).empty());

        // Resets the level to 0 so that the lines of this row are all logged at the new level and
        // the next row starts from the same place. markLogs then waits until the log reaches this
        // point.
        ASSERT_TRUE(client.send(frame(infoCommand(61001, "\"level\":0"))));
        ASSERT_TRUE(service.markLogs(client, "after-level" + level));
        const std::string out = service.process->out();
        EXPECT_EQ(countLines(out, {"executeQORACommand:" + probe}), row.debug ? 1 : 0);
        EXPECT_EQ(countLines(out, {peerTag, "MediaInfoService client OnConnection."}), row.debug ? 1 : 0);
        EXPECT_EQ(countLines(out, {peerTag, "MediaInfoService client free."}), row.verbose ? 1 : 0);
        EXPECT_EQ(service.process->countErr("Unknow message ID!"), warnings + (row.warn ? 1 : 0));
    }
}

TEST_F(InfoCommandsTest, PipelinedFramesAreEachAnswered) {
    ASSERT_TRUE(startWithClient());
    std::string last = frame(kListAll);
    // The level change gets no answer, so the two full listings give exactly two answers. The
    // trailing half frame must wait for its other half.
    std::string pipelined = frame(kListAll) + frame(infoCommand(61001, "\"level\":0")) + frame(kListAll) +
                            last.substr(0, last.size() / 2);
    ASSERT_TRUE(client.send(pipelined));
    EXPECT_EQ(readFrame(client), kEmptyListing);
    EXPECT_EQ(readFrame(client), kEmptyListing);
    EXPECT_EQ(client.recvSome(Millis(50)), "");  // the split frame waits for its rest
    ASSERT_TRUE(client.send(last.substr(last.size() / 2)));
    EXPECT_EQ(readFrame(client), kEmptyListing);
}

TEST_F(InfoCommandsTest, FrameSentByteByByteIsAnsweredAfterItsLastByte) {
    ASSERT_TRUE(startWithClient());
    std::string bytes = frame(kListAll);
    // Sends every byte except the last, one at a time, checking for 2 ms after each that nothing
    // was answered early.
    for (size_t i = 0; i + 1 < bytes.size(); ++i) {
        ASSERT_TRUE(client.send(bytes.substr(i, 1)));
        ASSERT_EQ(client.recvSome(Millis(2)), "") << "answered after byte " << i;
    }
    ASSERT_TRUE(client.send(bytes.substr(bytes.size() - 1)));
    EXPECT_EQ(readFrame(client), kEmptyListing);
}

// warning is a log text whose count must rise by one, or empty when none is checked. fails means a
// "fail parse command:" line with the frame's exact text is expected.
struct BadFrame {
    const char* name;
    std::string text;
    const char* warning;
    bool fails;
};

TEST_F(InfoCommandsTest, FrameAfterABadOneInTheSameReadIsAnswered) {
    const std::string noParameter = "commandSaveStreamData - no parameter";
    const BadFrame rows[] = {
        {"unparsable json", "{\"data\":", "executeQORACommand - fail parse json", true},
        {"empty frame", "", "executeQORACommand - fail parse json", true},
        {"no data", "{\"msgHead\":{\"msgID\":62001}}", "executeQORACommand - no data", true},
        {"no msgHead", "{\"data\":{\"msgBody\":{}}}", "executeQORACommand - no message id", true},
        {"no msgID", "{\"data\":{\"msgHead\":{}}}", "executeQORACommand - no message id", true},
        {"unknown id", infoCommand(61003, ""), "Unknow message ID!", false},
        {"id as text", "{\"data\":{\"msgHead\":{\"msgID\":\"62001\"},\"msgBody\":{\"target\":0}}}",
         "Unknow message ID!", false},
        {"level missing", infoCommand(61001, ""), "commandSetLogLevel - no parameter", true},
        {"listing without body", "{\"data\":{\"msgHead\":{\"msgID\":62001}}}", "commandSelectStream - no parameter",
         true},
        {"dump target not numeric", infoCommand(61002, "\"targetID\":\"abc\",\"enable\":1"), noParameter.c_str(), true},
        {"dump target missing", infoCommand(61002, "\"enable\":1"), noParameter.c_str(), true},
        {"dump target a number", infoCommand(61002, "\"targetID\":0,\"enable\":1"), noParameter.c_str(), true},
        {"dump target past 64 bits", infoCommand(61002, "\"targetID\":\"18446744073709551616\",\"enable\":1"),
         noParameter.c_str(), true},
        {"dump switch missing", infoCommand(61002, "\"targetID\":\"0\""), noParameter.c_str(), true},
        // An info connection is not a stream: the switch finds nothing and nothing fails.
        {"dump of an info connection", infoCommand(61002, "\"targetID\":\"0\",\"enable\":1"), "", false},
        {"dump target with blank and sign", infoCommand(61002, "\"targetID\":\" +1\",\"enable\":0"), "", false},
    };
    ASSERT_TRUE(startWithClient());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::string warning = row.warning;
        // Takes the count before sending, so waitErrCount can wait for exactly one more.
        int warnings = warning.empty() ? 0 : service.process->countErr(warning);
        // The bad frame and a listing go in one send: the listing's answer shows that the bad
        // frame did not stop the read.
        ASSERT_TRUE(client.send(frame(row.text) + frame(kListAll)));
        EXPECT_EQ(readFrame(client), kEmptyListing);
        if (!warning.empty()) {
            EXPECT_TRUE(service.process->waitErrCount(warning, warnings + 1));
        }
        std::string failLine = "fail parse command:" + row.text + "\n";
        if (row.fails) {
            EXPECT_TRUE(service.process->waitErr(failLine));
        } else {
            // Waits until the log reaches a marker, so that a missing fail line is known to be
            // absent and not just late.
            ASSERT_TRUE(service.markLogs(client, std::string("after ") + row.name));
            EXPECT_EQ(service.process->countErr(failLine), 0);
        }
    }
    // No row may have turned on a dump that wrote anything under the data directory.
    EXPECT_TRUE(std::filesystem::is_empty(service.dir.file("data")));
}

}  // namespace
