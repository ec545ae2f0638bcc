// A player transport for in-process tests and the rig around it: the player
// and terminal listeners of one mode on a private loop, a fake upstream
// command server, and the test's ends of every socket.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "AppSetting.h"
#include "BaseService.h"
#include "IMediaClientConnection.h"
#include "KXRoom.h"
#include "Rtp808Service.h"
#include "orvrtp.h"
#include "orvtest.h"

namespace orvtest {

// Reads whatever the socket holds now into `into` without blocking; true
// when the peer has closed (or the socket failed).
bool readAvailable(int fd, std::string& into);

// The raw player's wire: each media frame and each reply goes out as one tag
// byte, a 4-byte big-endian length and the bytes; nothing else is framed.
constexpr char kMediaTag = 'M';
constexpr char kReplyTag = 'J';

// A player connection that frames nothing of its own. It starts past the
// handshake; whatever the player sends is kept in `received` and dropped
// from the receive buffer (tests hand requests to onMessage and onRtpData).
class RawPlayer : public orv::IMediaClientConnection {
public:
    // Called for every record queued to the socket, with the bytes as queued.
    using SendHook = std::function<void(RawPlayer&, char tag, const char* data, int len)>;

    RawPlayer(std::shared_ptr<uvw::Loop> loop, std::shared_ptr<uvw::TCPHandle> tcp, const std::string& serviceName);

    static orv::BaseClientCreator creator();

    int parse(int len) override;
    int recvHandShakeData() override { return 0; }
    int sendHandShakeData() override;
    // preWriteData, the record queued without force, postWriteData.
    int writeData(char* data, int len) override;
    // The record queued forced.
    void sendMessage(const char* json, int len) override;
    using orv::IMediaClientConnection::sendMessage;

    // Runs the room's release callback at once, as a transport that drops a
    // player synchronously would.
    void releaseNow();

    int64_t backlog() const { return _writeBufferSize; }
    size_t queuedBuffers() const { return _listWriteBuffer.size(); }
    bool isFirstFrame() const { return _firstFrame; }
    bool isClosing() const;

    SendHook onSend;
    std::string received;

private:
    int queue(char tag, const char* data, int len, bool force);
};

// One record of the raw player's wire.
struct Record {
    char tag;
    std::string bytes;
};

// The test's end of a raw player's socket: reads without blocking and cuts
// what arrived into records.
class RawPeer {
public:
    TcpClient client;
    std::vector<Record> records;
    bool eof = false;

    // Takes whatever is readable now.
    void poll();
    std::vector<std::string> replies() const;
    // The "code" of every reply, in order.
    std::vector<int> codes() const;
    std::vector<std::string> media() const;

private:
    std::string _pending;
};

// The 11 base keys of a play request as strings; with the five playback keys when asked.
Members playMembers(const std::string& sim, const std::string& channel, const std::string& audioFormat = "G711A",
                    bool playback = false);
// The three control keys of a mode's kind as strings: "control", "changeStreamType",
// "closeVideoType" (real-time and talk) or "remote", "dragPlaybackTime", "forwardOrRewind" (playback).
Members controlMembers(bool playback, const std::string& value, const std::string& drag = "000000000000");
// The exact reply text of a code and message.
std::string replyText(int code, const std::string& msg);

// A command the service sent upstream.
struct Command {
    int id = -1;  // data.msgHead.msgID
    int sn = -1;  // data.msgHead.msgSN
    std::string json;
    // A member of data.msgBody as text ("<absent>" when missing).
    std::string body(const char* key) const;
    std::string head(const char* key) const;
};

// A listener on a port that the kernel picks as it binds, so that no other
// test can take the port in between.
template <typename Service>
class AnyPortService : public Service {
public:
    using Service::Service;
    int port() { return this->_tcpserver ? static_cast<int>(this->_tcpserver->sock().port) : 0; }
};

// The player and terminal listeners of one mode ("RealStream", "Talkback" or
// "Playback") on a private loop, the room flags of that mode, and a fake
// upstream command server that the command link connects to. The settings,
// the room flags and the room clock are restored when it goes.
class RoomRig {
public:
    struct Player {
        std::shared_ptr<RawPlayer> conn;
        RawPeer peer;
    };
    struct Terminal {
        std::shared_ptr<orv::Rtp808Protocol> conn;
        TcpClient peer;
        // Bytes the terminal's socket received from the service.
        std::string received;
        bool eof = false;
        // Bytes the terminal's connection has read.
        size_t readByConnection = 0;
        // Package number and channel of the next packet sendPacket sends.
        int nextNumber = 0;
        int channel = 1;
        void poll();
    };

    explicit RoomRig(const std::string& mode);
    ~RoomRig();
    RoomRig(const RoomRig&) = delete;
    RoomRig& operator=(const RoomRig&) = delete;

    // Closes every connection and the command link and drains the loop;
    // true when the room registry is empty afterwards.
    bool finish();

    bool playback() const { return _mode == "Playback"; }
    bool talk() const { return _mode == "Talkback"; }
    const std::string& mode() const { return _mode; }

    // Runs the loop, reading every peer, until done() holds.
    bool runUntil(const std::function<bool()>& done, Millis timeout = Millis(5000));

    // A player accepted by the player listener.
    Player& connectPlayer();
    // A connected player that has sent a play request and got its first reply.
    Player& join(const Members& body);
    Player& join(const std::string& sim, const std::string& channel, const std::string& audioFormat = "G711A");
    // Hands one request text to the player's connection and runs the loop
    // until the player has the expected count of replies.
    bool ask(Player& player, const std::string& text, size_t repliesAfter);
    // Makes sure everything queued to the player so far has arrived.
    bool flush(Player& player);
    bool closed(Player& player);

    // A terminal accepted by the terminal listener; nothing sent yet.
    Terminal& connectTerminal();
    // Sends bytes from the terminal and runs until its connection has read them.
    bool send(Terminal& terminal, const std::vector<uint8_t>& bytes);
    // Sends the packet numbered on from the terminal's previous one, on its channel.
    bool sendPacket(Terminal& terminal, RtpPacket packet);
    // A terminal of the channel whose first packet, a whole I-frame of 8
    // bytes, has been read (and handed to the room it attached to).
    Terminal& attachTerminal(int channel = 1);
    // Makes sure everything queued to the terminal so far has arrived.
    bool flush(Terminal& terminal);
    bool closed(Terminal& terminal);

    // The next command sent upstream (heartbeats skipped); id -1 on time-out.
    Command nextCommand(Millis timeout = Millis(5000));
    // True when no command was issued since the last one read or the last
    // call: the link's message numbers have not moved on.
    bool noCommand();
    void answer(int msgSN, int result);

    std::shared_ptr<orv::KXRoom> room(const std::string& url) { return orv::KXRoom::findRoomByUrl(url); }

    std::shared_ptr<uvw::Loop> loop = uvw::Loop::create();
    TempDir dir;
    std::unique_ptr<AnyPortService<orv::BaseService>> players;
    std::unique_ptr<AnyPortService<orv::Rtp808Service>> terminals;
    int playerPort = 0;
    int terminalPort = 0;

private:
    void pollAll();
    bool readUpstream();
    std::string nextUpstreamFrame(Millis timeout);

    std::string _mode;
    SavedSettings _savedSettings;
    orv::KXRoom::Clock _savedClock;
    TcpServer _upstream;
    TcpClient _link;
    std::string _linkBytes;
    // The last message number seen: of a command read, or taken by noCommand.
    int _seenNumber = 0;
    std::vector<std::unique_ptr<Player>> _players;
    std::vector<std::unique_ptr<Terminal>> _terminals;
    bool _finished = false;
};

// A test with one rig, which the test starts in its mode; the tear-down
// finishes it and fails the test when a room was left in the registry.
class RigTest : public ::testing::Test {
protected:
    void start(const std::string& mode) { rig = std::make_unique<RoomRig>(mode); }
    void TearDown() override;

    std::unique_ptr<RoomRig> rig;
};

// The three modes, for tests parameterized by mode, and their test names.
extern const std::vector<std::string> kModes;
std::string modeName(const ::testing::TestParamInfo<std::string>& info);

}  // namespace orvtest
