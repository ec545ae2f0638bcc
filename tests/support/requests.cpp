/*
 * Builds the JSON texts the service's peers send, by plain string concatenation with no escaping.
 * Every message goes through infoCommand, which wraps body members in the data/msgHead/msgBody
 * envelope. request joins a Members map of ready JSON value texts in key order; PlayRequest::text
 * quotes each of its eleven string fields in player order; upstreamAnswer builds the msgID 1
 * answers. paddedTo grows an object text to an exact byte size.
 */
#include "requests.h"

namespace orvtest {

std::string infoCommand(int msgID, const std::string& bodyMembers) {
    return "{\"data\":{\"msgHead\":{\"msgID\":" + std::to_string(msgID) + "},\"msgBody\":{" + bodyMembers + "}}}";
}

// Text goes in as is, so it must hold no quote or backslash.
std::string quoted(const std::string& text) { return "\"" + text + "\""; }

std::string request(int msgID, const Members& body) {
    std::string members;
    for (const auto& member : body) {
        if (!members.empty()) members += ",";
        // Values are appended as given: strings must already carry their quotes, while numbers and
        // objects go in bare.
        members += quoted(member.first) + ":" + member.second;
    }
    return infoCommand(msgID, members);
}

KeyValues PlayRequest::keys() const {
    return {{"vehicleId", vehicleId},     {"simcardNumber", simcardNumber}, {"channelNumber", channelNumber},
            {"sampleRate", sampleRate},   {"channelCount", channelCount},   {"audioFormat", audioFormat},
            {"playType", playType},       {"dataType", dataType},           {"userID", userID},
            {"deviceID", deviceID},       {"streamType", streamType}};
}

std::string PlayRequest::text(const std::string& extra) const {
    std::string members;
    for (const auto& key : keys()) {
        if (!members.empty()) members += ",";
        members += quoted(key.first) + ":" + quoted(key.second);
    }
    // extra follows the last key with no separator, so it must begin with a comma.
    return infoCommand(50001, members + extra);
}

const KeyValues& playbackKeys() {
    static const KeyValues keys = {{"remoteMode", "0"},
                                   {"startTime", "240101080000"},
                                   {"endTime", "240101090000"},
                                   {"forwardOrRewind", "0"},
                                   {"storageType", "0"}};
    return keys;
}

std::string upstreamAnswer(int msgSN, const std::string& result) {
    // result is raw JSON: "0" gives a number, "\"ok\"" a string.
    return infoCommand(1, "\"msgSNACK\":" + std::to_string(msgSN) + ",\"result\":" + result);
}

std::string paddedTo(const std::string& object, size_t size) {
    const std::string empty = "{\"pad\":\"\",";
    // Returned unchanged when it is not an object text or padding would overshoot size.
    if (object.size() < 2 || object[0] != '{' || object.size() - 1 + empty.size() > size) return object;
    // Example: "{\"a\":1}" is 7 bytes and the empty pad member is 10, so the minimum is 6+10=16.
    // For size 20 the padding is 4, giving "{\"pad\":\"pppp\",\"a\":1}" of exactly 20 bytes.
    const size_t padding = size - (object.size() - 1 + empty.size());
    return "{\"pad\":\"" + std::string(padding, 'p') + "\"," + object.substr(1);
}

}  // namespace orvtest
