#include "BaseProtocol.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "AppSetting.h"
#include "MediaInfoService.h"

namespace orv {

namespace {

uint64_t g_streamID = 0;

// Report calls go to the info service once it exists.
MediaInfoService* reports() { return MediaInfoService::Instance(); }

// Joins a directory and a file name with a slash, whether or not the
// directory already ends with one.
std::string joinPath(const std::string& dir, const std::string& name) {
    if (!dir.empty() && dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// A directory path that createdirectories creates whole.
std::string withTrailingSlash(const std::string& dir) {
    if (dir.empty() || dir.back() == '/') return dir;
    return dir + "/";
}

}  // namespace

std::string epochMillisText() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

BaseProtocol::BaseProtocol(std::shared_ptr<uvw::Loop> loop, std::shared_ptr<uvw::TCPHandle> client,
                           const std::string& serviceName)
    : _streamID(g_streamID++), _loop(loop), _client(client), _serviceName(serviceName) {
    _streamInfo.targetID = std::to_string(_streamID);
    const std::string& streamDir = AppSetting::Instance()->streamDir;
    std::string id = std::to_string(_streamID);
    _saveFilePathRecv = joinPath(streamDir, "recv_" + id + "_" + getTimeFileStr() + ".log");
    _saveFilePathSend = joinPath(streamDir, "send_" + id + "_" + getTimeFileStr() + ".log");
    createdirectories(withTrailingSlash(streamDir));
    BaseProtocol::UpdateActiveTime();
    // The loop's clock counts from boot: a clock at 0 would make a new
    // connection look stalled at its first check.
    if (loop) _progressTime = loop->now();
}

BaseProtocol::~BaseProtocol() {
    LogLevel leftOutLevel = LogVerbose;
    const uint64_t leftOut = _logLimiter.takeLeftOut(leftOutLevel);
    if (leftOut > 0) writeLeftOutLine(leftOut, leftOutLevel);
    if (logVerboseConsole.enabled()) {
        BaseProtocol::alogv(_serviceName + " client free.", __FILE__, __LINE__, __FUNCTION__);
    }
    if (_fileRecv.is_open()) _fileRecv.close();
    if (_fileSend.is_open()) _fileSend.close();
}

std::shared_ptr<uvw::TCPHandle> BaseProtocol::shareClient() {
    auto client = _client.lock();
    if (!client) loge("TCPHandle is nullptr");
    return client;
}

std::shared_ptr<uvw::Loop> BaseProtocol::shareLoop() {
    auto loop = _loop.lock();
    if (!loop) loge("Loop is nullptr");
    return loop;
}

void BaseProtocol::UpdateAddress(const uvw::Addr& peer, const uvw::Addr& local) {
    _clientIp = peer.ip;
    _clientPort = static_cast<int>(peer.port);
    _thisIp = local.ip;
    _thisPort = static_cast<int>(local.port);
    _streamInfo.ip = peer.ip;
    _streamInfo.port = std::to_string(peer.port);
}

void BaseProtocol::OnRecvData(int len) { _readBytesAll += static_cast<uint64_t>(len); }

void BaseProtocol::UpdateConnectionFlag(int flag) {
    _lastDataUpdate2 = flag != 0;
    if (_lastDataUpdate2) UpdateActiveTime();
}

bool BaseProtocol::ClearWriteBuffer() {
    int64_t kept = 0;
    std::deque<BaseWriteBuffer> replies;
    for (BaseWriteBuffer& queued : _listWriteBuffer) {
        if (!queued.forced) continue;
        kept += static_cast<int64_t>(queued.data.size());
        replies.push_back(std::move(queued));
    }
    _listWriteBuffer.swap(replies);
    _writeBufferSize = kept;
    return false;
}

void BaseProtocol::SaveData(bool enable) {
    if (enable == _saveData) return;
    _saveData = enable;
    if (!enable) {
        _fileRecv.close();
        _fileSend.close();
        return;
    }
    _fileRecv.open(_saveFilePathRecv, std::ios::binary | std::ios::app);
    if (!_fileRecv.is_open()) ALOGE("Failed to open data file:" << _saveFilePathRecv);
    _fileSend.open(_saveFilePathSend, std::ios::binary | std::ios::app);
    if (!_fileSend.is_open()) ALOGE("Failed to open data file:" << _saveFilePathSend);
}

void BaseProtocol::OnData(char* data, int len) {
    if (_saveData && _fileRecv.is_open() && len > 0) {
        _fileRecv.write(data, len);
        _fileRecv.flush();
    }
    auto loop = shareLoop();
    if (loop) _lastDataTime = loop->now();
}

void BaseProtocol::OnAlloc(uv_buf_t*, int) {}

int64_t BaseProtocol::ReadBufferMax() { return AppSetting::Instance()->readbufferMax; }

void BaseProtocol::refuseReadBuffer() {
    int savedErrno = errno;
    // Reported as the line of the OnAlloc override this helper serves.
    if (logErrConsole.enabled()) {
        aloge("Read buffer full:" + std::to_string(savedErrno), __FILE__, __LINE__, "OnAlloc");
    }
    _streamInfo.message = "Buffer full(r)!";
    Close();
}

int BaseProtocol::TakeLengthPrefixedFrame(const std::vector<char>& buffer, int filled, int& offset,
                                          std::string& body) {
    if (offset < 0 || filled - offset < 4) return -1;
    uint64_t length = ReadUint32BE(buffer.data() + offset);
    uint64_t frameLength = 4 + length;
    if (static_cast<uint64_t>(filled - offset) < frameLength) return -2;
    body.assign(buffer.data() + offset + 4, static_cast<size_t>(length));
    offset += static_cast<int>(frameLength);
    return 0;
}

void BaseProtocol::OnConnection() {
    ALOGD(_serviceName << " client OnConnection.");
    _streamInfo.state = "0";
    _streamInfo.timestampStart = epochMillisText();
    if (reports()) reports()->sendFlowInfo(_streamInfo);
}

void BaseProtocol::OnReady() {
    ALOGD(_serviceName << " client OnReady.");
    _streamInfo.state = "1";
    if (reports()) reports()->sendFlowInfo(_streamInfo);
}

void BaseProtocol::OnClose() {
    ALOGD(_serviceName << " client OnClose, write2client:" << _writeBytesAll << ", read4client:" << _readBytesAll);
    _streamInfo.state = "2";
    _streamInfo.sendBytes = std::to_string(_writeBytesAll);
    _streamInfo.recvBytes = std::to_string(_readBytesAll);
    _streamInfo.timestampEnd = epochMillisText();
    if (!reports()) return;
    reports()->sendFlowInfo(_streamInfo);
    if (_streamInfo.targetType != "0") {
        reports()->sendUserEnd(_streamInfo);
    } else {
        reports()->sendDeviceEnd(_streamInfo);
    }
}

void BaseProtocol::OnError(const uvw::ErrorEvent& event) {
    if (event.code() == 104 || event.code() == -104) return;
    _streamInfo.message = "connect error:" + std::to_string(event.code()) + " " + event.name() + " " + event.what();
    ALOGE("client(" << _serviceName << ") error=" << event.code() << ",name=" << event.name()
                    << ",waht=" << event.what());
}

void BaseProtocol::OnEnd() { _streamInfo.message = "connect end!"; }

void BaseProtocol::OnConnectTimeout(const std::string& ip, int port, uint64_t limitMilli) {
    _streamInfo.message = "connect timeout";
    ALOGE("client(" << _serviceName << ") connect to " << ip << ":" << port << " not completed in " << limitMilli
                    << " ms, given up");
}

int BaseProtocol::Write(const char* data, int len, bool force) {
    if (len < 0) return -1;
    iovec piece{const_cast<char*>(data), static_cast<size_t>(len)};
    return WriteV(&piece, 1, force);
}

int BaseProtocol::WriteV(const iovec* list, int count, bool force) { return queueWrite(list, count, force, true); }

int BaseProtocol::WriteWhole(const iovec* list, int count) { return queueWrite(list, count, true, false); }

int BaseProtocol::queueWrite(const iovec* list, int count, bool force, bool bounded) {
    if (count < 0 || (count > 0 && list == nullptr)) return -1;
    int64_t total = 0;
    for (int i = 0; i < count; ++i) total += static_cast<int64_t>(list[i].iov_len);
    if (total > INT32_MAX) return -1;
    if (_writesRefused) return -3;
    if (!force && _writeBufferSize + total > kWriteBacklogLimit) return -3;
    if (force && bounded && _writeBufferSize + total > kForcedBacklogCeiling) {
        refuseWrites(total);
        return -3;
    }
    if (total == 0) return 0;

    size_t written = writeDirect(list, count);
    if (written == static_cast<size_t>(total)) return static_cast<int>(total);

    _listWriteBuffer.emplace_back();
    _listWriteBuffer.back().forced = force;
    std::vector<char>& bytes = _listWriteBuffer.back().data;
    bytes.reserve(static_cast<size_t>(total) - written);
    for (int i = 0; i < count; ++i) {
        const char* piece = static_cast<const char*>(list[i].iov_base);
        size_t length = list[i].iov_len;
        size_t skipped = std::min(written, length);
        written -= skipped;
        bytes.insert(bytes.end(), piece + skipped, piece + length);
    }
    _writeBufferSize += static_cast<int64_t>(bytes.size());

    auto client = shareClient();
    if (client && client->writeQueueSize() == 0) writeOneBuffer();
    return static_cast<int>(total);
}

bool BaseProtocol::peerProgress(uint64_t& taken, int64_t& waiting) {
    auto client = _client.lock();
    if (!client) return false;
    // libuv counts the bytes of a write in flight that the socket has not
    // taken yet; the socket counts those it holds that the peer has not
    // acknowledged. The kernel's buffers can hold megabytes, and it wakes a
    // writer only once much of them is free, so what the socket takes shows
    // a slow reader only in rare steps; what the peer acknowledges shows it
    // as it reads.
    const int64_t unwritten = static_cast<int64_t>(client->writeQueueSize());
    int unacknowledged = 0;
    uv_os_fd_t fd = -1;
    if (uv_fileno(reinterpret_cast<const uv_handle_t*>(client->raw()), &fd) != 0 ||
        ioctl(fd, SIOCOUTQ, &unacknowledged) != 0) {
        unacknowledged = 0;
    }
    unacknowledged = std::max(0, unacknowledged);
    const uint64_t handed = _writeBytesAll + static_cast<uint64_t>(std::max<int64_t>(0, _writedBufferSize - unwritten));
    taken = handed - std::min<uint64_t>(handed, static_cast<uint64_t>(unacknowledged));
    waiting = _writeBufferSize + unwritten + unacknowledged;
    return true;
}

void BaseProtocol::RestartProgressClock() {
    auto loop = _loop.lock();
    if (!loop) return;
    uint64_t taken = 0;
    int64_t waiting = 0;
    if (peerProgress(taken, waiting)) _takenAtProgress = taken;
    _receivedAtProgress = _readBytesAll;
    _progressTime = loop->now();
}

bool BaseProtocol::WriteStalled(uint64_t limitMilli) {
    auto loop = _loop.lock();
    uint64_t taken = 0;
    int64_t waiting = 0;
    if (!loop || !peerProgress(taken, waiting)) return false;
    const uvw::Loop::Time now = loop->now();
    // A peer that answers is alive, however slowly it reads: its window may
    // stay shut for long while it works through what it holds.
    if (waiting <= 0 || taken != _takenAtProgress || _readBytesAll != _receivedAtProgress) {
        _takenAtProgress = taken;
        _receivedAtProgress = _readBytesAll;
        _progressTime = now;
        return false;
    }
    return now - _progressTime > limitMilli;
}

void BaseProtocol::refuseWrites(int64_t pending) {
    if (_writesRefused) return;
    _writesRefused = true;
    ALOGE(_serviceName << ">Write buffer full, peer not reading: queued " << _writeBufferSize << ", in flight "
                       << _writedBufferSize << ", refused " << pending);
    _streamInfo.message = "Buffer full(w)!";
    Close();
}

size_t BaseProtocol::writeDirect(const iovec* list, int count) {
    // The first completed write of a connection is reported from the write
    // callback, after what the caller does next; and nothing may overtake
    // bytes that are queued or in flight.
    if (_firstFrameSend || !_listWriteBuffer.empty() || !_listWritedBuffer.empty()) return 0;
    auto client = _client.lock();
    if (!client) return 0;
    uv_buf_t bufs[kDirectWritePieces];
    if (count > kDirectWritePieces) return 0;
    unsigned int used = 0;
    for (int i = 0; i < count; ++i) {
        if (list[i].iov_len == 0) continue;
        bufs[used++] = uv_buf_init(static_cast<char*>(list[i].iov_base), static_cast<unsigned int>(list[i].iov_len));
    }
    int result = client->tryWrite(bufs, used);
    if (result <= 0) return 0;
    size_t written = static_cast<size_t>(result);
    _writeBytesAll += written;
    if (_saveData && _fileSend.is_open()) {
        size_t left = written;
        for (unsigned int i = 0; i < used && left > 0; ++i) {
            size_t part = std::min(left, static_cast<size_t>(bufs[i].len));
            _fileSend.write(bufs[i].base, static_cast<std::streamsize>(part));
            left -= part;
        }
        _fileSend.flush();
    }
    return written;
}

void BaseProtocol::writeOneBuffer() {
    if (_writeBufferSize <= 0 || _listWriteBuffer.empty()) return;
    _listWritedBuffer.push_back(std::move(_listWriteBuffer.front()));
    _listWriteBuffer.pop_front();
    BaseWriteBuffer& inFlight = _listWritedBuffer.back();
    int64_t size = static_cast<int64_t>(inFlight.data.size());
    _writeBufferSize -= size;
    _writedBufferSize += size;
    auto client = shareClient();
    if (!client) {
        ALOGE("");
        return;
    }
    client->write(inFlight.data.data(), static_cast<unsigned int>(inFlight.data.size()));
}

void BaseProtocol::OnWrite(const uvw::WriteEvent&) {
    if (_listWritedBuffer.empty()) return;
    BaseWriteBuffer done = std::move(_listWritedBuffer.front());
    _listWritedBuffer.pop_front();
    int64_t size = static_cast<int64_t>(done.data.size());
    _writedBufferSize -= size;
    _writeBytesAll += static_cast<uint64_t>(size);
    if (_saveData && _fileSend.is_open()) {
        _fileSend.write(done.data.data(), static_cast<std::streamsize>(size));
        _fileSend.flush();
    }
    if (_firstFrameSend) sendUserStartReport();
    writeOneBuffer();
}

void BaseProtocol::sendUserStartReport() {
    _streamInfo.timestampStartData = epochMillisText();
    if (_streamInfo.targetType != "0" && reports()) reports()->sendUserStart(_streamInfo);
    _firstFrameSend = false;
}

void BaseProtocol::Close() {
    _closeRequested = true;
    auto client = shareClient();
    if (client) client->close();
}

bool BaseProtocol::CloseRequested() {
    if (_closeRequested) return true;
    auto client = _client.lock();
    return !client || client->closing();
}

void BaseProtocol::SetTimeoutValue(int ms) { _timeoutMilli = static_cast<uint64_t>(static_cast<int64_t>(ms)); }

int BaseProtocol::GetTimeoutValue() { return static_cast<int>(_timeoutMilli); }

void BaseProtocol::UpdateActiveTime() {
    auto loop = shareLoop();
    if (loop) _lastActiveTime = loop->now();
}

bool BaseProtocol::CheckTimeout(int ms) {
    if (ms < 0) ms = static_cast<int32_t>(_timeoutMilli);
    if (ms < 0) return false;
    auto loop = _loop.lock();
    if (!loop) return false;
    uvw::Loop::Time now = loop->now();
    uvw::Loop::Time elapsed = now - _lastActiveTime;
    if (elapsed <= static_cast<uvw::Loop::Time>(ms)) return false;
    _streamInfo.message = std::string("Timeout ") + "other";
    ALOGE(_serviceName << ">timeout last active=" << _lastActiveTime << ";last data=" << _lastDataTime
                       << ";now=" << now << ", timeoutMilli=" << ms << ", last connection1:" << _lastDataUpdate
                       << ", last connection1:" << _lastDataUpdate2);
    return true;
}

bool BaseProtocol::allowEnabledPeerLine(const Log& logger) {
    uint64_t leftOut = 0;
    LogLevel leftOutLevel = LogVerbose;
    if (!_logLimiter.allow(SteadyMillis(), logger.level(), leftOut, leftOutLevel)) return false;
    if (leftOut > 0) writeLeftOutLine(leftOut, leftOutLevel);
    return true;
}

void BaseProtocol::writeLeftOutLine(uint64_t count, LogLevel level) {
    const std::string message = "left out " + std::to_string(count) + " log lines of this connection";
    if (level >= LogInfo) {
        aloge(message, __FILE__, __LINE__, __FUNCTION__);
    } else if (level >= LogDebug) {
        alogd(message, __FILE__, __LINE__, __FUNCTION__);
    } else {
        alogv(message, __FILE__, __LINE__, __FUNCTION__);
    }
}

void BaseProtocol::writeConnectionLine(Log& logger, const char* head, const std::string& message,
                                       const std::string& file, int line, const std::string& function) {
    if (!logger.enabled()) return;
    // Messages carry text of the peer: none of it may break or forge a line.
    logger << head << "[" << _thisPort << "] [" << _clientIp << ":" << _clientPort << "] ["
           << logger.filtersFileName(file) << ":" << line << "] " << function << "(): >>>> "
           << LogLineText(message) << logEndl;
}

void BaseProtocol::alogd(const std::string& message, const std::string& file, int line,
                         const std::string& function) {
    std::string head = "\x1b[0mD " + getTimeStr() + " ";
    writeConnectionLine(logDebugConsole, head.c_str(), message, file, line, function);
}

void BaseProtocol::alogv(const std::string& message, const std::string& file, int line,
                         const std::string& function) {
    std::string head = "\x1b[0mV " + getTimeStr() + " ";
    writeConnectionLine(logVerboseConsole, head.c_str(), message, file, line, function);
}

void BaseProtocol::aloge(const std::string& message, const std::string& file, int line,
                         const std::string& function) {
    std::string head = "\x1b[31mE " + getTimeStr() + " \x1b[0m";
    writeConnectionLine(logErrConsole, head.c_str(), message, file, line, function);
}

}  // namespace orv
