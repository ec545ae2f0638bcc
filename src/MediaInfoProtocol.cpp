#include "MediaInfoProtocol.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "JsonText.h"
#include "MediaClientService.h"
#include "MediaInfoService.h"
#include "MediaWebSocketService.h"
#include "Rtp808Service.h"

namespace orv {

namespace {

// The listeners whose connections the commands reach, in command order;
// a listener that does not exist in this process is skipped.
BaseService* terminalService() { return Rtp808Service::Instance(); }
BaseService* webPlayerService() { return MediaWebSocketService::Instance(); }
BaseService* appPlayerService() { return MediaClientService::Instance(); }

// Info commands read true as 1.
int integerValue(const cJSON* item) { return JsonIntegerValue(item, 1); }

// A stream id: decimal text with optional leading blanks and sign, 64 bits.
bool parseStreamID(const cJSON* item, uint64_t& id) {
    if (!cJSON_IsString(item) || item->valuestring == nullptr) return false;
    const char* text = item->valuestring;
    const char* digits = text;
    while (isspace(static_cast<unsigned char>(*digits))) ++digits;
    if (*digits == '+' || *digits == '-') ++digits;
    if (!isdigit(static_cast<unsigned char>(*digits))) return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long value = strtoull(text, &end, 10);
    if (errno == ERANGE) return false;
    id = value;
    return true;
}

}  // namespace

MediaInfoProtocol::MediaInfoProtocol(std::shared_ptr<uvw::Loop> loop, std::shared_ptr<uvw::TCPHandle> tcp,
                                     const std::string& serviceName)
    : BaseProtocol(loop, tcp, serviceName) {
    tcp->userAlloc(true);
}

MediaInfoProtocol::~MediaInfoProtocol() {
    if (_nextTurn) _nextTurn->close();
}

void MediaInfoProtocol::OnAlloc(uv_buf_t* buf, int) { AllocReadBuffer(_readParam.first, _readParam.second, buf); }

void MediaInfoProtocol::OnData(char*, int len) {
    // The time-out clock runs from the first byte of a frame held incomplete.
    if (_readParam.second == 0) UpdateActiveTime();
    _readParam.second += len;
    workTurn();
}

bool MediaInfoProtocol::CheckTimeout(int ms) {
    // A monitoring client that only listens stays; one that stopped in the
    // middle of a frame, or stopped reading the answers its frames wait
    // for, would pin its receive buffer for good.
    if (_readParam.second == 0) return false;
    return BaseProtocol::CheckTimeout(ms);
}

void MediaInfoProtocol::OnWrite(const uvw::WriteEvent& event) {
    BaseProtocol::OnWrite(event);
    if (_waitingForWrites && nothingWaitingToBeWritten()) scheduleTurn();
}

void MediaInfoProtocol::Close() {
    if (_nextTurn) _nextTurn->stop();
    BaseProtocol::Close();
}

void MediaInfoProtocol::workTurn() {
    _waitingForWrites = false;
    _framesLeft = kFramesPerTurn;
    _listingLeft = true;
    const int start = _frameStart;
    _frameStart += CutFrames([this, start](int& offset) {
        int at = start + offset;
        takeFrame(at);
        offset = at - start;
    });
    const bool took = _frameStart > start;
    if (CloseRequested()) return;
    if (_waitingForWrites) {
        pauseReading();
    } else if (completeFrameHeld()) {
        pauseReading();
        scheduleTurn();
    } else {
        // Only an incomplete frame, if anything, is left: read on.
        DropConsumed(_readParam.first, _readParam.second, _frameStart);
        _frameStart = 0;
        resumeReading();
    }
    if (took && _readParam.second > 0) UpdateActiveTime();
}

void MediaInfoProtocol::takeFrame(int& offset) {
    if (CloseRequested() || _framesLeft == 0 || !_listingLeft) return;
    const int before = offset;
    parseQORACommand(offset);
    if (offset > before) --_framesLeft;
}

int MediaInfoProtocol::parseQORACommand(int& offset) {
    int at = offset;
    std::string text;
    int cut = TakeLengthPrefixedFrame(_readParam.first, _readParam.second, at, text);
    if (cut != 0) return cut;
    JsonCommand command;
    const char* problem = "";
    int parsed = ParseJsonCommand(text.c_str(), command, problem);
    if (parsed == 0 && integerValue(command.msgID) == ECOMMANDID_SELECTSTREAM) {
        // Built now, the answer would be refused behind what is queued.
        if (!nothingWaitingToBeWritten()) {
            _waitingForWrites = true;
            return -3;
        }
        _listingLeft = false;
    }
    offset = at;
    LOGD_LIMITED("executeQORACommand:" << LogText(text));
    int result = executeQORACommand(parsed, command, problem);
    if (result != 0) LOGE_LIMITED("fail parse command:" << LogText(text));
    return result;
}

int MediaInfoProtocol::executeQORACommand(int parsed, const JsonCommand& command, const char* problem) {
    if (parsed != 0) {
        LOGW_LIMITED(problem);
        return -1;
    }
    switch (integerValue(command.msgID)) {
        case ECOMMANDID_LOGLEVEL: return commandSetLogLevel(command.body);
        case ECOMMANDID_SAVESTREAM: return commandSaveStreamData(command.body);
        case ECOMMANDID_SELECTSTREAM: return commandSelectStream(command.body);
        default:
            LOGW_LIMITED("Unknow message ID!");
            return 0;
    }
}

int MediaInfoProtocol::commandSetLogLevel(cJSON* body) {
    cJSON* level = cJSON_GetObjectItem(body, "level");
    if (level == nullptr) {
        LOGW_LIMITED("commandSetLogLevel - no parameter");
        return -1;
    }
    Log::setCurrentLevel(static_cast<LogLevel>(integerValue(level)));
    return 0;
}

int MediaInfoProtocol::commandSaveStreamData(cJSON* body) {
    cJSON* target = cJSON_GetObjectItem(body, "targetID");
    cJSON* enable = cJSON_GetObjectItem(body, "enable");
    uint64_t id = 0;
    if (target == nullptr || enable == nullptr || !parseStreamID(target, id)) {
        LOGW_LIMITED("commandSaveStreamData - no parameter");
        return -1;
    }
    bool on = integerValue(enable) != 0;
    for (BaseService* service : {terminalService(), webPlayerService(), appPlayerService()}) {
        if (service) service->SaveDataByTargetID(id, on);
    }
    return 0;
}

int MediaInfoProtocol::commandSelectStream(cJSON* body) {
    cJSON* target = cJSON_GetObjectItem(body, "target");
    if (target == nullptr) {
        LOGW_LIMITED("commandSelectStream - no parameter");
        return -1;
    }
    int mask = integerValue(target);
    std::vector<StreamInfo> list;
    if ((mask & 1) && webPlayerService()) webPlayerService()->GetAllStreamInfo(list);
    if ((mask & 2) && terminalService()) terminalService()->GetAllStreamInfo(list);
    if ((mask & 4) && appPlayerService()) appPlayerService()->GetAllStreamInfo(list);
    std::string text;
    parseStreamInfoJson(list, text);
    SendMessage(text);
    return 0;
}

void MediaInfoProtocol::parseStreamInfoJson(const std::vector<StreamInfo>& list, std::string& out) {
    out = "{\"data\":{\"msgHead\":{\"msgID\":63001},\"msgBody\":{\t\"result\":[";
    for (size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out += ",";
        out += "{" + MediaInfoService::StreamMembersJson(list[i]) + "}";
    }
    out += "]}}}";
}

int MediaInfoProtocol::Write(const char* data, int len, bool force) {
    int result = BaseProtocol::Write(data, len, force);
    // A report refused for a full backlog: the client does not read, and
    // would miss reports without knowing.
    if (result == -3 && !force) refuseWrites(len);
    return result;
}

void MediaInfoProtocol::SendMessage(const std::string& json) {
    char header[4];
    WriteUint32BE(header, static_cast<uint32_t>(json.size()));
    iovec pieces[2] = {{header, 4}, {const_cast<char*>(json.data()), json.size()}};
    if (WriteV(pieces, 2, false) != -3) return;
    // An answer larger than the write limit goes out when nothing else waits
    // to be written on this connection, so that a reading client gets it.
    if (nothingWaitingToBeWritten()) {
        WriteWhole(pieces, 2);
        return;
    }
    const int64_t size = static_cast<int64_t>(json.size()) + 4;
    if (size <= kWriteBacklogLimit) {
        refuseWrites(size);
        return;
    }
    ALOGE_LIMITED(_serviceName << ">Write buffer is full, data len: " << json.size()
                               << ", buffer size: " << _writeBufferSize);
    _streamInfo.message = "Buffer full(w)";
}

bool MediaInfoProtocol::nothingWaitingToBeWritten() {
    if (_writeBufferSize != 0) return false;
    auto client = _client.lock();
    return !client || client->writeQueueSize() == 0;
}

bool MediaInfoProtocol::completeFrameHeld() const {
    const int64_t held = _readParam.second - _frameStart;
    if (held < 4) return false;
    const uint64_t length = ReadUint32BE(_readParam.first.data() + _frameStart);
    return static_cast<uint64_t>(held) >= 4 + length;
}

void MediaInfoProtocol::scheduleTurn() {
    if (CloseRequested()) return;
    if (!_nextTurn) {
        auto loop = shareLoop();
        if (!loop) return;
        _nextTurn = loop->resource<uvw::IdleHandle>();
        if (!_nextTurn) return;
        std::weak_ptr<BaseProtocol> weak = weak_from_this();
        _nextTurn->on<uvw::IdleEvent>([weak](uvw::IdleEvent&, uvw::IdleHandle& idle) {
            idle.stop();
            auto self = weak.lock();
            if (self) static_cast<MediaInfoProtocol&>(*self).workTurn();
        });
    }
    _nextTurn->start();
}

void MediaInfoProtocol::pauseReading() {
    if (_readingPaused) return;
    auto client = _client.lock();
    if (!client) return;
    client->stop();
    _readingPaused = true;
}

void MediaInfoProtocol::resumeReading() {
    if (!_readingPaused) return;
    _readingPaused = false;
    auto client = _client.lock();
    if (client) client->read();
}

}  // namespace orv
