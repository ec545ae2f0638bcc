// Base of every player connection (web and app): the player's receive buffer
// and handshake driving, the JSON request protocol with its coded replies,
// the media filter every terminal frame passes on its way to this player,
// and the four callbacks through which the room hears of the player.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <cjson/cJSON.h>

#include "BaseProtocol.h"

namespace orv {

// The parameters of a play request, each from the request key of its name.
struct PlayerSetting {
    std::string vehicleId;
    std::string simcardNumber;
    std::string channelNumber;
    std::string sampleRate;
    std::string channelCount;
    std::string audioFormat;
    std::string playType;
    std::string dataType;
    std::string userID;
    std::string deviceID;
    std::string streamType;
    std::string startTime;
    std::string endTime;
    std::string remoteMode;
    std::string forwardOrRewind;
    std::string storageType;
};

// The parameters of a control request; streamType comes from "changeStreamType".
struct ControlSetting {
    std::string streamType;
    std::string closeVideoType;
    std::string control;
    std::string dragPlaybackTime;
    std::string forwardOrRewind;
    std::string remote;
};

enum EErrorCode {
    ConnectTerminal = 1001,
    ParameterMissBase = -1001,
    ParameterMissPlayback = -1002,
    PlayCommandFail = -1003,
    PlayCommandTimeout = -1004,
    MediaDataTimeout = -1005,
    MediaDataError = -1006,
    ParameterMissControl = -1007,
    ChannelBusy = -1008,
    TerminalBusy = -1009,
    ErrorMessageData = -1010,
    TerminalBreak = -1011,
    DuplicateCommand = -1012,
};

std::string GetErrorMessage(EErrorCode code);

// The longest value, in bytes as decoded from the JSON, that a play or
// control request may carry. Its values go into the upstream commands and the
// reports, so this bounds what one player puts on the command link that every
// room shares; a longer value counts as a bad key of its kind.
constexpr size_t kMaxRequestValueBytes = 128;

// The longest request text a player may send, in bytes; the longest valid
// request is well under 2 KB. A longer one is refused before it is parsed,
// as soon as its framing announces its length.
constexpr uint64_t kMaxRequestBytes = 16384;

class IMediaClientConnection : public BaseProtocol {
public:
    using ReleaseCallback = std::function<void(IMediaClientConnection*, BaseProtocol*)>;
    using DataCallback = std::function<void(IMediaClientConnection*, BaseProtocol*, char*, int)>;
    using ControlCallback = std::function<void(IMediaClientConnection*, BaseProtocol*, const ControlSetting&)>;

    IMediaClientConnection(std::shared_ptr<uvw::Loop> loop, std::shared_ptr<uvw::TCPHandle> tcp,
                           const std::string& serviceName);
    ~IMediaClientConnection() override;

    void OnData(char* data, int len) override;
    void OnAlloc(uv_buf_t* buf, int suggested) override;
    void OnClose() override;
    void OnConnection() override;
    void OnReady() override;
    bool CheckTimeout(int ms) override;
    // The player's last replies, and the transport's closing message, still
    // reach it: see BaseProtocol::CloseAfterWrites.
    void Close() override;

    // Transport operations.
    // Consumes the complete frames at the front of _readParam; -1 closes the connection.
    virtual int parse(int len) = 0;
    // 0 when the handshake request is complete, -2 for more bytes, -1 on error.
    virtual int recvHandShakeData() = 0;
    // Answers the handshake and enters SEND_HANDSHAKE; -1 on error.
    virtual int sendHandShakeData() = 0;
    // One terminal frame to the player: preWriteData first, then the transport's framing.
    virtual int writeData(char* data, int len) = 0;
    // One JSON reply, queued forced.
    virtual void sendMessage(const char* json, int len) = 0;
    virtual bool onlyRaw() { return false; }
    // The bytes that end the transport's conversation, sent after the last
    // replies when the service closes the connection; none by default.
    virtual std::string closingMessage() { return std::string(); }

    // Coded replies.
    void sendMessage(int code);
    void sendMessage(int code, const std::string& msg);
    // Records msg as the stream message and closes.
    void closeConnection(const char* msg);

    const std::string& getUrl() const { return _url; }
    const PlayerSetting& getPlayerSetting() const { return _playerSetting; }
    const std::string& getRoomKey() const { return _roomKey; }

    void setOnRelease(ReleaseCallback callback) { _onRelease = std::move(callback); }
    void setOnDataCallback(DataCallback callback) { _onDataCallback = std::move(callback); }
    void setOnAudioDataCallback(DataCallback callback) { _onAudioDataCallback = std::move(callback); }
    void setOnControlMediaClient(ControlCallback callback) { _onControlCallback = std::move(callback); }

    // The media filter: 0 to send the frame to this player, -2 not to. When it
    // returns 0 the audio payload type of the frame may have been set to this
    // player's; the transport calls postWriteData once the frame is queued, which
    // puts the terminal's value back for the players that follow.
    int preWriteData(char* data, int len);
    void postWriteData(char* data, int len);

    // One JSON request text.
    void onMessage(const std::string& text);
    // One JT/T 1078 packet sent by a web player in a room: a request in a
    // transparent-data packet, or talk audio, which the room checks before
    // its terminal gets it.
    void onRtpData(uint8_t* packet, int len);
    void OnReadyWebSocket();

protected:
    // Cuts every complete frame of the receive buffer where it lies, in
    // order: readHead(offset) gives 0 for a complete header at offset, -2 for
    // more bytes and -1 to end the connection; readBody(offset) handles the
    // frame and moves offset past it, or leaves offset for more bytes.
    // Stops at the frame behind a close request. -1 when a header ended the
    // connection, else 0.
    template <typename ReadHead, typename ReadBody>
    int cutFrames(ReadHead readHead, ReadBody readBody) {
        int result = 0;
        ParseFrames(_readParam.first, _readParam.second, [&](int& offset) {
            if (CloseRequested()) return;
            int head = readHead(offset);
            if (head == -1) result = -1;
            if (head != 0) return;
            readBody(offset);
        });
        return result;
    }
    // True, with the request refused (-1001, "Request too long!", closed),
    // when a request of `length` bytes is longer than kMaxRequestBytes or
    // than `largestFramed`, the longest the transport's framing takes.
    bool refuseLongRequest(uint64_t length, uint64_t largestFramed);
    // Drops the queued media of a full queue (the queued replies stay); 0.
    int ClearRtpBuffer();
    // Saves the audio payload of a JT/T 1078 packet to path + ".<suffix>.audio"
    // of this connection's room; reads only the len bytes given.
    void saveTalkAudio(const uint8_t* packet, int len, const char* suffix);

    std::pair<std::vector<uint8_t>, int> _readParam{std::vector<uint8_t>(), 0};
    bool _firstFrame = true;
    bool _isSaveTalk = false;
    bool _isTalk = false;
    bool _isPlayback = false;
    uint64_t _currentDataLen = 0;
    std::string _url;
    std::string _temp;
    std::string _key;
    std::string _version;
    std::string _audioFormat;
    std::string _roomKey;
    PlayerSetting _playerSetting;
    WEBSOCKET_STATUS _status = WEBSOCKET_INIT;
    ReleaseCallback _onRelease;
    DataCallback _onAudioDataCallback;
    DataCallback _onDataCallback;
    ControlCallback _onControlCallback;
    // The code of the last error reply sent to the player; 0 before any.
    int _lastErrorCode = 0;

private:
    void onMessagePlay(cJSON* body);
    void onMessageControl(cJSON* body);
    int loadPlayerSetting(cJSON* body);
    int loadControlSetting(cJSON* body, ControlSetting& out);
    int preFilter(uint8_t* data, int len);
    uint8_t playerPayloadType() const;

    // The terminal's byte 5 of the frame at hand while the player's payload type stands in it; -1 when none.
    int _savedPayloadByte = -1;
};

}  // namespace orv
