/*
 * Builds the pieces of JSON text the service writes and reads the envelope of incoming commands.
 * JsonEscape escapes ASCII specials and control bytes itself and hands each byte at or above 0x80
 * to Utf8CharAt, which either yields a whole sequence to copy or marks the byte for U+FFFD.
 * JsonQuoted and JsonBare wrap its result. ParseJsonCommand keeps the parsed tree in the command's
 * root and points data, msgID and body into it, so those pointers live only as long as root does.
 */
#include "JsonText.h"

#include <cstdio>

#include "CommonLog.h"

namespace orv {

namespace {

// U+FFFD, which stands for each byte that is not part of well-formed UTF-8.
const char kReplacementCharacter[] = "\xEF\xBF\xBD";

}  // namespace

bool IsWellFormedUtf8(std::string_view text) {
    uint32_t cp = 0;
    // A length of 0 ends the check at the first ill-formed byte; otherwise the walk jumps over the
    // whole character.
    for (size_t at = 0; at < text.size();) {
        const size_t length = Utf8CharAt(text, at, cp);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

std::string JsonEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size(); ++at) {
        const auto c = static_cast<unsigned char>(text[at]);
        if (c >= 0x80) {
            // JSON between systems is UTF-8: whatever reached a field, the text stays so.
            uint32_t cp = 0;
            const size_t length = Utf8CharAt(text, at, cp);
            if (length == 0) {
                // Only this one byte is replaced, and the walk resumes at the next byte, so each
                // rejected byte costs one U+FFFD.
                out += kReplacementCharacter;
            } else {
                out.append(text, at, length);
                // Minus one because the loop's ++at adds the last step: a three-byte character at
                // 5 sets at to 7, and the next turn reads byte 8.
                at += length - 1;
            }
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c < 0x20) {
                    char escaped[8];
                    snprintf(escaped, sizeof(escaped), "\\u%04x", c);
                    out += escaped;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

bool IsJsonInteger(const std::string& text) {
    size_t start = (!text.empty() && text[0] == '-') ? 1 : 0;
    if (start == text.size()) return false;
    // Hence "0" and "-0" pass while "01" and "-01" fail; "" and "-" have already failed above.
    if (text[start] == '0' && text.size() > start + 1) return false;  // JSON has no leading zeros
    for (size_t i = start; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
    }
    return true;
}

std::string JsonQuoted(const std::string& text) { return "\"" + JsonEscape(text) + "\""; }

std::string JsonBare(const std::string& text) { return IsJsonInteger(text) ? text : JsonQuoted(text); }

int JsonIntegerValue(const cJSON* item, int trueValue) {
    if (cJSON_IsNumber(item)) return item->valueint;
    if (cJSON_IsTrue(item)) return trueValue;
    return 0;
}

int ParseJsonCommand(const char* text, JsonCommand& command, const char*& problem) {
    // An empty text is no JSON; the parser need not allocate to say so.
    command.root.reset(*text == '\0' ? nullptr : cJSON_Parse(text));
    if (!command.root) {
        problem = "executeQORACommand - fail parse json";
        return -1;
    }
    command.data = cJSON_GetObjectItem(command.root.get(), "data");
    if (command.data == nullptr) {
        problem = "executeQORACommand - no data";
        return -1;
    }
    cJSON* head = cJSON_GetObjectItem(command.data, "msgHead");
    command.msgID = head ? cJSON_GetObjectItem(head, "msgID") : nullptr;
    if (command.msgID == nullptr) {
        problem = "executeQORACommand - no message id";
        return -1;
    }
    command.body = cJSON_GetObjectItem(command.data, "msgBody");
    return 0;
}

}  // namespace orv
