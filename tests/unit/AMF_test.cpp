/*
 * Tests the AMF codec against exact byte strings written as hex text. On the decoder side it
 * covers each value marker, cut and malformed input, state kept across calls, and the nesting cap.
 * On the encoder side it covers output bytes, long strings, overlong names and buffer growth.
 * decodeExact hands the decoder a block of exactly the input's size, and describe turns results
 * into sorted text so they compare as strings. Seeded random objects round-trip through both, and
 * a seeded fuzz loop checks the consumed count stays within the input.
 */
#include "codec/AMF.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using orv::AmfDecoder;
using orv::AmfEncoder;
using orv::AmfObject;
using orv::AmfObjects;

namespace {

// "02 00 03 61" -> the bytes.
std::string bytes(const std::string& hex) {
    std::string out;
    std::istringstream in(hex);
    std::string pair;
    while (in >> pair) out += static_cast<char>(std::stoi(pair, nullptr, 16));
    return out;
}

std::string hexOf(const std::string& data) {
    std::string text;
    char pair[4];
    for (unsigned char c : data) {
        // Produces upper-case pairs joined by single spaces, with none before the first, matching
        // the expected strings in the tables; pair holds a space, two digits and the terminator.
        snprintf(pair, sizeof(pair), text.empty() ? "%02X" : " %02X", c);
        text += pair;
    }
    return text;
}

std::string written(AmfEncoder& encoder) {
    // Only the first size() bytes are copied, since data() is the whole buffer, which is larger
    // than what was written, as GrowsByTheSpecifiedSteps shows.
    return std::string(encoder.data().data(), encoder.size());
}

// Decodes from a heap block of exactly the input's size, so that the sanitizer
// reports any read past it.
int decodeExact(AmfDecoder& decoder, const std::string& input, int n) {
    // Empty input still gets a zero-length allocation and skips memcpy, so the decoder receives a
    // valid pointer with size 0.
    std::unique_ptr<char[]> block(new char[input.size()]);
    if (!input.empty()) memcpy(block.get(), input.data(), input.size());
    return decoder.decode(block.get(), static_cast<int>(input.size()), n);
}

std::string describe(const AmfObject& value) {
    std::ostringstream text;
    switch (value.type) {
    case orv::AMF0_NUMBER:
        // Numbers print with the stream's default six significant digits, which is why a table
        // case expects "number:3.14159".
        text << "number:" << value.amf_number;
        break;
    case orv::AMF0_BOOLEAN:
        text << "boolean:" << value.amf_boolean;
        break;
    case orv::AMF0_STRING:
        text << "string:" << value.amf_string;
        break;
    default:
        text << "type" << value.type;
        break;
    }
    return text.str();
}

// Members sorted by name: "a=number:1 b=string:x".
std::string describe(const AmfObjects& members) {
    // Copying into std::map gives name order whatever order AmfObjects iterates in, so equal
    // member sets describe identically.
    std::map<std::string, AmfObject> sorted(members.begin(), members.end());
    std::string text;
    for (const auto& member : sorted) {
        if (!text.empty()) text += " ";
        text += member.first + "=" + describe(member.second);
    }
    return text;
}

// levels nested objects, each but the innermost holding its child as member "a".
std::string nestedObjects(int levels) {
    if (levels == 1) return bytes("03 00 00 09");
    // nestedObjects(2) is 03 00 01 61 03 00 00 09 00 00 09: an object whose member a holds an
    // empty object, each closed by an empty name and 09.
    return bytes("03 00 01 61") + nestedObjects(levels - 1) + bytes("00 00 09");
}

const char* const kNumberOne = "3F F0 00 00 00 00 00 00";

}  // namespace

TEST(AmfObject, DefaultIsAnInitialisedNull) {
    AmfObject value;
    EXPECT_EQ(value.type, orv::AMF0_NULL);
    EXPECT_EQ(value.amf_number, 0.0);
    EXPECT_FALSE(value.amf_boolean);
    EXPECT_TRUE(value.amf_string.empty());
    EXPECT_EQ(describe(AmfObject(std::string("x"))), "string:x");
    EXPECT_EQ(describe(AmfObject(2.5)), "number:2.5");
}

TEST(AmfDecoder, DecodesValueSequences) {
    const std::string one = kNumberOne;
    // Each case uses a fresh decoder. For instance, "string longer than data stops" declares five
    // bytes where four remain and expects only the 02 marker counted. "unknown markers skip one
    // byte" steps over FF, 80 and 06 singly before reading 01 01.
    const struct {
        const char* name;
        std::string input;
        // How many values to decode; 0 reads until the input ends.
        int n;
        // The count decode returns. For "booleans", n 1 stops after 01 00, consuming 2 with
        // boolean:0, while n 0 also reads 01 05 and returns 4 with boolean:1.
        int consumed;
        const char* value;    // last scalar, as described
        const char* members;  // members of the last object, as described
    } cases[] = {
        {"string", "02 00 03 61 62 63", 1, 6, "string:abc", ""},
        {"string cut at NUL", "02 00 04 61 00 62 63", 1, 7, "string:a", ""},
        {"string longer than data stops", "02 00 05 61 62 01 01", 0, 1, "string:", ""},
        {"number", "00 40 09 21 FB 54 44 2D 18", 1, 9, "number:3.14159", ""},
        {"number too short", "00 01 02 03 04 05", 1, 1, "number:0", ""},
        {"booleans", "01 00 01 05", 1, 2, "boolean:0", ""},
        {"booleans, all", "01 00 01 05", 0, 4, "boolean:1", ""},
        {"boolean without byte", "01", 1, 1, "boolean:0", ""},
        {"long string skips marker only", "0C 01 01", 2, 3, "boolean:1", ""},
        {"unknown markers skip one byte", "FF 80 06 01 01", 0, 5, "boolean:1", ""},
        {"object", "03 00 01 61 00 " + one + " 00 00 09", 1, 16, "type5", "a=number:1"},
        {"ECMA array", "08 00 00 00 01 00 01 61 00 " + one + " 00 00 09", 1, 20, "type5", "a=number:1"},
        {"ECMA count ignored", "08 FF FF FF FF 00 01 61 01 01 00 00 09", 1, 13, "type5", "a=boolean:1"},
        {"ECMA without count", "08 00 00", 1, 1, "type5", ""},
        {"object ends at null member", "03 00 01 61 05 00 01 62 01 01 00 00 09", 1, 5, "type5", ""},
        {"first name wins", "03 00 01 61 01 01 00 01 61 01 00 00 00 09", 1, 14, "type5", "a=boolean:1"},
        {"name cut at NUL", "03 00 02 61 00 01 01 00 00 09", 1, 10, "type5", "a=boolean:1"},
        {"name longer than data", "03 00 05 61 62", 1, 1, "type5", ""},
        {"member without value", "03 00 01 61", 1, 4, "type5", ""},
        {"member too short ends object", "03 00 01 61 00 01 02 00 01 62 01 01", 1, 5, "type5", ""},
        {"nested object kept as null", "03 00 01 6F 03 00 01 78 01 01 00 00 09 00 01 7A 01 01 00 00 09", 1, 21,
         "type5", "o=type5 z=boolean:1"},
        {"n limits the values", "01 01 01 00 02 00 01 61", 2, 4, "boolean:0", ""},
        {"empty input", "", 0, 0, "type5", ""},
    };
    for (const auto& c : cases) {
        AmfDecoder decoder;
        EXPECT_EQ(decodeExact(decoder, bytes(c.input), c.n), c.consumed) << c.name;
        EXPECT_EQ(describe(decoder.getObject()), c.value) << c.name;
        EXPECT_EQ(describe(decoder.getObjects()), c.members) << c.name;
    }
}

// A scalar sets only its type and its own member; an object replaces the members.
TEST(AmfDecoder, KeepsEarlierValuesAcrossCalls) {
    AmfDecoder decoder;
    // The string sets getString and the object sets the members, while the number changes only the
    // scalar, so "x" and member a both survive.
    decodeExact(decoder, bytes("02 00 01 78"), 1);
    decodeExact(decoder, bytes("03 00 01 61 01 01 00 00 09"), 1);
    decodeExact(decoder, bytes("00 01 02"), 1);
    EXPECT_EQ(decoder.getObject().type, orv::AMF0_NUMBER);
    EXPECT_EQ(decoder.getString(), "x");
    EXPECT_TRUE(decoder.hasObject("a"));
    // A second object replaces the members rather than merging with them, so a is gone and b is
    // present.
    decodeExact(decoder, bytes("03 00 01 62 01 00 00 00 09"), 1);
    EXPECT_FALSE(decoder.hasObject("a"));
    EXPECT_EQ(describe(decoder.getObject("b")), "boolean:0");
    EXPECT_EQ(decoder.getObject("missing").type, orv::AMF0_NULL);
    decoder.reset();
    EXPECT_TRUE(decoder.getObjects().empty());
    EXPECT_EQ(decoder.getString(), "");
}

// Objects nest up to the limit; one level deeper is an undecodable member,
// which ends the walk there. A hostile depth does not exhaust the stack.
TEST(AmfDecoder, CapsObjectNesting) {
    const std::string trailer = bytes("00 01 7A 01 01 00 00 09");
    for (int levels : {AmfDecoder::kMaxNesting, AmfDecoder::kMaxNesting + 1}) {
        // The outer object holds levels-1 nested objects under a, then member z; z is reached only
        // when the nesting stays within kMaxNesting.
        const std::string input = bytes("03 00 01 61") + nestedObjects(levels - 1) + trailer;
        AmfDecoder decoder;
        const int consumed = decodeExact(decoder, input, 1);
        const bool withinCap = levels <= AmfDecoder::kMaxNesting;
        EXPECT_EQ(decoder.hasObject("z"), withinCap) << levels << " levels";
        EXPECT_EQ(consumed == static_cast<int>(input.size()), withinCap) << levels << " levels";
    }

    std::string hostile;
    // Each header is four bytes, giving 800000 bytes of objects that never close, all of which
    // must count as consumed.
    for (int i = 0; i < 200000; ++i) hostile += bytes("03 00 01 61");
    AmfDecoder decoder;
    EXPECT_EQ(decodeExact(decoder, hostile, 0), static_cast<int>(hostile.size()));
}

TEST(AmfEncoder, WritesValues) {
    AmfObjects oneNumber{{"a", AmfObject(1.0)}};
    AmfObjects oneString{{"s", AmfObject(std::string("hi"))}};
    AmfObjects oneBoolean{{"b", AmfObject()}};
    oneBoolean["b"].type = orv::AMF0_BOOLEAN;
    oneBoolean["b"].amf_boolean = true;
    AmfObjects empty;
    // encodeBoolean(7) is expected to write 01 for any nonzero value, and encodeString with false
    // leaves out the 02 marker, as for member names. An ECMA array writes its four count bytes as
    // zero even when a member follows.
    const struct {
        const char* name;
        std::function<void(AmfEncoder&)> write;
        std::string expected;
    } cases[] = {
        {"number", [](AmfEncoder& e) { e.encodeNumber(1.0); }, "00 3F F0 00 00 00 00 00 00"},
        {"negative number", [](AmfEncoder& e) { e.encodeNumber(-2.0); }, "00 C0 00 00 00 00 00 00 00"},
        {"boolean 7", [](AmfEncoder& e) { e.encodeBoolean(7); }, "01 01"},
        {"boolean 0", [](AmfEncoder& e) { e.encodeBoolean(0); }, "01 00"},
        {"string", [](AmfEncoder& e) { e.encodeString("abc", 3, true); }, "02 00 03 61 62 63"},
        {"member name", [](AmfEncoder& e) { e.encodeString("abc", 3, false); }, "00 03 61 62 63"},
        {"empty object", [&](AmfEncoder& e) { e.encodeObjects(empty); }, "05"},
        {"empty ECMA", [&](AmfEncoder& e) { e.encodeECMA(empty); }, "08 00 00 00 00 00 00 09"},
        {"object", [&](AmfEncoder& e) { e.encodeObjects(oneNumber); },
         std::string("03 00 01 61 00 ") + kNumberOne + " 00 00 09"},
        {"ECMA", [&](AmfEncoder& e) { e.encodeECMA(oneString); }, "08 00 00 00 00 00 01 73 02 00 02 68 69 00 00 09"},
        {"boolean member", [&](AmfEncoder& e) { e.encodeObjects(oneBoolean); }, "03 00 01 62 01 01 00 00 09"},
    };
    for (const auto& c : cases) {
        AmfEncoder encoder(0);
        c.write(encoder);
        EXPECT_EQ(hexOf(written(encoder)), c.expected) << c.name;
    }
}

TEST(AmfEncoder, LongStringsUseLongMarker) {
    AmfEncoder encoder;
    const std::string text(65536, 'x');
    // 65536 does not fit a 16-bit length, so the 0C marker and the 4-byte length 00 01 00 00
    // precede the text, five header bytes in all; 65535 still fits the 02 form as FF FF.
    EXPECT_EQ(encoder.encodeString(text.data(), 65536, true), 0);
    ASSERT_EQ(encoder.size(), 5u + 65536u);
    EXPECT_EQ(hexOf(written(encoder).substr(0, 6)), "0C 00 01 00 00 78");

    encoder.reset();
    EXPECT_EQ(encoder.encodeString(text.data(), 65535, true), 0);
    EXPECT_EQ(hexOf(written(encoder).substr(0, 4)), "02 FF FF 78");
}

// Member values of a type the encoder does not write become null, so the
// name is never left without a value.
TEST(AmfEncoder, UnsupportedMemberBecomesNull) {
    for (orv::AmfObjectType type : {orv::AMF0_NULL, orv::AMF0_OBJECT, orv::AMF0_DATE, orv::AMF0_INVALID}) {
        AmfObjects objs{{"a", AmfObject()}};
        objs["a"].type = type;
        AmfEncoder encoder;
        encoder.encodeObjects(objs);
        // The value byte after the name is expected to be 05 whatever type the member declared.
        EXPECT_EQ(hexOf(written(encoder)), "03 00 01 61 05 00 00 09") << "type " << type;
    }
}

// A name over 65535 bytes has no 16-bit length: it is refused, and in an
// object its member is left out while the others are written.
TEST(AmfEncoder, RefusesOverlongNames) {
    const std::string longName(65536, 'n');
    AmfEncoder encoder;
    EXPECT_EQ(encoder.encodeString(longName.data(), 65536, false), -1);
    // A negative length is refused like an overlong one, and neither refusal writes a byte.
    EXPECT_EQ(encoder.encodeString("x", -1, true), -1);
    EXPECT_EQ(encoder.size(), 0u);

    AmfObjects objs{{longName, AmfObject(1.0)}, {"b", AmfObject(2.0)}};
    encoder.encodeObjects(objs);
    AmfDecoder decoder;
    // Leaving out the member still yields a well-formed object: the decoder consumes exactly the
    // bytes written and finds only b.
    EXPECT_EQ(decodeExact(decoder, written(encoder), 1), static_cast<int>(encoder.size()));
    EXPECT_EQ(describe(decoder.getObjects()), "b=number:2");
}

TEST(AmfEncoder, GrowsByTheSpecifiedSteps) {
    AmfEncoder numbers(0);
    numbers.encodeNumber(1.0);
    // data().size() reports the buffer, not the bytes written: 1024 after one 9-byte number from
    // capacity 0, and 15 after a 13-byte string.
    EXPECT_EQ(numbers.data().size(), 1024u);

    AmfEncoder strings(0);
    strings.encodeString("0123456789", 10, true);
    EXPECT_EQ(strings.data().size(), 15u);

    // Growth keeps what was written before.
    AmfEncoder small(4);
    for (int i = 0; i < 300; ++i) small.encodeNumber(i);
    // 300 numbers of 9 bytes each, a marker plus eight, make 2700; all are read back after growth
    // from 4, with 299 last.
    ASSERT_EQ(small.size(), 300u * 9u);
    AmfDecoder decoder;
    EXPECT_EQ(decodeExact(decoder, written(small), 0), 2700);
    EXPECT_EQ(decoder.getNumber(), 299.0);
}

namespace {

std::string randomText(std::mt19937& random, int maxLen) {
    // Texts are 0 to maxLen characters from '!' to '~', so they hold no space or NUL, at which the
    // decoder cuts names and strings.
    std::string text(random() % (maxLen + 1), ' ');
    for (char& c : text) c = static_cast<char>('!' + random() % 94);
    return text;
}

AmfObjects randomMembers(std::mt19937& random) {
    AmfObjects objs;
    const int count = 1 + random() % 6;
    for (int i = 0; i < count; ++i) {
        AmfObject value;
        switch (random() % 3) {
        case 0:
            // A 32-bit integer divided by 64 stays exact in a double, and describe prints both
            // sides the same way, so the round trip compares equal.
            value = AmfObject(static_cast<double>(static_cast<int32_t>(random())) / 64.0);
            break;
        case 1:
            value.type = orv::AMF0_BOOLEAN;
            value.amf_boolean = random() % 2 == 0;
            break;
        default:
            value = AmfObject(randomText(random, 20));
            break;
        }
        objs.emplace(randomText(random, 8), value);
    }
    return objs;
}

}  // namespace

TEST(AmfCodec, RandomObjectsRoundTrip) {
    // The fixed seed keeps the 500 rounds reproducible; even rounds encode as an object and odd
    // ones as an ECMA array.
    std::mt19937 random(3106);
    for (int round = 0; round < 500; ++round) {
        AmfObjects objs = randomMembers(random);
        AmfEncoder encoder(16);
        if (round % 2 == 0) {
            encoder.encodeObjects(objs);
        } else {
            encoder.encodeECMA(objs);
        }
        AmfDecoder decoder;
        ASSERT_EQ(decodeExact(decoder, written(encoder), 1), static_cast<int>(encoder.size())) << round;
        ASSERT_EQ(describe(decoder.getObjects()), describe(objs)) << round;
    }
}

// Seeded random and mutated inputs: the decoder stays inside the bytes it is
// given (the sanitizers watch every read) and never claims more than it got.
TEST(AmfDecoderFuzz, RandomAndMutatedInputs) {
    std::mt19937 random(1078);
    std::vector<std::string> seeds = {
        bytes("02 00 03 61 62 63"),
        bytes("08 00 00 00 01 00 01 61 00 3F F0 00 00 00 00 00 00 00 00 09"),
        nestedObjects(40),
    };
    for (int i = 0; i < 30; ++i) {
        AmfObjects objs = randomMembers(random);
        AmfEncoder encoder;
        encoder.encodeObjects(objs);
        encoder.encodeECMA(objs);
        encoder.encodeNumber(1.5);
        seeds.push_back(written(encoder));
    }
    // These are marker bytes used in the tables plus edge bytes, used to overwrite or insert at
    // random places.
    const char interesting[] = {0x00, 0x01, 0x02, 0x03, 0x05, 0x08, 0x09, 0x0C, 0x7F, static_cast<char>(0x80),
                                static_cast<char>(0xFF)};

    for (int round = 0; round < 100000; ++round) {
        std::string input;
        if (round % 5 == 0) {
            input.resize(random() % 48);
            // One round in five is raw random input under 48 bytes, about half of it below 13 so
            // many bytes are marker values.
            for (char& c : input) c = static_cast<char>(random() % 2 ? random() % 13 : random());
        } else {
            input = seeds[random() % seeds.size()];
            const int mutations = 1 + random() % 4;
            for (int m = 0; m < mutations && !input.empty(); ++m) {
                const size_t at = random() % input.size();
                // The mutations overwrite a byte, overwrite it with an interesting byte, cut the
                // input there, insert one to three interesting bytes, or copy up to 15 bytes from
                // elsewhere in.
                switch (random() % 5) {
                case 0:
                    input[at] = static_cast<char>(random());
                    break;
                case 1:
                    input[at] = interesting[random() % sizeof(interesting)];
                    break;
                case 2:
                    input.resize(at);
                    break;
                case 3:
                    input.insert(at, 1 + random() % 3, interesting[random() % sizeof(interesting)]);
                    break;
                default:
                    input.insert(at, input.substr(random() % input.size(), random() % 16));
                    break;
                }
            }
        }
        // Each input is decoded with n 0, 1 and 2, so early stops are checked as well as full
        // reads.
        for (int n : {0, 1, 2}) {
            AmfDecoder decoder;
            const int consumed = decodeExact(decoder, input, n);
            ASSERT_GE(consumed, 0) << hexOf(input);
            ASSERT_LE(consumed, static_cast<int>(input.size())) << hexOf(input);
        }
    }
}
