#include "MediaH7Protocol.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "AppSetting.h"
#include "ClientManager.h"
#include "JsonText.h"

namespace orv {

enum EH7CommandID {
    EH7CommandID_HEARTBEAT = 3079,
    EH7CommandID_REALTIME = 37121,
    EH7CommandID_REALTIME_C = 37122,
    EH7CommandID_PLAYBACK = 37377,
    EH7CommandID_PLAYBACK_C = 37378,
};

namespace {

const int kAnswerMessageID = 1;

std::shared_ptr<MediaH7Protocol> _instance;
int _messageNo = 0;
std::string _clientID;

// While the upstream is gone, every command of a new loop turn opens the
// link anew, so its opening lines have a limit of their own. It is not the
// budget of the lines peers cause: peers that spent that one do not hide
// what becomes of the service's own link.
bool allowOpeningLine(const Log& logger) {
    static LogLineLimiter limiter;
    if (!logger.enabled()) return false;
    uint64_t leftOut = 0;
    LogLevel leftOutLevel = LogVerbose;
    if (!limiter.allow(SteadyMillis(), logger.level(), leftOut, leftOutLevel)) return false;
    if (leftOut > 0) WritePlainLine(leftOutLevel, LeftOutNote(leftOut, "the command link's openings"));
    return true;
}

std::string heartbeatJson() {
    return "{\"data\":" + JsonQuoted(_clientID) + ",\"desc\":{\"messageType\":0,\"msgID\":" +
           std::to_string(EH7CommandID_HEARTBEAT) + ",\"sysTime\":\"201110095921\",\"type\":\"0\",\"uuid\":\"\"}}";
}

std::string commandHead(const MessageBaseSetting& base, int id, int number) {
    std::string head = "{\"bodySize\":0,\"encrypt\":0,\"mobile\":" + JsonQuoted(base.simcard) +
                       ",\"msgID\":" + std::to_string(id);
    if (id == EH7CommandID_PLAYBACK) head += ",\"deviceType\":\"1\"";
    head += ",\"msgSN\":" + std::to_string(number) +
            ",\"packageNO\":0,\"packageSum\":0,\"subPackage\":0,\"type\":0}";
    return head;
}

std::string commandDesc(const MessageBaseSetting& base, int id) {
    return "{\"messageType\":0,\"msgID\":" + std::to_string(id) +
           ",\"sysTime\":\"201110093338\",\"type\":\"0\",\"deviceId\":" + JsonQuoted(base.deviceID) +
           ",\"uuid\":" + JsonQuoted(base.vehicleId) + "}";
}

// Takes the next message number, wraps the body into a command and sends it.
int sendCommand(const MessageBaseSetting& base, int id, const std::string& body) {
    int number = MediaH7Protocol::GetMessageNum();
    MessageInfo info;
    info.number = number;
    info.messgae = "{\"data\":{\"msgBody\":" + body + ",\"msgHead\":" + commandHead(base, id, number) +
                   "},\"desc\":" + commandDesc(base, id) + "}";
    info.answer = base.answer;
    info.roomStop = base.roomStop;
    MediaH7Protocol::SendMessage(info);
    return number;
}

// The port that terminals are told to send their stream to in this mode.
std::string terminalPort() { return std::to_string(AppSetting::Instance()->rtpPortSend); }

std::string terminalAddress() { return JsonQuoted(AppSetting::Instance()->rtpIpSend); }

// The decimal stream type of a playback start: the player's value plus one,
// a text without leading digits counting as 0.
std::string playbackStreamType(const std::string& streamType) {
    long value = strtol(streamType.c_str(), nullptr, 10);
    value = std::max<long>(INT_MIN, std::min<long>(INT_MAX, value));
    return std::to_string(static_cast<long long>(value) + 1);
}

}  // namespace

MediaH7Protocol::MediaH7Protocol(std::shared_ptr<uvw::Loop> loop, std::shared_ptr<uvw::TCPHandle> tcp,
                                 const std::string& name)
    : BaseProtocol(loop, tcp, name) {
    if (tcp) tcp->userAlloc(true);
}

MediaH7Protocol::~MediaH7Protocol() = default;

void MediaH7Protocol::SetClientID(const std::string& id) { _clientID = "streaming_media_client_id-" + id; }

void MediaH7Protocol::Heartbeat() {
    MessageInfo info;
    info.number = -1;
    info.messgae = heartbeatJson();
    SendMessage(info);
}

int MediaH7Protocol::PlayRealTime(const MessageBaseSetting& baseSetting, const std::string& streamType,
                                  const std::string& dataType) {
    std::string body = "{\"channelNum\":" + JsonBare(baseSetting.channelNum) + ",\"serverIp\":" + terminalAddress() +
                       ",\"streamType\":" + JsonBare(streamType) + ",\"tcpPort\":" + terminalPort() +
                       ",\"type\":" + JsonBare(dataType) + ",\"udpPort\":0}";
    return sendCommand(baseSetting, EH7CommandID_REALTIME, body);
}

int MediaH7Protocol::ControlRealTime(const MessageBaseSetting& baseSetting, const std::string& streamType,
                                     const std::string& closeVideoType, const std::string& control) {
    std::string body = "{\"channelNum\":" + JsonBare(baseSetting.channelNum) +
                       ",\"changeStreamType\":" + JsonBare(streamType) +
                       ",\"closeVideoType\":" + JsonBare(closeVideoType) +
                       ",\"deviceType\":\"1\",\"control\":" + JsonBare(control) + "}";
    return sendCommand(baseSetting, EH7CommandID_REALTIME_C, body);
}

int MediaH7Protocol::PlayPlayback(const MessageBaseSetting& baseSetting, const std::string& endTime,
                                  const std::string& startTime, const std::string& forwardOrRewind,
                                  const std::string& remoteMode, const std::string& streamType,
                                  const std::string& storageType) {
    std::string body = "{\"channelNum\":" + JsonBare(baseSetting.channelNum) +
                       ",\"deviceType\":\"1\",\"endTime\":" + JsonQuoted(endTime) +
                       ",\"startTime\":" + JsonQuoted(startTime) +
                       ",\"forwardOrRewind\":" + JsonBare(forwardOrRewind) +
                       ",\"remoteMode\":" + JsonBare(remoteMode) + ",\"serverIp\":" + terminalAddress() +
                       ",\"storageType\":" + JsonBare(storageType) +
                       ",\"streamType\":" + playbackStreamType(streamType) + ",\"tcpPort\":" + terminalPort() +
                       ",\"udpPort\":0,\"videoType\":0}";
    return sendCommand(baseSetting, EH7CommandID_PLAYBACK, body);
}

int MediaH7Protocol::ControlPlayback(const MessageBaseSetting& baseSetting, const std::string& dragPlaybackTime,
                                     const std::string& forwardOrRewind, const std::string& remote) {
    std::string body = "{\"channelNum\":" + JsonBare(baseSetting.channelNum) +
                       ",\"dragPlaybackTime\":" + JsonQuoted(dragPlaybackTime) +
                       ",\"forwardOrRewind\":" + JsonBare(forwardOrRewind) + ",\"remote\":" + JsonBare(remote) + "}";
    return sendCommand(baseSetting, EH7CommandID_PLAYBACK_C, body);
}

int MediaH7Protocol::GetMessageNum() {
    if (_messageNo == INT_MAX) _messageNo = 0;  // numbers stay positive
    return ++_messageNo;
}

void MediaH7Protocol::SendMessage(const MessageInfo& info) {
    // A link whose socket is closing (its upstream ended it, or an error)
    // is gone once the loop reaches its close phase, with what it holds.
    if (_instance && _instance->CloseRequested()) _instance.reset();
    if (!_instance) {
        ORV_LIMITED_LINE(allowOpeningLine, logConsole, logi("Connect h7 server!"));
        SetupOnce();
    }
    auto link = _instance;
    if (link) link->queueMessage(info);
}

void MediaH7Protocol::SetupOnce() {
    if (_instance) return;
    AppSetting* setting = AppSetting::Instance();
    ORV_LIMITED_LINE(allowOpeningLine, logConsole,
                     logi("Connect H7: " << setting->h7Ip << ":" << setting->h7Port));
    ClientManager* manager = ClientManager::Instance();
    if (manager == nullptr) {
        loge("No outgoing connection manager, message dropped");
        return;
    }
    auto connection = manager->ConnectServer(
        setting->h7Ip, setting->h7Port, "h7",
        [](std::shared_ptr<uvw::Loop> loop, std::shared_ptr<uvw::TCPHandle> tcp,
           const std::string& name) -> BaseProtocol* { return new MediaH7Protocol(loop, tcp, name); });
    _instance = std::static_pointer_cast<MediaH7Protocol>(connection);
}

std::shared_ptr<MediaH7Protocol> MediaH7Protocol::Instance() { return _instance; }

void MediaH7Protocol::CheckProgress() {
    auto link = _instance;
    if (!link) return;
    link->dropUnawaited();
    link->reportDropped();
    if (link->_connected && link->WriteStalled(kStallLimitMilli)) link->closeStalled();
}

void MediaH7Protocol::closeStalled() {
    ALOGE(_serviceName << ">Upstream not reading: nothing taken or answered for " << kStallLimitMilli
                       << " ms, queued " << _sendingBytes + _writeBufferSize << ", in flight " << _writedBufferSize);
    dropLink();
}

void MediaH7Protocol::dropLink() {
    // What it still holds is lost with it.
    _connected = false;
    if (_instance.get() == this) _instance.reset();
    Close();
}

void MediaH7Protocol::queueMessage(const MessageInfo& info) {
    const int64_t size = 4 + static_cast<int64_t>(info.messgae.size());
    if (info.number >= 0 && WaitingBytes() + size > kCommandBacklogCeiling) {
        // Its room times it out, as it would an unanswered one.
        ALOGE(_serviceName << ">Command " << info.number << " dropped: " << WaitingBytes()
                           << " bytes of commands wait for the upstream");
        return;
    }
    // A heartbeat is only worth sending on a live link; one goes out on connect.
    if (!_connected && info.number < 0) return;
    // One waiting is enough: an upstream that sends but takes nothing keeps
    // the link, and would otherwise gather one more every interval.
    if (info.number < 0 && heartbeatQueued()) return;
    _messagesSending.push_back({info, std::chrono::steady_clock::now()});
    _sendingBytes += size;
    pumpMessages();
}

bool MediaH7Protocol::heartbeatQueued() const {
    return std::any_of(_messagesSending.begin(), _messagesSending.end(),
                       [](const QueuedMessage& queued) { return queued.info.number < 0; });
}

void MediaH7Protocol::pumpMessages() {
    const auto now = std::chrono::steady_clock::now();
    while (_connected && !CloseRequested() && !_messagesSending.empty() && _writeBufferSize == 0 &&
           _writedBufferSize == 0) {
        QueuedMessage next = std::move(_messagesSending.front());
        _messagesSending.pop_front();
        _sendingBytes -= 4 + static_cast<int64_t>(next.info.messgae.size());
        if (unawaited(next, now)) {
            ++_droppedUnsent;
            continue;
        }
        SendMessageInner(next.info);
    }
}

void MediaH7Protocol::SendMessageInner(const MessageInfo& info) {
    char header[4];
    WriteUint32BE(header, static_cast<uint32_t>(info.messgae.size()));
    iovec pieces[2] = {{header, 4}, {const_cast<char*>(info.messgae.data()), info.messgae.size()}};
    // Forced and without a ceiling: the link's own queue is bounded, and
    // holds at most one message in flight.
    queueWrite(pieces, 2, true, false);
    ALOGD("SendMessage(" << info.number << "):" << info.messgae);
    if (info.number < 0) return;
    pruneSent();
    auto now = std::chrono::steady_clock::now();
    // An answer needs the number and the sink, not the text.
    MessageInfo kept;
    kept.number = info.number;
    kept.answer = info.answer;
    _messagesSent[info.number] = {kept, now};
    _sentOrder.push_back({info.number, now});
}

bool MediaH7Protocol::unawaited(const QueuedMessage& queued, std::chrono::steady_clock::time_point now) {
    if (queued.info.number < 0) return false;
    if (!queued.info.roomStop && queued.info.answer.expired()) return true;
    // The room's own test: whole seconds past base:h7.timeout.
    const int64_t timeout = std::max<int64_t>(0, AppSetting::Instance()->h7timeout);
    return std::chrono::duration_cast<std::chrono::seconds>(now - queued.queuedAt).count() > timeout;
}

void MediaH7Protocol::dropUnawaited() {
    const auto now = std::chrono::steady_clock::now();
    const size_t before = _messagesSending.size();
    auto kept = std::remove_if(_messagesSending.begin(), _messagesSending.end(),
                               [&](const QueuedMessage& queued) { return unawaited(queued, now); });
    for (auto it = kept; it != _messagesSending.end(); ++it) {
        _sendingBytes -= 4 + static_cast<int64_t>(it->info.messgae.size());
    }
    _messagesSending.erase(kept, _messagesSending.end());
    _droppedUnsent += before - _messagesSending.size();
    // A shorter queue gives back what it held.
    if (_messagesSending.empty()) std::deque<QueuedMessage>().swap(_messagesSending);
}

void MediaH7Protocol::reportDropped() {
    if (_droppedUnsent == 0) return;
    ALOGE(_serviceName << ">Commands dropped unsent, no room waits for them any more: " << _droppedUnsent);
    _droppedUnsent = 0;
}

int64_t MediaH7Protocol::WaitingBytes() const { return _sendingBytes + _writeBufferSize + _writedBufferSize; }

// Drops, from the oldest end, the entries nobody can take an answer for any
// more: those whose sender is gone, and those the sender has already given
// up on. A room gives a command up once its age in whole seconds passes
// base:h7.timeout, checked every 500 ms; the entry is kept a further second
// so that no answer the room still waits for is lost.
void MediaH7Protocol::pruneSent() {
    int64_t keepSeconds = std::max<int64_t>(0, static_cast<int64_t>(AppSetting::Instance()->h7timeout) + 2);
    auto oldest = std::chrono::steady_clock::now() - std::chrono::seconds(keepSeconds);
    while (!_sentOrder.empty()) {
        const SentOrder& front = _sentOrder.front();
        auto sent = _messagesSent.find(front.number);
        // Answered, or its number taken again by a later command.
        bool gone = sent == _messagesSent.end() || sent->second.sentAt != front.sentAt;
        if (!gone && !sent->second.info.answer.expired() && sent->second.sentAt >= oldest) return;
        if (!gone) _messagesSent.erase(sent);
        _sentOrder.pop_front();
    }
}

void MediaH7Protocol::OnConnection() {
    auto client = _client.lock();
    if (!client) {
        ALOGE("TCPHandle is nullptr");
        Close();
        return;
    }
    if (!client->readable()) {
        ALOGE("TCPHandle error readable");
        Close();
        return;
    }
    if (!client->writable()) {
        ALOGE("TCPHandle error writable");
        Close();
        return;
    }
    ALOGD("Connected!");
    _connected = true;
    int sendBuffer = kSendBufferBytes;
    uv_send_buffer_size(reinterpret_cast<uv_handle_t*>(client->raw()), &sendBuffer);
    // The heartbeat is the first message on every new connection.
    MessageInfo heartbeat;
    heartbeat.messgae = heartbeatJson();
    _messagesSending.push_front({heartbeat, std::chrono::steady_clock::now()});
    _sendingBytes += 4 + static_cast<int64_t>(heartbeat.messgae.size());
    pumpMessages();
}

void MediaH7Protocol::OnWrite(const uvw::WriteEvent& event) {
    BaseProtocol::OnWrite(event);
    pumpMessages();
}

void MediaH7Protocol::OnClose() {
    // The singleton may hold the last reference to this object.
    auto self = shared_from_this();
    NoteLeftOutLines();
    _connected = false;
    if (_instance.get() == this) _instance.reset();
}

void MediaH7Protocol::OnAlloc(uv_buf_t* buf, int) { AllocReadBuffer(_readParam.first, _readParam.second, buf); }

void MediaH7Protocol::OnData(char*, int dataLen) {
    int freeBytes = static_cast<int>(_readParam.first.size()) - _readParam.second;
    if (dataLen <= 0 || dataLen > freeBytes) return;
    _readParam.second += dataLen;
    // Every complete frame is executed, whatever became of the one before it,
    // until the link is closing: an answer's sink may close it. The reader
    // stops where it leaves the offset.
    ParseFrames(_readParam.first, _readParam.second, [this](int& offset) {
        if (!CloseRequested()) parseQORACommand(offset);
    });
}

int MediaH7Protocol::parseQORACommand(int& offset) {
    std::string text;
    int cut = TakeLengthPrefixedFrame(_readParam.first, _readParam.second, offset, text);
    if (cut == -2) {
        // A frame the receive buffer can never hold would only swallow what
        // follows it until the buffer is full: give the link up now. A
        // complete frame was held, so only an incomplete one is checked.
        const uint64_t length = ReadUint32BE(_readParam.first.data() + offset);
        if (4 + length > static_cast<uint64_t>(std::max<int64_t>(0, ReadBufferMax()))) {
            ALOGE("Read buffer full:answer of " << length << " bytes");
            _streamInfo.message = "Buffer full(r)!";
            dropLink();
            return -1;
        }
    }
    if (cut != 0) return cut;
    int result = executeQORACommand(text.c_str());
    if (result != 0) LOGE_LIMITED("fail parse command:" << LogText(text));
    return result;
}

int MediaH7Protocol::executeQORACommand(const char* strJson) {
    JsonCommand command;
    const char* problem = "";
    if (ParseJsonCommand(strJson, command, problem) != 0) {
        LOGW_LIMITED(problem);
        return -1;
    }
    int msgID = JsonIntegerValue(command.msgID);
    if (msgID == kAnswerMessageID) {
        OnAnswer(command.body);
    } else {
        LOGW_LIMITED("Unknow message ID!" << msgID);
    }
    return 0;
}

void MediaH7Protocol::OnAnswer(cJSON* dataNode) {
    cJSON* number = dataNode ? cJSON_GetObjectItem(dataNode, "msgSNACK") : nullptr;
    cJSON* result = dataNode ? cJSON_GetObjectItem(dataNode, "result") : nullptr;
    if (!cJSON_IsNumber(number) || !cJSON_IsNumber(result)) {
        ALOGE_LIMITED("Error answer!");
        return;
    }
    int msgSN = number->valueint;
    pruneSent();
    auto sent = _messagesSent.find(msgSN);
    if (sent == _messagesSent.end()) return;
    // Answered entries leave before the sink runs, which may send again.
    auto sink = sent->second.info.answer.lock();
    _messagesSent.erase(sent);
    if (sink) sink->onAnswer1078(msgSN, result->valueint);
}

}  // namespace orv
