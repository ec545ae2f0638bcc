// JT/T 1078 RTP packets as terminals send them, for tests and benchmarks:
// a builder of single packets (with or without the start marker) and of a
// stream of frames cut into packets. Header-only, so that the benchmark
// programs can use it without the test library.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace orvtest {

// One packet. Defaults: a whole video I-frame (type 0, flag All) numbered 0
// from SIM 012345678901 on channel 1, payload type 98, no body.
class RtpPacket {
public:
    RtpPacket& number(int value) { _number = value; return *this; }
    RtpPacket& headByte(uint8_t value) { _headByte = value; return *this; }
    RtpPacket& payloadByte(uint8_t value) { _payloadByte = value; return *this; }
    RtpPacket& sim(const std::array<uint8_t, 6>& bcd) { _sim = bcd; return *this; }
    RtpPacket& channel(int value) { _channel = value; return *this; }
    RtpPacket& type(int value) { _type = value; return *this; }
    RtpPacket& flag(int value) { _flag = value; return *this; }
    // Body of n bytes of a running pattern; the length field follows it
    // unless declaredLen() overrides the field.
    RtpPacket& body(int n) { _bodyLen = n; return *this; }
    RtpPacket& declaredLen(int value) { _declaredLen = value; return *this; }

    // 30 bytes for video and for data types without a layout, 26 for
    // audio, 18 for transparent data.
    int headLen() const {
        if (_type == 3) return 26;
        if (_type == 4) return 18;
        return 30;
    }
    int size() const { return headLen() + _bodyLen; }

    std::vector<uint8_t> bytes() const {
        std::vector<uint8_t> out(size(), 0);
        out[0] = '0'; out[1] = '1'; out[2] = 'c'; out[3] = 'd';
        out[4] = _headByte;
        out[5] = _payloadByte;
        putUint16(out, 6, _number);
        for (size_t i = 0; i < _sim.size(); ++i) out[8 + i] = _sim[i];
        out[14] = static_cast<uint8_t>(_channel);
        out[15] = static_cast<uint8_t>((_type << 4) | (_flag & 0x0F));
        // Time stamp and frame intervals: non-zero so that moved bytes show.
        for (int i = 16; i < headLen() - 2; ++i) out[i] = static_cast<uint8_t>(0xA0 + i);
        putUint16(out, headLen() - 2, _declaredLen >= 0 ? _declaredLen : _bodyLen);
        for (int i = 0; i < _bodyLen; ++i) out[headLen() + i] = static_cast<uint8_t>(_number * 7 + i);
        return out;
    }

    // The same packet as a terminal sends it without the start marker: the
    // header bytes that follow the marker carry their bit fields in the
    // opposite order and the type byte has its nibbles swapped.
    std::vector<uint8_t> unmarked() const {
        std::vector<uint8_t> marked = bytes();
        std::vector<uint8_t> out(marked.begin() + 4, marked.end());
        const uint8_t head = marked[4];
        out[0] = static_cast<uint8_t>((head >> 6) | (((head >> 5) & 1) << 2) | (((head >> 4) & 1) << 3) |
                                      ((head & 0x0F) << 4));
        out[1] = static_cast<uint8_t>(((marked[5] & 0x7F) << 1) | (marked[5] >> 7));
        out[11] = static_cast<uint8_t>((marked[15] << 4) | (marked[15] >> 4));
        return out;
    }

private:
    static void putUint16(std::vector<uint8_t>& out, int offset, int value) {
        out[offset] = static_cast<uint8_t>(value >> 8);
        out[offset + 1] = static_cast<uint8_t>(value);
    }

    int _number = 0;
    uint8_t _headByte = 0x81;
    uint8_t _payloadByte = 98;
    std::array<uint8_t, 6> _sim = {{0x01, 0x23, 0x45, 0x67, 0x89, 0x01}};
    int _channel = 1;
    int _type = 0;
    int _flag = 0;
    int _bodyLen = 0;
    int _declaredLen = -1;
};

// Appends a frame of frameLen bytes of one data type as packets of at most
// maxBody body bytes (All when it fits one, else Begin, Middle..., End),
// numbering them on from number (wrapping after 65535).
inline void appendFrame(std::vector<uint8_t>& stream, int& number, int type, int frameLen, int maxBody = 950,
                        bool withMarker = true) {
    int left = frameLen;
    bool first = true;
    do {
        const int body = left < maxBody ? left : maxBody;
        left -= body;
        const int flag = first ? (left == 0 ? 0 : 1) : (left == 0 ? 2 : 3);
        RtpPacket packet = RtpPacket().number(number).type(type).flag(flag).body(body);
        if (type == 3) packet.payloadByte(8);
        const std::vector<uint8_t> bytes = withMarker ? packet.bytes() : packet.unmarked();
        stream.insert(stream.end(), bytes.begin(), bytes.end());
        number = (number + 1) & 0xFFFF;
        first = false;
    } while (left > 0);
}

}  // namespace orvtest
