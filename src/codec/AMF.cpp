/*
 * Reads and writes AMF0 values, big-endian. AmfDecoder::decode walks markers from the start of a
 * buffer, keeping the last scalar in m_obj and the members of the last object or ECMA array in
 * m_objs. decodeObject decodes each member with a fresh nested decoder, and nesting is bounded by
 * kMaxNesting. AmfEncoder appends to m_data at m_index, growing before every write by kGrowStep or
 * by a string's length. encodeObjects and encodeECMA close their members with the empty-name
 * object end that decodeObject stops on.
 */
#include "codec/AMF.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "ORVPublic.h"

namespace orv {

namespace {

const uint32_t kGrowStep = 1024;
const int kMaxShortString = 65535;

// The text of len bytes, ending at the first NUL byte among them.
std::string textUpToNul(const char* data, int len) {
    return std::string(data, std::find(data, data + len, '\0'));
}

}  // namespace

// ---------------------------------------------------------------- decoding

int AmfDecoder::decode(const char* data, int size, int n) {
    return decode(data, size, n, 0);
}

int AmfDecoder::decode(const char* data, int size, int n, int depth) {
    // An n of zero or less decodes to the end of data. Otherwise decoding stops after n values,
    // and decodeObject uses n = 1.
    const bool unlimited = n <= 0;
    int used = 0;
    while (used < size) {
        const int marker = static_cast<uint8_t>(data[used]);
        used += 1;
        const char* value = data + used;
        const int left = size - used;
        int r = 0;
        switch (marker) {
        case AMF0_NUMBER:
            m_obj.type = AMF0_NUMBER;
            r = decodeNumber(value, left, m_obj.amf_number);
            break;
        case AMF0_BOOLEAN:
            m_obj.type = AMF0_BOOLEAN;
            r = decodeBoolean(value, left, m_obj.amf_boolean);
            break;
        case AMF0_STRING:
            m_obj.type = AMF0_STRING;
            r = decodeString(value, left, m_obj.amf_string);
            break;
        case AMF0_OBJECT:
            // Past kMaxNesting the object is not entered: r stays 0, so only its marker byte is
            // consumed and the walk goes on inside its body.
            if (depth < kMaxNesting) r = decodeObject(value, left, m_objs, depth + 1);
            break;
        case AMF0_ECMA_ARRAY:
            // The 4-byte member count is skipped: the members end with the object end.
            if (depth < kMaxNesting && left >= 4) {
                r = 4 + decodeObject(value + 4, left - 4, m_objs, depth + 1);
            }
            break;
        // Any other marker consumes only its own byte, and the walk resumes at the next byte.
        default:
            break;
        }
        // r is negative only when a string's declared length runs past the data. The marker before
        // it stays counted in used.
        if (r < 0) break;
        used += r;
        // Each marker counts as one value even when r is 0, as with a truncated or unknown value.
        if (!unlimited && --n == 0) break;
    }
    return used;
}

int AmfDecoder::decodeNumber(const char* data, int size, double& amf_number) {
    // A truncated number consumes nothing and leaves amf_number unchanged.
    if (size < 8) return 0;
    const uint64_t bits = (static_cast<uint64_t>(decodeInt32(data, size)) << 32) |
                          decodeInt32(data + 4, size - 4);
    static_assert(sizeof(bits) == sizeof(amf_number), "IEEE 754 double expected");
    std::memcpy(&amf_number, &bits, sizeof(amf_number));
    return 8;
}

int AmfDecoder::decodeBoolean(const char* data, int size, bool& amf_boolean) {
    if (size < 1) return 0;
    amf_boolean = data[0] != 0;
    return 1;
}

int AmfDecoder::decodeString(const char* data, int size, std::string& amf_string) {
    if (size < 2) return 0;
    const int len = decodeInt16(data, size);
    // Returning -1 instead of 0 stops the decode loop. A length exactly equal to size - 2 is still
    // accepted.
    if (len > size - 2) return -1;
    // Bytes after an embedded NUL are dropped from the text but still consumed, because the return
    // counts all len bytes.
    amf_string = textUpToNul(data + 2, len);
    return 2 + len;
}

int AmfDecoder::decodeObject(const char* data, int size, AmfObjects& amf_objs, int depth) {
    amf_objs.clear();
    int used = 0;
    int left = size;
    while (left > 0) {
        // A truncated name ends the walk, with only the complete members counted.
        if (left < 2) return used;
        const int keyLen = decodeInt16(data + used, left);
        left -= 2;
        if (left < keyLen) return used;
        const std::string key = textUpToNul(data + used + 2, keyLen);
        left -= keyLen;

        AmfDecoder member;
        // The nested decoder takes one value at the depth already raised by the caller, so objects
        // inside members keep counting toward kMaxNesting.
        const int r = member.decode(data + used + 2 + keyLen, left, 1, depth);
        // used includes the value even on the final break. For example, the end sequence (empty
        // name plus end marker) adds 2 + 0 + 1 = 3, so the caller resumes after the end marker.
        used += 2 + keyLen + r;
        left -= r;
        // An empty name followed by the object end, or a value that cannot be
        // decoded, consumes at most its marker and ends the walk.
        if (r <= 1) break;
        amf_objs.emplace(key, member.m_obj);  // the first occurrence of a name wins
    }
    return used;
}

uint16_t AmfDecoder::decodeInt16(const char* data, int size) {
    // A buffer too short for the read yields 0 instead of reading past its end.
    return size < 2 ? 0 : ReadUint16BE(data);
}

uint32_t AmfDecoder::decodeInt24(const char* data, int size) {
    return size < 3 ? 0 : ReadUint24BE(data);
}

uint32_t AmfDecoder::decodeInt32(const char* data, int size) {
    return size < 4 ? 0 : ReadUint32BE(data);
}

void AmfDecoder::reset() {
    m_obj = AmfObject();
    m_objs.clear();
}

AmfObject AmfDecoder::getObject(const std::string& name) const {
    auto it = m_objs.find(name);
    // A missing name gives a default AmfObject. Only the members of the most recently decoded
    // object are searched.
    return it == m_objs.end() ? AmfObject() : it->second;
}

// ---------------------------------------------------------------- encoding

AmfEncoder::AmfEncoder(uint32_t size) : m_data(size, 0), m_size(size), m_index(0) {}

void AmfEncoder::realloc(uint32_t size) {
    // Never shrinks. Only the m_index bytes already written are copied, and the rest is zero.
    if (size <= m_size) return;
    std::vector<char> grown(size, 0);
    std::copy(m_data.begin(), m_data.begin() + m_index, grown.begin());
    m_data.swap(grown);
    m_size = size;
}

void AmfEncoder::growWhenShort(uint32_t minFree, uint32_t newSize) {
    // Grows when at most minFree bytes are free, so a write of minFree + 1 bytes always fits. For
    // example, encodeInt32 passes 3 for 4 bytes, and encodeNumber passes 8 for its 9 bytes.
    if (m_size - m_index <= minFree) realloc(newSize);
}

void AmfEncoder::encodeInt8(int8_t value) {
    growWhenShort(0, m_size + kGrowStep);
    m_data[m_index] = static_cast<char>(value);
    m_index += 1;
}

void AmfEncoder::encodeInt16(int16_t value) {
    growWhenShort(1, m_size + kGrowStep);
    WriteUint16BE(&m_data[m_index], static_cast<uint16_t>(value));
    m_index += 2;
}

void AmfEncoder::encodeInt24(int32_t value) {
    growWhenShort(2, m_size + kGrowStep);
    WriteUint24BE(&m_data[m_index], static_cast<uint32_t>(value));
    m_index += 3;
}

void AmfEncoder::encodeInt32(int32_t value) {
    growWhenShort(3, m_size + kGrowStep);
    WriteUint32BE(&m_data[m_index], static_cast<uint32_t>(value));
    m_index += 4;
}

void AmfEncoder::encodeBoolean(int value) {
    growWhenShort(1, m_size + kGrowStep);
    m_data[m_index] = AMF0_BOOLEAN;
    // Any nonzero value is written as 1.
    m_data[m_index + 1] = value != 0 ? 1 : 0;
    m_index += 2;
}

void AmfEncoder::encodeNumber(double value) {
    growWhenShort(8, m_size + kGrowStep);
    uint64_t bits = 0;
    // The raw IEEE 754 bit pattern is written high word first, matching decodeNumber.
    std::memcpy(&bits, &value, sizeof(bits));
    m_data[m_index] = AMF0_NUMBER;
    WriteUint32BE(&m_data[m_index + 1], static_cast<uint32_t>(bits >> 32));
    WriteUint32BE(&m_data[m_index + 5], static_cast<uint32_t>(bits));
    m_index += 9;
}

int AmfEncoder::encodeString(const char* str, int len, bool isObject) {
    if (len < 0) return -1;
    // A member name has a 16-bit length only.
    if (!isObject && len > kMaxShortString) return -1;
    // The +5 covers a marker and a 4-byte length. The check keeps the new size from wrapping past
    // 32 bits.
    const uint64_t newSize = static_cast<uint64_t>(m_size) + len + 5;
    if (newSize > std::numeric_limits<uint32_t>::max()) return -1;
    growWhenShort(static_cast<uint32_t>(len) + 4, static_cast<uint32_t>(newSize));

    // Up to 65535 bytes takes a 2-byte length, with the string marker only for values. Longer
    // values take the long-string marker and a 4-byte length, so 70000 bytes occupy 1 + 4 + 70000.
    if (len <= kMaxShortString) {
        if (isObject) m_data[m_index++] = AMF0_STRING;
        WriteUint16BE(&m_data[m_index], static_cast<uint16_t>(len));
        m_index += 2;
    } else {
        m_data[m_index++] = AMF0_LONG_STRING;
        WriteUint32BE(&m_data[m_index], static_cast<uint32_t>(len));
        m_index += 4;
    }
    if (len > 0) std::memcpy(&m_data[m_index], str, len);
    m_index += len;
    return 0;
}

void AmfEncoder::encodeMemberValue(const AmfObject& value) {
    switch (value.type) {
    case AMF0_NUMBER:
        encodeNumber(value.amf_number);
        break;
    case AMF0_BOOLEAN:
        encodeBoolean(value.amf_boolean);
        break;
    case AMF0_STRING:
        encodeString(value.amf_string.data(), static_cast<int>(value.amf_string.size()), true);
        break;
    default:
        // A name must always be followed by a value, else the frame is malformed.
        encodeInt8(AMF0_NULL);
        break;
    }
}

void AmfEncoder::encodeMembers(AmfObjects& objs) {
    for (const auto& member : objs) {
        const std::string& name = member.first;
        // A name too long for its 16-bit length is left out with its value.
        if (name.size() > static_cast<size_t>(kMaxShortString)) continue;
        // Names are written with no marker, only their 16-bit length and bytes.
        encodeString(name.data(), static_cast<int>(name.size()), false);
        encodeMemberValue(member.second);
    }
}

void AmfEncoder::encodeObjectEnd() {
    // An empty name (two zero bytes) followed by the end marker closes the members. This is the
    // sequence decodeObject stops on.
    encodeInt16(0);
    encodeInt8(AMF0_OBJECT_END);
}

void AmfEncoder::encodeObjects(AmfObjects& objs) {
    if (objs.empty()) {
        // An empty set is written as a null value, not as an empty object.
        encodeInt8(AMF0_NULL);
        return;
    }
    encodeInt8(AMF0_OBJECT);
    encodeMembers(objs);
    encodeObjectEnd();
}

void AmfEncoder::encodeECMA(AmfObjects& objs) {
    encodeInt8(AMF0_ECMA_ARRAY);
    // The member count is always written as 0. decode skips these 4 bytes without reading them.
    encodeInt32(0);
    encodeMembers(objs);
    encodeObjectEnd();
}

}  // namespace orv
