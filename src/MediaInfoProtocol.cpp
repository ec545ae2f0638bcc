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

// The work of a command beyond its text: a listing writes every stream of
// the services it names, a dump switch looks through all of them.
int commandWork(const JsonCommand& command) {
    auto streams = [](BaseService* service) { return service ? static_cast<int>(service->Clients().size()) : 0; };
    switch (integerValue(command.msgID)) {
        case ECOMMANDID_SELECTSTREAM: {
            const int mask = integerValue(cJSON_GetObjectItem(command.body, "target"));
            return ((mask & 1) ? streams(webPlayerService()) : 0) + ((mask & 2) ? streams(terminalService()) : 0) +
                   ((mask & 4) ? streams(appPlayerService()) : 0);
        }
        case ECOMMANDID_SAVESTREAM:
            return (streams(terminalService()) + streams(webPlayerService()) + streams(appPlayerService())) / 64;
        default: return 0;
    }
}

}  // namespace

std::shared_ptr<InfoWorkQueue> InfoWorkQueue::ForLoop(const std::shared_ptr<uvw::Loop>& loop) {
    static std::weak_ptr<InfoWorkQueue> current;
    auto queue = current.lock();
    // Its idle handle keeps its loop alive, so no other loop has that address.
    if (queue && queue->_loopRaw == loop.get()) return queue;
    queue = std::make_shared<InfoWorkQueue>(loop);
    current = queue;
    return queue;
}

InfoWorkQueue::InfoWorkQueue(const std::shared_ptr<uvw::Loop>& loop) : _loopRaw(loop.get()) {
    _turn = loop->resource<uvw::IdleHandle>();
    if (!_turn) return;
    // A closed idle handle publishes nothing more, and the destructor closes it.
    _turn->on<uvw::IdleEvent>([this](uvw::IdleEvent&, uvw::IdleHandle& idle) {
        idle.stop();
        runTurn();
    });
}

InfoWorkQueue::~InfoWorkQueue() {
    if (_turn) _turn->close();
}

void InfoWorkQueue::Add(const std::shared_ptr<MediaInfoProtocol>& connection) {
    _waiting.push_back(connection);
    if (_turn) _turn->start();
}

void InfoWorkQueue::runTurn() {
    int left = kWorkPerTurn;
    bool first = true;
    // Commands that did not fit: they run first in the next turn, in order.
    std::deque<std::weak_ptr<MediaInfoProtocol>> deferred;
    while (left > 0 && !_waiting.empty()) {
        std::shared_ptr<MediaInfoProtocol> connection = _waiting.front().lock();
        _waiting.pop_front();
        if (!connection) continue;
        bool ran = false;
        left -= connection->workOne(left, first, ran);
        first = false;
        if (!ran && connection->hasWork()) {
            deferred.push_back(connection);
            continue;
        }
        // Back in the queue behind the others if it has more.
        connection->_queued = false;
        connection->afterWork();
    }
    _waiting.insert(_waiting.begin(), deferred.begin(), deferred.end());
    if (!_waiting.empty() && _turn) _turn->start();
}

MediaInfoProtocol::MediaInfoProtocol(std::shared_ptr<uvw::Loop> loop, std::shared_ptr<uvw::TCPHandle> tcp,
                                     const std::string& serviceName)
    : BaseProtocol(loop, tcp, serviceName), _work(InfoWorkQueue::ForLoop(loop)) {
    tcp->userAlloc(true);
}

MediaInfoProtocol::~MediaInfoProtocol() = default;

void MediaInfoProtocol::OnAlloc(uv_buf_t* buf, int) { AllocReadBuffer(_readParam.first, _readParam.second, buf); }

void MediaInfoProtocol::OnData(char*, int len) {
    // The time-out clock runs from the first byte of a frame held incomplete.
    if (_readParam.second == 0) UpdateActiveTime();
    _readParam.second += len;
    afterWork();
}

bool MediaInfoProtocol::CheckTimeout(int ms) {
    // A monitoring client that only listens stays; one that stopped in the
    // middle of a frame, or stopped reading the answers its frames wait
    // for, would pin its receive buffer for good.
    if (_readParam.second == 0 && !_held.held) return false;
    // A command held for the answers before it waits on the peer's reading:
    // one that reads them, however slowly, stays.
    const uint64_t limit = ms < 0 ? _timeoutMilli : static_cast<uint64_t>(ms);
    if (_waitingForWrites && !WriteStalled(limit)) {
        UpdateActiveTime();
        return false;
    }
    return BaseProtocol::CheckTimeout(ms);
}

void MediaInfoProtocol::OnWrite(const uvw::WriteEvent& event) {
    BaseProtocol::OnWrite(event);
    if (!_waitingForWrites || !nothingWaitingToBeWritten()) return;
    _waitingForWrites = false;
    afterWork();
}

void MediaInfoProtocol::afterWork() {
    if (CloseRequested()) return;
    if (!_held.held && refuseOversizedFrame()) return;
    if (_held.held || completeFrameHeld()) {
        pauseReading();
        if (_waitingForWrites || _queued || !_work) return;
        _queued = true;
        _work->Add(std::static_pointer_cast<MediaInfoProtocol>(shared_from_this()));
        return;
    }
    // Only an incomplete frame, if anything, is left: read on.
    DropConsumed(_readParam.first, _readParam.second, _frameStart);
    _frameStart = 0;
    resumeReading();
}

bool MediaInfoProtocol::hasWork() {
    return !CloseRequested() && !_waitingForWrites && (_held.held || completeFrameHeld());
}

int MediaInfoProtocol::workOne(int left, bool first, bool& ran) {
    ran = false;
    if (CloseRequested()) return 0;
    int spent = 0;
    if (!_held.held) {
        if (refuseOversizedFrame() || !completeFrameHeld()) return 0;
        parseNext();
        spent = 1 + static_cast<int>(_held.text.size() / 256);
    }
    if (_held.parsed == 0 && integerValue(_held.command.msgID) == ECOMMANDID_SELECTSTREAM) {
        takeWaitingReports();
        // Built now, the answer would be refused behind what is queued.
        if (!nothingWaitingToBeWritten()) {
            _waitingForWrites = true;
            return spent;
        }
    }
    if (!first && _held.cost > left - spent) return spent;
    spent += _held.cost;
    parseQORACommand();
    ran = true;
    UpdateActiveTime();
    return spent;
}

void MediaInfoProtocol::parseNext() {
    int offset = _frameStart;
    _held = HeldCommand();
    TakeLengthPrefixedFrame(_readParam.first, _readParam.second, offset, _held.text);
    _frameStart = offset;
    _held.held = true;
    _held.parsed = ParseJsonCommand(_held.text.c_str(), _held.command, _held.problem);
    _held.cost = _held.parsed == 0 ? commandWork(_held.command) : 0;
}

bool MediaInfoProtocol::refuseOversizedFrame() {
    if (_readParam.second - _frameStart < 4) return false;
    const uint32_t length = ReadUint32BE(_readParam.first.data() + _frameStart);
    if (length <= kMaxCommandBytes) return false;
    ALOGE_LIMITED(_serviceName << ">Command of " << length << " bytes refused, the largest taken is "
                               << kMaxCommandBytes << " bytes");
    Close();
    return true;
}

void MediaInfoProtocol::parseQORACommand() {
    HeldCommand command = std::move(_held);
    _held = HeldCommand();
    LOGD_LIMITED("executeQORACommand:" << LogText(command.text));
    int result = executeQORACommand(command.parsed, command.command, command.problem);
    if (result != 0) LOGE_LIMITED("fail parse command:" << LogText(command.text));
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
    if (result == -3 && !force) refuseNonReader(len);
    return result;
}

void MediaInfoProtocol::TakeReports(const std::string& batch, uint64_t batchStart) {
    const uint64_t batchEnd = batchStart + batch.size();
    if (_reportsTaken >= batchEnd) return;
    const size_t from = _reportsTaken > batchStart ? static_cast<size_t>(_reportsTaken - batchStart) : 0;
    _reportsTaken = batchEnd;
    // Refused for a full backlog, the connection is closed (see Write).
    Write(batch.data() + from, static_cast<int>(batch.size() - from), false);
}

void MediaInfoProtocol::takeWaitingReports() {
    if (MediaInfoService::Instance()) MediaInfoService::Instance()->HandReportsTo(*this);
}

void MediaInfoProtocol::SendMessage(const std::string& json) {
    takeWaitingReports();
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
        refuseNonReader(size);
        return;
    }
    ALOGE_LIMITED(_serviceName << ">Write buffer is full, data len: " << json.size()
                               << ", buffer size: " << _writeBufferSize);
    _streamInfo.message = "Buffer full(w)";
}

void MediaInfoProtocol::refuseNonReader(int64_t pending) {
    // What its socket still holds is of no use to it: the reset frees that
    // memory at once and tells the peer so.
    auto client = _client.lock();
    if (client && !client->closing()) client->resetOnClose();
    refuseWrites(pending);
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
