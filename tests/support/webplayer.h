// Player peers of the service: the JSON play request and its replies, and a
// plain WebSocket client with frames built and read byte by byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "millis.h"
#include "tcppeers.h"

namespace orvtest {

// A play request (50001) with the eleven base keys; more members of msgBody
// (",\"key\":\"value\"...") may follow in extra.
std::string playRequest(const std::string& sim, const std::string& channel,
                        const std::string& audioFormat = "G726-32K", const std::string& extra = "");
// msgBody.code of a reply (50101), or -1 when the text is no reply.
int replyCode(const std::string& json);

// The key and accept value of the handshake example of RFC 6455.
extern const char* const kSampleKey;
extern const char* const kSampleAccept;

// An upgrade request for path with the given key header line(s); more
// header lines may follow in extra ("Name: value\r\n").
std::string upgradeRequest(const std::string& keyHeader = std::string("Sec-WebSocket-Key: ") + kSampleKey,
                           const std::string& path = "/live", const std::string& extra = "");
// The service's whole answer to an upgrade request whose key gives accept.
std::string upgradeAnswer(const std::string& accept);

// One frame as a player sends it. The first byte is FIN and the opcode plus
// any reserved bits in rsv (0x70); the payload is masked with maskKey unless
// masked is false. The length takes the shortest form unless lengthForm
// forces 126 or 127.
std::string clientFrame(int opcode, const std::string& payload, bool masked = true, uint8_t rsv = 0,
                        uint32_t maskKey = 0x37FA213D, int lengthForm = 0);

// A frame as the service sends it.
struct ServerFrame {
    uint8_t first = 0;
    // The header bytes as sent (2, 4 or 10).
    std::string header;
    std::string payload;
    int opcode() const { return first & 0x0F; }
};

// The whole frames at the front of bytes as the service sends them; false
// when bytes end inside a frame.
bool splitServerFrames(const std::string& bytes, std::vector<ServerFrame>& frames);
// The Close frame the service sends with the given status code.
std::string closeFrame(int status);

class WsClient {
public:
    bool connect(int port, Millis timeout = Millis(5000)) { return _tcp.connect(port, timeout); }
    // Sends the request and reads the answer up to its blank line; empty
    // when none came in time.
    std::string upgrade(const std::string& request = upgradeRequest(), Millis timeout = Millis(5000));
    bool send(const std::string& bytes) { return _tcp.send(bytes); }
    bool sendText(const std::string& text) { return send(clientFrame(1, text)); }
    bool sendBinary(const std::string& bytes) { return send(clientFrame(2, bytes)); }
    // The next frame; nothing when none came whole in time or the peer closed.
    std::optional<ServerFrame> readFrame(Millis timeout = Millis(5000));
    // Reads frames until a text reply with this code; the frames skipped
    // are dropped. Empty when none came in time.
    std::string waitReply(int code, Millis timeout = Millis(5000));
    TcpClient& tcp() { return _tcp; }

private:
    TcpClient _tcp;
};

// A terminal stream of SIM 012345678901 channel 1 and what a player of it
// that asked for "G726-32K" receives: a P-frame (withheld until the first
// I-frame), audio (at once, payload type 31), an I-frame in two packets and
// a P-frame of more than 65535 bytes.
struct SampleStream {
    SampleStream();
    // The bytes the terminal sends.
    std::string sent;
    // The frames the player receives, in order.
    std::vector<std::string> received;
};

// 32-bit FNV-1a of the bytes, as the scripted clients report their frames.
uint32_t fnv1a(const std::string& bytes);

}  // namespace orvtest
