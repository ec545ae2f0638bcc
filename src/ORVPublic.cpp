/*
 * Implements the shared byte-order, time, string and hex-dump helpers. The Read and Write
 * functions move big-endian fields in raw char buffers one byte at a time, so they work whatever
 * the host's byte order or the buffer's alignment. swapBigEndian always reverses the bytes,
 * without checking the host's order.
 */
#include "ORVPublic.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "LogWriter.h"

namespace orv {

const char kxtm_Client_Head[4] = {'k', 'x', 't', 'm'};
const char kxtm_Client_Tail[4] = {'a', 'p', 'p', '1'};

uint16_t swapBigEndian(uint16_t value) {
    return static_cast<uint16_t>((value >> 8) | (value << 8));
}

uint32_t swapBigEndian(uint32_t value) {
    return ((value & 0x000000FFu) << 24) | ((value & 0x0000FF00u) << 8) |
           ((value & 0x00FF0000u) >> 8) | ((value & 0xFF000000u) >> 24);
}

int32_t swapBigEndian(int32_t value) {
    return static_cast<int32_t>(swapBigEndian(static_cast<uint32_t>(value)));
}

// Each 32-bit half is reversed and the two halves trade places: 0x0102030405060708 gives low
// 0x08070605 and high 0x04030201, so the result is 0x0807060504030201.
uint64_t swapBigEndian(uint64_t value) {
    uint64_t low = swapBigEndian(static_cast<uint32_t>(value));
    uint64_t high = swapBigEndian(static_cast<uint32_t>(value >> 32));
    return (low << 32) | high;
}

// Going through uint8_t stops a signed char from sign-extending, so byte 0xFF reads as 255, not
// 0xFFFFFFFF.
static uint32_t byteAt(const char* p, int index) {
    return static_cast<uint8_t>(p[index]);
}

uint16_t ReadUint16BE(const char* p) {
    return static_cast<uint16_t>((byteAt(p, 0) << 8) | byteAt(p, 1));
}

// Bytes 01 02 03 give 0x010203, which is 66051.
uint32_t ReadUint24BE(const char* p) {
    return (byteAt(p, 0) << 16) | (byteAt(p, 1) << 8) | byteAt(p, 2);
}

uint32_t ReadUint32BE(const char* p) {
    return (byteAt(p, 0) << 24) | (byteAt(p, 1) << 16) | (byteAt(p, 2) << 8) | byteAt(p, 3);
}

void WriteUint16BE(char* p, uint16_t value) {
    p[0] = static_cast<char>(value >> 8);
    p[1] = static_cast<char>(value);
}

// Only the low 24 bits of value are written, and any higher bits are dropped.
void WriteUint24BE(char* p, uint32_t value) {
    p[0] = static_cast<char>(value >> 16);
    p[1] = static_cast<char>(value >> 8);
    p[2] = static_cast<char>(value);
}

void WriteUint32BE(char* p, uint32_t value) {
    p[0] = static_cast<char>(value >> 24);
    p[1] = static_cast<char>(value >> 16);
    p[2] = static_cast<char>(value >> 8);
    p[3] = static_cast<char>(value);
}

std::string getNowStr() {
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char text[32];
    // Writes two digits each for year, month, day, hour, minute and second, which is twelve
    // characters and fits well inside the 32-byte buffer.
    strftime(text, sizeof(text), "%y%m%d%H%M%S", &local);
    return text;
}

bool IsContainsStr(const std::string& str, const std::string& part) {
    return str.find(part) != std::string::npos;
}

std::string PrintBuffer(const void* data, unsigned int len) {
    std::string text;
    if (data == nullptr || len == 0) return text;
    static const char kHex[] = "0123456789abcdef";
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    text.reserve(static_cast<size_t>(len) * 3);
    // Bytes 0x0A 0xFF give "0a ff". The reserve of three characters per byte covers two digits and
    // one blank.
    for (unsigned int i = 0; i < len; ++i) {
        if (i > 0) text += ' ';
        text += kHex[bytes[i] >> 4];
        text += kHex[bytes[i] & 0x0F];
    }
    return text;
}

}  // namespace orv
