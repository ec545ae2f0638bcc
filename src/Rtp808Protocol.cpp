#include "Rtp808Protocol.h"

#include <algorithm>
#include <cstring>

#include "KXRoom.h"
#include "MediaInfoService.h"

namespace orv {

Rtp808Protocol::Rtp808Protocol(std::shared_ptr<uvw::Loop> loop, std::shared_ptr<uvw::TCPHandle> tcp,
                               const std::string& type)
    : BaseProtocol(loop, tcp, type), _frameParser(std::make_shared<Rtp808FrameParser>()), _type(type) {
    tcp->userAlloc(true);
    _frameParser->setBufferCeiling(ReadBufferMax());
    _startTime = getNowStr();
    _isTalk = IsContainsStr(_type, "Talkback");
    _isPlayback = IsContainsStr(_type, "Playback");
    _streamInfo.targetType = "0";
}

Rtp808Protocol::~Rtp808Protocol() = default;

std::shared_ptr<Rtp808Protocol> Rtp808Protocol::self() {
    return std::static_pointer_cast<Rtp808Protocol>(shared_from_this());
}

void Rtp808Protocol::OnAlloc(uv_buf_t* buf, int) {
    FrameBuffer& buffer = current();
    const size_t offered = growForRead(buffer);
    if (offered > 0) {
        buf->base = reinterpret_cast<char*>(buffer.first.data()) + buffer.second;
        buf->len = offered;
        return;
    }
    if (!_isPlayback) {
        ALOGE_LIMITED("Read buffer full!");
        _streamInfo.message = "Buffer full(r)!";
        Close();
    }
    // No memory for this read: the handle stops reading, so this is written
    // once, and a playback terminal that stays open is left to the idle sweep.
    LOGW_LIMITED("playback readbuffer full");
}

// The buffer grows by a step when fewer than a step's bytes are free, the
// last step stopping at the ceiling: marker repair and the move after an
// I-frame leave sizes that are no multiple of the step.
size_t Rtp808Protocol::growForRead(FrameBuffer& buffer) {
    const int64_t ceiling = ReadBufferMax();
    const int64_t size = static_cast<int64_t>(buffer.first.size());
    if (size - buffer.second < kReadGrowStep) {
        const int64_t grown = std::min<int64_t>(size + kReadGrowStep, ceiling);
        if (grown > size) ResizeWithin(buffer.first, static_cast<size_t>(grown), static_cast<size_t>(ceiling));
    }
    const size_t free = buffer.first.size() - static_cast<size_t>(buffer.second);
    return std::min(free, readWithRoomForMarkers(buffer.second));
}

// Any packet might lack the marker, the first one without it included. The
// bytes not yet examined (one incomplete packet, or fewer than
// Rtp808MinAvailable) and a read of n bytes behind them hold at most
// n / 14 + 3 packets, which then need 4 bytes each: offered no more, a read
// always leaves room for its markers, whatever it holds.
size_t Rtp808Protocol::readWithRoomForMarkers(int filled) {
    const int64_t marker = sizeof(magic);
    const int64_t room = ReadBufferMax() - filled - 3 * marker;
    if (room <= 0) return 0;
    return static_cast<size_t>(room * Rtp808MinUnmarkedLen / (Rtp808MinUnmarkedLen + marker));
}

void Rtp808Protocol::OnData(char* data, int len) {
    BaseProtocol::OnData(data, len);
    current().second += len;
    _flow += len;
    _allFlow += len;

    int result = cutFrames();
    // Markers that found no room below the ceiling get the room of the frames delivered.
    while (result == -2 && _frameParser->needsRoom() && _frameStart > 0) {
        dropDeliveredFrames();
        result = cutFrames();
    }
    dropDeliveredFrames();
    if (result != -1) return;
    if (_onDataErrorCallback) _onDataErrorCallback(std::string(_frameParser->errorField()));
    ALOGE_LIMITED("Parse rtp head fail.");
    _streamInfo.message = "RTP error:" + _frameParser->errorMessage();
    Close();
}

int Rtp808Protocol::cutFrames() {
    for (;;) {
        const int result = _frameParser->loadData(current(), _nextFramePos);
        if (result != 0) return result;
        updateTimestamp();
        _nextFramePos += _frameParser->rtpFrameLen();
        if (_isFirstFrame) {
            OnReady();
            _isFirstFrame = false;
        }
        parseRtpBody();
    }
}

void Rtp808Protocol::parseRtpBody() {
    const int state = _frameParser->currentState();
    if (state != Rtp808PartAll && state != Rtp808PartEnd) return;
    char* frame = reinterpret_cast<char*>(current().first.data()) + _frameStart;
    const int frameLen = _nextFramePos - _frameStart;
    if (_onDataCallback) _onDataCallback(frame, frameLen);
    if (_frameParser->currentType() == Rtp808VideoI) {
        if (_lastIFrame.first.size() < static_cast<size_t>(frameLen)) {
            ResizeWithin(_lastIFrame.first, static_cast<size_t>(frameLen), static_cast<size_t>(ReadBufferMax()));
        }
        memcpy(_lastIFrame.first.data(), frame, static_cast<size_t>(frameLen));
        _lastIFrame.second = frameLen;
        _iFrameDelivered = true;
    }
    _frameStart = _nextFramePos;
}

void Rtp808Protocol::dropDeliveredFrames() {
    const int consumed = _frameStart;
    if (consumed == 0) return;
    _nextFramePos -= consumed;
    _frameStart = 0;
    if (!_iFrameDelivered) {
        DropConsumed(current().first, current().second, consumed);
        return;
    }
    // Reads go on in the other buffer; this one keeps the delivered frames
    // until it becomes current again.
    _iFrameDelivered = false;
    FrameBuffer& old = current();
    _currentBuffer = 1 - _currentBuffer;
    MoveRemainder(old.first, old.second, consumed, current().first, current().second);
    old.second = consumed;
}

void Rtp808Protocol::OnReady() {
    _streamInfo.simNumber = getSimNumber();
    _streamInfo.channel = std::to_string(getChannel());
    _streamInfo.uuid = getUuid();
    BaseProtocol::OnReady();
    if (_onConnectionFunc) _onConnectionFunc(self());
    std::string key = attachToRoom();
    if (key.empty()) ALOGE_LIMITED("none room!");
    ALOGD("add terminal, room key:" << key);
}

std::string Rtp808Protocol::attachToRoom() { return KXRoom::addTerminal(self()); }

void Rtp808Protocol::OnClose() {
    BaseProtocol::OnClose();
    _endTime = getNowStr();
    OnRlease();
    auto terminal = self();
    if (_onDisconnectionFunc) _onDisconnectionFunc(terminal);
    if (_onReleaseFunc) _onReleaseFunc(terminal);
}

int64_t Rtp808Protocol::getCurrentFlow() {
    int64_t flow = _flow;
    _flow = 0;
    return flow;
}

int Rtp808Protocol::OnRlease() {
    MediaInfoService* info = MediaInfoService::Instance();
    return info ? info->sendFlowInfo(this, 1) : -1;
}

int Rtp808Protocol::OnFlowCallback() {
    MediaInfoService* info = MediaInfoService::Instance();
    return info ? info->sendFlowInfo(this, 0) : -1;
}

void Rtp808Protocol::alogd(const std::string& message, const std::string& file, int line,
                           const std::string& function) {
    BaseProtocol::alogd("[" + getUrl() + "]" + message, file, line, function);
}

void Rtp808Protocol::aloge(const std::string& message, const std::string& file, int line,
                           const std::string& function) {
    BaseProtocol::aloge("[" + getUrl() + "]" + message, file, line, function);
}

void Rtp808Protocol::alogv(const std::string& message, const std::string& file, int line,
                           const std::string& function) {
    BaseProtocol::alogv("[" + getUrl() + "]" + message, file, line, function);
}

static int sampleRateIndex(int sampleRate) {
    static const int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025};
    for (int i = 0; i < static_cast<int>(sizeof(rates) / sizeof(rates[0])); ++i) {
        if (rates[i] == sampleRate) return i;
    }
    return sampleRate == 7350 ? 12 : 11;
}

void addADTSHead(uint8_t* buffer, int packageLength, int channels, int sampleRate, int aacprofile) {
    int index = sampleRateIndex(sampleRate);
    buffer[0] = 0xFF;
    buffer[1] = 0xF9;
    buffer[2] = static_cast<uint8_t>(((aacprofile & 0x3) << 6) | ((index & 0xF) << 2) | ((channels >> 2) & 0x1));
    buffer[3] = static_cast<uint8_t>(((channels & 0x3) << 6) | ((packageLength >> 11) & 0x3));
    buffer[4] = static_cast<uint8_t>((packageLength >> 3) & 0xFF);
    buffer[5] = static_cast<uint8_t>(((packageLength & 0x7) << 5) | 0x1F);
    buffer[6] = 0xFC;
}

}  // namespace orv
