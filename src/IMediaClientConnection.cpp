/*
 * Serves one player connection. Before the handshake completes, incoming bytes go to
 * recvHandShakeData and sendHandShakeData; after it, they go to the transport's parse. Each JSON
 * request that parse yields comes to onMessage, as does each request carried in a transparent-data
 * packet through onRtpData. onMessage splits requests by msgID into play (50001) and control
 * (50002). A play request is checked, turned into a room URL and joined to a room through
 * KXRoom::addClient; a control request goes to the room's control callback. Replies are JSON with
 * msgID 50101. Terminal frames pass preWriteData, which may swap in the player's audio payload
 * type and holds back video until the first I-frame; postWriteData puts the terminal's byte back.
 */
#include "IMediaClientConnection.h"

#include <algorithm>
#include <cstring>
#include <fstream>

#include "AppSetting.h"
#include "JsonText.h"
#include "KXRoom.h"
#include "Rtp808FrameParser.h"

namespace orv {

namespace {

const uint8_t kPayloadTypeG726 = 8;

// True only when the length lies in [minLength, maxLength] and every byte is an ASCII digit; empty
// text passes only when minLength is 0.
bool IsDecimalText(const std::string& text, size_t minLength, size_t maxLength) {
    if (text.size() < minLength || text.size() > maxLength) return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The channel of a play request as a terminal's URL carries it: decimal,
// without leading zeros ("01" and "001" are channel 1). Empty when the text
// is no channel a terminal can have: its channel is one byte.
std::string ChannelNumber(const std::string& text) {
    if (!IsDecimalText(text, 1, kMaxRequestValueBytes)) return std::string();
    // Leading zeros are dropped before the range check, so "007" yields "7" and "000" yields "0"
    // through the npos branch.
    const size_t first = text.find_first_not_of('0');
    if (first == std::string::npos) return "0";
    const std::string digits = text.substr(first);
    // More than three significant digits cannot be 255 or less, and refusing them here keeps the
    // loop below from overflowing: "0256" becomes "256", which gives 256 and so returns empty.
    if (digits.size() > 3) return std::string();
    int value = 0;
    for (char c : digits) value = value * 10 + (c - '0');
    return value <= 255 ? digits : std::string();
}

// "/" + 12-digit SIM number + "/" + channel: the only form a room URL takes,
// and the only one that may become part of a file path.
bool IsRoomUrl(const std::string& url) {
    // Index 13 is the slash after the twelve SIM digits, and the length of at least 15 leaves at
    // least one channel digit: "/000000012345/1" is the shortest accepted form.
    if (url.size() < 15 || url[0] != '/' || url[13] != '/') return false;
    return IsDecimalText(url.substr(1, 12), 12, 12) && IsDecimalText(url.substr(14), 1, 3);
}

// The string member `key` of `object`, when it is present, a string, at
// most kMaxRequestValueBytes long and well-formed UTF-8 (the JSON parser
// takes any byte; the reports and commands that carry the value must be UTF-8).
const char* StringMember(cJSON* object, const char* key) {
    cJSON* item = cJSON_GetObjectItem(object, key);
    if (item == nullptr || !cJSON_IsString(item) || item->valuestring == nullptr) return nullptr;
    // Scans at most kMaxRequestValueBytes + 1 bytes, so a length past the limit is detected
    // without measuring the rest of a long string.
    const size_t length = strnlen(item->valuestring, kMaxRequestValueBytes + 1);
    if (length > kMaxRequestValueBytes) return nullptr;
    if (!IsWellFormedUtf8(std::string_view(item->valuestring, length))) return nullptr;
    return item->valuestring;
}

// Copies the named string members into the fields; false, with nothing
// copied, when one is missing, not a string or too long.
template <size_t N>
bool LoadStrings(cJSON* object, const char* const (&keys)[N], std::string* const (&fields)[N]) {
    // All values are looked up before any field is written, so a failing later key leaves every
    // field as it was.
    const char* values[N];
    for (size_t i = 0; i < N; ++i) {
        values[i] = StringMember(object, keys[i]);
        if (values[i] == nullptr) return false;
    }
    for (size_t i = 0; i < N; ++i) *fields[i] = values[i];
    return true;
}

}  // namespace

// Maps each listed code to its reply text; a value outside the enum falls through to the generic
// text after the switch.
std::string GetErrorMessage(EErrorCode code) {
    switch (code) {
        case ConnectTerminal: return "终端连接成功";
        case ParameterMissBase: return "缺少播放必填参数";
        case ParameterMissPlayback: return "缺少回放参数";
        case PlayCommandFail: return "指令下发失败";
        case PlayCommandTimeout: return "指令应答超时";
        case MediaDataTimeout: return "终端数据获取超时";
        case MediaDataError: return "终端数据异常";
        case ParameterMissControl: return "缺少控制参数";
        case ChannelBusy: return "通道被占用";
        case TerminalBusy: return "通道重置中";
        case ErrorMessageData: return "解析透传消息失败";
        case TerminalBreak: return "终端已断开";
        case DuplicateCommand: return "重复发送指令";
    }
    return "未知错误!";
}

IMediaClientConnection::IMediaClientConnection(std::shared_ptr<uvw::Loop> loop, std::shared_ptr<uvw::TCPHandle> tcp,
                                               const std::string& serviceName)
    : BaseProtocol(loop, tcp, serviceName) {
    tcp->userAlloc(true);
    // The mode comes from the service name alone: a name containing "Playback" enables the
    // playback keys, and one containing "Talkback" enables talk-audio saving when holdTalkWeb is
    // set.
    _isPlayback = IsContainsStr(serviceName, "Playback");
    _isTalk = IsContainsStr(serviceName, "Talkback");
    _isSaveTalk = AppSetting::Instance()->holdTalkWeb;
}

IMediaClientConnection::~IMediaClientConnection() = default;

void IMediaClientConnection::OnData(char* data, int len) {
    BaseProtocol::OnData(data, len);
    // Counts the new bytes as held in _readParam, behind those still unparsed, so that parse sees
    // them.
    _readParam.second += len;
    // The status before this read is kept so that OnReadyWebSocket fires only on the read that
    // moves the connection into SEND_HANDSHAKE, not on later reads.
    WEBSOCKET_STATUS before = _status;
    if (_status != WEBSOCKET_INIT) {
        // Once the connection is in a room, the raw bytes also go to the room's data callback,
        // before they are parsed here.
        if (!_roomKey.empty() && _onDataCallback) _onDataCallback(this, this, data, len);
        if (parse(len) == -1) Close();
    } else {
        int result = recvHandShakeData();
        // -2 means the handshake request is incomplete; nothing is answered until more bytes
        // arrive.
        if (result == -2) return;
        if (result == -1) {
            ALOGE_LIMITED("Error connect");
            _streamInfo.message = "Error connect";
            Close();
            return;
        }
        if (sendHandShakeData() == -1) {
            ALOGE_LIMITED("Error send");
            _streamInfo.message = "Error send";
            Close();
            return;
        }
    }
    if (_status == SEND_HANDSHAKE && before != SEND_HANDSHAKE) OnReadyWebSocket();
}

void IMediaClientConnection::OnAlloc(uv_buf_t* buf, int) {
    // Hands out read space in _readParam behind the _readParam.second bytes it already holds.
    AllocReadBuffer(_readParam.first, _readParam.second, buf);
}

void IMediaClientConnection::OnClose() {
    BaseProtocol::OnClose();
    if (!_onRelease) return;
    // Taken out first, so that the room hears of the departure once even if
    // the call comes back here.
    ReleaseCallback release = std::move(_onRelease);
    // Set explicitly because the state of a moved-from std::function is unspecified.
    _onRelease = nullptr;
    release(this, this);
}

// Closing goes through CloseAfterWrites, so queued replies and the transport's closingMessage are
// still sent first.
void IMediaClientConnection::Close() { CloseAfterWrites(closingMessage()); }

void IMediaClientConnection::OnConnection() { BaseProtocol::OnConnection(); }

void IMediaClientConnection::OnReady() { BaseProtocol::OnReady(); }

bool IMediaClientConnection::CheckTimeout(int ms) {
    // Only when the base reports a timeout is the player told MediaDataTimeout (-1005); true
    // passes the timeout on to the caller.
    if (!BaseProtocol::CheckTimeout(ms)) return false;
    sendMessage(MediaDataTimeout);
    return true;
}

void IMediaClientConnection::OnReadyWebSocket() { ALOGD("wait message,url:" << LogText(_url)); }

void IMediaClientConnection::sendMessage(int code) { sendMessage(code, GetErrorMessage(static_cast<EErrorCode>(code))); }

void IMediaClientConnection::sendMessage(int code, const std::string& msg) {
    // Negative codes are errors and are kept in _lastErrorCode; zero and positive codes are only
    // logged.
    if (code < 0) {
        _lastErrorCode = code;
        ALOGE_LIMITED("code:" << code << ", message:" << msg);
    } else {
        ALOGD_LIMITED("code:" << code << ", message:" << msg);
    }
    // For example, sendMessage(-1007) sends
    // {"data":{"msgHead":{"msgID":50101},"msgBody":{"code":-1007,"msg":"<escaped text>"}}}.
    std::string json = "{\"data\":{\"msgHead\":{\"msgID\":50101},\"msgBody\":{\"code\":" + std::to_string(code) +
                       ",\"msg\":\"" + JsonEscape(msg) + "\"}}}";
    sendMessage(json.c_str(), static_cast<int>(json.size()));
}

void IMediaClientConnection::closeConnection(const char* msg) {
    _streamInfo.message = msg;
    ALOGD(msg);
    Close();
}

int IMediaClientConnection::ClearRtpBuffer() {
    ClearWriteBuffer();
    return 0;
}

bool IMediaClientConnection::refuseLongRequest(uint64_t length, uint64_t largestFramed) {
    // The lower of the two limits applies. With largestFramed 125, a 200-byte request is refused;
    // onMessage passes kMaxRequestBytes itself, so only the 16384-byte limit applies there.
    const uint64_t ceiling = std::min<uint64_t>(kMaxRequestBytes, largestFramed);
    if (length <= ceiling) return false;
    ALOGE_LIMITED("request of " << length << " bytes refused: longer than " << ceiling);
    _streamInfo.message = "Request too long!";
    sendMessage(ParameterMissBase);
    Close();
    return true;
}

void IMediaClientConnection::onMessage(const std::string& text) {
    // Once a close has been requested, further requests are dropped unread.
    if (_closeRequested) return;
    if (refuseLongRequest(text.size(), kMaxRequestBytes)) return;
    ALOGD_LIMITED(LogText(text));
    cJSON* root = cJSON_ParseWithLength(text.data(), text.size());
    cJSON* data = root ? cJSON_GetObjectItem(root, "data") : nullptr;
    cJSON* head = data ? cJSON_GetObjectItem(data, "msgHead") : nullptr;
    cJSON* body = data ? cJSON_GetObjectItem(data, "msgBody") : nullptr;
    cJSON* id = head ? cJSON_GetObjectItem(head, "msgID") : nullptr;
    // msgID falls to 0 when the parse fails, a level is missing or msgID is not a number, which
    // reaches the log branch; cJSON_Delete does nothing on a null root.
    int msgID = (id && body && cJSON_IsNumber(id)) ? id->valueint : 0;
    if (msgID == 50001) {
        onMessagePlay(body);
    } else if (msgID == 50002) {
        onMessageControl(body);
    } else {
        ALOGE_LIMITED("fail parse json:" << LogText(text));
    }
    cJSON_Delete(root);
}

// Returns 0, ParameterMissBase or ParameterMissPlayback. All eleven base keys are required. The
// five playback keys are read only on a playback service whose body has "remoteMode", and then all
// five are required.
int IMediaClientConnection::loadPlayerSetting(cJSON* body) {
    PlayerSetting& p = _playerSetting;
    static const char* const baseKeys[] = {"vehicleId", "simcardNumber", "channelNumber", "sampleRate",
                                           "channelCount", "audioFormat", "playType", "dataType",
                                           "userID", "deviceID", "streamType"};
    std::string* const baseFields[] = {&p.vehicleId, &p.simcardNumber, &p.channelNumber, &p.sampleRate,
                                       &p.channelCount, &p.audioFormat, &p.playType, &p.dataType,
                                       &p.userID, &p.deviceID, &p.streamType};
    if (!LoadStrings(body, baseKeys, baseFields)) return ParameterMissBase;
    if (!_isPlayback) return 0;
    if (cJSON_GetObjectItem(body, "remoteMode") == nullptr) return 0;
    static const char* const playbackKeys[] = {"remoteMode", "startTime", "endTime", "forwardOrRewind",
                                               "storageType"};
    std::string* const playbackFields[] = {&p.remoteMode, &p.startTime, &p.endTime, &p.forwardOrRewind,
                                           &p.storageType};
    if (!LoadStrings(body, playbackKeys, playbackFields)) return ParameterMissPlayback;
    return 0;
}

void IMediaClientConnection::onMessagePlay(cJSON* body) {
    int code = loadPlayerSetting(body);
    // The SIM number and channel become the room URL, which also names the
    // talk-audio files, and go into the upstream commands: only digits, in
    // the form a terminal's URL has them, pass.
    if (code == 0) {
        const std::string channel = ChannelNumber(_playerSetting.channelNumber);
        // The SIM number must be 1 to 12 digits; the channel has already been normalised by
        // ChannelNumber.
        if (!IsDecimalText(_playerSetting.simcardNumber, 1, 12) || channel.empty()) {
            code = ParameterMissBase;
        } else {
            _playerSetting.channelNumber = channel;
        }
    }
    if (code != 0) {
        sendMessage(code);
        Close();
        return;
    }
    std::string& sim = _playerSetting.simcardNumber;
    // Left-pads the SIM number to twelve digits: "12345" becomes "000000012345", giving the URL
    // "/000000012345/1" for channel 1.
    if (sim.size() < 12) sim.insert(0, 12 - sim.size(), '0');
    std::string url = "/" + sim + "/" + _playerSetting.channelNumber;
    // A repeated play request for the same URL goes on and re-adds the client; a request for
    // another URL after joining is refused.
    if (!_roomKey.empty() && url != _url) {
        // Already a player of another channel: one connection, one room.
        sendMessage(DuplicateCommand);
        Close();
        return;
    }

    _streamInfo.simNumber = sim;
    _streamInfo.channel = _playerSetting.channelNumber;
    _streamInfo.vehicleId = _playerSetting.vehicleId;
    _audioFormat = _playerSetting.audioFormat;
    ALOGD_LIMITED("update url:" << url << ",audioFormat=" << LogText(_audioFormat));
    _url = url;

    // The lock yields null when no shared_ptr owns this object; the key then stays empty and the
    // connection closes.
    auto self = std::static_pointer_cast<IMediaClientConnection>(weak_from_this().lock());
    _roomKey = self ? KXRoom::addClient(self) : std::string();
    if (!_roomKey.empty()) {
        _streamInfo.uuid = _roomKey;
        // The play type reported for the stream: "1" for playback, "2" for talk, "0" otherwise.
        _streamInfo.playType = _isPlayback ? "1" : (_isTalk ? "2" : "0");
        _streamInfo.userID = _playerSetting.userID;
        sendMessage(0, "连接成功，等待数据中");
    } else {
        Close();
    }
    OnReady();
}

int IMediaClientConnection::loadControlSetting(cJSON* body, ControlSetting& out) {
    // Playback services require remote, dragPlaybackTime and forwardOrRewind. Other services
    // require control, changeStreamType and closeVideoType. The keys of the other mode are not
    // read.
    if (_isPlayback) {
        static const char* const keys[] = {"remote", "dragPlaybackTime", "forwardOrRewind"};
        std::string* const fields[] = {&out.remote, &out.dragPlaybackTime, &out.forwardOrRewind};
        return LoadStrings(body, keys, fields) ? 0 : ParameterMissControl;
    }
    static const char* const keys[] = {"control", "changeStreamType", "closeVideoType"};
    std::string* const fields[] = {&out.control, &out.streamType, &out.closeVideoType};
    return LoadStrings(body, keys, fields) ? 0 : ParameterMissControl;
}

void IMediaClientConnection::onMessageControl(cJSON* body) {
    ControlSetting setting;
    if (loadControlSetting(body, setting) != 0) {
        // body->string is the key under which cJSON stored the body in its parent, so this logs
        // that name, not the body's content.
        ALOGD_LIMITED((body->string ? body->string : ""));
        sendMessage(ParameterMissControl);
        Close();
        return;
    }
    // Without a control callback, which the room installs, a valid control request is dropped
    // silently.
    if (!_onControlCallback) return;
    ALOGD_LIMITED("changeStreamType=" << LogText(setting.streamType) << ",closeVideoType="
                                      << LogText(setting.closeVideoType) << ",control" << LogText(setting.control));
    // A copy: the room may drop this connection's callbacks while it runs.
    ControlCallback control = _onControlCallback;
    control(this, this, setting);
}

// Picks the player's audio payload type from the audioFormat of its play request: one of four
// fixed values for the named G726 rates, and kPayloadTypeG726 itself for any other format.
uint8_t IMediaClientConnection::playerPayloadType() const {
    if (_audioFormat == "G726-40K") return 32;
    if (_audioFormat == "G726-32K") return 31;
    if (_audioFormat == "G726-24K") return 30;
    if (_audioFormat == "G726-16K") return 29;
    return kPayloadTypeG726;
}

int IMediaClientConnection::preWriteData(char* data, int len) {
    // A frame that is not sent never reaches the transport's postWriteData, so the terminal's byte
    // is restored here before returning -2.
    if (preFilter(reinterpret_cast<uint8_t*>(data), len) == 0) return 0;
    postWriteData(data, len);
    return -2;
}

void IMediaClientConnection::postWriteData(char* data, int len) {
    // Writes byte 5 back only when preFilter replaced it, then clears the saved value so that the
    // next frame starts without one.
    if (_savedPayloadByte >= 0 && len > 5) data[5] = static_cast<char>(_savedPayloadByte);
    _savedPayloadByte = -1;
}

int IMediaClientConnection::preFilter(uint8_t* data, int len) {
    // Only the low seven bits are compared and replaced; the top bit is kept. For example, 0x88
    // with "G726-32K" becomes 0x80 | 31 = 0x9F.
    if (len > 5 && (data[5] & 0x7F) == kPayloadTypeG726) {
        _savedPayloadByte = data[5];
        data[5] = static_cast<uint8_t>((data[5] & 0x80) | playerPayloadType());
    }
    // Talk audio from the terminal is saved before the first-frame check, so it is recorded even
    // while video is held back.
    if (_isTalk && _isSaveTalk) saveTalkAudio(data, len, "terminal");
    // After the first I-frame every frame passes. Before it, audio passes, while other video
    // frames and frames too short to hold the type flag are dropped.
    if (!_firstFrame) return 0;
    if (len <= Rtp808TypeFlagOffset) return -2;
    int dataType = data[Rtp808TypeFlagOffset] >> 4;
    if (dataType == Rtp808Audio) return 0;
    if (dataType != Rtp808VideoI) return -2;
    ALOGD("Find i frame");
    _firstFrame = false;
    return 0;
}

void IMediaClientConnection::saveTalkAudio(const uint8_t* packet, int len, const char* suffix) {
    // Packets shorter than the header, and URLs not in the room form, are skipped, so only
    // SIM-and-channel digits ever reach the file path.
    if (len < Rtp808HeadLenA || !IsRoomUrl(_url)) return;
    std::string path = AppSetting::Instance()->holdTalkWebPath + _url + "." + suffix + ".audio";
    createdirectories(path);
    std::ofstream file(path, std::ios::binary | std::ios::app);
    if (!file.is_open()) {
        ALOGE_LIMITED("Failed to open audio file:" << path);
        return;
    }
    // The body length is read big-endian; the raw copy in host order is kept only for the log
    // line.
    uint16_t bodyLength = ReadUint16BE(reinterpret_cast<const char*>(packet) + Rtp808DataLenOffsetA);
    uint16_t hostOrderLength = 0;
    memcpy(&hostOrderLength, packet + Rtp808DataLenOffsetA, sizeof(hostOrderLength));
    int present = len - Rtp808HeadLenA;
    // Writes no more than the packet holds: with a declared body of 320 bytes and 300 present, 300
    // are appended.
    int appended = std::min<int>(bodyLength, present);
    file.write(reinterpret_cast<const char*>(packet) + Rtp808HeadLenA, appended);
    file.close();
    // Once per packet; the dump of its start goes in the same line.
    ALOGD_LIMITED("save audio (" << bodyLength << "/" << hostOrderLength << "):" << path << " "
                                 << PrintBuffer(packet + 4, static_cast<unsigned int>(std::min(32, len - 4))));
}

void IMediaClientConnection::onRtpData(uint8_t* packet, int len) {
    if (_closeRequested) return;
    ALOGD_LIMITED("");
    // A packet too short to carry the type flag is dropped without a reply.
    if (len <= Rtp808TypeFlagOffset) return;
    int dataType = packet[Rtp808TypeFlagOffset] >> 4;
    if (dataType == Rtp808Transparent) {
        ALOGD_LIMITED("RTP_808_DATATYPE_T");
        // The declared length is read only when the full transparent header is present; -1 marks a
        // short packet.
        int length = len >= Rtp808HeadLenT
                         ? ReadUint16BE(reinterpret_cast<const char*>(packet) + Rtp808DataLenOffsetT)
                         : -1;
        // The header plus the declared length must equal len exactly, so a packet with trailing
        // bytes or a short body is answered with ErrorMessageData and closed.
        if (length >= 0 && Rtp808HeadLenT + length == len) {
            onMessage(std::string(reinterpret_cast<const char*>(packet) + Rtp808HeadLenT,
                                  static_cast<size_t>(length)));
            return;
        }
        sendMessage(ErrorMessageData);
        Close();
        return;
    }
    // Audio goes to the room's audio callback; other data types from the player are ignored.
    if (dataType == Rtp808Audio && _onAudioDataCallback) {
        _onAudioDataCallback(this, this, reinterpret_cast<char*>(packet), len);
    }
}

}  // namespace orv
