#include "MediaWebSocketProtocol.h"

#include <strings.h>
#include <sys/uio.h>

#include <cstring>

#include "AppSetting.h"
#include "CommonLog.h"
#include "ORVPublic.h"
#include "3rd/base64encode.h"
#include "3rd/sha1.h"

namespace orv {

namespace {

const char kWebSocketGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
const char kHandshakeHead[] =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ";
const char kHandshakeTail[] = "\r\n\r\n";
// The answer to an upgrade request that carries no key to accept.
const char kBadRequest[] = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
// Control frames carry at most this many payload bytes.
const uint64_t kMaxControlPayload = 125;
// Close status codes (RFC 6455, 7.4.1).
const uint16_t kCloseNormal = 1000;
const uint16_t kCloseGoingAway = 1001;
const uint16_t kCloseProtocolError = 1002;
const uint16_t kClosePolicyViolation = 1008;
const uint16_t kCloseTooBig = 1009;
const uint16_t kCloseServerError = 1011;

uint64_t readUint64BE(const uint8_t* p) {
    const char* bytes = reinterpret_cast<const char*>(p);
    return (static_cast<uint64_t>(ReadUint32BE(bytes)) << 32) | ReadUint32BE(bytes + 4);
}

// XORs the payload with the masking key in place, eight bytes at a time.
void unmask(uint8_t* payload, uint64_t n, const char mask[4]) {
    uint8_t key[8];
    for (int i = 0; i < 8; ++i) key[i] = static_cast<uint8_t>(mask[i & 3]);
    uint64_t keyWord;
    memcpy(&keyWord, key, sizeof(keyWord));
    uint64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t word;
        memcpy(&word, payload + i, sizeof(word));
        word ^= keyWord;
        memcpy(payload + i, &word, sizeof(word));
    }
    for (; i < n; ++i) payload[i] ^= key[i & 3];
}

// Payload lengths at or above this end the connection: the whole frame has
// to fit the largest receive buffer.
uint64_t payloadLimit() {
    int64_t limit = static_cast<int64_t>(AppSetting::Instance()->readbufferMax) - MediaWebSocketProtocol::kMaxClientHeader;
    return limit > 0 ? static_cast<uint64_t>(limit) : 0;
}

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// A header value without the blanks and tabs around it (RFC 7230, 3.2.4).
std::string trimmedValue(const std::string& value) {
    const size_t first = value.find_first_not_of(" \t");
    if (first == std::string::npos) return std::string();
    return value.substr(first, value.find_last_not_of(" \t") - first + 1);
}

// Header names are compared without regard to case (ASCII only).
bool sameHeaderName(const std::string& name, const char* expected) {
    const size_t length = strlen(expected);
    return name.size() == length && strncasecmp(name.data(), expected, length) == 0;
}

MediaWebSocketProtocol* connectionOf(http_parser* parser) {
    return static_cast<MediaWebSocketProtocol*>(parser->data);
}

}  // namespace

http_parser_settings MediaWebSocketProtocol::callbackSetting = [] {
    http_parser_settings settings;
    http_parser_settings_init(&settings);
    settings.on_url = &MediaWebSocketProtocol::onUrl;
    settings.on_header_field = &MediaWebSocketProtocol::onHeaderField;
    settings.on_header_value = &MediaWebSocketProtocol::onHeaderValue;
    settings.on_headers_complete = &MediaWebSocketProtocol::onHeadersComplete;
    return settings;
}();

MediaWebSocketProtocol::MediaWebSocketProtocol(std::shared_ptr<uvw::Loop> loop, std::shared_ptr<uvw::TCPHandle> tcp,
                                               const std::string& name)
    : IMediaClientConnection(std::move(loop), std::move(tcp), name) {
    _streamInfo.targetType = "1";
    http_parser_init(&_parser, HTTP_REQUEST);
    _parser.data = this;
}

MediaWebSocketProtocol::~MediaWebSocketProtocol() = default;

void MediaWebSocketProtocol::alogd(const std::string& message, const std::string& file, int line,
                                   const std::string& function) {
    BaseProtocol::alogd("[" + LogText(_url) + "]" + message, file, line, function);
}

void MediaWebSocketProtocol::aloge(const std::string& message, const std::string& file, int line,
                                   const std::string& function) {
    BaseProtocol::aloge("[" + LogText(_url) + "]" + message, file, line, function);
}

void MediaWebSocketProtocol::alogv(const std::string& message, const std::string& file, int line,
                                   const std::string& function) {
    BaseProtocol::alogv("[" + LogText(_url) + "]" + message, file, line, function);
}

// ---- Handshake ----

int MediaWebSocketProtocol::recvHandShakeData() {
    // The parser takes an empty buffer for the end of the stream.
    if (_readParam.second <= 0) return -2;
    char* bytes = reinterpret_cast<char*>(_readParam.first.data());
    const size_t filled = static_cast<size_t>(_readParam.second);
    http_parser_execute(&_parser, &callbackSetting, bytes, filled);
    // Every received byte counts as consumed, also bytes behind the request:
    // a client sends frames only once it has the answer.
    DropConsumed(_readParam.first, _readParam.second, _readParam.second);
    if (_status == PARSE_HEAD_COMPLETED) return _key.empty() ? refuseHandshake() : 0;
    if (HTTP_PARSER_ERRNO(&_parser) == HPE_OK) return -2;
    LOGE_LIMITED("ORVANTA_ASSERT_RETURN: " << -1);
    return -1;
}

int MediaWebSocketProtocol::refuseHandshake() {
    ALOGE_LIMITED("upgrade request without Sec-WebSocket-Key");
    // The refusal is no player start: its write is not reported as one.
    _firstFrameSend = false;
    Write(kBadRequest, static_cast<int>(sizeof(kBadRequest) - 1), false);
    return -1;
}

int MediaWebSocketProtocol::sendHandShakeData() {
    iovec pieces[3] = {
        {const_cast<char*>(kHandshakeHead), sizeof(kHandshakeHead) - 1},
        {const_cast<char*>(_key.data()), _key.size()},
        {const_cast<char*>(kHandshakeTail), sizeof(kHandshakeTail) - 1},
    };
    int result = WriteV(pieces, 3, false);
    if (result <= 0) return result;
    _status = SEND_HANDSHAKE;
    return result;
}

int MediaWebSocketProtocol::onUrl(http_parser* parser, const char* at, size_t length) {
    MediaWebSocketProtocol* self = connectionOf(parser);
    if (self->_status == WEBSOCKET_INIT) self->_url.append(at, length);
    return 0;
}

int MediaWebSocketProtocol::onHeaderField(http_parser* parser, const char* at, size_t length) {
    MediaWebSocketProtocol* self = connectionOf(parser);
    if (self->_status != WEBSOCKET_INIT) return 0;
    // A name after a value starts the next header.
    if (self->_inHeaderValue) self->finishHeader();
    self->_temp.append(at, length);
    return 0;
}

int MediaWebSocketProtocol::onHeaderValue(http_parser* parser, const char* at, size_t length) {
    MediaWebSocketProtocol* self = connectionOf(parser);
    if (self->_status != WEBSOCKET_INIT) return 0;
    self->_inHeaderValue = true;
    self->_headerValue.append(at, length);
    return 0;
}

int MediaWebSocketProtocol::onHeadersComplete(http_parser* parser) {
    MediaWebSocketProtocol* self = connectionOf(parser);
    if (self->_status != WEBSOCKET_INIT) return 1;
    if (self->_inHeaderValue) self->finishHeader();
    self->_status = PARSE_HEAD_COMPLETED;
    // The request has no body.
    return 1;
}

void MediaWebSocketProtocol::finishHeader() {
    onHeader(_temp, trimmedValue(_headerValue));
    _temp.clear();
    _headerValue.clear();
    _inHeaderValue = false;
}

void MediaWebSocketProtocol::onHeader(const std::string& name, const std::string& value) {
    if (sameHeaderName(name, "Sec-WebSocket-Key")) {
        // An empty key leaves nothing to accept: the request is refused.
        _key = value.empty() ? std::string() : acceptKey(value);
    } else if (sameHeaderName(name, "Sec-WebSocket-Version")) {
        _version = value;
    } else if (sameHeaderName(name, "X-Forwarded-For")) {
        std::string address = LogText(value);
        ALOGD_LIMITED("change ip :" << address);
        _clientIp = address;
    }
}

std::string MediaWebSocketProtocol::acceptKey(const std::string& key) {
    std::string text = key + kWebSocketGuid;
    char digest[21];
    SHA1(digest, text.data(), static_cast<int>(text.size()));
    char encoded[64] = {0};
    ptrdiff_t n = base64_encode(reinterpret_cast<const uint8_t*>(digest), 20, encoded);
    return std::string(encoded, static_cast<size_t>(n));
}

// ---- Frame reader ----
// Frames are cut where they lie in the receive buffer; a frame whose header
// or payload is not complete yet is read again from its start on the next read.

int MediaWebSocketProtocol::parse(int len) {
    if (len < 0) return -1;
    const int result = cutFrames([this](int offset) { return parseWebSocketHead(offset); },
                                 [this](int& offset) { parseWebSocketBody(offset); });
    answerLatestPing();
    return result;
}

void MediaWebSocketProtocol::answerLatestPing() {
    if (!_pingWaiting) return;
    _pingWaiting = false;
    if (CloseRequested()) return;
    sendPong(reinterpret_cast<const uint8_t*>(_latestPing.data()), static_cast<int>(_latestPing.size()));
}

int MediaWebSocketProtocol::parseWebSocketHead(int offset) {
    const uint8_t* frame = _readParam.first.data() + offset;
    const int held = _readParam.second - offset;
    if (held < 2) return -2;
    const uint8_t b0 = frame[0];
    const uint8_t b1 = frame[1];
    if ((b0 & 0x70) != 0 || (b1 & 0x80) == 0) {
        _streamInfo.message = "Error head!";
        return -1;
    }
    _currentOpcode = b0 & 0x0F;
    if (_currentOpcode == CLOSE) {
        _streamInfo.message = "Client shutdown!";
        ALOGD("_currentOpcode is close");
        // The close that follows answers it (closingMessage).
        return -1;
    }
    if (held < 6) return -2;
    const uint8_t length = b1 & 0x7F;
    int headerSize = 6;
    if (length == 126) {
        headerSize = 8;
        if (held < headerSize) return -2;
        _currentDataLen = ReadUint16BE(reinterpret_cast<const char*>(frame + 2));
    } else if (length == 127) {
        headerSize = kMaxClientHeader;
        if (held < headerSize) return -2;
        _currentDataLen = readUint64BE(frame + 2);
    } else {
        _currentDataLen = length;
    }
    const uint64_t limit = payloadLimit();
    const uint64_t largestPayload = limit > 0 ? limit - 1 : 0;
    // A text frame is a request: refused as one when it is too long for it.
    if (_currentOpcode == TEXT_FRAME && refuseLongRequest(_currentDataLen, largestPayload)) return -1;
    if (_currentDataLen >= limit) {
        ALOGE_LIMITED("frame of " << _currentDataLen << " payload bytes refused: longer than " << largestPayload
                                  << " (setting:buffer.read.max)");
        _streamInfo.message = "error websocket message length:" + std::to_string(_currentDataLen);
        return -1;
    }
    _currentHeaderLen = headerSize;
    memcpy(_mask, frame + headerSize - 4, 4);
    return 0;
}

int MediaWebSocketProtocol::parseWebSocketBody(int& offset) {
    const int held = _readParam.second - offset - _currentHeaderLen;
    if (held < 0 || static_cast<uint64_t>(held) < _currentDataLen) return -2;
    // Below the payload limit, so it fits an int.
    const int n = static_cast<int>(_currentDataLen);
    uint8_t* payload = _readParam.first.data() + offset + _currentHeaderLen;
    offset += _currentHeaderLen + n;
    unmask(payload, _currentDataLen, _mask);

    if (_currentOpcode == BINARY_FRAME && !_roomKey.empty()) {
        if (_isTalk && _isSaveTalk) saveTalkAudio(payload, n, "web");
        onRtpData(payload, n);
    } else if (_currentOpcode == TEXT_FRAME && n > 0 && payload[0] == '{') {
        onMessage(std::string(reinterpret_cast<const char*>(payload), static_cast<size_t>(n)));
    } else if (_currentOpcode == PING && _currentDataLen <= kMaxControlPayload) {
        // Only the latest ping of a read is answered (RFC 6455, 5.5.3).
        _latestPing.assign(reinterpret_cast<const char*>(payload), static_cast<size_t>(n));
        _pingWaiting = true;
    }
    return 0;
}

void MediaWebSocketProtocol::sendPong(const uint8_t* payload, int len) {
    char header[kMaxServerHeader];
    iovec pieces[2] = {
        {header, static_cast<size_t>(frameHeader(PONG, static_cast<uint64_t>(len), header))},
        {const_cast<uint8_t*>(payload), static_cast<size_t>(len)},
    };
    // Ahead of queued media, so that a player that falls behind still gets
    // it in time; only the latest waits (RFC 6455, 5.5.3), so a peer that
    // pings and does not read holds no more than one.
    WriteUrgent(pieces, 2);
}

// ---- Frame writer ----

int MediaWebSocketProtocol::frameHeader(uint8_t opcode, uint64_t len, char out[kMaxServerHeader]) {
    WebSocketHead head;
    head.fin = 1;
    head.opCode = opcode;
    int extended = 0;
    if (len <= 125) {
        head.payloadLength = static_cast<uint8_t>(len);
    } else if (len <= 65535) {
        head.payloadLength = 126;
        WriteUint16BE(reinterpret_cast<char*>(head.dataLen), static_cast<uint16_t>(len));
        extended = 2;
    } else {
        head.payloadLength = 127;
        WriteUint32BE(reinterpret_cast<char*>(head.dataLen), static_cast<uint32_t>(len >> 32));
        WriteUint32BE(reinterpret_cast<char*>(head.dataLen) + 4, static_cast<uint32_t>(len));
        extended = 8;
    }
    out[0] = static_cast<char>((head.opCode & 0x0F) | (head.rsv3 << 4) | (head.rsv2 << 5) | (head.rsv1 << 6) |
                               (head.fin << 7));
    out[1] = static_cast<char>((head.payloadLength & 0x7F) | (head.mask << 7));
    memcpy(out + 2, head.dataLen, static_cast<size_t>(extended));
    return 2 + extended;
}

int MediaWebSocketProtocol::writeData(char* data, int len) {
    if (data == nullptr || len < 0) return -1;
    int filtered = preWriteData(data, len);
    if (filtered != 0) return filtered;

    char header[kMaxServerHeader];
    iovec pieces[2] = {
        {header, static_cast<size_t>(frameHeader(BINARY_FRAME, static_cast<uint64_t>(len), header))},
        {data, static_cast<size_t>(len)},
    };
    int result = WriteV(pieces, 2, false);
    postWriteData(data, len);
    if (result == -3 && !_isPlayback) {
        ALOGD_LIMITED(_serviceName << "> WriteV buffer is full, data len: " << (len + 4)
                                   << ", buffer size: " << _writeBufferSize);
        ClearRtpBuffer();
    }
    return result;
}

std::string MediaWebSocketProtocol::closingMessage() {
    if (_status != SEND_HANDSHAKE) return std::string();
    char frame[4] = {static_cast<char>(0x80 | CLOSE), 2, 0, 0};
    WriteUint16BE(frame + 2, closeStatusCode());
    return std::string(frame, sizeof(frame));
}

uint16_t MediaWebSocketProtocol::closeStatusCode() const {
    const std::string& why = _streamInfo.message;
    if (why == "Client shutdown!" || why == "Stop") return kCloseNormal;
    if (why == "Error head!") return kCloseProtocolError;
    if (why == "Buffer full(r)!" || startsWith(why, "error websocket message length:")) return kCloseTooBig;
    if (why == "Buffer full(w)!") return kClosePolicyViolation;
    switch (_lastErrorCode) {
        case 0:
            return kCloseGoingAway;
        case PlayCommandFail:
        case PlayCommandTimeout:
        case MediaDataTimeout:
        case MediaDataError:
            // The stream could not be had: the service's side failed.
            return kCloseServerError;
        default:
            // A request refused.
            return kClosePolicyViolation;
    }
}

void MediaWebSocketProtocol::sendMessage(const char* json, int len) {
    if (json == nullptr || len < 0) return;
    // Before its upgrade is answered the peer speaks HTTP: a frame would be
    // garbage where it waits for the answer (an idle peer's time-out reply).
    if (_status != SEND_HANDSHAKE) return;
    char header[kMaxServerHeader];
    iovec pieces[2] = {
        {header, static_cast<size_t>(frameHeader(TEXT_FRAME, static_cast<uint64_t>(len), header))},
        {const_cast<char*>(json), static_cast<size_t>(len)},
    };
    WriteV(pieces, 2, true);
}

}  // namespace orv
