#include "framing.h"

#include <arpa/inet.h>

namespace orvtest {

std::string frame(const std::string& body) {
    uint32_t length = htonl(static_cast<uint32_t>(body.size()));
    return std::string(reinterpret_cast<const char*>(&length), 4) + body;
}

std::string readFrame(TcpClient& client, Millis timeout) {
    std::string head = client.recvExact(4, timeout);
    if (head.size() != 4) return "";
    uint32_t length = (static_cast<uint8_t>(head[0]) << 24) | (static_cast<uint8_t>(head[1]) << 16) |
                      (static_cast<uint8_t>(head[2]) << 8) | static_cast<uint8_t>(head[3]);
    return client.recvExact(length, timeout);
}

}  // namespace orvtest
