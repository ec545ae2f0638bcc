#include "BaseProtocol.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "AppSetting.h"
#include "ClosingSocket.h"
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

// A write that goes out even when the media around it is dropped: a reply,
// a pong, or the rest of one the peer has the start of.
bool mustFollow(const BaseWriteBuffer& buffer) { return buffer.forced || buffer.urgent || buffer.dataOffset > 0; }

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
        if (!mustFollow(queued)) continue;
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

void BaseProtocol::refuseReadBuffer(int held) {
    // Reported as the line of the OnAlloc override this helper serves.
    ORV_LIMITED_LINE(AllowPeerLine, logErrConsole,
                     aloge("Read buffer full:message longer than " + std::to_string(held) +
                               " bytes (setting:buffer.read.max)",
                           __FILE__, __LINE__, "OnAlloc"));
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
    NoteLeftOutLines();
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
    ALOGE_LIMITED("client(" << _serviceName << ") error=" << event.code() << ",name=" << event.name()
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

namespace {

// The total length of a gather list, or -1 when the list is no valid one or
// its total does not fit an int.
int64_t totalLength(const iovec* list, int count) {
    if (count < 0 || (count > 0 && list == nullptr)) return -1;
    int64_t total = 0;
    for (int i = 0; i < count; ++i) total += static_cast<int64_t>(list[i].iov_len);
    return total > INT32_MAX ? -1 : total;
}

}  // namespace

int BaseProtocol::queueWrite(const iovec* list, int count, bool force, bool bounded) {
    const int64_t total = totalLength(list, count);
    if (total < 0) return -1;
    if (_writesRefused) return -3;
    // Past the limit only a write that finds nothing queued, and no larger
    // than the largest read buffer, is taken: a peer that reads gets any
    // message a peer may send, one that does not read holds no more than
    // the limit and one such message.
    const bool aloneAndReadable = _writeBufferSize == 0 && total <= ReadBufferMax();
    if (!force && _writeBufferSize + total > kWriteBacklogLimit && !aloneAndReadable) return -3;
    if (force && bounded && _writeBufferSize + total > kForcedBacklogCeiling) {
        refuseWrites(total);
        return -3;
    }
    if (total == 0) return 0;

    size_t written = writeDirect(list, count);
    if (written == static_cast<size_t>(total)) return static_cast<int>(total);
    BaseWriteBuffer& queued = queueCopy(list, count, written, false);
    queued.forced = force;
    queued.dataOffset = static_cast<int>(written);
    handOverIfIdle();
    return static_cast<int>(total);
}

int BaseProtocol::WriteUrgent(const iovec* list, int count) {
    const int64_t total = totalLength(list, count);
    if (total < 0) return -1;
    if (_writesRefused) return -3;
    if (total == 0) return 0;
    size_t written = writeDirect(list, count);
    if (written == static_cast<size_t>(total)) return static_cast<int>(total);
    if (!_listWriteBuffer.empty() && _listWriteBuffer.front().urgent) {
        _writeBufferSize -= static_cast<int64_t>(_listWriteBuffer.front().data.size());
        _listWriteBuffer.pop_front();
    }
    BaseWriteBuffer& queued = queueCopy(list, count, written, true);
    // A message the socket took in part must go on whole: nothing replaces it.
    queued.urgent = written == 0;
    queued.dataOffset = static_cast<int>(written);
    handOverIfIdle();
    return static_cast<int>(total);
}

BaseWriteBuffer& BaseProtocol::queueCopy(const iovec* list, int count, size_t skipped, bool atFront) {
    if (atFront) {
        _listWriteBuffer.emplace_front();
    } else {
        _listWriteBuffer.emplace_back();
    }
    BaseWriteBuffer& queued = atFront ? _listWriteBuffer.front() : _listWriteBuffer.back();
    std::vector<char>& bytes = queued.data;
    size_t total = 0;
    for (int i = 0; i < count; ++i) total += list[i].iov_len;
    bytes.reserve(total - std::min(total, skipped));
    for (int i = 0; i < count; ++i) {
        const char* piece = static_cast<const char*>(list[i].iov_base);
        size_t length = list[i].iov_len;
        size_t skip = std::min(skipped, length);
        skipped -= skip;
        bytes.insert(bytes.end(), piece + skip, piece + length);
    }
    _writeBufferSize += static_cast<int64_t>(bytes.size());
    return queued;
}

void BaseProtocol::handOverIfIdle() {
    if (_listWriteBuffer.empty()) return;
    auto client = shareClient();
    if (client && client->writeQueueSize() == 0) writeOneBuffer();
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
    ALOGE_LIMITED(_serviceName << ">Write buffer full, peer not reading: queued " << _writeBufferSize
                               << ", in flight " << _writedBufferSize << ", refused " << pending);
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
    // While the socket still writes a later buffer, the next one waits in the
    // queue, where an urgent write can still go ahead of it.
    handOverIfIdle();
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

void BaseProtocol::CloseAfterWrites(const std::string& last) {
    auto client = _client.lock();
    if (!_closeRequested && client && !client->closing()) {
        // A peer that has stopped reading gets nothing more than the end of
        // what it was being sent.
        if (_writesRefused) _listWriteBuffer.clear();
        std::vector<char> rest = takeLastWrites(client->writeQueueSize());
        rest.insert(rest.end(), last.begin(), last.end());
        ClosingSocket::TakeOver(*client, std::move(rest), kClosingLingerMilli);
    }
    BaseProtocol::Close();
}

std::vector<char> BaseProtocol::takeLastWrites(size_t unwritten) {
    std::vector<char> rest;
    auto append = [&rest](const std::vector<char>& bytes, size_t from) {
        rest.insert(rest.end(), bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end());
    };
    // The socket has taken the first `taken` bytes of the buffers in flight;
    // the buffer it has begun is finished, one it has not begun goes only if
    // it must.
    size_t taken = static_cast<size_t>(std::max<int64_t>(0, _writedBufferSize - static_cast<int64_t>(unwritten)));
    for (const BaseWriteBuffer& inFlight : _listWritedBuffer) {
        const size_t size = inFlight.data.size();
        if (taken >= size) {
            taken -= size;
            continue;
        }
        if (taken > 0 || mustFollow(inFlight)) append(inFlight.data, taken);
        taken = 0;
    }
    for (const BaseWriteBuffer& queued : _listWriteBuffer) {
        if (mustFollow(queued)) append(queued.data, 0);
    }
    _listWriteBuffer.clear();
    _writeBufferSize = 0;
    return rest;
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
    // Every player that never joins a live stream times out: one line each.
    ALOGE_LIMITED(_serviceName << ">timeout last active=" << _lastActiveTime << ";last data=" << _lastDataTime
                               << ";now=" << now << ", timeoutMilli=" << ms << ", last connection1:"
                               << _lastDataUpdate << ", last connection1:" << _lastDataUpdate2);
    return true;
}

void BaseProtocol::writePeerSourceLine(LogLevel level, const std::string& message) {
    if (level >= LogInfo) {
        aloge(message, __FILE__, __LINE__, __FUNCTION__);
    } else if (level >= LogDebug) {
        alogd(message, __FILE__, __LINE__, __FUNCTION__);
    } else {
        alogv(message, __FILE__, __LINE__, __FUNCTION__);
    }
}

// The line's prefix names the connection.
std::string BaseProtocol::peerSourceName() const { return "this connection"; }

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
