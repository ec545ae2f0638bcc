// Monitoring clients of the info port.
#pragma once

#include <string>
#include <vector>

#include "jsonmessages.h"
#include "millis.h"
#include "tcppeers.h"

namespace orvtest {

// Reads frames until one with the given msgID; empty when none arrives in time.
std::string readFrameWithID(TcpClient& client, int msgID, Millis timeout = Millis(5000));

// A monitoring client on the info port: sends framed commands and keeps
// every report and answer it receives, in arrival order.
class InfoClient {
public:
    // Retries until the port accepts or the time runs out.
    bool connect(int port, Millis timeout = Millis(10000));
    bool command(const std::string& json);
    // Messages received so far.
    size_t count() const { return _messages.size(); }
    // The first message from the from-th received on (received so far or
    // within the time) that match accepts; empty on time-out.
    std::string waitFor(const MessageMatch& match, Millis timeout = Millis(5000), size_t from = 0);
    // Every message received so far that match accepts, in arrival order.
    std::vector<std::string> received(const MessageMatch& match) const;

private:
    bool readMore(Millis timeout);

    TcpClient _client;
    std::string _pending;
    std::vector<std::string> _messages;
};

}  // namespace orvtest
