// The app player port as a test sees it: play and control requests framed
// with a 4-byte big-endian length, and the messages the service sends back,
// "kxtm" + 4-byte big-endian length + body + "app1", a JSON reply's body
// being an 18-byte transparent-data packet with the text behind it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "framing.h"
#include "millis.h"
#include "tcppeers.h"

namespace orvtest {

// The keys of a play request with values for SIM 012345678901, channel 1,
// audio "G726-32K" and the playback keys; callers change or erase keys.
std::map<std::string, std::string> playFields();
// {"data":{"msgHead":{"msgID":id},"msgBody":{...}}} with string values.
std::string playerRequest(int msgID, const std::map<std::string, std::string>& fields);
std::string playRequest(const std::map<std::string, std::string>& fields = playFields());

// One message of the service to an app client.
std::string appMessage(const std::string& body);
// The reply of a player connection: its JSON text and the app message carrying it.
std::string replyJson(int code, const std::string& text);
// The transparent-data packet that carries a reply: the body of its app message.
std::string replyPacket(int code, const std::string& text);
std::string appReply(int code, const std::string& text);
// The reply 0 after an accepted play request.
std::string appReplyJoined();

// Reads one app message and returns its body; empty when none arrives in
// time. A message without its markers sets `torn`.
std::string readAppMessage(TcpClient& client, bool* torn = nullptr, Millis timeout = Millis(5000));
// The bodies of the whole app messages at the front of bytes, and in used
// the bytes they take; false when a message lacks its markers.
bool splitAppMessages(const std::string& bytes, std::vector<std::string>& bodies, size_t& used);
// The JSON text of a reply message body (behind its 18-byte header); empty
// when the body is no transparent-data packet of the right length.
std::string replyText(const std::string& body);

}  // namespace orvtest
