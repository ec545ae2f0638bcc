// The room of one terminal channel: joins the channel's terminal to the
// players that asked for it, issues the upstream start, control and stop
// commands and tells the players how they fare.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "IMediaClientConnection.h"
#include "MediaH7Protocol.h"
#include "Rtp808Protocol.h"

namespace orv {

// One pending upstream command of a room.
struct CommandInfo {
    // When it was issued; a monotonic clock, so a wall-clock step neither
    // keeps a command pending for ever nor times it out at once.
    std::chrono::steady_clock::time_point LastCmdTime;
    int LastCmdNumber = 0;
    std::string CmdID;
    std::string CmdSubID;
};

// The most control commands one room's players have pending upstream at a
// time. With the request values bounded, this bounds what one room's players
// can queue on the command link that every room shares. The room's own stop
// command comes on top.
constexpr size_t kMaxPendingControls = 8;

// 32 upper-case hexadecimal digits of 16 random bytes.
void GenerateUUID(std::string& out);

class KXRoom final : public IMediaH7ProtocolAnswer, public std::enable_shared_from_this<KXRoom>, public PeerLineSource {
public:
    ~KXRoom();
    KXRoom(const KXRoom&) = delete;
    KXRoom& operator=(const KXRoom&) = delete;

    // The room key, or "" when the request was refused (the reply has been sent).
    static std::string addClient(std::shared_ptr<IMediaClientConnection> client);
    // The room key, or "" when no room has the terminal's URL.
    static std::string addTerminal(std::shared_ptr<Rtp808Protocol> terminal);
    // The room whose URL equals url: one room per SIM number and channel.
    static std::shared_ptr<KXRoom> findRoomByUrl(const std::string& url);
    static void checkRooms();
    static void setPlayback(bool value) { _isPlayback = value; }
    static void setIsTalkback(bool value) { _isTalkback = value; }
    static const std::vector<std::shared_ptr<KXRoom>>& rooms() { return _rooms; }

    void onAnswer1078(int msgSN, int result) override;

    // The clock of command ages; tests put their own in place.
    using Clock = std::chrono::steady_clock::time_point (*)();
    static Clock now;

    void appendClient(std::shared_ptr<IMediaClientConnection> client);
    void setTerminal(std::shared_ptr<Rtp808Protocol> terminal);
    bool play1078();
    // roomStop: the room's own stop command, which the players' cap of
    // pending control commands does not refuse.
    bool control1078(const ControlSetting& setting, bool roomStop = false);

    void onAudioDataMediaClient(IMediaClientConnection* client, BaseProtocol* proto, char* data, int len);
    void onDataMediaClient(IMediaClientConnection* client, BaseProtocol* proto, char* data, int len);
    void onControlMediaClient(IMediaClientConnection* client, BaseProtocol* proto, const ControlSetting& setting);
    void onExitClient(IMediaClientConnection* client, BaseProtocol* proto);
    void onDataTerminal(char* data, int len);
    void onDataError(const std::string& text);
    void onExitTerminal(std::shared_ptr<Rtp808Protocol> terminal);

    void writeMessageClients(int code, const char* msg, int len);
    void writeDataClients(char* data, int len);

    const std::string& url() const { return _url; }
    const std::string& key() const { return _uuidKey; }
    const std::vector<std::shared_ptr<IMediaClientConnection>>& clients() const { return _clients; }
    const std::shared_ptr<Rtp808Protocol>& terminal() const { return _terminal; }
    const std::map<int, CommandInfo>& commandInfos() const { return _commandInfos; }

private:
    explicit KXRoom(const std::string& url);

    bool checkCommandExists(const std::string& cmdID, const std::string& subCmdID);
    size_t pendingCount(const std::string& cmdID) const;
    void checkPlaying();
    void checkEmpty();
    bool storeCommand(int msgSN, const char* cmdID, const std::string& subCmdID);
    // Each player of the room at the moment of the call, in join order.
    template <typename Action>
    void forEachClient(const Action& action);
    // The debug line of a player's packet that does not reach the terminal,
    // within the limit of the player's connection (proto), or of the room
    // when there is none.
    void logTalkDropped(BaseProtocol* proto, int len, const std::string& reason);
    void alogd(const std::string& message, const std::string& file, int line, const std::string& function);
    void aloge(const std::string& message, const std::string& file, int line, const std::string& function);

    // Never destroyed: rooms and their players must not be torn down by
    // exit() after the loggers they write to are gone.
    static std::vector<std::shared_ptr<KXRoom>>& _rooms;
    static bool _isPlayback;
    static bool _isTalkback;

    std::vector<std::shared_ptr<IMediaClientConnection>> _clients;
    std::shared_ptr<Rtp808Protocol> _terminal;
    std::string _uuidKey;
    std::string _url;
    std::map<int, CommandInfo> _commandInfos;
    PlayerSetting _playerSetting;
    MessageBaseSetting _baseSettingH7;

    // The lines that players' control requests cause, in the room's form.
    void writePeerSourceLine(LogLevel level, const std::string& message) override;
    std::string peerSourceName() const override;
};

}  // namespace orv
