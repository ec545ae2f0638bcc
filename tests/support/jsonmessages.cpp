/*
 * Two ways of reading info-port messages: Json owns one parsed tree and walks exact key paths,
 * while the free functions parse the text again on each call through ParsedMessage. isMessage
 * combines these into a predicate for InfoClient searches, and decodesAsUtf8 checks bytes with
 * iconv.
 */
#include "jsonmessages.h"

#include <iconv.h>

#include <cmath>
#include <cstdio>
#include <vector>

namespace orvtest {

Json::Json(const std::string& text) : _root(cJSON_Parse(text.c_str())) {}

Json::~Json() { cJSON_Delete(_root); }

const cJSON* Json::at(std::initializer_list<const char*> path) const {
    const cJSON* item = _root;
    for (const char* key : path) {
        // Stops with null once a level is not an object, so a path through a string or array, or
        // unparsed text, gives null; an empty path gives the root.
        if (!cJSON_IsObject(item)) return nullptr;
        item = cJSON_GetObjectItemCaseSensitive(item, key);
    }
    return item;
}

int Json::msgID() const {
    const cJSON* id = at({"data", "msgHead", "msgID"});
    return cJSON_IsNumber(id) ? id->valueint : -1;
}

std::string Json::body(const char* key) const {
    const cJSON* item = at({"data", "msgBody", key});
    if (cJSON_IsString(item)) return item->valuestring;
    if (cJSON_IsNumber(item)) {
        char text[64];
        // Fractions are rounded to a whole number: 3.7 gives "4".
        snprintf(text, sizeof(text), "%.0f", item->valuedouble);
        return text;
    }
    return "<absent>";
}

namespace {

// A parsed message with its msgHead and msgBody, each null when absent.
struct ParsedMessage {
    explicit ParsedMessage(const std::string& json) : root(cJSON_Parse(json.c_str())) {
        // cJSON_GetObjectItem matches keys ignoring case, unlike Json::at, and gives null for a
        // null parent, so a missing level leaves head or body null.
        cJSON* data = cJSON_GetObjectItem(root, "data");
        head = cJSON_GetObjectItem(data, "msgHead");
        body = cJSON_GetObjectItem(data, "msgBody");
    }
    ~ParsedMessage() { cJSON_Delete(root); }
    ParsedMessage(const ParsedMessage&) = delete;
    ParsedMessage& operator=(const ParsedMessage&) = delete;

    cJSON* root;
    cJSON* head = nullptr;
    cJSON* body = nullptr;
};

std::string valueText(const cJSON* item) {
    if (item == nullptr) return "";
    if (cJSON_IsString(item)) return item->valuestring;
    if (!cJSON_IsNumber(item)) return "";
    double value = item->valuedouble;
    // Whole numbers print without a fraction, 12.0 as "12"; others use to_string, 0.5 as
    // "0.500000".
    if (std::floor(value) == value) return std::to_string(static_cast<long long>(value));
    return std::to_string(value);
}

}  // namespace

int messageID(const std::string& json) {
    ParsedMessage message(json);
    cJSON* id = cJSON_GetObjectItem(message.head, "msgID");
    return cJSON_IsNumber(id) ? id->valueint : -1;
}

std::string bodyField(const std::string& json, const std::string& key) {
    ParsedMessage message(json);
    return valueText(cJSON_GetObjectItem(message.body, key.c_str()));
}

MessageMatch isMessage(int msgID, const std::map<std::string, std::string>& fields) {
    // The fields are copied into the predicate; each field parses the text again. With no fields
    // only msgID counts, and a field expected as "" also matches an absent member, since bodyField
    // gives "" then.
    return [msgID, fields](const std::string& json) {
        if (messageID(json) != msgID) return false;
        for (const auto& field : fields) {
            if (bodyField(json, field.first) != field.second) return false;
        }
        return true;
    };
}

bool decodesAsUtf8(const std::string& bytes) {
    // Converting to UTF-32LE only makes iconv check every sequence; each input byte yields at most
    // 4 output bytes, so the buffer of 4 per byte plus 4 is never too short.
    iconv_t converter = iconv_open("UTF-32LE", "UTF-8");
    if (converter == reinterpret_cast<iconv_t>(-1)) return false;
    // Copied because iconv takes a non-const pointer to its input.
    std::string in = bytes;
    std::vector<char> out(4 * bytes.size() + 4);
    char* inPointer = in.data();
    size_t inLeft = in.size();
    char* outPointer = out.data();
    size_t outLeft = out.size();
    const size_t result = iconv(converter, &inPointer, &inLeft, &outPointer, &outLeft);
    iconv_close(converter);
    // Both an error and unconsumed input count as failure, which includes a sequence cut short at
    // the end.
    return result != static_cast<size_t>(-1) && inLeft == 0;
}

}  // namespace orvtest
