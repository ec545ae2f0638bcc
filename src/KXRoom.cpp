/*
 * Groups the media players of one stream URL into a room with at most one vehicle terminal
 * connection, and keeps every room in the static _rooms list. Joining finds or creates the room,
 * and a new room sends its play command through MediaH7Protocol. Each command sent is recorded by
 * its message serial number until onAnswer1078 or the time-out in checkPlaying removes it.
 * Terminal frames fan out to every player, and player talk and control become writes and commands
 * toward the terminal. checkRooms expires commands and drops rooms left with neither players nor
 * terminal.
 */
#include "KXRoom.h"

#include <uuid/uuid.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "AppSetting.h"
#include "Rtp808FrameParser.h"

#define ROOM_LOGD(...) ORV_ALOG(orv::logDebugConsole, alogd, __VA_ARGS__)
#define ROOM_LOGE(...) ORV_ALOG(orv::logErrConsole, aloge, __VA_ARGS__)

namespace orv {

// Allocated and never deleted, so the list stays usable even while other static objects are being
// destroyed.
std::vector<std::shared_ptr<KXRoom>>& KXRoom::_rooms = *new std::vector<std::shared_ptr<KXRoom>>();
// These are process-wide modes read by every room: in either mode an existing room takes no
// further players, and playback also changes which commands and fields are used.
bool KXRoom::_isPlayback = false;
bool KXRoom::_isTalkback = false;
// Every command time is read through this pointer, so replacing it changes the ages that
// checkPlaying computes.
KXRoom::Clock KXRoom::now = &std::chrono::steady_clock::now;

namespace {

// These command IDs are stored with each pending record, and the duplicate checks and the control
// limit compare against them.
const char* const kCmdPlay = "50001";
const char* const kCmdControl = "50002";

}  // namespace

void GenerateUUID(std::string& out) {
    uuid_t bytes;
    uuid_generate(bytes);
    char text[33];
    // Each snprintf writes two uppercase hex digits and a terminator, the last terminator landing
    // at text[32]; the 32 digits are kept without dashes.
    for (int i = 0; i < 16; ++i) snprintf(text + 2 * i, 3, "%02X", bytes[i]);
    out.assign(text, 32);
}

KXRoom::KXRoom(const std::string& url) : _url(url) {
    GenerateUUID(_uuidKey);
    ROOM_LOGD("create room : uuid=" << _uuidKey);
}

KXRoom::~KXRoom() {
    NoteLeftOutLines();
    ROOM_LOGD("close room.");
}

template <typename Action>
void KXRoom::forEachClient(const Action& action) {
    // A copy: a call may take a player out of the room. A room usually has
    // few players, whose copy stays on the stack, off the frame's hot path
    // through the allocator.
    constexpr size_t kOnStack = 8;
    if (_clients.size() <= kOnStack) {
        std::array<std::shared_ptr<IMediaClientConnection>, kOnStack> clients;
        size_t count = _clients.size();
        // This fits because the branch is taken only with at most kOnStack players; the copied
        // shared pointers keep a player that leaves during action alive until the loop ends.
        std::copy(_clients.begin(), _clients.end(), clients.begin());
        for (size_t i = 0; i < count; ++i) action(*clients[i]);
        return;
    }
    std::vector<std::shared_ptr<IMediaClientConnection>> clients = _clients;
    for (const auto& client : clients) action(*client);
}

// Linear search: the first room with exactly this URL wins, and null is returned when none
// matches.
std::shared_ptr<KXRoom> KXRoom::findRoomByUrl(const std::string& url) {
    for (const auto& room : _rooms) {
        if (room->_url == url) return room;
    }
    return nullptr;
}

// Returns the room's key, or an empty string when the player is refused; every refused non-null
// player is told why through sendMessage.
std::string KXRoom::addClient(std::shared_ptr<IMediaClientConnection> client) {
    if (!client) return std::string();
    std::shared_ptr<KXRoom> room = findRoomByUrl(client->getUrl());
    if (room) {
        bool member = std::find(room->_clients.begin(), room->_clients.end(), client) != room->_clients.end();
        // A player already in the room is asking again: the room takes its new setting and resends
        // play, answering DuplicateCommand while a play is still pending.
        if (member) {
            room->_playerSetting = client->getPlayerSetting();
            if (room->play1078()) return room->_uuidKey;
            client->sendMessage(DuplicateCommand);
            return std::string();
        }
        if (_isPlayback || _isTalkback) {
            // TerminalBusy is sent when the room has no players yet, and ChannelBusy otherwise.
            client->sendMessage(room->_clients.empty() ? TerminalBusy : ChannelBusy);
            return std::string();
        }
    } else {
        // The room is owned by a shared pointer from the start, which shared_from_this in
        // appendClient needs.
        room.reset(new KXRoom(client->getUrl()));
        room->_playerSetting = client->getPlayerSetting();
        room->_baseSettingH7.simcard = room->_playerSetting.simcardNumber;
        room->_baseSettingH7.deviceID = room->_playerSetting.deviceID;
        room->_baseSettingH7.vehicleId = room->_playerSetting.vehicleId;
        room->_baseSettingH7.channelNum = room->_playerSetting.channelNumber;
        room->_baseSettingH7.answer = room;
        // The room is registered only when its play command went out; otherwise it is dropped
        // here.
        if (!room->play1078()) {
            client->sendMessage(DuplicateCommand);
            return std::string();
        }
        _rooms.push_back(room);
    }
    room->appendClient(client);
    return room->_uuidKey;
}

void KXRoom::appendClient(std::shared_ptr<IMediaClientConnection> client) {
    _clients.push_back(client);
    if (_terminal) client->sendMessage(ConnectTerminal);
    std::shared_ptr<KXRoom> self = shared_from_this();
    // Each callback holds the room strongly, so the room lives at least as long as the player
    // keeps these callbacks.
    client->setOnAudioDataCallback([self](IMediaClientConnection* c, BaseProtocol* p, char* data, int len) {
        self->onAudioDataMediaClient(c, p, data, len);
    });
    client->setOnDataCallback([self](IMediaClientConnection* c, BaseProtocol* p, char* data, int len) {
        self->onDataMediaClient(c, p, data, len);
    });
    client->setOnControlMediaClient([self](IMediaClientConnection* c, BaseProtocol* p, const ControlSetting& s) {
        self->onControlMediaClient(c, p, s);
    });
    client->setOnRelease([self](IMediaClientConnection* c, BaseProtocol* p) { self->onExitClient(c, p); });
}

std::string KXRoom::addTerminal(std::shared_ptr<Rtp808Protocol> terminal) {
    if (!terminal) return std::string();
    std::shared_ptr<KXRoom> room = findRoomByUrl(terminal->getUrl());
    // A terminal only joins a room that a player opened; for an unknown URL it gets an empty key.
    if (!room) return std::string();
    room->setTerminal(terminal);
    return room->_uuidKey;
}

void KXRoom::setTerminal(std::shared_ptr<Rtp808Protocol> terminal) {
    std::shared_ptr<Rtp808Protocol> previous = _terminal;
    // The new terminal is stored before the old one is closed, so the old one's release notice
    // finds it no longer current, and onExitTerminal leaves the room alone.
    _terminal = terminal;
    if (previous) {
        ROOM_LOGE("Exists terminal!");
        previous->Close();
    }
    // Weak: a terminal that outlives its room (replaced, then closed late)
    // must not reach it.
    std::weak_ptr<KXRoom> weakRoom = shared_from_this();
    terminal->SetOnDataCallback([weakRoom](char* data, int len) {
        if (auto room = weakRoom.lock()) room->onDataTerminal(data, len);
    });
    terminal->SetOnDataErrorCallback([weakRoom](const std::string& text) {
        if (auto room = weakRoom.lock()) room->onDataError(text);
    });
    terminal->SetOnReleaseCallback([weakRoom](std::shared_ptr<Rtp808Protocol> released) {
        if (auto room = weakRoom.lock()) room->onExitTerminal(released);
    });
    forEachClient([](IMediaClientConnection& client) { client.sendMessage(ConnectTerminal); });
}

void KXRoom::onDataTerminal(char* data, int len) {
    // The terminal is told 1 while the room has players and 0 while it has none.
    if (_terminal) _terminal->UpdateConnectionFlag(_clients.empty() ? 0 : 1);
    // A player's clock runs on the terminal's frames, whether or not its
    // filter let this one through.
    forEachClient([data, len](IMediaClientConnection& client) {
        client.writeData(data, len);
        client.UpdateConnectionFlag(1);
    });
}

void KXRoom::onDataError(const std::string& text) {
    std::string message = GetErrorMessage(MediaDataError) + ":" + text;
    forEachClient([&message](IMediaClientConnection& client) { client.sendMessage(MediaDataError, message); });
}

void KXRoom::onDataMediaClient(IMediaClientConnection*, BaseProtocol* proto, char*, int) {
    // A player's own data is not relayed; it only refreshes connection flags: the player's own by
    // whether a terminal is attached, and the terminal's in talkback.
    if (proto) proto->UpdateConnectionFlag(_terminal ? 1 : 0);
    if (_isTalkback && _terminal) _terminal->UpdateConnectionFlag(1);
}

void KXRoom::onAudioDataMediaClient(IMediaClientConnection*, BaseProtocol* proto, char* data, int len) {
    if (!_terminal) return;
    // What a player sends goes into a vehicle device's connection: a
    // playback stream carries no talk, and otherwise only one whole audio
    // packet of this channel that the terminal parser's header checks pass.
    if (_isPlayback) {
        logTalkDropped(proto, len, "a playback stream carries no talk");
        return;
    }
    Rtp808PacketCheck checked;
    // checkPacket fills checked, including the reason in failed when it returns non-zero.
    if (Rtp808FrameParser::checkPacket(reinterpret_cast<const uint8_t*>(data), len, checked) != 0) {
        logTalkDropped(proto, len, checked.failed);
        return;
    }
    // A packet for another URL is refused even when it is well formed, so a player cannot talk
    // into another channel.
    if (checked.dataType != Rtp808Audio || checked.url != _url) {
        logTalkDropped(proto, len, "not an audio packet of this channel");
        return;
    }
    _terminal->Write(data, len, false);
}

void KXRoom::logTalkDropped(BaseProtocol* proto, int len, const std::string& reason) {
    // A player can send one such packet per frame: its own connection's
    // limit keeps these lines down, as its other lines.
    PeerLineSource& source = proto ? static_cast<PeerLineSource&>(*proto) : *this;
    ORV_LIMITED_LINE(source.AllowPeerLine, logDebugConsole,
                     ROOM_LOGD("talk audio dropped (" << len << " bytes): " << reason));
}

void KXRoom::onControlMediaClient(IMediaClientConnection* client, BaseProtocol* proto,
                                  const ControlSetting& setting) {
    if (_isPlayback) {
        ALOGD_LIMITED("dragPlaybackTime=" << LogText(setting.dragPlaybackTime) << ",remote="
                                          << LogText(setting.remote)
                                          << ",forwardOrRewind=" << LogText(setting.forwardOrRewind));
    } else {
        ALOGD_LIMITED("changeStreamType=" << LogText(setting.streamType) << ",closeVideoType="
                                          << LogText(setting.closeVideoType) << ",control=" << LogText(setting.control));
    }
    // In real time, control 0 or 4 closes only the asking player's connection, and no command goes
    // to the terminal.
    if (!_isPlayback && (setting.control == "0" || setting.control == "4")) {
        if (client) client->closeConnection("Stop");
        return;
    }
    const std::string& remote = setting.remote;
    // Remote modes 3 to 6 first clear the player's queued output before the command is sent.
    if (_isPlayback && (remote == "3" || remote == "4" || remote == "5" || remote == "6") && proto) {
        proto->ClearWriteBuffer();
    }
    // A refused control, whether a duplicate or over the pending limit, is answered with
    // DuplicateCommand.
    if (!control1078(setting) && client) client->sendMessage(DuplicateCommand);
    // In playback, remote 2 also closes the terminal once control1078 has been tried, whether or
    // not it sent anything.
    if (_isPlayback && remote == "2" && _terminal) {
        ROOM_LOGD("_terminal->Close();");
        _terminal->Close();
    }
}

bool KXRoom::checkCommandExists(const std::string& cmdID, const std::string& subCmdID) {
    for (const auto& entry : _commandInfos) {
        if (entry.second.CmdID == cmdID && entry.second.CmdSubID == subCmdID) return true;
    }
    return false;
}

size_t KXRoom::pendingCount(const std::string& cmdID) const {
    return static_cast<size_t>(std::count_if(_commandInfos.begin(), _commandInfos.end(),
                                             [&cmdID](const auto& entry) { return entry.second.CmdID == cmdID; }));
}

// A negative serial number means nothing was sent, so nothing is recorded.
bool KXRoom::storeCommand(int msgSN, const char* cmdID, const std::string& subCmdID) {
    if (msgSN < 0) return false;
    CommandInfo info;
    info.LastCmdTime = now();
    info.LastCmdNumber = msgSN;
    info.CmdID = cmdID;
    info.CmdSubID = subCmdID;
    _commandInfos.emplace(msgSN, info);
    return true;
}

bool KXRoom::play1078() {
    // At most one play command may be pending per room.
    if (checkCommandExists(kCmdPlay, "0")) {
        ROOM_LOGD("重复发送指令");
        return false;
    }
    const PlayerSetting& p = _playerSetting;
    int msgSN = _isPlayback ? MediaH7Protocol::PlayPlayback(_baseSettingH7, p.endTime, p.startTime, p.forwardOrRewind,
                                                            p.remoteMode, p.streamType, p.storageType)
                            : MediaH7Protocol::PlayRealTime(_baseSettingH7, p.streamType, p.dataType);
    return storeCommand(msgSN, kCmdPlay, "0");
}

bool KXRoom::control1078(const ControlSetting& setting, bool roomStop) {
    // Playback keys duplicates by the remote mode, and real time keys them by the control code.
    const std::string& sub = _isPlayback ? setting.remote : setting.control;
    if (checkCommandExists(kCmdControl, sub)) {
        ALOGD_LIMITED("重复发送指令");
        return false;
    }
    // Stops from onExitTerminal pass roomStop and are not held back by the limit, though the
    // duplicate check above still applies.
    if (!roomStop && pendingCount(kCmdControl) >= kMaxPendingControls) {
        ALOGD_LIMITED("control commands pending: " << kMaxPendingControls << ", no more");
        return false;
    }
    MessageBaseSetting target = _baseSettingH7;
    // A stop outlives its room. A player's end request in playback is one:
    // it closes the terminal, whose stop is then its duplicate.
    target.roomStop = roomStop || sub == (_isPlayback ? "2" : "0");
    int msgSN = -1;
    if (_isPlayback) {
        // Any drag time that is not exactly 12 characters long is sent as twelve zeros.
        std::string drag = setting.dragPlaybackTime.size() == 12 ? setting.dragPlaybackTime : "000000000000";
        msgSN = MediaH7Protocol::ControlPlayback(target, drag, setting.forwardOrRewind, setting.remote);
    } else {
        msgSN = MediaH7Protocol::ControlRealTime(target, setting.streamType, setting.closeVideoType, setting.control);
    }
    return storeCommand(msgSN, kCmdControl, sub);
}

void KXRoom::onAnswer1078(int msgSN, int result) {
    auto record = _commandInfos.find(msgSN);
    if (record == _commandInfos.end()) return;
    _commandInfos.erase(record);
    // Failures reach players only while no terminal is connected; successes and unknown serial
    // numbers stay silent.
    if (result == 0 || _terminal) return;
    forEachClient([](IMediaClientConnection& client) { client.sendMessage(PlayCommandFail, "指令下发失败"); });
}

void KXRoom::checkPlaying() {
    auto checkedAt = now();
    long long timeout = AppSetting::Instance()->h7timeout;
    std::vector<int> expired;
    for (const auto& entry : _commandInfos) {
        // Ages are whole seconds, truncated: with h7timeout 10, a command 10.9 s old has age 10
        // and stays, while at 11 s it expires.
        auto age = std::chrono::duration_cast<std::chrono::seconds>(checkedAt - entry.second.LastCmdTime).count();
        if (age > timeout) expired.push_back(entry.first);
    }
    // Erasing after the scan keeps the iteration valid; when the erase finds nothing, the record
    // went away in the meantime and no second notice is sent.
    for (int msgSN : expired) {
        if (_commandInfos.erase(msgSN) == 0) continue;
        if (_terminal) continue;
        forEachClient([](IMediaClientConnection& client) { client.sendMessage(PlayCommandTimeout, "指令下发超时"); });
    }
}

void KXRoom::onExitClient(IMediaClientConnection* client, BaseProtocol*) {
    for (auto it = _clients.begin(); it != _clients.end(); ++it) {
        // Players are matched by address, since the release callback passes a raw pointer.
        if (it->get() != client) continue;
        _clients.erase(it);
        ROOM_LOGD("Client exit:");
        break;
    }
    checkEmpty();
}

void KXRoom::onExitTerminal(std::shared_ptr<Rtp808Protocol> terminal) {
    // A release from a replaced terminal is ignored.
    if (!terminal || terminal != _terminal) return;
    // Kept alive until this call returns, whatever checkEmpty does.
    std::shared_ptr<KXRoom> self = shared_from_this();
    ControlSetting stop;
    if (_isPlayback) {
        stop.remote = "2";
        stop.dragPlaybackTime = "000000000000";
        stop.forwardOrRewind = "0";
    } else {
        stop.streamType = "0";
        stop.closeVideoType = "0";
        stop.control = "0";
    }
    // The stop carries roomStop, so it is sent even when the control limit has been reached.
    control1078(stop, true);
    _terminal.reset();
    checkEmpty();
}

void KXRoom::checkEmpty() {
    // In talkback or playback, a terminal is closed as soon as its last player leaves.
    if (_clients.empty() && (_isTalkback || _isPlayback) && _terminal) {
        ROOM_LOGD("_terminal->Close();");
        _terminal->Close();
    }
    // The room leaves the list only when it has neither a terminal nor any players.
    if (_terminal || !_clients.empty()) return;
    auto self = std::find_if(_rooms.begin(), _rooms.end(),
                             [this](const std::shared_ptr<KXRoom>& room) { return room.get() == this; });
    if (self != _rooms.end()) _rooms.erase(self);
}

void KXRoom::checkRooms() {
    // This is a copy because checkEmpty erases rooms from _rooms during the loop.
    std::vector<std::shared_ptr<KXRoom>> rooms = _rooms;
    for (const auto& room : rooms) {
        room->checkPlaying();
        room->checkEmpty();
    }
}

void KXRoom::writeMessageClients(int, const char*, int) {
    ORV_LOG_LINE(orv::logDebugConsole, "\x1b[0mV ", "(): >>>> ", "writeMessageClient");
}

void KXRoom::writeDataClients(char*, int) {
    ORV_LOG_LINE(orv::logDebugConsole, "\x1b[0mV ", "(): >>>> ", "writeMessageClient");
}

void KXRoom::alogd(const std::string& message, const std::string& file, int line, const std::string& function) {
    // Returns before any formatting when the console is off; each line carries the room's URL
    // right after the time.
    if (!logDebugConsole.enabled()) return;
    logDebugConsole << "\x1b[0mD " << getTimeStr() << " [" << _url << "] [" << logDebugConsole.filtersFileName(file)
                    << ":" << line << "] " << function << "(): >>>> " << LogLineText(message) << logEndl;
}

void KXRoom::aloge(const std::string& message, const std::string& file, int line, const std::string& function) {
    if (!logErrConsole.enabled()) return;
    logErrConsole << "\x1b[31mE " << getTimeStr() << " \x1b[0m[" << _url << "] [" << logErrConsole.filtersFileName(file)
                  << ":" << line << "] " << function << "(): >>>> " << LogLineText(message) << logEndl;
}

void KXRoom::writePeerSourceLine(LogLevel level, const std::string& message) {
    // LogInfo and above go to the error console, and lower levels go to the debug console.
    if (level >= LogInfo) {
        aloge(message, __FILE__, __LINE__, __FUNCTION__);
    } else {
        alogd(message, __FILE__, __LINE__, __FUNCTION__);
    }
}

// The line's prefix names the room.
std::string KXRoom::peerSourceName() const { return "this room"; }

}  // namespace orv
