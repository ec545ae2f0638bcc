// 4-byte big-endian length + body, the framing of the info port and the
// command link.
#pragma once

#include <cstdint>
#include <string>

#include "millis.h"
#include "tcppeers.h"

namespace orvtest {

// A 32-bit number as four big-endian bytes: the length in front of a frame.
std::string bigEndian32(uint32_t value);
std::string frame(const std::string& body);
// Cuts the first whole frame off the front of pending and puts its body in
// body; false, with pending untouched, while that frame is incomplete.
bool takeFrame(std::string& pending, std::string& body);
// Reads one frame; empty when none arrives in time.
std::string readFrame(TcpClient& client, Millis timeout = Millis(5000));

}  // namespace orvtest
