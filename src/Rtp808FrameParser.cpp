#include "Rtp808FrameParser.h"

#include <algorithm>
#include <cstring>

#include "CommonLog.h"
#include "ORVPublic.h"

namespace orv {

const uint8_t magic[4] = {0x30, 0x31, 0x63, 0x64};

namespace {

// Byte 11 of a packet sent without the marker holds what byte 15 holds in a marked one.
constexpr int UnmarkedTypeFlagOffset = 11;

// V = 2, P = 0, X = 0, CC = 1: the only header byte accepted.
constexpr uint8_t AcceptedHeadByte = 0x81;

uint16_t readUint16(const uint8_t* packet, int offset) {
    return ReadUint16BE(reinterpret_cast<const char*>(packet + offset));
}

// A packet sent without the marker carries its first header bytes with the
// bit fields in the opposite order: V, P, X and CC from the lowest bit up.
uint8_t reorderHeadByte(uint8_t b) {
    return static_cast<uint8_t>(((b & 0x03) << 6) | (((b >> 2) & 0x01) << 5) |
                                (((b >> 3) & 0x01) << 4) | (b >> 4));
}

// M and PT, M at the lowest bit.
uint8_t reorderPayloadByte(uint8_t b) {
    return static_cast<uint8_t>(((b & 0x01) << 7) | (b >> 1));
}

uint8_t swapNibbles(uint8_t b) {
    return static_cast<uint8_t>((b << 4) | (b >> 4));
}

constexpr int MarkerLen = static_cast<int>(sizeof(magic));

bool startsWithMarker(const uint8_t* packet) { return memcmp(packet, magic, sizeof(magic)) == 0; }

// Header length and offset of the body length of a data type up to
// Rtp808Transparent.
struct Layout {
    int headLen;
    int dataLenOffset;
};

Layout layoutOf(int type) {
    if (type == Rtp808Audio) return {Rtp808HeadLenA, Rtp808DataLenOffsetA};
    if (type == Rtp808Transparent) return {Rtp808HeadLenT, Rtp808DataLenOffsetT};
    return {Rtp808HeadLenV, Rtp808DataLenOffsetV};
}

// Twelve digits, high nibble first; a nibble above 9 is not refused and
// yields one of the characters after '9'.
void readSimDigits(const uint8_t* bcd, char (&digits)[Rtp808SimBytes * 2]) {
    for (int i = 0; i < Rtp808SimBytes; ++i) {
        digits[2 * i] = static_cast<char>('0' + (bcd[i] >> 4));
        digits[2 * i + 1] = static_cast<char>('0' + (bcd[i] & 0x0F));
    }
}

// Length of the packet at `start` as it lies in the buffer (without the
// marker when it has none): 0 when it is not all within `filled`, or its
// type or body length is refused.
int packetLength(const std::vector<uint8_t>& bytes, int start, int filled, bool marked) {
    const int shift = marked ? 0 : MarkerLen;
    const int typeOffset = marked ? Rtp808TypeFlagOffset : UnmarkedTypeFlagOffset;
    const int available = filled - start;
    if (available <= typeOffset) return 0;
    const uint8_t typeByte = bytes[start + typeOffset];
    const int type = marked ? typeByte >> 4 : typeByte & 0x0F;
    if (type > Rtp808Transparent) return 0;
    const Layout layout = layoutOf(type);
    if (available < layout.headLen - shift) return 0;
    const int dataLen = readUint16(bytes.data() + start, layout.dataLenOffset - shift);
    if (dataLen > Rtp808MaxDataLen) return 0;
    const int length = layout.headLen - shift + dataLen;
    return available >= length ? length : 0;
}

// Starts of the packets without the marker, at most `limit` of them: the
// packet at `position` (which has none), complete or not, then the complete
// packets behind it, one after another while Rtp808MinAvailable bytes of the
// next one are there.
std::vector<int> unmarkedStarts(const std::vector<uint8_t>& bytes, int position, int filled, size_t limit) {
    std::vector<int> starts{position};
    int start = position + packetLength(bytes, position, filled, false);
    while (start > position && starts.size() < limit && filled - start >= Rtp808MinAvailable) {
        const bool marked = startsWithMarker(bytes.data() + start);
        const int length = packetLength(bytes, start, filled, marked);
        if (length == 0) break;
        if (!marked) starts.push_back(start);
        start += length;
    }
    return starts;
}

// Bytes 0, 1 and 11 of a packet sent without the marker hold what bytes 4, 5
// and 15 of a marked packet hold, with their bit fields in another order.
void reorderUnmarkedHeader(uint8_t* packet) {
    packet[0] = reorderHeadByte(packet[0]);
    packet[1] = reorderPayloadByte(packet[1]);
    packet[UnmarkedTypeFlagOffset] = swapNibbles(packet[UnmarkedTypeFlagOffset]);
}

// Reorders the header of the packet at each start and puts the marker in
// front of it. From the last start back, the bytes up to the next start move
// up by 4 for every marker in front of them: each byte moves once.
void insertMarkers(Rtp808Buffer& buffer, const std::vector<int>& starts, int64_t ceiling) {
    std::vector<uint8_t>& bytes = buffer.first;
    const int count = static_cast<int>(starts.size());
    const int grown = buffer.second + count * MarkerLen;
    if (bytes.size() < static_cast<size_t>(grown)) {
        ResizeWithin(bytes, static_cast<size_t>(grown), static_cast<size_t>(ceiling));
    }
    uint8_t* data = bytes.data();
    int end = buffer.second;
    for (int i = count - 1; i >= 0; --i) {
        const int start = starts[i];
        reorderUnmarkedHeader(data + start);
        memmove(data + start + (i + 1) * MarkerLen, data + start, static_cast<size_t>(end - start));
        memcpy(data + start + i * MarkerLen, magic, sizeof(magic));
        end = start;
    }
    buffer.second = grown;
}

bool frameClosed(int partFlag) {
    return partFlag == -1 || partFlag == Rtp808PartAll || partFlag == Rtp808PartEnd;
}

// All and Begin open a frame after a closed one; End and Middle continue an
// open one, whatever the data type of the packets.
bool partFlagFollows(int state, int partFlag) {
    return frameClosed(state) ? (partFlag == Rtp808PartAll || partFlag == Rtp808PartBegin)
                              : (partFlag == Rtp808PartEnd || partFlag == Rtp808PartMiddle);
}

}  // namespace

struct Rtp808FrameParser::Rejection {
    const char* field = "";
    std::string logText;
    std::string message;
    // A header-byte error keeps the previous message and dumps the packet start.
    bool headByte = false;

    bool fail(const char* failedField, std::string failedLogText, std::string failedMessage) {
        field = failedField;
        logText = std::move(failedLogText);
        message = std::move(failedMessage);
        return false;
    }
};

Rtp808FrameParser::~Rtp808FrameParser() { NoteLeftOutLines(); }

void Rtp808FrameParser::writePeerSourceLine(LogLevel level, const std::string& message) {
    WritePlainLine(level, message);
}

std::string Rtp808FrameParser::peerSourceName() const {
    if (_url.empty()) return "a terminal not yet identified";
    return "terminal " + _simNumber + " channel " + std::to_string(_logicChannel);
}

int Rtp808FrameParser::loadData(Rtp808Buffer& buffer, int position) {
    const int filled = buffer.second;
    if (position < 0 || filled < 0 || static_cast<size_t>(filled) > buffer.first.size()) {
        loge("Error buffer position=" << position << ", filled=" << filled
                                      << ", size=" << buffer.first.size());
        _errorField = "Buffer";
        _errorMsg = "buffer position=" + std::to_string(position) + ", filled=" + std::to_string(filled);
        return -1;
    }
    _needsRoom = false;
    if (filled - position < Rtp808MinAvailable) return -2;
    if (!startsWithMarker(buffer.first.data() + position)) {
        const int repaired = repairMarkers(buffer, position);
        if (repaired == 0) {
            _needsRoom = true;
            return -2;
        }
        for (int i = 0; i < repaired; ++i) {
            LOGD_LIMITED("change start:");
        }
    }

    const uint8_t* packet = buffer.first.data() + position;
    const int available = buffer.second - position;
    Rejection rejection;
    const int result = examine(packet, available, rejection);
    if (result != -1) return result;

    // A header-byte error shows the start of the packet.
    LOGE_LIMITED(rejection.logText
                 << (rejection.headByte ? " " + PrintBuffer(packet, static_cast<unsigned int>(std::min(32, available)))
                                        : std::string()));
    _errorField = rejection.field;
    if (!rejection.headByte) _errorMsg = std::move(rejection.message);
    return -1;
}

int Rtp808FrameParser::checkPacket(const uint8_t* packet, int len, Rtp808PacketCheck& check) {
    check = Rtp808PacketCheck();
    auto fail = [&check](const char* field) {
        check.failed = field;
        return -1;
    };
    if (len <= Rtp808HeadByteOffset || !startsWithMarker(packet) || packet[Rtp808HeadByteOffset] != AcceptedHeadByte) {
        return fail("Head");
    }
    if (len <= Rtp808TypeFlagOffset) return fail("Length");
    const int type = packet[Rtp808TypeFlagOffset] >> 4;
    if (type > Rtp808Transparent) return fail("Datatype");
    if (!partFlagFollows(-1, packet[Rtp808TypeFlagOffset] & 0x0F)) return fail("Package");
    const Layout layout = layoutOf(type);
    if (len < layout.headLen) return fail("Length");
    const int dataLen = readUint16(packet, layout.dataLenOffset);
    if (dataLen > Rtp808MaxDataLen || layout.headLen + dataLen != len) return fail("Length");
    char sim[Rtp808SimBytes * 2];
    readSimDigits(packet + Rtp808SimOffset, sim);
    check.dataType = type;
    check.url = "/" + std::string(sim, sizeof(sim)) + "/" + std::to_string(packet[Rtp808ChannelOffset]);
    return 0;
}

// Markers for the packet at position and the packets behind it, as many as
// the ceiling leaves room for; how many.
int Rtp808FrameParser::repairMarkers(Rtp808Buffer& buffer, int position) {
    const int64_t limit = std::max<int64_t>(_bufferCeiling, static_cast<int64_t>(buffer.first.size()));
    const int64_t room = limit - buffer.second;
    if (room < MarkerLen) return 0;
    const std::vector<int> starts =
        unmarkedStarts(buffer.first, position, buffer.second, static_cast<size_t>(room / MarkerLen));
    insertMarkers(buffer, starts, limit);
    return static_cast<int>(starts.size());
}

// The header checks, in order (header byte, package number, SIM number,
// channel, data type, subpackage flag, body length), and then whether the
// body is all there, on a packet that starts with the marker and has at least
// Rtp808MinAvailable bytes: every header byte read lies within them.
int Rtp808FrameParser::examine(const uint8_t* packet, int available, Rejection& rejection) {
    if (packet[Rtp808HeadByteOffset] != AcceptedHeadByte) {
        rejection.fail("Head", "error head", "");
        rejection.headByte = true;
        return -1;
    }
    const int current = readUint16(packet, Rtp808NumberOffset);
    if (!checkNumber(current, rejection)) return -1;
    if (!checkSimNumber(packet + Rtp808SimOffset, rejection)) return -1;
    if (!checkChannel(packet[Rtp808ChannelOffset], rejection)) return -1;
    if (!checkDataType(packet[Rtp808TypeFlagOffset] >> 4, rejection)) return -1;
    const int partFlag = packet[Rtp808TypeFlagOffset] & 0x0F;
    if (!checkPartFlag(partFlag, rejection)) return -1;
    if (_url.empty()) _url = "/" + _simNumber + "/" + std::to_string(_logicChannel);

    readLayout(packet);
    if (_payloadDataLen > Rtp808MaxDataLen) {
        const std::string length = std::to_string(_payloadDataLen);
        rejection.fail("Length", "Error dataLen :" + length, "dataLen :" + length);
        return -1;
    }
    if (available - _currentHeadLen < _payloadDataLen) return -2;

    _rtpFrameLen = _currentHeadLen + _payloadDataLen;
    _number = current;
    _payloadType = packet[Rtp808PayloadByteOffset] & 0x7F;
    _currentState = partFlag;
    return 0;
}

// Numbers follow on by one; 0 may follow 65535 and also 65534.
bool Rtp808FrameParser::checkNumber(int current, Rejection& rejection) const {
    if (_number == -1 || current - _number == 1) return true;
    if (current == 0 && (_number == 65535 || _number == 65534)) return true;
    const std::string last = std::to_string(_number);
    const std::string now = std::to_string(current);
    return rejection.fail("Package number", "Package Number error:_number=" + last + ", currentNumber=" + now,
                  "package number last=" + last + ", current=" + now);
}

bool Rtp808FrameParser::checkSimNumber(const uint8_t* bcd, Rejection& rejection) {
    char digits[Rtp808SimBytes * 2];
    readSimDigits(bcd, digits);
    if (_simNumber.empty()) {
        _simNumber.assign(digits, sizeof(digits));
        return true;
    }
    if (_simNumber.compare(0, std::string::npos, digits, sizeof(digits)) == 0) return true;
    const std::string now(digits, sizeof(digits));
    return rejection.fail("Simcard", "Error sim number  last=" + _simNumber + ", current=" + now,
                  "sim number last=" + _simNumber + ", current=" + now);
}

bool Rtp808FrameParser::checkChannel(int channel, Rejection& rejection) {
    if (_logicChannel == -1) _logicChannel = channel;
    if (channel == _logicChannel) return true;
    const std::string last = std::to_string(_logicChannel);
    const std::string now = std::to_string(channel);
    return rejection.fail("Channel", "Error channel  last=" + last + ", current=" + now,
                  "channel last=" + last + ", current=" + now);
}

bool Rtp808FrameParser::checkDataType(int type, Rejection& rejection) {
    if (type > Rtp808Transparent) {
        const std::string now = std::to_string(type);
        return rejection.fail("Datatype", "Error dataType :" + now, "dataType =" + now);
    }
    _currentType = type;
    return true;
}

bool Rtp808FrameParser::checkPartFlag(int partFlag, Rejection& rejection) const {
    if (partFlagFollows(_currentState, partFlag)) return true;
    const std::string last = std::to_string(_currentState);
    const std::string now = std::to_string(partFlag);
    return rejection.fail("Package", "Error partFlag last=" + last + ", current=" + now,
                  "partFlag last=" + last + ", current=" + now);
}

void Rtp808FrameParser::readLayout(const uint8_t* packet) {
    const Layout layout = layoutOf(_currentType);
    _currentHeadLen = layout.headLen;
    _payloadDataLen = readUint16(packet, layout.dataLenOffset);
}

std::unique_ptr<uint8_t[]> Rtp808FrameParser::encodeMessage(const std::string& body, int& size) {
    size = 0;
    if (body.size() > static_cast<size_t>(Rtp808MaxEncodedBody)) {
        loge("message body of " << body.size() << " bytes does not fit one packet (at most "
                                << Rtp808MaxEncodedBody << ")");
        return nullptr;
    }
    const int bodyLen = static_cast<int>(body.size());
    const int total = Rtp808HeadLenT + bodyLen;
    std::unique_ptr<uint8_t[]> packet(new uint8_t[total]());
    memcpy(packet.get(), magic, sizeof(magic));
    packet[Rtp808HeadByteOffset] = AcceptedHeadByte;
    packet[Rtp808PayloadByteOffset] = 0x80;
    packet[Rtp808TypeFlagOffset] = Rtp808Transparent << 4 | Rtp808PartAll;
    // The one little-endian field of the format.
    packet[Rtp808DataLenOffsetT] = static_cast<uint8_t>(bodyLen & 0xFF);
    packet[Rtp808DataLenOffsetT + 1] = static_cast<uint8_t>(bodyLen >> 8);
    memcpy(packet.get() + Rtp808HeadLenT, body.data(), body.size());
    size = total;
    return packet;
}

const char* getPackageDisplay(int partFlag) {
    static const char* const texts[] = {"All", "Begin", "End", "Middle"};
    if (partFlag < 0 || partFlag > 3) return "Unknow";
    return texts[partFlag];
}

const char* getDataTypeDisplay(int dataType) {
    static const char* const texts[] = {"V/I", "V/P", "V/B", "A"};
    if (dataType < 0 || dataType > 3) return "Unknow";
    return texts[dataType];
}

const char* getPayloadDisplay(int payloadType) {
    if (payloadType == 26) return "ADPCMA";
    if (payloadType == 98) return "H.264";
    return "Unknow";
}

}  // namespace orv
