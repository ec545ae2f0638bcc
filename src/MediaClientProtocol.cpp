#include "MediaClientProtocol.h"

#include <sys/uio.h>

#include <algorithm>
#include <cstring>

#include "Rtp808FrameParser.h"

namespace orv {

namespace {

// Bytes of the length in front of every request.
constexpr uint64_t kRequestHeadLen = 4;
// Requests of at most this many bytes ("{}" and shorter) are skipped.
constexpr uint64_t kEmptyRequestLen = 2;

}  // namespace

MediaClientProtocol::MediaClientProtocol(std::shared_ptr<uvw::Loop> loop, std::shared_ptr<uvw::TCPHandle> tcp,
                                         const std::string& serviceName)
    : IMediaClientConnection(std::move(loop), std::move(tcp), serviceName) {
    _streamInfo.targetType = "2";
    // App clients speak requests from their first byte: there is no handshake.
    _status = SEND_HANDSHAKE;
}

MediaClientProtocol::~MediaClientProtocol() = default;

void MediaClientProtocol::alogd(const std::string& message, const std::string& file, int line,
                                const std::string& function) {
    BaseProtocol::alogd("[" + _url + "]" + message, file, line, function);
}

void MediaClientProtocol::aloge(const std::string& message, const std::string& file, int line,
                                const std::string& function) {
    BaseProtocol::aloge("[" + _url + "]" + message, file, line, function);
}

void MediaClientProtocol::alogv(const std::string& message, const std::string& file, int line,
                                const std::string& function) {
    BaseProtocol::alogv("[" + _url + "]" + message, file, line, function);
}

int MediaClientProtocol::parse(int) {
    return cutFrames([this](int offset) { return parseWebSocketHead(offset); },
                     [this](int& offset) { parseWebSocketBody(offset); });
}

int MediaClientProtocol::parseWebSocketHead(int offset) {
    const uint64_t held = static_cast<uint64_t>(_readParam.second - offset);
    if (held < kRequestHeadLen) return -2;
    const uint64_t length = ReadUint32BE(reinterpret_cast<const char*>(_readParam.first.data()) + offset);
    // Refused before its bytes are buffered: a longer request would only pin
    // memory and parsing time.
    const int64_t largestFramed = ReadBufferMax() - static_cast<int64_t>(kRequestHeadLen);
    if (refuseLongRequest(length, static_cast<uint64_t>(std::max<int64_t>(0, largestFramed)))) return -1;
    if (held < kRequestHeadLen + length) return -2;
    _currentDataLen = length;
    return 0;
}

void MediaClientProtocol::parseWebSocketBody(int& offset) {
    const uint64_t length = _currentDataLen;
    const char* request = reinterpret_cast<const char*>(_readParam.first.data()) + offset + kRequestHeadLen;
    // Past the frame before the request runs: offset then stands whatever it leads to.
    offset += static_cast<int>(kRequestHeadLen + length);
    if (length > kEmptyRequestLen) onMessage(std::string(request, length));
}

int MediaClientProtocol::recvHandShakeData() {
    _status = PARSE_HEAD_COMPLETED;
    return 0;
}

int MediaClientProtocol::sendHandShakeData() {
    _status = SEND_HANDSHAKE;
    return 0;
}

int MediaClientProtocol::writeData(char* data, int len) {
    if (data == nullptr || len < 0) return -1;
    int filtered = preWriteData(data, len);
    if (filtered != 0) return filtered;
    int queued = writeFramed(data, static_cast<uint32_t>(len), false);
    postWriteData(data, len);
    // Playback loses only the frame at hand; live media gives up the whole
    // backlog so that the player catches up with the terminal.
    if (queued != -3 || _isPlayback) return queued;
    ALOGD_LIMITED(_serviceName << "> WriteV buffer is full, data len: " << (len + 4) << ", buffer size: "
                               << _writeBufferSize);
    ClearRtpBuffer();
    return queued;
}

void MediaClientProtocol::sendMessage(const char* json, int len) {
    if (json == nullptr || len < 0) return;
    std::string text(json, strnlen(json, static_cast<size_t>(len)));
    int size = 0;
    std::unique_ptr<uint8_t[]> packet = Rtp808FrameParser::encodeMessage(text, size);
    if (!packet) return;
    writeFramed(reinterpret_cast<const char*>(packet.get()), static_cast<uint32_t>(size), true);
}

int MediaClientProtocol::writeFramed(const char* body, uint32_t len, bool force) {
    char length[4];
    WriteUint32BE(length, len);
    iovec pieces[4] = {{const_cast<char*>(kxtm_Client_Head), sizeof(kxtm_Client_Head)},
                       {length, sizeof(length)},
                       {const_cast<char*>(body), len},
                       {const_cast<char*>(kxtm_Client_Tail), sizeof(kxtm_Client_Tail)}};
    return WriteV(pieces, 4, force);
}

}  // namespace orv
