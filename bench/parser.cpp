// Throughput of the terminal packet parser over a realistic stream: one
// minute of 25 frames/s video (an I-frame of about 30 KB every 50 frames,
// P-frames of about 3 KB, packets of at most 950 body bytes) with one 160-byte
// G.726 audio packet per video frame.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>

#include "../tests/support/orvrtp.h"
#include "CommonLog.h"
#include "Rtp808FrameParser.h"

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int FramesPerSecond = 25;
constexpr int Seconds = 60;
constexpr int GroupOfPictures = 50;
constexpr size_t ReadSize = 64 * 1024;

Bytes buildStream(bool withMarker, int& packets) {
    std::mt19937 rng(1078);
    std::uniform_int_distribution<int> iFrame(24000, 36000);
    std::uniform_int_distribution<int> pFrame(1500, 4500);
    Bytes stream;
    int number = 0;
    for (int frame = 0; frame < FramesPerSecond * Seconds; ++frame) {
        const bool intra = frame % GroupOfPictures == 0;
        orvtest::appendFrame(stream, number, intra ? 0 : 1, intra ? iFrame(rng) : pFrame(rng), 950, withMarker);
        orvtest::appendFrame(stream, number, 3, 160, 950, withMarker);
    }
    packets = number;
    return stream;
}

// A hostile terminal: one read of about 1 MB made of the smallest packets,
// all but the last without their marker.
Bytes buildTinyUnmarked(int& packets) {
    Bytes stream;
    int number = 0;
    while (stream.size() < 1000000) {
        const Bytes packet = orvtest::RtpPacket().number(number++ & 0xFFFF).type(4).body(12).unmarked();
        stream.insert(stream.end(), packet.begin(), packet.end());
    }
    // A packet is examined once 30 bytes of it are there: one marked packet
    // at the end lets the last unmarked one be examined too.
    const Bytes last = orvtest::RtpPacket().number(number++ & 0xFFFF).type(4).body(12).bytes();
    stream.insert(stream.end(), last.begin(), last.end());
    packets = number;
    return stream;
}

// Every packet examined where it lies in one buffer holding the whole stream.
long walkWholeBuffer(const Bytes& stream) {
    orv::Rtp808Buffer buffer{stream, static_cast<int>(stream.size())};
    orv::Rtp808FrameParser parser;
    long accepted = 0;
    for (int position = 0; parser.loadData(buffer, position) == 0; position += parser.rtpFrameLen()) ++accepted;
    return accepted;
}

// As a connection: reads appended to the buffer, each completed frame cut
// off its front (the rest moved down).
long walkInReads(const Bytes& stream) {
    orv::Rtp808Buffer buffer{Bytes(ReadSize * 2), 0};
    orv::Rtp808FrameParser parser;
    long accepted = 0;
    int next = 0;
    for (size_t at = 0; at < stream.size(); at += ReadSize) {
        const size_t len = std::min(ReadSize, stream.size() - at);
        if (buffer.first.size() - buffer.second < len) buffer.first.resize(buffer.second + len);
        memcpy(buffer.first.data() + buffer.second, stream.data() + at, len);
        buffer.second += static_cast<int>(len);
        while (parser.loadData(buffer, next) == 0) {
            ++accepted;
            next += parser.rtpFrameLen();
            if (parser.currentState() != orv::Rtp808PartAll && parser.currentState() != orv::Rtp808PartEnd) continue;
            memmove(buffer.first.data(), buffer.first.data() + next, buffer.second - next);
            buffer.second -= next;
            next = 0;
        }
    }
    return accepted;
}

void measure(const char* name, const Bytes& stream, int packets, long (*walk)(const Bytes&)) {
    int passes = 0;
    const Clock::time_point start = Clock::now();
    std::chrono::duration<double> elapsed{};
    do {
        if (walk(stream) != packets) {
            printf("%s: stream not accepted whole\n", name);
            return;
        }
        ++passes;
        elapsed = Clock::now() - start;
    } while (elapsed.count() < 1.0);
    const double megabytes = static_cast<double>(stream.size()) * passes / 1e6;
    printf("%-58s %8.0f MB/s  (%.2f M packets/s)\n", name, megabytes / elapsed.count(),
           static_cast<double>(packets) * passes / elapsed.count() / 1e6);
}

}  // namespace

int main() {
    // Each repair writes a debug line; the figures are for the parsing alone.
    orv::Log::setCurrentLevel(orv::LogInfo);
    int packets = 0;
    const Bytes marked = buildStream(true, packets);
    const Bytes unmarked = buildStream(false, packets);
    printf("stream: %.2f MB, %d packets, %d video frames and as many audio packets\n", marked.size() / 1e6, packets,
           FramesPerSecond * Seconds);
    measure("parser, whole stream in one buffer", marked, packets, walkWholeBuffer);
    measure("parser in 64 KiB reads, frames cut off the buffer", marked, packets, walkInReads);
    measure("the same, every packet without its marker (repair)", unmarked, packets, walkInReads);
    int tinyPackets = 0;
    const Bytes tiny = buildTinyUnmarked(tinyPackets);
    measure("1 MB read of 26-byte packets without marker (repair)", tiny, tinyPackets, walkWholeBuffer);
    return 0;
}
