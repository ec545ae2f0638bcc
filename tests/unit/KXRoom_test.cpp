// Rooms on a private loop: raw players and real terminal connections accepted
// by listeners of each mode, and a fake upstream command server that reads
// the room's commands and answers them.
#include "KXRoom.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "rawplayer.h"

namespace {

using orv::KXRoom;
using orvtest::Command;
using orvtest::Millis;
using orvtest::RawPlayer;
using orvtest::RtpPacket;
using orvtest::quoted;
using orvtest::replyText;
using orvtest::request;
using Player = orvtest::RoomRig::Player;
using Terminal = orvtest::RoomRig::Terminal;
using Bytes = std::vector<uint8_t>;
using Clients = std::vector<std::shared_ptr<orv::IMediaClientConnection>>;

// Players ask for the SIM number of the test terminals without its leading zero.
const std::string kSim = "12345678901";
// The URL of channel 1's room. Players ask with kSim, but the room names the SIM with its leading
// zero, and other tests build channel N's URL the same way, for example "/012345678901/10".
const std::string kUrl = "/012345678901/1";
// The text of the code 0 reply that a player gets when its play request is accepted. Tests compare
// it whole through replyText(0, kJoined).
const std::string kJoined = "连接成功，等待数据中";

// Tests that install fakeNow as KXRoom::now move the room's clock only by assigning this value.
// For example, t0 + 6000 ms makes a command sent at t0 look six seconds old.
std::chrono::steady_clock::time_point g_now;
std::chrono::steady_clock::time_point fakeNow() { return g_now; }

// Builds the expected reply for a code from the server's own message table, so no test repeats a
// message. For example, reply(-1012) pairs -1012 with GetErrorMessage's text for it.
std::string reply(int code) { return replyText(code, orv::GetErrorMessage(static_cast<orv::EErrorCode>(code))); }

// Turns packet bytes into a string so they compare directly with the records a peer received and
// with terminal.received.
std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Builds the client list a room is expected to hold, in the order given. room->clients() is
// compared with ==, so join order matters as well as membership.
Clients clients(std::initializer_list<Player*> players) {
    Clients out;
    for (Player* player : players) out.push_back(player->conn);
    return out;
}

// Matches only reply records whose JSON has "code":N followed by a comma. The comma keeps code
// -1004 from matching "code":-10040, and the tag check keeps media bytes from ever matching.
bool isReply(char tag, const char* data, int len, int code) {
    return tag == orvtest::kReplyTag &&
           std::string(data, static_cast<size_t>(len)).find("\"code\":" + std::to_string(code) + ",") !=
               std::string::npos;
}

// Fixture over the rig, which start(mode) builds. Its helpers derive each expected command ID and
// request body from the rig's mode, so one test body serves every mode.
class RoomTest : public orvtest::RigTest {
protected:
    // Real-time is the mode that is neither playback nor talk. Only in this mode does a channel's
    // room take more than one player.
    bool realtime() const { return !rig->playback() && !rig->talk(); }
    // The command ID that a room sends upstream when its first player joins. It depends only on
    // whether the rig plays back.
    int startID() const { return rig->playback() ? 37377 : 37121; }
    // The command ID of control requests and of the room's own stop command. In each mode it is
    // one above startID().
    int controlID() const { return rig->playback() ? 37378 : 37122; }

    // Play request members for kSim on the given channel. G711A is the default audio format, and
    // PlayersGetThePayloadType shows how the format changes the media a player receives.
    orvtest::Members play(const std::string& channel, const std::string& audioFormat = "G711A") {
        return orvtest::playMembers(kSim, channel, audioFormat, rig->playback());
    }
    // A 50002 request. The default drag time of twelve zeros is also what goes upstream for any
    // drag time whose length is not twelve.
    std::string control(const std::string& value, const std::string& drag = "000000000000") {
        return request(50002, orvtest::controlMembers(rig->playback(), value, drag));
    }

    // The room of channel 1 with its players: three in real-time mode, where
    // a channel serves many, else the one a channel serves.
    struct Opened {
        // Players in join order. players[0] is the one whose join created the room.
        std::vector<Player*> players;
        // The room's start command, already taken off the upstream queue.
        Command start;
        // The test's own reference to the room, so it can be inspected even after it leaves the
        // registry.
        std::shared_ptr<KXRoom> room;
    };
    // Only the first join sends a start command. It is taken off the queue here, so a later
    // nextCommand() sees only what the test itself causes. The later joins send no command.
    Opened openRoom(size_t realtimePlayers = 3) {
        Opened opened;
        opened.players.push_back(&rig->join(play("1")));
        opened.start = rig->nextCommand();
        EXPECT_EQ(opened.start.id, startID());
        // For example, real-time mode with the default gives 3 players, while playback or talk
        // gives 1 whatever the argument.
        size_t count = realtime() ? realtimePlayers : 1;
        while (opened.players.size() < count) opened.players.push_back(&rig->join(play("1")));
        opened.room = rig->room(kUrl);
        EXPECT_TRUE(opened.room);
        return opened;
    }

    // Runs until every player has exactly these reply codes (after a flush).
    bool everyoneHas(const std::vector<Player*>& players, const std::vector<int>& codes) {
        // First waits until each player has at least as many codes as expected. A player still
        // short when the wait ends makes `arrived` false.
        bool arrived = rig->runUntil([&] {
            for (Player* player : players) {
                if (player->peer.codes().size() < codes.size()) return false;
            }
            return true;
        });
        // After the flush, the codes must match exactly, so one extra notice fails the check just
        // as a missing one does. EXPECT_EQ records the difference before the early return.
        for (Player* player : players) {
            if (!rig->flush(*player)) return false;
            EXPECT_EQ(player->peer.codes(), codes);
            if (player->peer.codes() != codes) return false;
        }
        return arrived;
    }

    // Whether the connection's inactivity clock was refreshed at or after loop
    // time `since`, however long the test process was held up meanwhile.
    bool refreshedSince(orv::BaseProtocol& connection, uvw::Loop::Time since) {
        // Calls the base-class check, named in full so that no override answers. The limit passed
        // is the loop time elapsed since `since`. For example, since = 100 and now = 130 gives
        // CheckTimeout(30). Tests first run the loop 30 ms so that older activity falls outside
        // that limit.
        return !connection.orv::BaseProtocol::CheckTimeout(static_cast<int>(rig->loop->now() - since));
    }

    // Sends the packets of one frame and returns the frame as the room hands it on.
    std::string sendFrame(Terminal& terminal, std::vector<RtpPacket> packets) {
        // The expected frame is the packets' bytes joined together. A player receives a
        // multi-packet frame as one media record equal to this string.
        std::string frame;
        for (RtpPacket& packet : packets) {
            // A copy is stamped with the terminal's sequence number and channel as they stand
            // before this packet's send. The expected bytes therefore match what the terminal
            // actually transmits.
            frame += text(RtpPacket(packet).number(terminal.nextNumber).channel(terminal.channel).bytes());
            EXPECT_TRUE(rig->sendPacket(terminal, packet));
        }
        return frame;
    }

    // The stop command reuses the control ID. In playback it carries remote 2 with a zero drag
    // time; otherwise control, changeStreamType and closeVideoType are all 0.
    void expectStopCommand(const Command& stop) {
        EXPECT_EQ(stop.id, controlID());
        if (rig->playback()) {
            EXPECT_EQ(stop.body("remote"), "2");
            EXPECT_EQ(stop.body("dragPlaybackTime"), "000000000000");
            EXPECT_EQ(stop.body("forwardOrRewind"), "0");
        } else {
            EXPECT_EQ(stop.body("control"), "0");
            EXPECT_EQ(stop.body("changeStreamType"), "0");
            EXPECT_EQ(stop.body("closeVideoType"), "0");
        }
    }
};

// Runs each TEST_P once per mode, each time with a fresh rig started in that mode.
class RoomModes : public RoomTest, public ::testing::WithParamInterface<std::string> {
protected:
    void SetUp() override { start(GetParam()); }
};

// Instantiates every mode in kModes, and modeName gives each instance a readable name.
INSTANTIATE_TEST_SUITE_P(Modes, RoomModes, ::testing::ValuesIn(orvtest::kModes), orvtest::modeName);

// The whole I-frame that attachTerminal sends first.
const Bytes kAttachFrame = RtpPacket().type(0).body(8).bytes();

// Checks everything the first join sets up: the start command's fields, the room's single record,
// and the stream info that the player's connection takes from the request.
TEST_P(RoomModes, FirstPlayRequestCreatesTheRoomAndSendsItsStartCommand) {
    Player& player = rig->join(play("1"));
    Command start = rig->nextCommand();

    ASSERT_EQ(start.id, startID());
    // The upstream command carries the SIM with its leading zero, while the player asked with
    // kSim.
    EXPECT_EQ(start.head("mobile"), "012345678901");
    EXPECT_EQ(start.body("channelNum"), "1");
    if (rig->playback()) {
        EXPECT_EQ(start.body("startTime"), "240101080000");
        EXPECT_EQ(start.body("endTime"), "240101090000");
        EXPECT_EQ(start.body("streamType"), "2");
    } else {
        EXPECT_EQ(start.body("streamType"), "1");
        EXPECT_EQ(start.body("type"), "0");
    }
    EXPECT_EQ(player.peer.replies(), std::vector<std::string>{replyText(0, kJoined)});

    auto room = rig->room(kUrl);
    ASSERT_TRUE(room);
    EXPECT_EQ(KXRoom::rooms().size(), 1u);
    EXPECT_EQ(room->url(), kUrl);
    // The room key is 32 uppercase hex digits. It is also the player's room key and the uuid of
    // its stream info.
    EXPECT_TRUE(std::regex_match(room->key(), std::regex("[0-9A-F]{32}"))) << room->key();
    EXPECT_EQ(room->clients(), clients({&player}));
    EXPECT_FALSE(room->terminal());
    // The start command is the room's only pending record, keyed by its serial number. That same
    // serial number is the one an upstream answer must carry.
    ASSERT_EQ(room->commandInfos().size(), 1u);
    EXPECT_EQ(room->commandInfos().begin()->first, start.sn);
    const orv::CommandInfo& record = room->commandInfos().begin()->second;
    EXPECT_EQ(record.LastCmdNumber, start.sn);
    EXPECT_EQ(record.CmdID, "50001");
    EXPECT_EQ(record.CmdSubID, "0");

    const StreamInfo& info = player.conn->GetStreamInfo();
    EXPECT_EQ(player.conn->getRoomKey(), room->key());
    EXPECT_EQ(player.conn->getUrl(), kUrl);
    EXPECT_EQ(info.uuid, room->key());
    // playType is "1" in playback, "2" in talk and "0" in real time.
    EXPECT_EQ(info.playType, rig->playback() ? "1" : (rig->talk() ? "2" : "0"));
    EXPECT_EQ(info.userID, "user-1");
    EXPECT_EQ(info.simNumber, "012345678901");
    EXPECT_EQ(info.channel, "1");
    EXPECT_EQ(info.vehicleId, "veh-1");
    EXPECT_EQ(info.state, "1");
}

// Only real-time rooms take a second player for a channel. In the other modes the newcomer is
// refused with -1008 and closed, and it never gets a room key.
TEST_P(RoomModes, SecondPlayerOfAChannelJoinsInRealTimeModeAndIsRefusedOtherwise) {
    Opened opened = openRoom(1);
    Player& second = rig->join(play("1"));

    if (realtime()) {
        EXPECT_EQ(second.peer.replies(), std::vector<std::string>{replyText(0, kJoined)});
        EXPECT_EQ(second.conn->getRoomKey(), opened.room->key());
        EXPECT_EQ(opened.room->clients(), clients({opened.players[0], &second}));
    } else {
        EXPECT_EQ(second.peer.replies(), std::vector<std::string>{reply(-1008)});
        EXPECT_TRUE(rig->closed(second));
        EXPECT_EQ(second.conn->getRoomKey(), "");
        EXPECT_EQ(opened.room->clients(), clients({opened.players[0]}));
    }
    // The second join sends nothing upstream in either case, and the room keeps its one pending
    // start record.
    EXPECT_TRUE(rig->noCommand());
    EXPECT_EQ(opened.room->commandInfos().size(), 1u);
    EXPECT_EQ(KXRoom::rooms().size(), 1u);
}

// With a terminal already attached, a late joiner is told 1001 before its own join reply, so it
// learns of the live stream first.
TEST_F(RoomTest, RealTimePlayerJoiningALiveRoomHears1001Before0) {
    start("RealStream");
    Opened opened = openRoom(1);
    rig->attachTerminal();
    ASSERT_TRUE(everyoneHas(opened.players, {0, 1001}));

    Player& late = rig->join(play("1"));
    ASSERT_TRUE(rig->runUntil([&] { return late.peer.replies().size() == 2; }));
    EXPECT_EQ(late.peer.replies(), (std::vector<std::string>{reply(1001), replyText(0, kJoined)}));
    EXPECT_TRUE(rig->noCommand());
}

// ask waits for the player's second reply. A play request repeated while the start is still
// unanswered gets -1012 and closes the player, and no second start command goes upstream.
TEST_P(RoomModes, RepeatedPlayRequestWhileTheStartIsPendingIsRefusedAndClosed) {
    Opened opened = openRoom(2);
    Player& repeater = *opened.players[0];
    ASSERT_TRUE(rig->ask(repeater, request(50001, play("1")), 2));
    EXPECT_EQ(repeater.peer.replies().back(), reply(-1012));
    EXPECT_TRUE(rig->closed(repeater));
    EXPECT_TRUE(rig->noCommand());
    // In real time the room lives on with the remaining player. In the other modes the repeater
    // was the room's only player, so the room leaves the registry with it.
    if (realtime()) {
        EXPECT_EQ(rig->room(kUrl), opened.room);
        EXPECT_EQ(opened.room->clients(), clients({opened.players[1]}));
    } else {
        EXPECT_TRUE(KXRoom::rooms().empty()) << "its only player left";
    }
}

// Once the start has been answered and its record removed, a repeated play request is accepted
// with another 0. It sends a fresh start built from the new request, in the same room.
TEST_P(RoomModes, RepeatedPlayRequestAfterTheAnswerStartsAgainInTheSameRoom) {
    Opened opened = openRoom(1);
    Player& player = *opened.players[0];
    rig->answer(opened.start.sn, 0);
    ASSERT_TRUE(rig->runUntil([&] { return opened.room->commandInfos().empty(); }));

    orvtest::Members again = play("1");
    // A request streamType of "0" goes upstream as "1" in playback and "0" otherwise. Both differ
    // from the first start's value, which proves the new parameters were used.
    again["streamType"] = quoted("0");
    ASSERT_TRUE(rig->ask(player, request(50001, again), 2));
    EXPECT_EQ(player.peer.codes(), (std::vector<int>{0, 0}));
    Command restart = rig->nextCommand();
    EXPECT_EQ(restart.id, startID());
    // Each command gets a new serial number greater than the last, so an answer to the old start
    // cannot match the restart.
    EXPECT_GT(restart.sn, opened.start.sn);
    EXPECT_EQ(restart.body("streamType"), rig->playback() ? "1" : "0") << "the repeated request's parameters";
    EXPECT_EQ(opened.room->clients(), clients({&player}));
    EXPECT_EQ(player.conn->getRoomKey(), opened.room->key());
}

// A player already in a room that asks for another channel is refused with -1012 and closed. No
// room for channel 2 is created.
TEST_P(RoomModes, PlayRequestForAnotherChannelFromAPlayerInARoomIsRefusedAndClosed) {
    Opened opened = openRoom(1);
    Player& player = *opened.players[0];
    ASSERT_TRUE(rig->ask(player, request(50001, play("2")), 2));
    EXPECT_EQ(player.peer.replies().back(), reply(-1012));
    EXPECT_TRUE(rig->closed(player));
    EXPECT_TRUE(rig->noCommand());
    // The player keeps its old URL, yet closing took it out of channel 1's room. That room, having
    // no other player, left the registry.
    EXPECT_EQ(player.conn->getUrl(), kUrl);
    EXPECT_FALSE(rig->room("/012345678901/2"));
    EXPECT_TRUE(KXRoom::rooms().empty()) << "the player left its one room with its close";
}

// Covers the terminal lifecycle in one room: attach, replacement by a second terminal, the
// second's own close, and a later reattach. Each attach sends every player one more 1001.
TEST_P(RoomModes, TerminalAttachesIsReplacedLeavesWithTheStopCommandAndReattaches) {
    Opened opened = openRoom();
    Terminal& first = rig->attachTerminal();
    EXPECT_EQ(opened.room->terminal(), first.conn);
    ASSERT_TRUE(everyoneHas(opened.players, {0, 1001}));

    {
        // The capture collects the server's error output, so the replacement's log line can be
        // awaited.
        orvtest::OutputCapture output;
        Terminal& second = rig->attachTerminal();
        EXPECT_TRUE(rig->closed(first));
        EXPECT_EQ(opened.room->terminal(), second.conn);
        ASSERT_TRUE(everyoneHas(opened.players, {0, 1001, 1001}));
        EXPECT_TRUE(output.waitErr("] setTerminal(): >>>> Exists terminal!"));
        // Releasing a replaced terminal neither stops the stream upstream nor detaches the
        // terminal that took its place.
        EXPECT_TRUE(rig->noCommand()) << "the replaced terminal's release sends no stop command";
        EXPECT_EQ(opened.room->terminal(), second.conn) << "nor detaches the new one";

        // Only the close of the attached terminal detaches it and sends the stop command. The room
        // and all its players stay.
        second.peer.close();
        ASSERT_TRUE(rig->closed(second));
    }
    EXPECT_FALSE(opened.room->terminal());
    expectStopCommand(rig->nextCommand());
    EXPECT_TRUE(rig->noCommand());
    EXPECT_EQ(rig->room(kUrl), opened.room);
    EXPECT_EQ(opened.room->clients().size(), opened.players.size());

    Terminal& third = rig->attachTerminal();
    EXPECT_EQ(opened.room->terminal(), third.conn);
    ASSERT_TRUE(everyoneHas(opened.players, {0, 1001, 1001, 1001}));
    // None of the terminal changes closes a player.
    for (Player* player : opened.players) EXPECT_FALSE(player->peer.eof);
}

// Each player's send hook appends its index to the journal for every media record. This shows
// whether a frame reaches all players before the next frame goes out.
TEST_P(RoomModes, FramesReachEveryPlayerInJoinOrderAndRefreshTheClocks) {
    Opened opened = openRoom();
    std::vector<size_t> journal;
    for (size_t i = 0; i < opened.players.size(); ++i) {
        opened.players[i]->conn->onSend = [&journal, i](RawPlayer&, char tag, const char*, int) {
            if (tag == orvtest::kMediaTag) journal.push_back(i);
        };
    }
    Terminal& terminal = rig->attachTerminal();
    // Players first receive the I-frame that attachTerminal sends, so it heads the expected list.
    std::vector<std::string> frames = {text(kAttachFrame)};
    frames.push_back(sendFrame(terminal, {RtpPacket().type(1).body(40)}));
    frames.push_back(sendFrame(terminal, {RtpPacket().type(3).body(20)}));
    // Two packets flagged 1 and 2 make one frame. Every player receives them as a single media
    // record.
    frames.push_back(sendFrame(terminal, {RtpPacket().type(0).flag(1).body(950), RtpPacket().type(0).flag(2).body(17)}));
    frames.push_back(sendFrame(terminal, {RtpPacket().type(4).body(20)}));

    // For example, 5 frames and 3 players give the order 0,1,2,0,1,2,…, fifteen entries in all.
    std::vector<size_t> order;
    for (size_t frame = 0; frame < frames.size(); ++frame) {
        for (size_t i = 0; i < opened.players.size(); ++i) order.push_back(i);
    }
    EXPECT_EQ(journal, order);
    for (Player* player : opened.players) {
        ASSERT_TRUE(rig->flush(*player));
        EXPECT_EQ(player->peer.media(), frames);
    }

    // Frames refresh the terminal's and every player's inactivity clock.
    orvtest::runFor(*rig->loop, Millis(30));
    const uvw::Loop::Time beforeFrame = rig->loop->now();
    sendFrame(terminal, {RtpPacket().type(1).body(4)});
    EXPECT_TRUE(refreshedSince(*terminal.conn, beforeFrame));
    for (Player* player : opened.players) EXPECT_TRUE(refreshedSince(*player->conn, beforeFrame));
}

// Bytes from a player refresh its own inactivity clock only once the room has a terminal. They
// refresh the terminal's clock only in talk mode.
TEST_P(RoomModes, PlayerTrafficRefreshesItsClockOnlyWithATerminalAndTheTerminalsOnlyInTalkMode) {
    Opened opened = openRoom(1);
    Player& player = *opened.players[0];
    auto speak = [&](const std::string& bytes) {
        // speak returns only once the player's connection has read all the bytes, so the clock
        // check that follows sees their effect.
        size_t target = player.conn->received.size() + bytes.size();
        EXPECT_TRUE(player.peer.client.send(bytes));
        EXPECT_TRUE(rig->runUntil([&] { return player.conn->received.size() >= target; }));
    };

    orvtest::runFor(*rig->loop, Millis(30));
    const uvw::Loop::Time beforeSpeaking = rig->loop->now();
    speak("without a terminal");
    EXPECT_FALSE(refreshedSince(*player.conn, beforeSpeaking));

    Terminal& terminal = rig->attachTerminal();
    orvtest::runFor(*rig->loop, Millis(30));
    const uvw::Loop::Time beforeSpeakingAgain = rig->loop->now();
    speak("with a terminal");
    EXPECT_TRUE(refreshedSince(*player.conn, beforeSpeakingAgain));
    EXPECT_EQ(refreshedSince(*terminal.conn, beforeSpeakingAgain), rig->talk());
}

// The control values differ within each mode so that none is refused as a duplicate. onMessage
// puts a control command straight upstream without waiting for a reply.
TEST_P(RoomModes, FailedAnswerWithoutATerminalGivesEveryPlayer1003Once) {
    Opened opened = openRoom();
    Player& asker = *opened.players[0];
    const std::vector<std::string> values =
        rig->playback() ? std::vector<std::string>{"0", "1", "5"} : std::vector<std::string>{"1", "2", "3"};
    auto issue = [&](const std::string& value) {
        asker.conn->onMessage(control(value));
        Command command = rig->nextCommand();
        EXPECT_EQ(command.id, controlID());
        return command;
    };
    auto pending = [&](size_t count) {
        return rig->runUntil([&] { return opened.room->commandInfos().size() == count; });
    };

    // The first control answered 0 removes its record, so only the start stays pending. The start
    // answered 7 then fails, and every player gets -1003 exactly once.
    Command first = issue(values[0]);
    rig->answer(first.sn, 0);
    ASSERT_TRUE(pending(1));
    rig->answer(opened.start.sn, 7);
    ASSERT_TRUE(pending(0));
    ASSERT_TRUE(everyoneHas(opened.players, {0, -1003}));
    EXPECT_EQ(asker.peer.replies().back(), replyText(-1003, "指令下发失败"));

    // A second answer to a command already answered is dropped; the failure
    // behind it is the only notice.
    Command second = issue(values[1]);
    // The start's record is already gone, so this second answer to it changes nothing. The -1003
    // comes only from the second control's failed answer.
    rig->answer(opened.start.sn, 7);
    rig->answer(second.sn, 5);
    ASSERT_TRUE(pending(0));
    ASSERT_TRUE(everyoneHas(opened.players, {0, -1003, -1003}));

    // With a terminal attached a failure goes unreported.
    Command third = issue(values[2]);
    // The attach itself sends 1001. The failed answer that follows adds no -1003.
    rig->attachTerminal();
    rig->answer(third.sn, 9);
    ASSERT_TRUE(pending(0));
    ASSERT_TRUE(everyoneHas(opened.players, {0, -1003, -1003, 1001}));
    for (Player* player : opened.players) EXPECT_FALSE(player->peer.eof);
    EXPECT_EQ(rig->room(kUrl), opened.room);
}

// The fake clock decides ages. The start is sent at t0 and the control at t0 + 1 s. A record times
// out only once its age in whole seconds exceeds five.
TEST_P(RoomModes, UnansweredCommandTimesOutOnceWhenMoreThanFiveWholeSecondsOld) {
    using std::chrono::milliseconds;
    KXRoom::now = &fakeNow;
    const auto t0 = g_now = std::chrono::steady_clock::now();
    Opened opened = openRoom();
    g_now = t0 + milliseconds(1000);
    opened.players[0]->conn->onMessage(control(rig->playback() ? "1" : "2"));
    ASSERT_EQ(rig->nextCommand().id, controlID());

    // At 5.9 s the start is five whole seconds old, so both records stay and players have heard
    // only the join reply.
    g_now = t0 + milliseconds(5900);
    KXRoom::checkRooms();
    EXPECT_EQ(opened.room->commandInfos().size(), 2u);
    ASSERT_TRUE(everyoneHas(opened.players, {0}));

    // At 6 s the start is six whole seconds old and times out. The control is exactly five seconds
    // old and stays.
    g_now = t0 + milliseconds(6000);
    KXRoom::checkRooms();
    ASSERT_EQ(opened.room->commandInfos().size(), 1u) << "the start command timed out, the control command not yet";
    // A second check at the same time sends no second notice. The timed-out record is gone, so
    // each time-out is reported once.
    KXRoom::checkRooms();
    ASSERT_TRUE(everyoneHas(opened.players, {0, -1004}));
    EXPECT_EQ(opened.players[0]->peer.replies().back(), replyText(-1004, "指令下发超时"));

    // At 7 s the control is six whole seconds old and times out with its own -1004.
    g_now = t0 + milliseconds(7000);
    KXRoom::checkRooms();
    EXPECT_TRUE(opened.room->commandInfos().empty());
    ASSERT_TRUE(everyoneHas(opened.players, {0, -1004, -1004}));
    EXPECT_EQ(rig->room(kUrl), opened.room);
    EXPECT_EQ(opened.room->clients().size(), opened.players.size());

    // With a terminal attached a time-out goes unreported.
    opened.players[0]->conn->onMessage(control(rig->playback() ? "0" : "3"));
    ASSERT_EQ(rig->nextCommand().id, controlID());
    rig->attachTerminal();
    // At 60 s the new control has long timed out. It is removed without a notice, and only the
    // attach's 1001 is new.
    g_now = t0 + milliseconds(60000);
    KXRoom::checkRooms();
    EXPECT_TRUE(opened.room->commandInfos().empty());
    ASSERT_TRUE(everyoneHas(opened.players, {0, -1004, -1004, 1001}));
}

// Each case attaches a fresh terminal (1001) whose next packet fails one check. The terminal is
// closed, and every player gets -1006 naming that check.
TEST_P(RoomModes, TerminalCheckFailureGivesEveryPlayer1006WithTheCheckName) {
    Opened opened = openRoom();
    struct Case {
        const char* check;
        RtpPacket bad;
    };
    const Case cases[] = {
        {"Channel", RtpPacket().type(1).channel(2)},
        {"Simcard", RtpPacket().type(1).sim({{0x01, 0x23, 0x45, 0x67, 0x89, 0x02}})},
    };
    std::vector<int> codes = {0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.check);
        Terminal& terminal = rig->attachTerminal();
        // Only the sequence number is taken from the terminal. The case's own channel and SIM
        // stay, so that they fail the check.
        ASSERT_TRUE(rig->send(terminal, RtpPacket(c.bad).number(terminal.nextNumber).bytes()));
        EXPECT_TRUE(rig->closed(terminal));
        codes.push_back(1001);
        codes.push_back(-1006);
        ASSERT_TRUE(everyoneHas(opened.players, codes));
        EXPECT_EQ(opened.players[0]->peer.replies().back(), replyText(-1006, std::string("终端数据异常:") + c.check));
        EXPECT_FALSE(opened.room->terminal());
    }
    // Only one stop command is queued for both closed terminals.
    expectStopCommand(rig->nextCommand());
    EXPECT_TRUE(rig->noCommand()) << "the second terminal's stop equals the pending first one";
}

// A control whose value equals a pending one is refused with -1012. A different value goes out at
// once, and the same value goes out again once its earlier command has been answered.
TEST_P(RoomModes, ControlRequestGoesUpstreamOnceWhileAnEqualOneIsPending) {
    Opened opened = openRoom(1);
    Player& player = *opened.players[0];
    const std::string value = rig->playback() ? "1" : "2";
    player.conn->onMessage(control(value));
    Command command = rig->nextCommand();
    ASSERT_EQ(command.id, controlID());
    if (rig->playback()) {
        EXPECT_EQ(command.body("remote"), "1");
        EXPECT_EQ(command.body("dragPlaybackTime"), "000000000000");
        EXPECT_EQ(command.body("forwardOrRewind"), "0");
    } else {
        EXPECT_EQ(command.body("control"), "2");
        EXPECT_EQ(command.body("changeStreamType"), "0");
        EXPECT_EQ(command.body("closeVideoType"), "0");
    }
    // The room records the control under its serial number, with the request ID and the control
    // value as the sub ID.
    const orv::CommandInfo& record = opened.room->commandInfos().at(command.sn);
    EXPECT_EQ(record.CmdID, "50002");
    EXPECT_EQ(record.CmdSubID, value);

    ASSERT_TRUE(rig->ask(player, control(value), 2));
    EXPECT_EQ(player.peer.replies().back(), reply(-1012));
    EXPECT_TRUE(rig->noCommand());

    player.conn->onMessage(control("3"));
    EXPECT_EQ(rig->nextCommand().body(rig->playback() ? "remote" : "control"), "3") << "another value goes out";

    rig->answer(command.sn, 0);
    ASSERT_TRUE(rig->runUntil([&] { return opened.room->commandInfos().count(command.sn) == 0; }));
    player.conn->onMessage(control(value));
    EXPECT_EQ(rig->nextCommand().body(rig->playback() ? "remote" : "control"), value) << "answered: no longer pending";
    ASSERT_TRUE(rig->flush(player));
    // Control requests that go upstream get no reply of their own. The player hears only its join
    // 0 and the single -1012.
    EXPECT_EQ(player.peer.codes(), (std::vector<int>{0, -1012}));
    EXPECT_FALSE(player.peer.eof);
}

// Values 10 to 17 make eight distinct control commands, and the ninth is refused with -1012. The
// start record does not count toward the eight.
TEST_P(RoomModes, AtMostEightControlCommandsArePendingPerRoom) {
    Opened opened = openRoom(1);
    Player& player = *opened.players[0];
    std::vector<Command> sent;
    for (int value = 10; value < 18; ++value) {
        player.conn->onMessage(control(std::to_string(value)));
        sent.push_back(rig->nextCommand());
        ASSERT_EQ(sent.back().id, controlID());
    }
    ASSERT_TRUE(rig->ask(player, control("18"), 2));
    EXPECT_EQ(player.peer.replies().back(), reply(-1012));
    EXPECT_TRUE(rig->noCommand());

    // An answer makes room for one more.
    rig->answer(sent[3].sn, 0);
    ASSERT_TRUE(rig->runUntil([&] { return opened.room->commandInfos().count(sent[3].sn) == 0; }));
    player.conn->onMessage(control("18"));
    EXPECT_EQ(rig->nextCommand().body(rig->playback() ? "remote" : "control"), "18");
    // ask waits for the third reply, which is the refusal of 19 now that the eight places are full
    // again.
    ASSERT_TRUE(rig->ask(player, control("19"), 3));
    EXPECT_TRUE(rig->noCommand());
    ASSERT_TRUE(rig->flush(player));
    EXPECT_EQ(player.peer.codes(), (std::vector<int>{0, -1012, -1012}));
    EXPECT_FALSE(player.peer.eof);
    EXPECT_EQ(opened.room->commandInfos().size(), 9u) << "the start command and eight control commands";

    // The room's own stop command is not the players' to refuse.
    Terminal& terminal = rig->attachTerminal();
    terminal.peer.close();
    ASSERT_TRUE(rig->closed(terminal));
    expectStopCommand(rig->nextCommand());
    EXPECT_EQ(opened.room->commandInfos().size(), 10u);
}

// Each value uses a fresh channel and so a fresh room. Outside playback, 0 and 4 close the player
// and set its stream message to "Stop" without sending anything upstream. In playback they go up
// like any other remote value.
TEST_P(RoomModes, ControlZeroOrFourClosesAPlayerOutsidePlaybackWithoutACommand) {
    int channel = 1;
    for (const char* value : {"0", "4"}) {
        SCOPED_TRACE(value);
        Player& player = rig->join(play(std::to_string(channel++)));
        ASSERT_EQ(rig->nextCommand().id, startID());
        player.conn->onMessage(control(value));
        if (rig->playback()) {
            EXPECT_EQ(rig->nextCommand().body("remote"), value) << "in playback a remote value like any other";
            ASSERT_TRUE(rig->flush(player));
            EXPECT_FALSE(player.peer.eof);
        } else {
            EXPECT_TRUE(rig->closed(player));
            EXPECT_EQ(player.conn->GetStreamInfo().message, "Stop");
            EXPECT_TRUE(rig->noCommand());
        }
        EXPECT_EQ(player.peer.codes(), std::vector<int>{0});
    }
}

// Only a drag time of exactly twelve characters is passed on. Lengths 0, 11, 13 and 14 go upstream
// as twelve zeros.
TEST_F(RoomTest, PlaybackDragTimeOfAnyLengthButTwelveGoesUpstreamAsZeros) {
    start("Playback");
    Opened opened = openRoom();
    const struct {
        const char* drag;
        const char* sent;
    } cases[] = {
        {"240101083000", "240101083000"}, {"", "000000000000"},
        {"24010108300", "000000000000"},  {"2401010830001", "000000000000"},
        {"24010108300000", "000000000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.drag);
        opened.players[0]->conn->onMessage(control("5", c.drag));
        Command command = rig->nextCommand();
        EXPECT_EQ(command.body("remote"), "5");
        EXPECT_EQ(command.body("dragPlaybackTime"), c.sent);
        // Answering each command brings the room back to its start record alone, so the next
        // case's equal remote value "5" is not refused as pending.
        rig->answer(command.sn, 0);
        ASSERT_TRUE(rig->runUntil([&] { return opened.room->commandInfos().size() == 1; }));
    }
}

// Fills the player's socket until the room's frames queue up behind it.
size_t fillWithMedia(KXRoom& room, RawPlayer& player, Bytes& frame) {
    size_t written = 0;
    while (player.queuedBuffers() < 3 && written < 2000) {
        room.onDataTerminal(reinterpret_cast<char*>(frame.data()), static_cast<int>(frame.size()));
        ++written;
    }
    return written;
}

// Each case uses a new channel's room. A 60000-byte body fills the player's socket within a few
// frames.
TEST_F(RoomTest, PlaybackSeekDropsTheQueuedMediaAndKeepsTheQueuedReplies) {
    start("Playback");
    Bytes frame = RtpPacket().type(0).body(60000).bytes();
    const struct {
        const char* remote;
        bool drops;
    } cases[] = {{"0", false}, {"1", false}, {"3", true}, {"4", true}, {"5", true}, {"6", true}};
    int channel = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.remote);
        Player& player = rig->join(play(std::to_string(channel)));
        auto room = rig->room("/012345678901/" + std::to_string(channel++));
        ASSERT_EQ(rig->nextCommand().id, startID());

        size_t written = fillWithMedia(*room, *player.conn, frame);
        ASSERT_GE(player.conn->queuedBuffers(), 3u) << "the socket never filled";
        // The first "2" goes upstream and stays pending. The repeat is refused, and its -1012
        // reply is queued behind the waiting media.
        player.conn->onMessage(control("2"));
        ASSERT_EQ(rig->nextCommand().body("remote"), "2");
        player.conn->onMessage(control("2"));  // a duplicate: -1012 queued behind the media
        for (int i = 0; i < 2; ++i, ++written) {
            room->onDataTerminal(reinterpret_cast<char*>(frame.data()), static_cast<int>(frame.size()));
        }
        // One of the waiting buffers is the reply. The remaining ones count as media, one frame
        // per buffer.
        const size_t queuedMedia = player.conn->queuedBuffers() - 1;

        player.conn->onMessage(control(c.remote));
        // Remote values 3 to 6 drop every waiting media buffer and keep the reply, so one buffer
        // remains. Values 0 and 1 drop nothing.
        EXPECT_EQ(player.conn->queuedBuffers(), c.drops ? 1u : queuedMedia + 1);
        EXPECT_EQ(rig->nextCommand().body("remote"), c.remote);
        ASSERT_TRUE(rig->flush(player));
        std::vector<int> codes = {0, -1012};
        EXPECT_EQ(player.peer.codes(), codes);
        // When media is dropped, the player receives every frame fed except the dropped ones. For
        // example, 10 written with 3 waiting gives 7.
        EXPECT_EQ(player.peer.media().size(), c.drops ? written - queuedMedia : written);
        EXPECT_EQ(player.peer.records.back().tag, c.drops ? orvtest::kReplyTag : orvtest::kMediaTag)
            << "the reply queued behind the dropped media still comes";
        EXPECT_FALSE(player.peer.eof);
    }
}

// In playback, remote 2 from a player goes upstream and closes the terminal. The close adds no
// stop command of its own, and the player and the room stay.
TEST_F(RoomTest, PlaybackEndRequestClosesTheTerminalWhoseStopIsThenADuplicate) {
    start("Playback");
    Opened opened = openRoom();
    Player& player = *opened.players[0];
    Terminal& terminal = rig->attachTerminal();
    player.conn->onMessage(control("2"));
    Command end = rig->nextCommand();
    EXPECT_EQ(end.body("remote"), "2");
    EXPECT_TRUE(rig->closed(terminal));
    EXPECT_FALSE(opened.room->terminal());
    EXPECT_TRUE(rig->noCommand()) << "the terminal's stop command equals the pending end request";
    EXPECT_EQ(opened.room->clients(), clients({&player}));
    EXPECT_EQ(rig->room(kUrl), opened.room);

    // Without a terminal the end request only goes upstream.
    rig->answer(end.sn, 0);
    ASSERT_TRUE(rig->runUntil([&] { return opened.room->commandInfos().count(end.sn) == 0; }));
    player.conn->onMessage(control("2"));
    EXPECT_EQ(rig->nextCommand().body("remote"), "2");
    ASSERT_TRUE(rig->flush(player));
    EXPECT_EQ(player.peer.codes(), (std::vector<int>{0, 1001}));
}

// Audio packets a player sends before a terminal attaches go nowhere. After that, outside
// playback, audio packets reach the terminal byte for byte and the video packet does not.
TEST_P(RoomModes, TalkAudioFromAPlayerGoesToTheTerminalUnchangedOutsidePlayback) {
    Opened opened = openRoom(1);
    Player& player = *opened.players[0];
    Bytes first = RtpPacket().type(3).payloadByte(8).body(40).bytes();
    Bytes video = RtpPacket().type(1).body(10).bytes();
    Bytes second = RtpPacket().number(1).type(3).payloadByte(0x88).body(3).bytes();

    player.conn->onRtpData(first.data(), static_cast<int>(first.size()));  // no terminal yet: nothing
    Terminal& terminal = rig->attachTerminal();
    player.conn->onRtpData(first.data(), static_cast<int>(first.size()));
    player.conn->onRtpData(video.data(), static_cast<int>(video.size()));
    player.conn->onRtpData(second.data(), static_cast<int>(second.size()));
    ASSERT_TRUE(rig->flush(terminal));
    // A playback stream carries no talk.
    EXPECT_EQ(terminal.received, rig->playback() ? "" : text(first) + text(second));
}

// Outside playback, only a whole single audio packet of the terminal's SIM and channel, with a
// body of at most 950 bytes, passes unchanged. Every other case is dropped and logs one line.
TEST_P(RoomModes, TalkAudioReachesTheTerminalOnlyAsOneWholeAudioPacketOfItsChannel) {
    Opened opened = openRoom(1);
    Player& player = *opened.players[0];
    Terminal& terminal = rig->attachTerminal();

    const Bytes audio = RtpPacket().type(3).payloadByte(8).body(40).bytes();
    Bytes junk(16, 0);
    junk[15] = 0x30;
    Bytes flood(60016, 0xFF);
    flood[15] = 0x30;
    Bytes noMarker = audio;
    noMarker[0] = 'x';
    Bytes twoPackets = audio;
    const Bytes next = RtpPacket().number(1).type(3).payloadByte(8).body(40).bytes();
    twoPackets.insert(twoPackets.end(), next.begin(), next.end());
    const struct {
        const char* name;
        Bytes packet;
        bool passes;  // outside playback
    } cases[] = {
        {"audio packet", audio, true},
        {"without a body", RtpPacket().number(5).type(3).payloadByte(0x88).bytes(), true},
        {"three body bytes", RtpPacket().number(9).type(3).body(3).bytes(), true},
        {"the longest body", RtpPacket().type(3).body(950).bytes(), true},
        {"first packet of a frame", RtpPacket().number(2).type(3).flag(1).body(40).bytes(), true},
        {"last packet of a frame", RtpPacket().type(3).flag(2).body(40).bytes(), false},
        {"16 bytes of junk", junk, false},
        {"60,016 bytes of 0xFF", flood, false},
        {"header cut short", Bytes(audio.begin(), audio.begin() + 25), false},
        {"length field 4 in 500 bytes", RtpPacket().type(3).body(474).declaredLen(4).bytes(), false},
        {"length field beyond the packet", RtpPacket().type(3).body(20).declaredLen(40).bytes(), false},
        {"body over 950 bytes", RtpPacket().type(3).body(951).bytes(), false},
        {"another SIM number", RtpPacket().type(3).sim({{0x01, 0x23, 0x45, 0x67, 0x89, 0x02}}).body(40).bytes(),
         false},
        {"another channel", RtpPacket().type(3).channel(2).body(40).bytes(), false},
        {"no start marker", noMarker, false},
        {"header byte 0x80", RtpPacket().type(3).headByte(0x80).body(40).bytes(), false},
        {"two packets", twoPackets, false},
    };
    // The capture counts drop lines and checks for parser output.
    orvtest::OutputCapture output;
    std::string expected;
    int dropped = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // In a block of its exact size: a read past it is reported.
        std::unique_ptr<uint8_t[]> packet(new uint8_t[c.packet.size()]);
        std::copy(c.packet.begin(), c.packet.end(), packet.get());
        player.conn->onRtpData(packet.get(), static_cast<int>(c.packet.size()));
        if (c.passes && !rig->playback()) {
            expected += text(c.packet);
        } else {
            // Each drop is awaited as the next counted drop line. The count rises case by case, so
            // every refused packet logs its own line.
            EXPECT_TRUE(output.waitOut("talk audio dropped (", Millis(5000), ++dropped));
        }
    }
    ASSERT_TRUE(rig->flush(terminal));
    // EXPECT_TRUE with == prints only the two sizes on failure, not both byte strings.
    EXPECT_TRUE(terminal.received == expected) << terminal.received.size() << " bytes, not " << expected.size();
    // Player packets are not handed to the terminal's packet parser, which would log under
    // loadData.
    EXPECT_EQ(output.countErr("loadData"), 0) << "the terminal's parser logs nothing of a player's packets";
    EXPECT_FALSE(player.conn->isClosing());
    EXPECT_FALSE(terminal.eof);
}

// A flood of 1000 refused packets must log at least 10 drop lines but fewer than 200. A second
// player's drop is still logged.
TEST_P(RoomModes, TalkPacketsAPlayerFloodsWriteFewLinesAndLeaveAnotherPlayersLine) {
    Opened opened = openRoom(2);
    Player& flooder = *opened.players[0];
    Terminal& terminal = rig->attachTerminal();
    orvtest::OutputCapture output;

    const int packets = 1000;
    for (int i = 0; i < packets; ++i) {
        Bytes junk(16, 0);
        junk[15] = 0x30;
        flooder.conn->onRtpData(junk.data(), static_cast<int>(junk.size()));
    }
    // The last line: another player's dropped packet in real time (a room of
    // the other modes has one player), else the log's own.
    if (opened.players.size() > 1) {
        Bytes other(17, 0);
        other[15] = 0x30;
        opened.players[1]->conn->onRtpData(other.data(), static_cast<int>(other.size()));
        // The 17-byte packet's line proves that another player's drop is logged even during the
        // first player's flood.
        EXPECT_TRUE(output.waitOut("talk audio dropped (17 bytes)"));
    } else {
        logd("flood sent");
        EXPECT_TRUE(output.waitOut("flood sent"));
    }
    const int lines = output.countOut("talk audio dropped (16 bytes)");
    EXPECT_GE(lines, 10);
    EXPECT_LT(lines, 200) << "of " << packets << " packets";
    ASSERT_TRUE(rig->flush(terminal));
    EXPECT_EQ(terminal.received, "");
}

// In real time a room keeps its terminal after its last player leaves. In the other modes the
// terminal closes at once. Either way the room ends with one stop command and leaves the registry.
TEST_P(RoomModes, LastPlayerLeavingClosesTheTerminalAtOnceExceptInRealTimeMode) {
    Opened opened = openRoom(1);
    Player& player = *opened.players[0];
    Terminal& terminal = rig->attachTerminal();
    player.peer.client.close();
    ASSERT_TRUE(rig->closed(player));
    EXPECT_TRUE(opened.room->clients().empty());

    if (realtime()) {
        // The terminal runs on, no longer refreshed, until the idle sweep closes it.
        orvtest::runFor(*rig->loop, Millis(30));
        sendFrame(terminal, {RtpPacket().type(1).body(4)});
        EXPECT_FALSE(terminal.eof);
        EXPECT_EQ(opened.room->terminal(), terminal.conn);
        EXPECT_EQ(rig->room(kUrl), opened.room);
        EXPECT_TRUE(rig->noCommand());
        // Lowering the timeout to 20 ms, after the 30 ms just run, lets one idle sweep close the
        // terminal now.
        terminal.conn->SetTimeoutValue(20);
        rig->terminals->CheckAllTimeout();
    }
    EXPECT_TRUE(rig->closed(terminal));
    expectStopCommand(rig->nextCommand());
    EXPECT_TRUE(KXRoom::rooms().empty());
}

// The late player connects before the room loses its only player. Its play request therefore
// arrives while that room's terminal is closing but not yet closed.
TEST_P(RoomModes, PlayerArrivingWhileTheTerminalOfAnEmptyRoomIsClosing) {
    Opened opened = openRoom(1);
    Terminal& terminal = rig->attachTerminal();
    Player& late = rig->connectPlayer();
    // The player leaves as a transport that drops it at once would have it:
    // the room has asked its terminal to close, which has not closed yet.
    opened.players[0]->conn->releaseNow();
    // ask waits for one reply. In real time a second one, the join 0, follows after the 1001.
    ASSERT_TRUE(rig->ask(late, request(50001, play("1")), 1));

    // In real time the late player takes over the emptied room and its terminal. In the other
    // modes it is refused with -1009, and the room ends with its terminal.
    if (realtime()) {
        ASSERT_TRUE(rig->runUntil([&] { return late.peer.replies().size() == 2; }));
        EXPECT_EQ(late.peer.codes(), (std::vector<int>{1001, 0}));
        EXPECT_EQ(opened.room->clients(), clients({&late}));
        EXPECT_EQ(opened.room->terminal(), terminal.conn);
    } else {
        EXPECT_EQ(late.peer.replies(), std::vector<std::string>{reply(-1009)});
        EXPECT_TRUE(rig->closed(late));
        EXPECT_TRUE(rig->closed(terminal));
        expectStopCommand(rig->nextCommand());
        EXPECT_TRUE(KXRoom::rooms().empty());
    }
}

// Channel 1's URL is a prefix of channel 10's. A channel 10 terminal or player must not find
// channel 1's room, nor take over its terminal.
TEST_P(RoomModes, ChannelTenFindsNeitherTheRoomNorTheTerminalOfChannelOne) {
    Opened opened = openRoom(1);
    Terminal& one = rig->attachTerminal(1);
    ASSERT_TRUE(everyoneHas(opened.players, {0, 1001}));

    // A terminal of channel 10 before any room of its own: it stays unattached.
    Terminal& early = rig->attachTerminal(10);
    EXPECT_FALSE(rig->room("/012345678901/10"));
    EXPECT_EQ(opened.room->terminal(), one.conn);

    Player& ten = rig->join(play("10"));
    EXPECT_EQ(ten.peer.codes(), std::vector<int>{0});
    Command start = rig->nextCommand();
    EXPECT_EQ(start.id, startID());
    EXPECT_EQ(start.body("channelNum"), "10");
    std::shared_ptr<KXRoom> room = rig->room("/012345678901/10");
    ASSERT_TRUE(room);
    EXPECT_NE(room, opened.room);
    EXPECT_EQ(room->clients(), clients({&ten}));
    // The early channel 10 terminal does not attach when the room appears. Only a terminal that
    // sends its first packet after that attaches.
    EXPECT_FALSE(room->terminal()) << "a terminal attaches on its first packet only";

    Terminal& later = rig->attachTerminal(10);
    EXPECT_EQ(room->terminal(), later.conn);
    EXPECT_EQ(opened.room->terminal(), one.conn);
    ASSERT_TRUE(everyoneHas({&ten}, {0, 1001}));
    ASSERT_TRUE(everyoneHas(opened.players, {0, 1001}));
    EXPECT_EQ(opened.room->clients(), clients({opened.players[0]}));
    EXPECT_FALSE(one.eof);
    EXPECT_FALSE(early.eof);
    EXPECT_EQ(KXRoom::rooms().size(), 2u);
}

// Each player receives audio relabelled with its own format's payload type. The lowercase name
// gets type 8, the same as G711A.
TEST_F(RoomTest, PlayersGetThePayloadTypeOfTheirOwnAudioFormat) {
    start("RealStream");
    const struct {
        const char* format;
        uint8_t type;
    } players[] = {{"G711A", 8},     {"G726-32K", 31}, {"G726-16K", 29}, {"G726-40K", 32},
                   {"G726-24K", 30}, {"g726-32k", 8},  {"G711A", 8}};
    std::vector<Player*> joined;
    for (const auto& p : players) {
        joined.push_back(&rig->join(play("1", p.format)));
        // Only the first join sends a start command. It is drained so later command checks stay
        // clean.
        if (joined.size() == 1) rig->nextCommand();
    }
    Terminal& terminal = rig->attachTerminal();
    const std::string marked = sendFrame(terminal, {RtpPacket().type(3).payloadByte(0x88).body(20)});
    const std::string plain = sendFrame(terminal, {RtpPacket().type(3).payloadByte(0x08).body(20)});
    const std::string other = sendFrame(terminal, {RtpPacket().type(3).payloadByte(0x80 | 98).body(20)});

    for (size_t i = 0; i < joined.size(); ++i) {
        SCOPED_TRACE(players[i].format);
        ASSERT_TRUE(rig->flush(*joined[i]));
        std::vector<std::string> media = joined[i]->peer.media();
        ASSERT_EQ(media.size(), 4u);
        // media[0] is the attach I-frame. Byte 5 of the packets with payload type 8 is rewritten
        // to the player's type, keeping the 0x80 bit.
        std::string expectMarked = marked, expectPlain = plain;
        expectMarked[5] = static_cast<char>(0x80 | players[i].type);
        expectPlain[5] = static_cast<char>(players[i].type);
        EXPECT_EQ(media[1], expectMarked);
        EXPECT_EQ(media[2], expectPlain);
        // A packet of payload type 98 reaches every player unchanged.
        EXPECT_EQ(media[3], other);
    }
}

// The room must end before the replaced terminal's release runs. That release must then neither
// bring the room back nor send a second stop.
TEST_F(RoomTest, ReplacedTerminalReleasedAfterItsRoomEndedLeavesTheRoomAlone) {
    start("RealStream");
    Opened opened = openRoom(1);
    Player& player = *opened.players[0];
    Terminal& first = rig->attachTerminal();
    // The weak pointer shows when the room's last owner has gone, without keeping the room alive
    // itself.
    std::weak_ptr<KXRoom> weakRoom = opened.room;
    opened.room.reset();
    player.peer.client.close();
    ASSERT_TRUE(rig->closed(player));
    player.conn.reset();  // with its callbacks goes the last holder of the room but the registry

    bool released = false;
    bool roomGoneAtRelease = false;
    // Records whether the room had already expired when the first terminal's release arrived.
    first.conn->SetOnDisconnection([&](std::shared_ptr<orv::Rtp808Protocol>) {
        released = true;
        roomGoneAtRelease = weakRoom.expired();
    });
    // A second terminal takes the first one's place and fails a check in the
    // same read: both close in the same loop turn, the second one first, and
    // its release ends the room before the first one's release comes.
    Terminal& second = rig->connectTerminal();
    // The I-frame attaches the second terminal in place of the first. The channel 2 packet in the
    // same write then fails a check, so both close in one loop turn.
    Bytes bytes = RtpPacket().type(0).body(8).bytes();
    Bytes bad = RtpPacket().number(1).channel(2).type(1).bytes();
    bytes.insert(bytes.end(), bad.begin(), bad.end());
    ASSERT_TRUE(second.peer.send(text(bytes)));
    EXPECT_TRUE(rig->closed(second));
    EXPECT_TRUE(rig->closed(first));
    EXPECT_TRUE(released);
    EXPECT_TRUE(roomGoneAtRelease) << "the room outlived the first terminal: the case was not exercised";
    EXPECT_TRUE(weakRoom.expired());
    EXPECT_TRUE(KXRoom::rooms().empty());
    expectStopCommand(rig->nextCommand());
    EXPECT_TRUE(rig->noCommand()) << "one stop command, from the attached terminal";
}

// Both records time out in one check. During the start's notices, a's hook answers the control
// record and b's hook leaves the room. The walk must still reach c, and the removed record must
// send no notice.
TEST_F(RoomTest, NoticeWalksReachEveryPlayerWhileAPlayerLeavesOrARecordGoesDuringThem) {
    start("RealStream");
    KXRoom::now = &fakeNow;
    const auto t0 = g_now = std::chrono::steady_clock::now();
    Opened opened = openRoom();
    Player& a = *opened.players[0];
    Player& b = *opened.players[1];
    Player& c = *opened.players[2];
    a.conn->onMessage(control("2"));
    Command pendingControl = rig->nextCommand();
    ASSERT_EQ(opened.room->commandInfos().size(), 2u);

    // Both records time out in the same check. While the first one's notices
    // go out, a's notice answers the second record and b's takes b out of the room.
    std::shared_ptr<KXRoom> room = opened.room;
    a.conn->onSend = [&](RawPlayer&, char tag, const char* data, int len) {
        if (isReply(tag, data, len, -1004)) room->onAnswer1078(pendingControl.sn, 0);
    };
    b.conn->onSend = [](RawPlayer& self, char tag, const char* data, int len) {
        if (isReply(tag, data, len, -1004)) self.releaseNow();
    };
    g_now = t0 + std::chrono::seconds(10);
    KXRoom::checkRooms();
    // One -1004 per player shows that the answered control record sent nothing, although its time
    // had also passed.
    EXPECT_TRUE(room->commandInfos().empty());
    EXPECT_EQ(room->clients(), clients({&a, &c}));
    ASSERT_TRUE(everyoneHas({&a, &b, &c}, {0, -1004}));

    // A player taken out of the room while a frame goes round.
    a.conn->onSend = [](RawPlayer& self, char tag, const char*, int) {
        if (tag == orvtest::kMediaTag) self.releaseNow();
    };
    rig->attachTerminal();
    EXPECT_EQ(room->clients(), clients({&c}));
    ASSERT_TRUE(everyoneHas({&a, &c}, {0, -1004, 1001}));
    EXPECT_EQ(a.peer.media().size(), 1u);
    EXPECT_EQ(c.peer.media().size(), 1u);
}

// In talk mode each channel has its own room. Player 0 leaves on its -1004, and its room, having
// no terminal, leaves the registry during the check. The walk still reaches the other two rooms.
TEST_F(RoomTest, MaintenanceWalkGoesOnPastARoomThatLeavesTheRegistryDuringIt) {
    start("Talkback");
    KXRoom::now = &fakeNow;
    const auto t0 = g_now = std::chrono::steady_clock::now();
    std::vector<Player*> players;
    for (const char* channel : {"1", "2", "3"}) {
        players.push_back(&rig->join(play(channel)));
        ASSERT_EQ(rig->nextCommand().id, startID());
    }
    auto second = rig->room("/012345678901/2");
    auto third = rig->room("/012345678901/3");
    players[0]->conn->onSend = [](RawPlayer& self, char tag, const char* data, int len) {
        if (isReply(tag, data, len, -1004)) self.releaseNow();  // its room, without a terminal, ends at once
    };
    g_now = t0 + std::chrono::seconds(10);
    KXRoom::checkRooms();
    // The registry keeps the remaining rooms in creation order, and every player, including the
    // one that left, heard -1004 once.
    EXPECT_EQ(KXRoom::rooms(), (std::vector<std::shared_ptr<KXRoom>>{second, third}));
    ASSERT_TRUE(everyoneHas(players, {0, -1004}));
}

}  // namespace
