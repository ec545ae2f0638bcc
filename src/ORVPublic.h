// Types and small helpers shared by every subsystem: the stream record,
// byte-order helpers, time strings, string and list helpers, hex dump.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

struct StreamInfo {
    std::string targetID = "0";
    std::string targetType = "0";
    std::string ip = "0";
    std::string port = "0";
    std::string state = "-1";
    std::string timestampStart = "0";
    std::string timestampEnd = "0";
    std::string message;
    std::string sendBytes = "0";
    std::string recvBytes = "0";
    std::string simNumber = "0";
    std::string channel = "0";
    std::string timestampStartData = "0";
    std::string uuid = "0";
    std::string playType = "0";
    std::string userID = "0";
    std::string vehicleId = "0";
};

enum PLAY_TYPE { REALTIME = 0, TALKBACK = 1, PLAYBACK = 2 };

enum WEBSOCKET_STATUS { WEBSOCKET_INIT = 0, PARSE_HEAD_COMPLETED = 1, SEND_HANDSHAKE = 2 };

enum WebSocketOpcodeType {
    CONTINUATION = 0,
    TEXT_FRAME = 1,
    BINARY_FRAME = 2,
    CLOSE = 8,
    PING = 9,
    PONG = 10,
};

// Fixed start of an RFC 6455 frame header. Outgoing frame headers are
// assembled byte by byte from these fields; the record is never laid over a buffer.
struct WebSocketHead {
    uint8_t opCode = 0;
    uint8_t rsv3 = 0;
    uint8_t rsv2 = 0;
    uint8_t rsv1 = 0;
    uint8_t fin = 0;
    uint8_t payloadLength = 0;
    uint8_t mask = 0;
    uint8_t dataLen[8] = {0};
};

namespace orv {

extern const char kxtm_Client_Head[4];
extern const char kxtm_Client_Tail[4];

class NoCopy {
public:
    NoCopy() = default;
    NoCopy(const NoCopy&) = delete;
    NoCopy& operator=(const NoCopy&) = delete;
};

enum SocketType {
    WebsocketServiceType = 0,
    RtpServiceType = 1,
    VideoInfoServiceType = 2,
    StoreInfoServiceType = 3,
    ServiceTypeEnd = 4,
    WebsocketClientType = 5,
    RtpClientType = 6,
    VideoInfoClientType = 7,
    StoreInfoClientType = 8,
};

uint16_t swapBigEndian(uint16_t value);
uint32_t swapBigEndian(uint32_t value);
int32_t swapBigEndian(int32_t value);
uint64_t swapBigEndian(uint64_t value);

uint16_t ReadUint16BE(const char* p);
uint32_t ReadUint24BE(const char* p);
uint32_t ReadUint32BE(const char* p);
void WriteUint16BE(char* p, uint16_t value);
void WriteUint24BE(char* p, uint32_t value);
void WriteUint32BE(char* p, uint32_t value);

// Local time now as "%y%m%d%H%M%S".
std::string getNowStr();

bool IsContainsStr(const std::string& str, const std::string& part);

template <typename T>
void VectorRemoveObject(std::vector<T>& list, const T& object) {
    auto it = std::find(list.begin(), list.end(), object);
    if (it != list.end()) list.erase(it);
}

// Resizes bytes to `size`. The allocation grows geometrically, so that growing
// step by step stays amortised linear, but never past `ceiling` unless `size`
// itself is larger.
template <typename Byte>
void ResizeWithin(std::vector<Byte>& bytes, size_t size, size_t ceiling) {
    if (size > bytes.capacity()) {
        bytes.reserve(std::max(size, std::min(2 * bytes.capacity(), ceiling)));
    }
    bytes.resize(size);
}

// Hex dump of a buffer for a log line: each byte as two lower-case hex
// digits, separated by blanks; empty for a null pointer or no bytes. The
// line it goes into decides whether it is written at all.
std::string PrintBuffer(const void* data, unsigned int len);

}  // namespace orv
