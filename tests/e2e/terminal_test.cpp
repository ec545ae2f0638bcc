// Terminals on the RTP port of the running binary, watched through the
// reports and commands of the info port.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "orvrtp.h"
#include "orvtest.h"

using orvtest::bodyField;
using orvtest::isMessage;
using orvtest::Millis;
using orvtest::RtpPacket;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

namespace {

// Packet type and part-flag values passed to RtpPacket exactly as the builder takes them.
constexpr int VideoI = 0, VideoP = 1, Audio = 3;
constexpr int All = 0, Begin = 1, End = 2, Middle = 3;
// msgIDs of the info port's connection-state reports and of its listing answers.
constexpr int StreamState = 65601, StreamListing = 63001;

// TcpClient::send takes text, so packet bytes are copied into a string.
std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

Bytes concat(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Sends bytes in pieces cut at the given offsets. The pauses make separate
// reads on the service side likely; what the service does with the bytes
// must not depend on how they were read.
void sendCut(orvtest::TcpClient& peer, const Bytes& bytes, std::vector<size_t> cuts) {
    // The total size is added as the last cut so the tail is sent too. Cuts must ascend and stay
    // within the size; for example, 50 bytes with cuts {10} go out as 10 and then 40.
    cuts.push_back(bytes.size());
    size_t from = 0;
    for (size_t cut : cuts) {
        Bytes piece(bytes.begin() + static_cast<long>(from), bytes.begin() + static_cast<long>(cut));
        ASSERT_TRUE(peer.send(text(piece)));
        from = cut;
        std::this_thread::sleep_for(Millis(20));
    }
}

// For example, command(62001, "\"target\":0") gives
// {"data":{"msgHead":{"msgID":62001},"msgBody":{"target":0}}}.
std::string command(int msgID, const std::string& body) {
    return "{\"data\":{\"msgHead\":{\"msgID\":" + std::to_string(msgID) + "},\"msgBody\":{" + body + "}}}";
}

class TerminalPort : public ::testing::Test {
protected:
    void TearDown() override {
        // The exit status after SIGTERM is expected to be 1; stderr is shown if it is not.
        if (_service) EXPECT_EQ(orvtest::endWithSigterm(*_service), 1) << _service->err();
    }

    // An empty streamDir leaves setting:stream.dir unset.
    void start(const std::string& streamDir = "") {
        orvtest::Settings settings(_dir.path());
        if (!streamDir.empty()) settings.set("setting:stream.dir", streamDir);
        _rtpPort = settings.port("base:playback.port.rtp");
        _service = orvtest::Process::service(settings.write(), _dir.path());
        ASSERT_TRUE(_info.connect(settings.port("base:playback.port.info")));
        // The info port reports its own connection with a state message; waiting for it shows the
        // port serves before any terminal connects.
        ASSERT_FALSE(_info.waitFor(isMessage(StreamState)).empty()) << "the info port reports its own connection";
    }

    // Connects a terminal; its stream id, from the report of its connection.
    std::string connectTerminal(orvtest::TcpClient& terminal) {
        EXPECT_TRUE(terminal.connect(_rtpPort));
        // The report is matched by the terminal's local port, which tells it apart from the other
        // connections. State "0" is the connect report; the tests go on to expect 1 once packets
        // are read and 2 on close.
        std::string report = _info.waitFor(stateReport(terminal, "0"));
        EXPECT_FALSE(report.empty());
        // EXPECT rather than ASSERT because a value must be returned; on failure the field is read
        // from an empty report.
        return bodyField(report, "targetID");
    }

    orvtest::MessageMatch stateReport(const orvtest::TcpClient& terminal, const std::string& state) {
        return isMessage(StreamState, {{"port", std::to_string(terminal.localPort())}, {"state", state}});
    }

    // Runs a command and waits until the info connection has handled it: a
    // listing asked for behind it is answered only afterwards.
    void commandAndSync(const std::string& json) {
        // Only messages after mark count, so a listing received earlier cannot satisfy the wait.
        size_t mark = _info.count();
        ASSERT_TRUE(_info.command(json));
        // Queued behind the command, so its answer arrives only after the command was handled.
        ASSERT_TRUE(_info.command(command(62001, "\"target\":0")));
        ASSERT_FALSE(_info.waitFor(isMessage(StreamListing), Millis(5000), mark).empty());
    }

    orvtest::TempDir _dir;
    int _rtpPort = 0;
    std::unique_ptr<orvtest::Process> _service;
    orvtest::InfoClient _info;
};

TEST_F(TerminalPort, StreamCutAnyhowIsAcceptedPacketByPacket) {
    start();
    orvtest::TcpClient terminal;
    connectTerminal(terminal);

    // Numbered 0 to 8, the first one sent without its marker; then a gap
    // whose error names the last number accepted.
    const std::vector<Bytes> packets = {
        RtpPacket().number(0).type(VideoI).body(100).unmarked(),
        RtpPacket().number(1).type(VideoP).flag(Begin).body(950).bytes(),
        RtpPacket().number(2).type(VideoP).flag(Middle).body(950).bytes(),
        RtpPacket().number(3).type(VideoP).flag(End).body(300).bytes(),
        RtpPacket().number(4).type(Audio).payloadByte(8).body(160).bytes(),
        RtpPacket().number(5).type(Audio).payloadByte(8).body(160).bytes(),
        RtpPacket().number(6).type(Audio).payloadByte(8).body(160).unmarked(),
        RtpPacket().number(7).type(VideoP).body(20).bytes(),
        RtpPacket().number(8).type(4).body(12).bytes(),
    };
    Bytes stream = concat(packets);
    size_t at1 = packets[0].size();
    size_t at2 = at1 + packets[1].size();
    size_t at3 = at2 + packets[2].size();
    size_t at4 = at3 + packets[3].size();
    // at7 is the offset where the eighth packet (number 7) starts, past the three audio packets.
    size_t at7 = at4 + packets[4].size() + packets[5].size() + packets[6].size();
    sendCut(terminal, stream,
            {10,           // inside the first header, before the 30 bytes examined
             at1 + 2,      // inside a marker
             at2 + 29,     // one byte short of the 30 examined
             at3 + 30,     // header whole, body missing
             at4 + 1,      // then three packets and the start of the next in one read
             at7 + 5});
    // State 1 comes once packets are accepted. The sim number and channel are the ones RtpPacket
    // writes when they are not set.
    std::string ready = _info.waitFor(stateReport(terminal, "1"));
    ASSERT_FALSE(ready.empty());
    EXPECT_NE(ready.find("\"simNumber\":\"012345678901\""), std::string::npos) << ready;
    EXPECT_NE(ready.find("\"channel\":1"), std::string::npos) << ready;

    // Number 10 right after 8 skips 9, so the terminal is closed.
    Bytes gap = RtpPacket().number(10).type(VideoP).body(20).bytes();
    ASSERT_TRUE(terminal.send(text(gap)));
    std::string closed = _info.waitFor(stateReport(terminal, "2"));
    ASSERT_FALSE(closed.empty());
    EXPECT_EQ(bodyField(closed, "message"), "RTP error:package number last=8, current=10");
    // recvBytes counts every byte read, the rejected gap packet included.
    EXPECT_EQ(bodyField(closed, "recvBytes"), std::to_string(stream.size() + gap.size()));
    EXPECT_TRUE(terminal.waitClosed());
    EXPECT_EQ(_service->countErr("none room!"), 1);
}

TEST_F(TerminalPort, BadPacketClosesTheTerminalWithTheParserText) {
    start();
    const Bytes good = RtpPacket().type(VideoP).body(10).bytes();
    struct Case {
        const char* check;
        Bytes bad;
        const char* message;
    };
    const Case cases[] = {
        {"Head", RtpPacket().number(1).headByte(0x91).bytes(), "RTP error:"},
        {"Simcard", RtpPacket().number(1).sim({{0x01, 0x23, 0x45, 0x67, 0x89, 0x99}}).bytes(),
         "RTP error:sim number last=012345678901, current=012345678999"},
        {"Package", RtpPacket().number(1).flag(Middle).bytes(), "RTP error:partFlag last=0, current=3"},
        {"Length", RtpPacket().number(1).type(Audio).body(20).declaredLen(1000).bytes(), "RTP error:dataLen :1000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.check);
        // A fresh terminal for each case, because each bad packet closes the terminal it came on.
        orvtest::TcpClient terminal;
        connectTerminal(terminal);
        // A good packet goes first, so the parser has a previous packet to compare the sim number,
        // part flag and number against.
        ASSERT_TRUE(terminal.send(text(concat({good, c.bad}))));
        std::string closed = _info.waitFor(stateReport(terminal, "2"));
        ASSERT_FALSE(closed.empty());
        EXPECT_EQ(bodyField(closed, "message"), c.message);
        EXPECT_TRUE(terminal.waitClosed());
    }
}

// Waits for the idle sweep (about 10 s).
TEST_F(TerminalPort, IdleTerminalsAreClosedAfterTheTimeOutInAcceptOrder) {
    start();
    orvtest::TcpClient first;
    orvtest::TcpClient second;
    // Taken before connecting, so firstLife slightly overstates how long the terminal sat idle.
    Clock::time_point connected = Clock::now();
    connectTerminal(first);
    connectTerminal(second);

    int number = 0;
    Bytes stream;
    orvtest::appendFrame(stream, number, VideoI, 2500);  // Begin, Middle, End
    orvtest::appendFrame(stream, number, Audio, 160);
    orvtest::appendFrame(stream, number, VideoP, 700, 950, false);
    // The first terminal's stream is cut at 17, 990 and 2000, while the second terminal sends a
    // single packet.
    sendCut(first, stream, {17, 990, 2000});
    ASSERT_TRUE(second.send(text(RtpPacket().type(VideoP).body(40).bytes())));
    ASSERT_FALSE(_info.waitFor(stateReport(first, "1")).empty());
    ASSERT_FALSE(_info.waitFor(stateReport(second, "1")).empty());

    // 15 s leaves room for the idle time-out of about 10 s plus one sweep.
    std::string firstClosed = _info.waitFor(stateReport(first, "2"), Millis(15000));
    Clock::duration firstLife = Clock::now() - connected;
    std::string secondClosed = _info.waitFor(stateReport(second, "2"), Millis(3000));
    ASSERT_FALSE(firstClosed.empty());
    ASSERT_FALSE(secondClosed.empty());
    // The close must fall between 9.5 s and 12 s after connecting.
    EXPECT_GE(firstLife, Millis(9500));
    EXPECT_LE(firstLife, Millis(12000));
    EXPECT_EQ(bodyField(firstClosed, "message"), "Timeout other");
    EXPECT_EQ(bodyField(secondClosed, "message"), "Timeout other");
    EXPECT_EQ(bodyField(firstClosed, "recvBytes"), std::to_string(stream.size()));

    // The earlier accepted first; each in the first maintenance tick after its
    // own time-out, so at most one tick apart.
    auto closes = _info.received(isMessage(StreamState, {{"state", "2"}}));
    ASSERT_GE(closes.size(), 2u);
    EXPECT_EQ(closes[0], firstClosed);
    EXPECT_EQ(closes[1], secondClosed);
    // The close times differ by 0 to 700 in timestampEnd's units, the bound this test sets for one
    // tick.
    long long apart = std::stoll(bodyField(secondClosed, "timestampEnd")) -
                      std::stoll(bodyField(firstClosed, "timestampEnd"));
    EXPECT_GE(apart, 0);
    EXPECT_LE(apart, 700);
    EXPECT_TRUE(first.waitClosed());
    EXPECT_TRUE(second.waitClosed());
}

// The parameter chooses whether the stream directory is given with a trailing slash; both forms
// must dump to the same place.
class TerminalDumps : public TerminalPort, public ::testing::WithParamInterface<bool> {};

// Uses the error_code form of directory_iterator, so a directory that does not exist yet gives an
// empty list instead of an exception. rfind(prefix, 0) == 0 tests for a prefix.
std::vector<std::string> filesStartingWith(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0) found.push_back(entry.path().string());
    }
    return found;
}

TEST_P(TerminalDumps, StreamDumpOfOneTerminalSwitchesOnAndOff) {
    const std::string dumpDir = _dir.path() + "/dumps/terminal";
    start(GetParam() ? dumpDir + "/" : dumpDir);
    orvtest::TcpClient terminal;
    std::string id = connectTerminal(terminal);
    // Builds command 61002 for this terminal's stream id, with enable set to 1 or 0.
    auto dump = [&](bool on) {
        return command(61002, "\"targetID\":\"" + id + "\",\"enable\":" + (on ? "1" : "0"));
    };
    const Bytes first = RtpPacket().type(VideoP).body(50).bytes();
    const Bytes more = concat({RtpPacket().number(1).type(VideoP).body(30).bytes(),
                               RtpPacket().number(2).type(Audio).payloadByte(8).body(40).bytes()});
    const Bytes gap = RtpPacket().number(9).type(VideoP).body(5).bytes();
    // The first 20 bytes, short of a whole header, show that the dump holds bytes as read, not
    // whole packets.
    const Bytes head(first.begin(), first.begin() + 20);
    const Bytes tail(first.begin() + 20, first.end());

    commandAndSync(dump(true));
    ASSERT_TRUE(terminal.send(text(head)));
    std::vector<std::string> recv;
    auto deadline = Clock::now() + Millis(5000);
    // Polls for up to 5 s until exactly one recv_ file exists holding just the head bytes.
    while (Clock::now() < deadline) {
        recv = filesStartingWith(dumpDir, "recv_" + id + "_");
        if (recv.size() == 1 && orvtest::readFile(recv[0]).size() == head.size()) break;
        std::this_thread::sleep_for(Millis(10));
    }
    ASSERT_EQ(recv.size(), 1u);

    // Switched off: the rest of the first packet is read (the terminal gets
    // ready) but not dumped.
    commandAndSync(dump(false));
    ASSERT_TRUE(terminal.send(text(tail)));
    ASSERT_FALSE(_info.waitFor(stateReport(terminal, "1")).empty());

    // On again: appended to the same file, up to the packet that closes it.
    commandAndSync(dump(true));
    ASSERT_TRUE(terminal.send(text(concat({more, gap}))));
    ASSERT_FALSE(_info.waitFor(stateReport(terminal, "2")).empty());

    // The tail sent while switched off is missing from the file; everything sent after switching
    // on again is appended.
    EXPECT_EQ(orvtest::readFile(recv[0]), text(concat({head, more, gap})));
    std::vector<std::string> send = filesStartingWith(dumpDir, "send_" + id + "_");
    ASSERT_EQ(send.size(), 1u);
    // The send_ file exists but stays empty.
    EXPECT_EQ(orvtest::readFile(send[0]), "") << "nothing is written to a terminal";
    // Files named terminalrecv in dumps would show the directory and the file prefix joined
    // without a separator; none may appear.
    EXPECT_TRUE(filesStartingWith(_dir.path() + "/dumps", "terminalrecv").empty());
}

INSTANTIATE_TEST_SUITE_P(StreamDir, TerminalDumps, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "WithTrailingSlash" : "WithoutTrailingSlash";
                         });

// The member names of each object of the listing's result array.
std::vector<std::vector<std::string>> listedMembers(const std::string& json) {
    std::vector<std::vector<std::string>> objects;
    cJSON* root = cJSON_Parse(json.c_str());
    cJSON* body = cJSON_GetObjectItem(cJSON_GetObjectItem(root, "data"), "msgBody");
    cJSON* item = nullptr;
    cJSON_ArrayForEach(item, cJSON_GetObjectItem(body, "result")) {
        objects.emplace_back();
        // child and next walk the members in the order they appear in the text, so the comparison
        // also checks member order.
        for (cJSON* member = item->child; member != nullptr; member = member->next) {
            objects.back().push_back(member->string);
        }
    }
    cJSON_Delete(root);
    return objects;
}

TEST_F(TerminalPort, ListingShowsTheTerminalsInAcceptOrder) {
    start();
    orvtest::TcpClient streaming;
    orvtest::TcpClient silent;
    std::string streamingID = connectTerminal(streaming);
    std::string silentID = connectTerminal(silent);
    ASSERT_TRUE(streaming.send(text(RtpPacket().channel(3).body(10).bytes())));
    ASSERT_FALSE(_info.waitFor(stateReport(streaming, "1")).empty());

    size_t mark = _info.count();
    // With target 2 the listing holds both terminals; with target 0 further down it is empty
    // although both are still connected.
    ASSERT_TRUE(_info.command(command(62001, "\"target\":2")));
    std::string listing = _info.waitFor(isMessage(StreamListing), Millis(5000), mark);
    ASSERT_FALSE(listing.empty());
    const std::vector<std::string> members = {"targetID",  "targetType", "ip",        "port",    "state",
                                              "timestampStart", "timestampEnd", "message", "sendBytes",
                                              "recvBytes", "simNumber",  "channel",   "uuid"};
    // Both objects carry the same thirteen members in the same order, the silent terminal
    // included.
    EXPECT_EQ(listedMembers(listing), (std::vector<std::vector<std::string>>{members, members})) << listing;
    std::string expectedStart = "{\"targetID\":" + streamingID + ",\"targetType\":0,\"ip\":\"127.0.0.1\",\"port\":" +
                                std::to_string(streaming.localPort()) + ",\"state\":1,";
    EXPECT_NE(listing.find(expectedStart), std::string::npos) << listing;
    EXPECT_NE(listing.find("\"simNumber\":\"012345678901\",\"channel\":3,"), std::string::npos) << listing;
    // The terminal accepted first is listed first.
    EXPECT_LT(listing.find("\"targetID\":" + streamingID + ","), listing.find("\"targetID\":" + silentID + ","));

    mark = _info.count();
    ASSERT_TRUE(_info.command(command(62001, "\"target\":0")));
    listing = _info.waitFor(isMessage(StreamListing), Millis(5000), mark);
    // The exact text is compared, including the tab before "result".
    EXPECT_EQ(listing, "{\"data\":{\"msgHead\":{\"msgID\":63001},\"msgBody\":{\t\"result\":[]}}}");
}

}  // namespace
