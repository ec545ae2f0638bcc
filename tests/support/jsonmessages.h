// Reading the JSON messages of the info port and the command link.
#pragma once

#include <cjson/cJSON.h>

#include <functional>
#include <initializer_list>
#include <map>
#include <string>

namespace orvtest {

// A parsed JSON text (cJSON), freed with the object.
class Json {
public:
    explicit Json(const std::string& text);
    ~Json();
    Json(const Json&) = delete;
    Json& operator=(const Json&) = delete;
    bool valid() const { return _root != nullptr; }
    // The member at a path of keys, matched exactly; null when absent.
    const cJSON* at(std::initializer_list<const char*> path) const;
    // data.msgHead.msgID, -1 when absent.
    int msgID() const;
    // A member of data.msgBody as text: a string as it stands, a number in
    // decimal; "<absent>" when there is no such member.
    std::string body(const char* key) const;

private:
    cJSON* _root = nullptr;
};

// Messages of the info port: {"data":{"msgHead":{"msgID":N},"msgBody":{...}}}.
// The msgID, or -1 when the text is no such message.
int messageID(const std::string& json);
// A member of msgBody as text: a string as it stands, a number in decimal;
// empty when absent.
std::string bodyField(const std::string& json, const std::string& key);
using MessageMatch = std::function<bool(const std::string&)>;
// Matches the messages with this msgID whose msgBody members have the given texts.
MessageMatch isMessage(int msgID, const std::map<std::string, std::string>& fields = {});

// Whether the bytes are UTF-8 as the C library's own decoder reads them
// (glibc's iconv refuses overlong forms, surrogates and code points past
// U+10FFFF), as a strict JSON reader between systems requires (RFC 8259, 8.1).
bool decodesAsUtf8(const std::string& bytes);

}  // namespace orvtest
