// 4-byte big-endian length + body, the framing of the info port and the
// command link.
#pragma once

#include <string>

#include "millis.h"
#include "tcppeers.h"

namespace orvtest {

// 4-byte big-endian length + body, the framing of the info port and the command link.
std::string frame(const std::string& body);
// Reads one such frame; empty when none arrives in time.
std::string readFrame(TcpClient& client, Millis timeout = Millis(5000));

}  // namespace orvtest
