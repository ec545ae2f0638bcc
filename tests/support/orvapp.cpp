/*
 * Builds the byte strings a test exchanges on the app player port and reads the service's answers
 * back. A reply is built in layers: replyJson inside replyPacket inside appMessage.
 * readAppMessage, splitAppMessages and replyText take those layers off again in the same order.
 */
#include "orvapp.h"

#include "ORVPublic.h"
#include "requests.h"

namespace orvtest {

std::map<std::string, std::string> playFields() {
    PlayRequest play;
    play.vehicleId = "V-17";
    play.simcardNumber = "012345678901";
    play.audioFormat = "G726-32K";
    play.playType = "1";
    play.userID = "user-5";
    play.deviceID = "dev-9";
    play.streamType = "1";
    std::map<std::string, std::string> fields;
    for (const auto& key : play.keys()) fields.insert(key);
    for (const auto& key : playbackKeys()) fields.insert(key);
    return fields;
}

std::string playerRequest(int msgID, const std::map<std::string, std::string>& fields) {
    Members members;
    // Every value is quoted, so all fields go out as JSON strings, numbers included.
    for (const auto& field : fields) members[field.first] = quoted(field.second);
    return request(msgID, members);
}

std::string playRequest(const std::map<std::string, std::string>& fields) { return playerRequest(50001, fields); }

std::string appMessage(const std::string& body) {
    return "kxtm" + bigEndian32(static_cast<uint32_t>(body.size())) + body + "app1";
}

std::string replyJson(int code, const std::string& text) {
    return "{\"data\":{\"msgHead\":{\"msgID\":50101},\"msgBody\":{\"code\":" + std::to_string(code) + ",\"msg\":\"" +
           text + "\"}}}";
}

std::string replyPacket(int code, const std::string& text) {
    const std::string json = replyJson(code, text);
    // The 18-byte header is 6 fixed bytes, 9 zeros and one fixed byte. The JSON length follows,
    // low byte first, at bytes 16 and 17, which is where replyText reads it.
    std::string packet = std::string("01cd\x81\x80", 6) + std::string(9, '\0') + "\x40";
    packet += static_cast<char>(json.size() & 0xFF);
    packet += static_cast<char>((json.size() >> 8) & 0xFF);
    return packet + json;
}

std::string appReply(int code, const std::string& text) { return appMessage(replyPacket(code, text)); }

std::string appReplyJoined() { return appReply(0, "连接成功，等待数据中"); }

std::string readAppMessage(TcpClient& client, bool* torn, Millis timeout) {
    if (torn) *torn = false;
    std::string head = client.recvExact(8, timeout);
    if (head.size() != 8) return "";
    if (head.compare(0, 4, "kxtm") != 0) {
        if (torn) *torn = true;
        return "";
    }
    uint32_t length = orv::ReadUint32BE(head.data() + 4);
    // Takes the header's length as given: a length of 100 reads 104 more bytes (body plus trailing
    // marker) within the same timeout.
    std::string rest = client.recvExact(static_cast<size_t>(length) + 4, timeout);
    if (rest.size() != static_cast<size_t>(length) + 4 || rest.compare(length, 4, "app1") != 0) {
        if (torn) *torn = true;
        return "";
    }
    return rest.substr(0, length);
}

bool splitAppMessages(const std::string& bytes, std::vector<std::string>& bodies, size_t& used) {
    used = 0;
    // Each pass needs the 8-byte head. A message whose body and tail have not all arrived ends the
    // loop with true, leaving used at that message's start so the caller keeps those bytes.
    while (bytes.size() - used >= 8) {
        if (bytes.compare(used, 4, "kxtm") != 0) return false;
        uint32_t length = orv::ReadUint32BE(bytes.data() + used + 4);
        if (bytes.size() - used - 8 < static_cast<size_t>(length) + 4) return true;
        if (bytes.compare(used + 8 + length, 4, "app1") != 0) return false;
        bodies.push_back(bytes.substr(used + 8, length));
        // For example, a 10-byte body moves used on by 22 (4 + 4 + 10 + 4).
        used += 12 + static_cast<size_t>(length);
    }
    return true;
}

std::string replyText(const std::string& body) {
    if (body.size() < 18 || body.compare(0, 4, "01cd") != 0) return "";
    size_t length = static_cast<uint8_t>(body[16]) | (static_cast<size_t>(static_cast<uint8_t>(body[17])) << 8);
    if (body.size() != 18 + length) return "";
    return body.substr(18);
}

}  // namespace orvtest
