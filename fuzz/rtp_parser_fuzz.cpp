// Drives the terminal packet parser as the connection does: the input is a
// byte stream arriving in reads (sizes taken from its first byte), appended
// to the receive buffer, every accepted packet stepped over and every
// completed frame cut off the front.
#include <cstdint>
#include <cstring>
#include <vector>

#include "Rtp808FrameParser.h"
#include "quiet.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    silenceOutput();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t readSize = 1 + data[0] * 8;
    ++data;
    --size;
    orv::Rtp808FrameParser parser;
    orv::Rtp808Buffer buffer{std::vector<uint8_t>(), 0};
    int next = 0;
    for (size_t at = 0; at < size; at += readSize) {
        const size_t len = std::min(readSize, size - at);
        // Exactly the room for this read, so that any read past the filled
        // bytes lands outside the vector's allocation.
        buffer.first.resize(static_cast<size_t>(buffer.second) + len);
        memcpy(buffer.first.data() + buffer.second, data + at, len);
        buffer.second += static_cast<int>(len);
        int result;
        while ((result = parser.loadData(buffer, next)) == 0) {
            next += parser.rtpFrameLen();
            if (next > buffer.second) __builtin_trap();
            const int state = parser.currentState();
            if (state != orv::Rtp808PartAll && state != orv::Rtp808PartEnd) continue;
            memmove(buffer.first.data(), buffer.first.data() + next, static_cast<size_t>(buffer.second - next));
            buffer.second -= next;
            next = 0;
        }
        if (result == -1) return 0;
    }
    return 0;
}
