/*
 * Tests the SHA-1 code through the one-shot SHA1 call and through the SHA1Init, SHA1Update,
 * SHA1Final sequence. digestHex is the shared path: it hashes into a 21-byte buffer and turns the
 * first 20 bytes into lowercase hex for comparison with known digests. The other tests check three
 * more things: the one-shot call ends its output with exactly one zero byte, SHA1Final leaves the
 * whole context zeroed, and the 64-bit bit count carries from its low word into its high word.
 */
#include "3rd/sha1.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

namespace {

std::string hexOf(const unsigned char* bytes, size_t len) {
    std::string text;
    char pair[3];
    for (size_t i = 0; i < len; ++i) {
        // Two hex digits plus the terminating NUL. %02x keeps the leading zero, so 0x0a becomes
        // "0a" and every 20-byte digest becomes 40 characters.
        snprintf(pair, sizeof(pair), "%02x", bytes[i]);
        text += pair;
    }
    return text;
}

std::string digestHex(const std::string& message) {
    // One byte more than the digest, because SHA1 also writes a terminating zero.
    char hash[21];
    SHA1(hash, message.data(), static_cast<int>(message.size()));
    return hexOf(reinterpret_cast<const unsigned char*>(hash), 20);
}

struct Vector {
    const char* name;
    std::string message;
    const char* digest;
};

// Exactly 64 bytes, one SHA-1 block. Repeated ten times it gives 640 bytes, ten whole blocks.
const std::string kTest4Block = "0123456701234567012345670123456701234567012345670123456701234567";

std::string repeat(const std::string& part, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += part;
    return text;
}

}  // namespace

// RFC 3174 section 7.3 vectors, the empty message, and messages around the
// padding boundary: 55 bytes pad into one block, 56 and 64 into two.
TEST(Sha1, KnownDigests) {
    const Vector vectors[] = {
        {"empty", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"million a", std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {"test4", repeat(kTest4Block, 10), "dea356a2cddd90c7a7ecedc5ebb563934f460452"},
        {"55 bytes", std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
        {"56 bytes", std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
        {"63 bytes", std::string(63, 'a'), "03f09f5b158a7a8cdad920bddc29b81c18a551f5"},
        {"64 bytes", std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
        {"65 bytes", std::string(65, 'a'), "11655326c708d70319be2610e8a57d9a5b959d3b"},
    };
    for (const Vector& v : vectors) {
        EXPECT_EQ(digestHex(v.message), v.digest) << v.name;
    }
}

TEST(Sha1, OneShotTerminatesTheDigest) {
    char hash[22];
    // Prefilling with 'x' makes every written byte visible. hash[20] must become zero while
    // hash[21] keeps its 'x', so the call writes exactly 21 bytes.
    memset(hash, 'x', sizeof(hash));
    SHA1(hash, "abc", 3);
    EXPECT_EQ(hash[20], '\0');
    EXPECT_EQ(hash[21], 'x');
}

// Feeding a message in arbitrary pieces, straddling block boundaries, gives
// the digest of one call; the finished context is wiped.
TEST(Sha1, PiecewiseUpdateMatchesOneCall) {
    std::mt19937 random(1078);
    std::string message(1000, '\0');
    for (char& c : message) c = static_cast<char>(random());
    const std::string expected = digestHex(message);

    for (int round = 0; round < 50; ++round) {
        SHA1_CTX context;
        SHA1Init(&context);
        size_t offset = 0;
        while (offset < message.size()) {
            // Pieces of 0 to 149 bytes, so updates are sometimes empty, sometimes shorter than a
            // block and sometimes span several 64-byte blocks.
            size_t piece = std::min<size_t>(random() % 150, message.size() - offset);
            SHA1Update(&context, reinterpret_cast<const unsigned char*>(message.data()) + offset,
                       static_cast<uint32_t>(piece));
            offset += piece;
        }
        unsigned char digest[20];
        SHA1Final(digest, &context);
        ASSERT_EQ(hexOf(digest, 20), expected) << "round " << round;

        const unsigned char* raw = reinterpret_cast<const unsigned char*>(&context);
        // Each byte of the context, state, count and buffer alike, must be zero after SHA1Final.
        for (size_t i = 0; i < sizeof(context); ++i) ASSERT_EQ(raw[i], 0) << "context byte " << i;
    }
}

// The bit count is 64 bits wide: a low word that wraps carries into the high word.
TEST(Sha1, BitCountCarriesIntoHighWord) {
    SHA1_CTX context;
    SHA1Init(&context);
    // 0xFFFFFE00 is 4294966784, which is 2^32 - 512, and 512 bits is exactly one block. Adding one
    // 64-byte block makes the low word wrap to 0 and carries 1 into count[1].
    context.count[0] = 0xFFFFFE00u;  // 2^32 - 512 bits, block aligned
    const unsigned char block[64] = {0};
    SHA1Update(&context, block, sizeof(block));
    EXPECT_EQ(context.count[0], 0u);
    EXPECT_EQ(context.count[1], 1u);
}
