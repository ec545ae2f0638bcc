/*
 * Builds and cuts frames of a 4-byte big-endian length followed by the body, using the service's
 * own big-endian helpers.
 */
#include "framing.h"

#include "ORVPublic.h"

namespace orvtest {

std::string bigEndian32(uint32_t value) {
    std::string out(4, '\0');
    orv::WriteUint32BE(&out[0], value);
    return out;
}

std::string frame(const std::string& body) { return bigEndian32(static_cast<uint32_t>(body.size())) + body; }

bool takeFrame(std::string& pending, std::string& body) {
    if (pending.size() < 4) return false;
    size_t length = orv::ReadUint32BE(pending.data());
    // Example: 10 bytes pending whose length reads 8 hold only 6 body bytes, 6 < 8, so the frame
    // waits and pending is left as it is.
    if (pending.size() - 4 < length) return false;
    body = pending.substr(4, length);
    pending.erase(0, 4 + length);
    return true;
}

std::string readFrame(TcpClient& client, Millis timeout) {
    std::string head = client.recvExact(4, timeout);
    if (head.size() != 4) return "";
    // The timeout applies to the head and the body read separately, not to the frame as a whole.
    return client.recvExact(orv::ReadUint32BE(head.data()), timeout);
}

}  // namespace orvtest
