// Real audio and video as a terminal sends them, for tests and benchmarks:
// an H.264 Annex B stream cut into access units, G.711 audio cut into
// chunks, both packed into JT/T 1078 packets with real payloads, sequence
// numbers and time stamps; and the reverse, packets back into payloads, as a
// player reassembles them. Header-only, so that benchmarks can use it too.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvtest {

// 12 decimal digits as the 6 BCD bytes of a packet header.
inline std::array<uint8_t, 6> simBcd(const std::string& digits) {
    std::array<uint8_t, 6> bcd{};
    for (size_t i = 0; i < 6 && 2 * i + 1 < digits.size(); ++i) {
        bcd[i] = static_cast<uint8_t>(((digits[2 * i] - '0') << 4) | (digits[2 * i + 1] - '0'));
    }
    return bcd;
}

enum MediaType { kIFrame = 0, kPFrame = 1, kAudio = 3 };

struct MediaFrame {
    int type = kIFrame;
    uint64_t timestampMs = 0;
    std::vector<uint8_t> payload;
};

// Offsets of the NAL units of an Annex B stream: the byte after each start code.
inline std::vector<size_t> nalStarts(const std::vector<uint8_t>& stream) {
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= stream.size(); ++i) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
            starts.push_back(i + 3);
            i += 2;
        }
    }
    return starts;
}

// Splits an Annex B stream with access unit delimiters (NAL type 9) into its
// access units, start codes included; one with an IDR slice (type 5) is an
// I-frame. frameMs apart, from 0.
inline std::vector<MediaFrame> splitAccessUnits(const std::vector<uint8_t>& stream, uint64_t frameMs = 40) {
    std::vector<MediaFrame> frames;
    std::vector<size_t> starts = nalStarts(stream);
    size_t unitBegin = std::string::npos;
    bool idr = false;
    auto finish = [&](size_t end) {
        if (unitBegin == std::string::npos) return;
        MediaFrame frame;
        frame.type = idr ? kIFrame : kPFrame;
        frame.timestampMs = frames.size() * frameMs;
        frame.payload.assign(stream.begin() + static_cast<long>(unitBegin), stream.begin() + static_cast<long>(end));
        frames.push_back(std::move(frame));
    };
    for (size_t start : starts) {
        if (start >= stream.size()) break;
        int nalType = stream[start] & 0x1F;
        // The start code in front: three bytes, or four with a leading zero.
        size_t codeBegin = start - 3;
        if (codeBegin > 0 && stream[codeBegin - 1] == 0) --codeBegin;
        if (nalType == 9) {
            finish(codeBegin);
            unitBegin = codeBegin;
            idr = false;
        }
        if (nalType == 5) idr = true;
    }
    finish(stream.size());
    return frames;
}

// Raw audio bytes in chunks of chunkBytes, chunkMs apart (320 bytes of
// 8 kHz G.711 are 40 ms).
inline std::vector<MediaFrame> splitAudio(const std::vector<uint8_t>& audio, size_t chunkBytes = 320,
                                          uint64_t chunkMs = 40) {
    std::vector<MediaFrame> chunks;
    for (size_t at = 0; at < audio.size(); at += chunkBytes) {
        size_t n = std::min(chunkBytes, audio.size() - at);
        MediaFrame chunk;
        chunk.type = kAudio;
        chunk.timestampMs = chunks.size() * chunkMs;
        chunk.payload.assign(audio.begin() + static_cast<long>(at), audio.begin() + static_cast<long>(at + n));
        chunks.push_back(std::move(chunk));
    }
    return chunks;
}

// Audio and video in time order; at equal times the audio first.
inline std::vector<MediaFrame> interleave(const std::vector<MediaFrame>& video, const std::vector<MediaFrame>& audio) {
    std::vector<MediaFrame> out;
    size_t v = 0;
    size_t a = 0;
    while (v < video.size() || a < audio.size()) {
        bool takeAudio = a < audio.size() && (v >= video.size() || audio[a].timestampMs <= video[v].timestampMs);
        out.push_back(takeAudio ? audio[a++] : video[v++]);
    }
    return out;
}

// Packs frames into JT/T 1078 packets the way a terminal does: payload type
// 98 for video and 8 for audio, the subpackage flags All, Begin, Middle, End
// for frames above maxBody bytes, running sequence numbers and time stamps.
class Packetizer {
public:
    Packetizer(const std::array<uint8_t, 6>& simBcd, int channel, int maxBody = 950)
        : _sim(simBcd), _channel(channel), _maxBody(maxBody) {}

    // The packets of one frame, appended to out.
    void append(const MediaFrame& frame, std::vector<uint8_t>& out) {
        size_t left = frame.payload.size();
        size_t at = 0;
        bool first = true;
        do {
            size_t body = std::min(left, static_cast<size_t>(_maxBody));
            left -= body;
            int flag = first ? (left == 0 ? 0 : 1) : (left == 0 ? 2 : 3);
            appendPacket(frame, flag, frame.payload.data() + at, body, out);
            at += body;
            first = false;
        } while (left > 0);
        if (frame.type != kAudio) _lastVideoMs = frame.timestampMs;
        if (frame.type == kIFrame) _lastIFrameMs = frame.timestampMs;
    }

    std::vector<uint8_t> packets(const std::vector<MediaFrame>& frames) {
        std::vector<uint8_t> out;
        for (const MediaFrame& frame : frames) append(frame, out);
        return out;
    }

private:
    void appendPacket(const MediaFrame& frame, int flag, const uint8_t* body, size_t n, std::vector<uint8_t>& out) {
        const bool audio = frame.type == kAudio;
        const size_t head = audio ? 26 : 30;
        const size_t begin = out.size();
        out.resize(begin + head + n, 0);
        uint8_t* p = out.data() + begin;
        p[0] = '0'; p[1] = '1'; p[2] = 'c'; p[3] = 'd';
        p[4] = 0x81;
        p[5] = static_cast<uint8_t>(audio ? 8 : 98) | (flag == 0 || flag == 2 ? 0x80 : 0);
        p[6] = static_cast<uint8_t>(_number >> 8);
        p[7] = static_cast<uint8_t>(_number);
        _number = (_number + 1) & 0xFFFF;
        for (size_t i = 0; i < _sim.size(); ++i) p[8 + i] = _sim[i];
        p[14] = static_cast<uint8_t>(_channel);
        p[15] = static_cast<uint8_t>((frame.type << 4) | flag);
        for (int i = 0; i < 8; ++i) p[16 + i] = static_cast<uint8_t>(frame.timestampMs >> (56 - 8 * i));
        if (!audio) {
            put16(p + 24, static_cast<uint16_t>(frame.timestampMs - _lastIFrameMs));
            put16(p + 26, static_cast<uint16_t>(frame.timestampMs - _lastVideoMs));
        }
        put16(p + head - 2, static_cast<uint16_t>(n));
        for (size_t i = 0; i < n; ++i) p[head + i] = body[i];
    }

    static void put16(uint8_t* p, uint16_t value) {
        p[0] = static_cast<uint8_t>(value >> 8);
        p[1] = static_cast<uint8_t>(value);
    }

    std::array<uint8_t, 6> _sim;
    int _channel;
    int _maxBody;
    int _number = 0;
    uint64_t _lastIFrameMs = 0;
    uint64_t _lastVideoMs = 0;
};

// One packet as a player reads it back.
struct ReceivedPacket {
    int type = 0;
    int flag = 0;
    int payloadType = 0;
    bool marker = false;
    std::vector<uint8_t> payload;
};

// The packets of a run of marked JT/T 1078 packets (one delivered frame);
// false when the bytes are not exactly such a run.
inline bool parsePackets(const uint8_t* data, size_t len, std::vector<ReceivedPacket>& out) {
    size_t at = 0;
    while (at < len) {
        if (len - at < 16 || data[at] != '0' || data[at + 1] != '1' || data[at + 2] != 'c' || data[at + 3] != 'd') {
            return false;
        }
        ReceivedPacket packet;
        packet.type = data[at + 15] >> 4;
        packet.flag = data[at + 15] & 0x0F;
        packet.payloadType = data[at + 5] & 0x7F;
        packet.marker = (data[at + 5] & 0x80) != 0;
        size_t head = packet.type == 3 ? 26 : (packet.type == 4 ? 18 : 30);
        if (len - at < head) return false;
        size_t n = (static_cast<size_t>(data[at + head - 2]) << 8) | data[at + head - 1];
        if (len - at - head < n) return false;
        packet.payload.assign(data + at + head, data + at + head + n);
        out.push_back(std::move(packet));
        at += head + n;
    }
    return true;
}

}  // namespace orvtest
