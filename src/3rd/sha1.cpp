/*
 * Computes SHA-1 digests. SHA1Init loads the starting chaining values and a zero bit count.
 * SHA1Update stores bytes of a partial block and runs SHA1Transform on each full 64-byte block.
 * SHA1Final pads, appends the 64-bit big-endian length, writes the state big-endian as the digest
 * and wipes the context. SHA1 runs all three on one buffer.
 */
#include "3rd/sha1.h"

#include <cstring>

#include "ORVPublic.h"

namespace {

const uint32_t kInitialState[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};

uint32_t rotateLeft(uint32_t value, int bits) {
    // bits must be 1 to 31, because a shift by 32 is undefined; the callers pass only 1, 5 and 30.
    return (value << bits) | (value >> (32 - bits));
}

// Round function and constant of round t (0..79).
uint32_t roundFunction(int t, uint32_t b, uint32_t c, uint32_t d) {
    if (t < 20) return (b & c) | (~b & d);
    if (t < 40) return b ^ c ^ d;
    // Rounds 40 to 59 take the majority of each bit, and rounds 60 to 79 reuse the parity of
    // rounds 20 to 39.
    if (t < 60) return (b & c) | (b & d) | (c & d);
    return b ^ c ^ d;
}

uint32_t roundConstant(int t) {
    if (t < 20) return 0x5A827999u;
    if (t < 40) return 0x6ED9EBA1u;
    if (t < 60) return 0x8F1BBCDCu;
    return 0xCA62C1D6u;
}

// Zeroes memory in a way the compiler may not drop as a dead store.
void wipe(void* data, size_t len) {
    volatile unsigned char* bytes = static_cast<volatile unsigned char*>(data);
    for (size_t i = 0; i < len; ++i) bytes[i] = 0;
}

}  // namespace

void SHA1Transform(uint32_t state[5], const unsigned char buffer[64]) {
    uint32_t w[80];
    for (int t = 0; t < 16; ++t) w[t] = orv::ReadUint32BE(reinterpret_cast<const char*>(buffer + 4 * t));
    for (int t = 16; t < 80; ++t) w[t] = rotateLeft(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);

    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int t = 0; t < 80; ++t) {
        const uint32_t temp = rotateLeft(a, 5) + roundFunction(t, b, c, d) + e + w[t] + roundConstant(t);
        e = d;
        d = c;
        c = rotateLeft(b, 30);
        b = a;
        a = temp;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    wipe(w, sizeof(w));
}

void SHA1Init(SHA1_CTX* context) {
    std::memcpy(context->state, kInitialState, sizeof(kInitialState));
    context->count[0] = 0;
    context->count[1] = 0;
}

void SHA1Update(SHA1_CTX* context, const unsigned char* data, uint32_t len) {
    if (len == 0) return;
    // The bit count modulo 512, in bytes, is how many bytes the buffer holds.
    uint32_t buffered = (context->count[0] >> 3) & 63;

    // The shift drops the top 3 bits of len, and the line after the carry adds them to the high
    // word. For len 0x20000001, lowBits is 8 and count[1] gains 1.
    const uint32_t lowBits = len << 3;
    context->count[0] += lowBits;
    if (context->count[0] < lowBits) context->count[1] += 1;
    context->count[1] += len >> 29;

    uint32_t done = 0;
    // Example: buffered 60 and len 70. The first 4 bytes fill the block, one block of 64 goes
    // straight from data, and the last 2 bytes go to buffer[0].
    if (len >= 64 - buffered) {
        done = 64 - buffered;
        std::memcpy(context->buffer + buffered, data, done);
        SHA1Transform(context->state, context->buffer);
        for (; len - done >= 64; done += 64) SHA1Transform(context->state, data + done);
        buffered = 0;
    }
    if (len > done) std::memcpy(context->buffer + buffered, data + done, len - done);
}

void SHA1Final(unsigned char digest[20], SHA1_CTX* context) {
    // The bit count as it stands before padding, high word first, big-endian.
    unsigned char bitCount[8];
    orv::WriteUint32BE(reinterpret_cast<char*>(bitCount), context->count[1]);
    orv::WriteUint32BE(reinterpret_cast<char*>(bitCount + 4), context->count[0]);

    static const unsigned char padding[64] = {0x80};
    const uint32_t buffered = (context->count[0] >> 3) & 63;
    // The padding ends 8 bytes short of a block. Buffered 55 gives 1 byte, and buffered 60 gives
    // 60 bytes, reaching 120.
    const uint32_t padLen = buffered < 56 ? 56 - buffered : 120 - buffered;
    SHA1Update(context, padding, padLen);
    SHA1Update(context, bitCount, 8);

    for (int i = 0; i < 5; ++i) {
        orv::WriteUint32BE(reinterpret_cast<char*>(digest + 4 * i), context->state[i]);
    }
    // The wiped context needs SHA1Init again before any reuse.
    wipe(context, sizeof(*context));
    wipe(bitCount, sizeof(bitCount));
}

void SHA1(char* hash_out, const char* str, int len) {
    SHA1_CTX context;
    SHA1Init(&context);
    // When len is 0 or less, the result is the digest of the empty message.
    if (len > 0) SHA1Update(&context, reinterpret_cast<const unsigned char*>(str), static_cast<uint32_t>(len));
    SHA1Final(reinterpret_cast<unsigned char*>(hash_out), &context);
    hash_out[20] = '\0';
}
