/*
 * Tests the Base64 encoder in four ways: the one-shot call against known vectors, the six-bit
 * alphabet, and the init, update and final sequence against the one-shot result; the last test
 * encodes a WebSocket accept key built with SHA-1. The encode helper is the path most tests share.
 * It sizes a buffer to exactly the encoded length plus one guard byte and fills it with the guard.
 * So each one-shot check also proves that the encoder writes nothing past the count it returns.
 */
#include "3rd/base64encode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "3rd/sha1.h"

namespace {

const char kGuard = '#';

// Encodes into a guarded buffer and checks nothing is written past the result.
std::string encode(const std::string& input) {
    // Four output characters per started group of three bytes, plus one guard slot. For a 4-byte
    // input, (4 + 2) / 3 * 4 + 1 = 9: eight characters and the guard at index 8. For empty input
    // the buffer is just the guard.
    std::vector<char> out((input.size() + 2) / 3 * 4 + 1, kGuard);
    ptrdiff_t written = base64_encode(reinterpret_cast<const uint8_t*>(input.data()), input.size(), out.data());
    EXPECT_EQ(out[written], kGuard) << "wrote past its result";
    return std::string(out.data(), written);
}

}  // namespace

// RFC 4648 section 10 and section 9 vectors, and bytes that hit "+" and "/".
TEST(Base64Encode, KnownEncodings) {
    const struct {
        std::string input;
        const char* expected;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\x14\xfb\x9c\x03\xd9\x7e", "FPucA9l+"},
        {"\x14\xfb\x9c\x03\xd9", "FPucA9k="},
        {"\x14\xfb\x9c\x03", "FPucAw=="},
        {"\xfb\xff\xbf", "+/+/"},
        {std::string("\0\0\0", 3), "AAAA"},
    };
    for (const auto& c : cases) {
        // The input size is printed rather than the input, because several inputs are raw bytes
        // that would not print readably.
        EXPECT_EQ(encode(c.input), c.expected) << "input of " << c.input.size() << " bytes";
    }
}

TEST(Base64Encode, AlphabetCoversAllSixBitValues) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int value = 0; value < 64; ++value) {
        // Checks each value from 0 to 63 one by one, so a wrong table entry names the exact value
        // that failed.
        EXPECT_EQ(base64_encode_value(static_cast<uint8_t>(value)), alphabet[value]) << value;
    }
}

// A long input comes out as one line: 4 characters per started group, no line breaks.
TEST(Base64Encode, LongInputHasNoLineBreaks) {
    std::string input(1000, '\0');
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i);
    const std::string text = encode(input);
    // 1000 bytes start ceil(1000 / 3) = 334 groups, and 334 * 4 = 1336 characters.
    EXPECT_EQ(text.size(), 1336u);
    EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    // The last group holds one byte, 999 mod 256 = 0xE7. Its top six bits 111001 = 57 give '5',
    // and its low two bits padded with zeros, 110000 = 48, give 'w'. The two missing bytes become
    // "==".
    EXPECT_EQ(text.substr(text.size() - 4), "5w==");
}

TEST(Base64Encode, PiecewiseUpdateMatchesOneCall) {
    std::mt19937 random(4648);
    for (int round = 0; round < 200; ++round) {
        // Lengths of 0 to 63 bytes cover every remainder mod 3, including the empty input.
        std::string input(random() % 64, '\0');
        for (char& c : input) c = static_cast<char>(random());
        const std::string expected = encode(input);

        std::vector<char> out(expected.size() + 4, kGuard);
        base64_encodestate state;
        base64_encode_init(&state);
        ptrdiff_t written = 0;
        size_t offset = 0;
        while (offset < input.size()) {
            // Pieces of 0 to 4 bytes, so zero-length updates and pieces that split a three-byte
            // group both occur.
            size_t piece = std::min<size_t>(random() % 5, input.size() - offset);
            written += base64_encode_update(&state, reinterpret_cast<const uint8_t*>(input.data()) + offset,
                                            piece, out.data() + written);
            offset += piece;
        }
        // The final call flushes the one or two bytes left in the state and writes the padding.
        // Its count is added to the total like the updates' counts.
        written += base64_encode_final(&state, out.data() + written);
        ASSERT_EQ(std::string(out.data(), written), expected) << "round " << round;
    }
}

// The WebSocket handshake: Base64 of the SHA-1 of the key and the RFC 6455 GUID.
TEST(Base64Encode, WebSocketAcceptKey) {
    const std::string keyAndGuid = std::string("dGhlIHNhbXBsZSBub25jZQ==") + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    // SHA1 stores a zero byte after the 20 digest bytes, so the buffer needs 21.
    char digest[21];
    SHA1(digest, keyAndGuid.data(), static_cast<int>(keyAndGuid.size()));
    char accept[64] = {0};
    // Only the 20 digest bytes are encoded. That is 6 full groups plus 2 bytes, so 7 groups * 4 =
    // 28 characters, ending in one '='.
    EXPECT_EQ(base64_encode(reinterpret_cast<const uint8_t*>(digest), 20, accept), 28);
    EXPECT_STREQ(accept, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}
