// Parser of the JT/T 1078 RTP packets that a terminal streams over TCP, and
// the encoder of the one packet the service sends itself (transparent data
// around a JSON reply to an app player).
//
// The parser examines one packet where it lies in the connection's receive
// buffer and copies nothing: an accepted packet stays in the buffer and the
// caller steps over it by rtpFrameLen().
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "CommonLog.h"

namespace orv {

// High nibble of byte 15; selects the header layout.
enum Rtp808DataType {
    Rtp808VideoI = 0,
    Rtp808VideoP = 1,
    Rtp808VideoB = 2,
    Rtp808Audio = 3,
    Rtp808Transparent = 4,
};

// Low nibble of byte 15: how a frame is cut into packets.
enum Rtp808PartFlag {
    Rtp808PartAll = 0,
    Rtp808PartBegin = 1,
    Rtp808PartEnd = 2,
    Rtp808PartMiddle = 3,
};

// Offsets of the common header fields.
constexpr int Rtp808HeadByteOffset = 4;
constexpr int Rtp808PayloadByteOffset = 5;
constexpr int Rtp808NumberOffset = 6;
constexpr int Rtp808SimOffset = 8;
constexpr int Rtp808SimBytes = 6;
constexpr int Rtp808ChannelOffset = 14;
constexpr int Rtp808TypeFlagOffset = 15;
// Offsets of the body length by layout; the body follows the header.
constexpr int Rtp808DataLenOffsetV = 28;
constexpr int Rtp808DataLenOffsetA = 24;
constexpr int Rtp808DataLenOffsetT = 16;

// Header lengths of the video, audio and transparent-data layouts.
constexpr int Rtp808HeadLenV = 30;
constexpr int Rtp808HeadLenA = 26;
constexpr int Rtp808HeadLenT = 18;
// Bytes that must be available before a packet is examined, whatever its layout.
constexpr int Rtp808MinAvailable = 30;
constexpr int Rtp808MaxDataLen = 950;
// Bytes of the shortest packet sent without the marker: transparent data
// without a body.
constexpr int Rtp808MinUnmarkedLen = Rtp808HeadLenT - 4;
// Largest body encodeMessage can frame: its length field has 16 bits.
constexpr int Rtp808MaxEncodedBody = 65535;

// The start marker "01cd".
extern const uint8_t magic[4];

// A connection's receive buffer: the byte vector (its size is the room for
// reading) and the count of filled bytes at its start.
using Rtp808Buffer = std::pair<std::vector<uint8_t>, int>;

// What Rtp808FrameParser::checkPacket found in one packet.
struct Rtp808PacketCheck {
    // The check that failed: "Head", "Datatype", "Package" or "Length";
    // empty when the packet passed.
    const char* failed = "";
    // Of a packet that passed: its data type and
    // "/" + SIM digits + "/" + channel.
    int dataType = -1;
    std::string url;
};

class Rtp808FrameParser final : public PeerLineSource {
public:
    Rtp808FrameParser() = default;
    // Notes the log lines its limit left out, if any. A copy notes only
    // those it left out itself.
    ~Rtp808FrameParser();
    Rtp808FrameParser(const Rtp808FrameParser&) = default;
    Rtp808FrameParser& operator=(const Rtp808FrameParser&) = default;

    // Examines the packet at position. 0: accepted, step on by rtpFrameLen();
    // -2: more bytes needed, call again at the same position (needsRoom()
    // tells whether it is room that is needed); -1: rejected, see
    // errorField() and errorMessage().
    // A packet without the start marker gets it inserted in front of it, and
    // so does every later complete packet without it in the buffer, as far
    // as the ceiling leaves room: the filled count grows by 4 for each and
    // the vector may grow (and move) too, so no pointer into it survives
    // this call.
    int loadData(Rtp808Buffer& buffer, int position);

    // Checks one packet that a peer other than the terminal hands over whole
    // in len bytes by the rules loadData applies to the first packet of a
    // stream: the start marker (no repair), the header byte, the data type,
    // a subpackage flag that opens a frame and a body length within bounds
    // that accounts for exactly len bytes ("Length" for a size that
    // disagrees). 0 when it passes, -1 otherwise. Logs nothing.
    static int checkPacket(const uint8_t* packet, int len, Rtp808PacketCheck& check);

    // The vector of a buffer is grown for markers only up to this many bytes.
    void setBufferCeiling(int64_t bytes) { _bufferCeiling = bytes; }
    // The last loadData gave -2 because a marker found no room below the
    // ceiling: bytes before position must leave the buffer first.
    bool needsRoom() const { return _needsRoom; }

    // Fixed by the first packet: the 12 SIM digits, its channel and
    // "/" + SIM digits + "/" + channel.
    const std::string& simNumber() const { return _simNumber; }
    int logicChannel() const { return _logicChannel; }
    const std::string& url() const { return _url; }

    // Of the last accepted packet: subpackage flag (-1 before the first)
    // and total length, header and body.
    int currentState() const { return _currentState; }
    int rtpFrameLen() const { return _rtpFrameLen; }
    // Data type of the last packet that passed the data-type check.
    int currentType() const { return _currentType; }

    int number() const { return _number; }
    int currentHeadLen() const { return _currentHeadLen; }
    int payloadDataLen() const { return _payloadDataLen; }
    int payloadType() const { return _payloadType; }

    const std::string& errorMessage() const { return _errorMsg; }
    // Name of the check that failed last: "Head", "Package number",
    // "Simcard", "Channel", "Datatype", "Package" or "Length" ("Buffer"
    // when the caller passed a position outside the buffer).
    const std::string& errorField() const { return _errorField; }

    // One transparent-data packet around body (the caller owns it); size is
    // set to its length. A body over Rtp808MaxEncodedBody bytes is refused:
    // null result and size 0.
    static std::unique_ptr<uint8_t[]> encodeMessage(const std::string& body, int& size);

private:
    struct Rejection;

    int repairMarkers(Rtp808Buffer& buffer, int position);
    int examine(const uint8_t* packet, int available, Rejection& rejection);
    bool checkNumber(int current, Rejection& rejection) const;
    bool checkSimNumber(const uint8_t* bcd, Rejection& rejection);
    bool checkChannel(int channel, Rejection& rejection);
    bool checkDataType(int type, Rejection& rejection);
    bool checkPartFlag(int flag, Rejection& rejection) const;
    void readLayout(const uint8_t* packet);

    int _number = -1;
    std::string _simNumber;
    int _logicChannel = -1;
    int _currentState = -1;
    int _currentType = -1;
    std::string _url;
    int _payloadDataLen = -1;
    int _currentHeadLen = -1;
    int _rtpFrameLen = -1;
    int _payloadType = -1;
    std::string _errorMsg;
    std::string _errorField;
    int64_t _bufferCeiling = INT32_MAX;
    bool _needsRoom = false;

    // Its lines are of the plain form; its note names the terminal by its
    // SIM number and channel.
    void writePeerSourceLine(LogLevel level, const std::string& message) override;
    std::string peerSourceName() const override;
};

// Display texts of a subpackage flag, a data type and a payload type;
// "Unknow" for any value without one.
const char* getPackageDisplay(int partFlag);
const char* getDataTypeDisplay(int dataType);
const char* getPayloadDisplay(int payloadType);

}  // namespace orv
