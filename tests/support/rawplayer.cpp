/*
 * Drives the service's room logic in-process over real loopback sockets. RawPlayer stands in for a
 * player connection: it keeps every byte it reads unparsed and writes each outgoing message as a
 * one-byte tag, a four-byte big-endian length and the payload. RawPeer reads those records on the
 * test side. RoomRig configures the AppSetting singleton and the KXRoom mode flags, opens a player
 * service and a terminal service on free ports, and reads the upstream link through a fake server.
 * Its runUntil polls every peer on each turn of the loop. finish must run before the global state
 * is restored, and the destructor calls it when a test has not.
 */
#include "rawplayer.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

#include "ClientManager.h"
#include "MediaH7Protocol.h"

namespace orvtest {

RawPlayer::RawPlayer(std::shared_ptr<uvw::Loop> loop, std::shared_ptr<uvw::TCPHandle> tcp,
                     const std::string& serviceName)
    : IMediaClientConnection(std::move(loop), std::move(tcp), serviceName) {
    // The status stays SEND_HANDSHAKE, because sendHandShakeData sets it again and sends nothing.
    _status = SEND_HANDSHAKE;
}

// The player service calls this for every accepted connection, so each one becomes a RawPlayer.
orv::BaseClientCreator RawPlayer::creator() {
    return [](std::shared_ptr<uvw::Loop> loop, std::shared_ptr<uvw::TCPHandle> tcp,
              const std::string& name) -> orv::BaseProtocol* {
        return new RawPlayer(std::move(loop), std::move(tcp), name);
    };
}

int RawPlayer::parse(int) {
    // Every byte read is appended to received and the read count is zeroed, so no message is ever
    // parsed from the socket. Tests inject messages through onMessage instead.
    received.append(reinterpret_cast<const char*>(_readParam.first.data()), static_cast<size_t>(_readParam.second));
    _readParam.second = 0;
    return 0;
}

int RawPlayer::sendHandShakeData() {
    _status = SEND_HANDSHAKE;
    return 0;
}

int RawPlayer::queue(char tag, const char* data, int len, bool force) {
    char head[5];
    head[0] = tag;
    // For len 300 the header is the tag followed by 00 00 01 2C. Head and payload go out in a
    // single WriteV call.
    orv::WriteUint32BE(head + 1, static_cast<uint32_t>(len));
    iovec pieces[2] = {{head, sizeof(head)}, {const_cast<char*>(data), static_cast<size_t>(len)}};
    int result = WriteV(pieces, 2, force);
    // The hook sees every queued record, whatever WriteV returned.
    if (onSend) onSend(*this, tag, data, len);
    return result;
}

int RawPlayer::writeData(char* data, int len) {
    int filtered = preWriteData(data, len);
    // A nonzero result from preWriteData is returned without queuing and without postWriteData.
    if (filtered != 0) return filtered;
    int result = queue(kMediaTag, data, len, false);
    postWriteData(data, len);
    return result;
}

// Replies are forced, while media from writeData is not.
void RawPlayer::sendMessage(const char* json, int len) { queue(kReplyTag, json, len, true); }

void RawPlayer::releaseNow() {
    // The callback is moved out and cleared before it runs, so a repeated call, even from inside
    // the callback, does nothing.
    ReleaseCallback release = std::move(_onRelease);
    _onRelease = nullptr;
    if (release) release(this, this);
}

bool RawPlayer::isClosing() const {
    auto handle = _client.lock();
    // A handle that has already expired counts as closing.
    return !handle || handle->closing();
}

bool readAvailable(int fd, std::string& into) {
    char buffer[65536];
    for (;;) {
        ssize_t got = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (got > 0) {
            into.append(buffer, static_cast<size_t>(got));
            continue;
        }
        // Returns true on end of file or a real error. Returns false when no more data is waiting
        // or the call was interrupted, so the caller keeps polling.
        return got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }
}

void RawPeer::poll() {
    if (readAvailable(client.fd(), _pending)) eof = true;
    // A record needs 5 header bytes plus its length. A partial record stays in _pending for the
    // next poll, and records that were already complete are still split after end of file.
    while (_pending.size() >= 5) {
        size_t length = orv::ReadUint32BE(_pending.data() + 1);
        if (_pending.size() < 5 + length) break;
        records.push_back(Record{_pending[0], _pending.substr(5, length)});
        _pending.erase(0, 5 + length);
    }
}

std::vector<std::string> RawPeer::replies() const {
    std::vector<std::string> out;
    for (const Record& record : records) {
        if (record.tag == kReplyTag) out.push_back(record.bytes);
    }
    return out;
}

std::vector<int> RawPeer::codes() const {
    std::vector<int> out;
    for (const std::string& reply : replies()) {
        Json json(reply);
        std::string code = json.body("code");
        // A missing code becomes -999999, so the list keeps one entry per reply without matching a
        // real code.
        out.push_back(code == "<absent>" ? -999999 : std::stoi(code));
    }
    return out;
}

std::vector<std::string> RawPeer::media() const {
    std::vector<std::string> out;
    for (const Record& record : records) {
        if (record.tag == kMediaTag) out.push_back(record.bytes);
    }
    return out;
}

// Every request uses the same vehicle, user and device ids with stream type 1. Playback requests
// add playbackKeys, and values already quoted are stored as JSON string text.
Members playMembers(const std::string& sim, const std::string& channel, const std::string& audioFormat,
                    bool playback) {
    PlayRequest play;
    play.vehicleId = "veh-1";
    play.simcardNumber = sim;
    play.channelNumber = channel;
    play.audioFormat = audioFormat;
    play.userID = "user-1";
    play.deviceID = "dev-1";
    play.streamType = "1";
    Members body;
    for (const auto& key : play.keys()) body[key.first] = quoted(key.second);
    if (!playback) return body;
    for (const auto& key : playbackKeys()) body[key.first] = quoted(key.second);
    return body;
}

Members controlMembers(bool playback, const std::string& value, const std::string& drag) {
    if (playback) {
        // Playback control sends remote and drag fields, while live and talkback control sends
        // control with the stream and video options at 0.
        return {{"remote", quoted(value)}, {"dragPlaybackTime", quoted(drag)}, {"forwardOrRewind", quoted("0")}};
    }
    return {{"control", quoted(value)}, {"changeStreamType", quoted("0")}, {"closeVideoType", quoted("0")}};
}

std::string replyText(int code, const std::string& msg) {
    // For example, replyText(0, "ok") gives
    // {"data":{"msgHead":{"msgID":50101},"msgBody":{"code":0,"msg":"ok"}}}.
    return "{\"data\":{\"msgHead\":{\"msgID\":50101},\"msgBody\":{\"code\":" + std::to_string(code) + ",\"msg\":\"" +
           msg + "\"}}}";
}

std::string Command::body(const char* key) const { return Json(json).body(key); }

std::string Command::head(const char* key) const {
    Json parsed(json);
    const cJSON* item = parsed.at({"data", "msgHead", key});
    // A string is returned as it is and a number as its integer text. Anything else, including a
    // missing key, gives "<absent>".
    if (cJSON_IsString(item)) return item->valuestring;
    if (cJSON_IsNumber(item)) return std::to_string(item->valueint);
    return "<absent>";
}

void RoomRig::Terminal::poll() {
    if (readAvailable(peer.fd(), received)) eof = true;
}

// Saves KXRoom::now so that a test may replace the clock and the destructor can put it back.
RoomRig::RoomRig(const std::string& mode) : _mode(mode), _savedClock(orv::KXRoom::now) {
    AppSetting* setting = AppSetting::Instance();
    setting->h7Ip = "127.0.0.1";
    setting->h7Port = _upstream.port();
    setting->h7timeout = 5;
    setting->rtpIpSend = "10.0.0.7";
    setting->rtpPortSend = 7612;
    setting->readbufferMax = 1024000;
    setting->streamDir = dir.path() + "/data/";
    setting->holdTalkWeb = false;
    setting->holdTalkWebPath = dir.path() + "/talk";

    // Only "Playback" and "Talkback" set a flag; any other mode leaves both false.
    orv::KXRoom::setPlayback(mode == "Playback");
    orv::KXRoom::setIsTalkback(mode == "Talkback");
    orv::ClientManager::SetupOnce(loop);
    orv::MediaH7Protocol::SetClientID(mode);
    // The baseline that noCommand compares against.
    _seenNumber = orv::MediaH7Protocol::GetMessageNum();

    // Port 0 lets the system pick; the chosen ports are read back for the peers to connect to.
    players = std::make_unique<AnyPortService<orv::BaseService>>(mode + "_WEB", 0, loop);
    players->Init(RawPlayer::creator());
    playerPort = players->port();
    terminals = std::make_unique<AnyPortService<orv::Rtp808Service>>(mode + "_RTP", 0, loop);
    terminals->Init();
    terminalPort = terminals->port();
}

RoomRig::~RoomRig() {
    if (!_finished) finish();
    // The mode flags and clock are global, so they are reset for the next rig after the rooms are
    // gone.
    orv::KXRoom::setPlayback(false);
    orv::KXRoom::setIsTalkback(false);
    orv::KXRoom::now = _savedClock;
}

bool RoomRig::finish() {
    _finished = true;
    for (auto& player : _players) {
        // Hooks are dropped first so that test callbacks do not run during shutdown.
        if (player->conn) player->conn->onSend = nullptr;
    }
    // The link goes last: the rooms send their stop commands while their
    // players and terminals close.
    players->Shutdown();
    terminals->Shutdown();
    runUntil([this] { return players->Clients().empty() && terminals->Clients().empty(); });
    if (auto link = orv::MediaH7Protocol::Instance()) link->Close();
    // The upstream link is closed only after both services have no clients left, and the rig then
    // waits until the protocol instance is gone.
    runUntil([] { return !orv::MediaH7Protocol::Instance(); });
    _players.clear();
    _terminals.clear();
    _link.close();
    closeAllAndDrain(*loop);
    // True only if no room is left in the registry.
    return orv::KXRoom::rooms().empty();
}

void RoomRig::pollAll() {
    for (auto& player : _players) player->peer.poll();
    for (auto& terminal : _terminals) terminal->poll();
}

bool RoomRig::runUntil(const std::function<bool()>& done, Millis timeout) {
    return orvtest::runUntil(
        *loop,
        [&] {
            // Every peer is polled on each turn, so conditions on received bytes see fresh data.
            pollAll();
            return done();
        },
        timeout);
}

RoomRig::Player& RoomRig::connectPlayer() {
    auto player = std::make_unique<Player>();
    // The new connection is taken as the last client, and only if the count grew. Otherwise conn
    // stays null, the failure is recorded and the player is still kept.
    size_t before = players->Clients().size();
    EXPECT_TRUE(player->peer.client.connect(playerPort));
    EXPECT_TRUE(runUntil([&] { return players->Clients().size() > before; }));
    if (players->Clients().size() > before) {
        player->conn = std::static_pointer_cast<RawPlayer>(players->Clients().back());
    }
    _players.push_back(std::move(player));
    return *_players.back();
}

RoomRig::Player& RoomRig::join(const Members& body) {
    Player& player = connectPlayer();
    if (player.conn) {
        // Expects the play request to bring the player's first reply.
        EXPECT_TRUE(ask(player, request(50001, body), 1));
    }
    return player;
}

RoomRig::Player& RoomRig::join(const std::string& sim, const std::string& channel, const std::string& audioFormat) {
    return join(playMembers(sim, channel, audioFormat, playback()));
}

// The message is handed straight to the connection. repliesAfter is the total number of replies
// expected, not the number of new ones.
bool RoomRig::ask(Player& player, const std::string& text, size_t repliesAfter) {
    player.conn->onMessage(text);
    return runUntil([&] { return player.peer.replies().size() >= repliesAfter; });
}

// A marker reply is queued after everything already written on the connection. Once it is the last
// record, all earlier output has arrived, and the marker is then removed.
bool RoomRig::flush(Player& player) {
    const std::string marker = replyText(424242, "flush");
    player.conn->sendMessage(marker.c_str(), static_cast<int>(marker.size()));
    bool arrived = runUntil([&] {
        return !player.peer.records.empty() && player.peer.records.back().bytes == marker;
    });
    if (arrived) player.peer.records.pop_back();
    return arrived;
}

bool RoomRig::closed(Player& player) {
    return runUntil([&] {
        const auto& clients = players->Clients();
        // Closed means both that the peer saw end of file and that the service dropped the
        // connection.
        return player.peer.eof && std::find(clients.begin(), clients.end(), player.conn) == clients.end();
    });
}

RoomRig::Terminal& RoomRig::connectTerminal() {
    auto terminal = std::make_unique<Terminal>();
    Terminal* t = terminal.get();
    size_t before = terminals->Clients().size();
    EXPECT_TRUE(t->peer.connect(terminalPort));
    EXPECT_TRUE(runUntil([&] { return terminals->Clients().size() > before; }));
    if (terminals->Clients().size() > before) {
        t->conn = std::static_pointer_cast<orv::Rtp808Protocol>(terminals->Clients().back());
        // Counts bytes that reach the service's handle, so send can wait until the service has
        // read what the peer wrote.
        t->conn->shareClient()->on<uvw::DataEvent>(
            [t](uvw::DataEvent& event, uvw::TCPHandle&) { t->readByConnection += event.length; });
    }
    _terminals.push_back(std::move(terminal));
    return *t;
}

bool RoomRig::send(Terminal& terminal, const std::vector<uint8_t>& bytes) {
    // The target is taken before sending, so it covers exactly these bytes.
    size_t target = terminal.readByConnection + bytes.size();
    if (!terminal.peer.send(std::string(bytes.begin(), bytes.end()))) return false;
    return runUntil([&] { return terminal.readByConnection >= target; });
}

bool RoomRig::sendPacket(Terminal& terminal, RtpPacket packet) {
    // Gives each terminal ascending packet numbers and its own channel.
    return send(terminal, packet.number(terminal.nextNumber++).channel(terminal.channel).bytes());
}

RoomRig::Terminal& RoomRig::attachTerminal(int channel) {
    Terminal& terminal = connectTerminal();
    terminal.channel = channel;
    // Sends a first packet on the terminal's channel and waits until the service has read it.
    EXPECT_TRUE(sendPacket(terminal, RtpPacket().type(0).body(8)));
    return terminal;
}

bool RoomRig::flush(Terminal& terminal) {
    const std::string marker = "<flush>";
    // The same marker technique, using raw bytes written by the service to the terminal.
    terminal.conn->Write(marker.data(), static_cast<int>(marker.size()), true);
    bool arrived = runUntil([&] {
        return terminal.received.size() >= marker.size() &&
               terminal.received.compare(terminal.received.size() - marker.size(), marker.size(), marker) == 0;
    });
    if (arrived) terminal.received.erase(terminal.received.size() - marker.size());
    return arrived;
}

bool RoomRig::closed(Terminal& terminal) {
    return runUntil([&] {
        const auto& clients = terminals->Clients();
        return terminal.eof && std::find(clients.begin(), clients.end(), terminal.conn) == clients.end();
    });
}

bool RoomRig::readUpstream() {
    if (!_link.connected()) {
        // The upstream accept uses a zero wait on each call until the service connects. false
        // means there is no link yet.
        _link = _upstream.accept(Millis(0));
        if (!_link.connected()) return false;
    }
    _linkBytes += _link.recvAvailable();
    return true;
}

std::string RoomRig::nextUpstreamFrame(Millis timeout) {
    std::string body;
    // takeFrame takes one complete frame out of _linkBytes. A timeout gives an empty string.
    bool complete = runUntil([&] { return readUpstream() && takeFrame(_linkBytes, body); }, timeout);
    return complete ? body : "";
}

Command RoomRig::nextCommand(Millis timeout) {
    for (;;) {
        std::string frame = nextUpstreamFrame(timeout);
        if (frame.empty()) return Command();
        Json json(frame);
        // Frames with desc.msgID and no data.msgHead are skipped. Each retry gets the full timeout
        // again, so the total wait can exceed it.
        if (json.at({"desc", "msgID"}) && !json.at({"data", "msgHead"})) continue;  // heartbeat
        Command command;
        command.json = frame;
        command.id = json.msgID();
        const cJSON* sn = json.at({"data", "msgHead", "msgSN"});
        // A missing msgSN gives -1. The highest sequence number seen becomes the baseline for
        // noCommand.
        command.sn = cJSON_IsNumber(sn) ? sn->valueint : -1;
        _seenNumber = std::max(_seenNumber, command.sn);
        return command;
    }
}

bool RoomRig::noCommand() {
    // Compares the protocol's current message number with one past the baseline, then makes the
    // current number the new baseline, so each call judges only what happened since the previous
    // one.
    int number = orv::MediaH7Protocol::GetMessageNum();
    bool none = number == _seenNumber + 1;
    _seenNumber = number;
    return none;
}

void RoomRig::answer(int msgSN, int result) {
    // Accepts the link first if it is not yet connected.
    readUpstream();
    _link.send(frame(upstreamAnswer(msgSN, std::to_string(result))));
}

void RigTest::TearDown() {
    if (!rig) return;
    // finish is checked here so that a room left behind fails the test that created it.
    EXPECT_TRUE(rig->finish()) << "a room was left in the registry";
    rig.reset();
}

const std::vector<std::string> kModes = {"RealStream", "Talkback", "Playback"};

// Names each parameterized test instance by its mode, one of kModes.
std::string modeName(const ::testing::TestParamInfo<std::string>& info) { return info.param; }

}  // namespace orvtest
