// Pieces of the JSON texts the service writes, and the envelope of the
// commands it reads. Every field text written goes through these, so that no
// value can break the text or add members to it.
#pragma once

#include <cjson/cJSON.h>

#include <memory>
#include <string>
#include <string_view>

namespace orv {

// The text with '"', '\\' and control bytes escaped, without quotes. Every
// byte that is not part of well-formed UTF-8 becomes U+FFFD, so the text is
// UTF-8 whatever it was given; well-formed text is kept byte for byte.
std::string JsonEscape(const std::string& text);

// True when the text is well-formed UTF-8 (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool IsWellFormedUtf8(std::string_view text);

// True for a JSON integer: an optional minus sign and decimal digits without a leading zero.
bool IsJsonInteger(const std::string& text);

// A quoted value: '"' + escaped text + '"'.
std::string JsonQuoted(const std::string& text);

// A bare value: the text as it stands when it is an integer, else quoted.
std::string JsonBare(const std::string& text);

// A member's integer value as cJSON keeps it (a number truncated and
// clamped); `trueValue` for true; 0 for anything else.
int JsonIntegerValue(const cJSON* item, int trueValue = 0);

// A command of the info port or the command link:
// {"data":{"msgHead":{"msgID":N},"msgBody":{...}}}.
struct JsonCommand {
    std::unique_ptr<cJSON, void (*)(cJSON*)> root{nullptr, cJSON_Delete};
    cJSON* data = nullptr;
    // data.msgHead.msgID, present whatever its type.
    cJSON* msgID = nullptr;
    // data.msgBody; null when absent.
    cJSON* body = nullptr;
};

// Reads a command text: 0 with every part found, or the warning that says
// what is missing ("executeQORACommand - fail parse json", "... - no data",
// "... - no message id") in `problem` and -1.
int ParseJsonCommand(const char* text, JsonCommand& command, const char*& problem);

}  // namespace orv
