// AMF0 encoder and decoder for the values RTMP exchanges: numbers, booleans,
// strings, long strings, anonymous objects and ECMA arrays.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace orv {

typedef enum {
    AMF0_NUMBER = 0,
    AMF0_BOOLEAN = 1,
    AMF0_STRING = 2,
    AMF0_OBJECT = 3,
    AMF0_MOVIECLIP = 4,
    AMF0_NULL = 5,
    AMF0_UNDEFINED = 6,
    AMF0_REFERENCE = 7,
    AMF0_ECMA_ARRAY = 8,
    AMF0_OBJECT_END = 9,
    AMF0_STRICT_ARRAY = 10,
    AMF0_DATE = 11,
    AMF0_LONG_STRING = 12,
    AMF0_UNSUPPORTED = 13,
    AMF0_RECORDSET = 14,
    AMF0_XML_DOC = 15,
    AMF0_TYPED_OBJECT = 16,
    AMF0_AVMPLUS = 17,
    AMF0_INVALID = 255,
} AmfObjectType;

// One scalar value. A default value is a null, which is also what a member
// holding an object or ECMA array is stored as.
struct AmfObject {
    AmfObjectType type = AMF0_NULL;
    std::string amf_string;
    double amf_number = 0.0;
    bool amf_boolean = false;

    AmfObject() = default;
    explicit AmfObject(std::string str) : type(AMF0_STRING), amf_string(std::move(str)) {}
    explicit AmfObject(double number) : type(AMF0_NUMBER), amf_number(number) {}
};

typedef std::unordered_map<std::string, AmfObject> AmfObjects;

class AmfDecoder {
public:
    // Objects nested deeper than this are treated as undecodable values, so
    // hostile input cannot drive the recursion without bound.
    static constexpr int kMaxNesting = 32;

    // Decodes up to n values (n <= 0: until the data is used up) and returns
    // the number of bytes consumed.
    int decode(const char* data, int size, int n = -1);

    void reset();
    std::string getString() const { return m_obj.amf_string; }
    double getNumber() const { return m_obj.amf_number; }
    bool hasObject(const std::string& name) const { return m_objs.count(name) != 0; }
    AmfObject getObject(const std::string& name) const;
    AmfObject getObject() const { return m_obj; }
    AmfObjects getObjects() const { return m_objs; }

private:
    int decode(const char* data, int size, int n, int depth);

    // Each returns the bytes consumed, 0 when too few bytes are there, -1 for
    // a string longer than the data.
    static int decodeNumber(const char* data, int size, double& amf_number);
    static int decodeBoolean(const char* data, int size, bool& amf_boolean);
    static int decodeString(const char* data, int size, std::string& amf_string);
    static int decodeObject(const char* data, int size, AmfObjects& amf_objs, int depth);

    // Big-endian integers at data; 0 when fewer bytes than the width are there.
    static uint16_t decodeInt16(const char* data, int size);
    static uint32_t decodeInt24(const char* data, int size);
    static uint32_t decodeInt32(const char* data, int size);

    AmfObject m_obj;
    AmfObjects m_objs;
};

class AmfEncoder {
public:
    explicit AmfEncoder(uint32_t size = 1024);
    virtual ~AmfEncoder() = default;

    // isObject true writes a string value (with its marker, a long string
    // above 65535 bytes); false writes a member name, which has no marker and
    // at most 65535 bytes. Returns 0, or -1 when refused (nothing written).
    int encodeString(const char* str, int len, bool isObject = true);
    void encodeNumber(double value);
    void encodeBoolean(int value);
    void encodeObjects(AmfObjects& objs);
    void encodeECMA(AmfObjects& objs);

    // Starts writing from the beginning again; the buffer keeps its size.
    void reset() { m_index = 0; }
    // The whole buffer; only its first size() bytes are written.
    std::vector<char>& data() { return m_data; }
    // Bytes written so far.
    uint32_t size() const { return m_index; }

private:
    void encodeInt8(int8_t value);
    void encodeInt16(int16_t value);
    void encodeInt24(int32_t value);
    void encodeInt32(int32_t value);
    void encodeMembers(AmfObjects& objs);
    void encodeMemberValue(const AmfObject& value);
    void encodeObjectEnd();
    // Grows the buffer to newSize when free is at most minFree bytes.
    void growWhenShort(uint32_t minFree, uint32_t newSize);
    void realloc(uint32_t size);

    std::vector<char> m_data;
    uint32_t m_size = 0;
    uint32_t m_index = 0;
};

}  // namespace orv
