// Requests and answers as the service's peers write them: info-port commands,
// player requests and the upstream server's answers, all JSON messages of the
// form {"data":{"msgHead":{"msgID":id},"msgBody":{...}}}.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace orvtest {

// {"data":{"msgHead":{"msgID":id},"msgBody":{bodyMembers}}}.
std::string infoCommand(int msgID, const std::string& bodyMembers);

// Members of a request body: key -> JSON value text (strings with their quotes).
using Members = std::map<std::string, std::string>;
std::string quoted(const std::string& text);
// A message with the members in key order.
std::string request(int msgID, const Members& body);

using KeyValues = std::vector<std::pair<std::string, std::string>>;

// The eleven base keys of a play request (50001), all string values.
struct PlayRequest {
    std::string vehicleId;
    std::string simcardNumber;
    std::string channelNumber = "1";
    std::string sampleRate = "8000";
    std::string channelCount = "1";
    std::string audioFormat = "G711A";
    std::string playType = "0";
    std::string dataType = "0";
    std::string userID;
    std::string deviceID;
    std::string streamType = "0";

    // The keys and their values in the order players send them.
    KeyValues keys() const;
    // The request with the keys in that order; more members of msgBody
    // (",\"key\":\"value\"...") may follow in extra.
    std::string text(const std::string& extra = "") const;
};

// The five keys a playback request adds, for the hour from 2024-01-01 08:00.
const KeyValues& playbackKeys();

// A JSON object text made exactly `size` bytes long by a member "pad" put
// first, which the service ignores; the text as it is when it is too long
// for one.
std::string paddedTo(const std::string& object, size_t size);

// The upstream server's answer to the command numbered msgSN; result is the
// JSON value text: {"data":{"msgHead":{"msgID":1},"msgBody":{"msgSNACK":msgSN,"result":result}}}.
std::string upstreamAnswer(int msgSN, const std::string& result);

}  // namespace orvtest
