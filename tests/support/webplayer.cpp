/*
 * Builds and reads the bytes a test player exchanges with the service: the JSON play request and
 * its replies, the HTTP upgrade, and WebSocket frames. Client frames are written masked, as a
 * player sends them. Server frames are parsed either live through WsClient's TcpClient or from a
 * captured byte string. SampleStream pairs the RTP bytes a terminal sends with the frames a player
 * should get, and fnv1a hashes frames for comparison.
 */
#include "webplayer.h"

#include <cjson/cJSON.h>

#include <chrono>

#include "orvrtp.h"
#include "requests.h"

namespace orvtest {

const char* const kSampleKey = "dGhlIHNhbXBsZSBub25jZQ==";
const char* const kSampleAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// Only the SIM, channel and audio format vary; the vehicle, user and device IDs are the same in
// every request, and extra is handed to PlayRequest::text.
std::string playRequest(const std::string& sim, const std::string& channel, const std::string& audioFormat,
                        const std::string& extra) {
    PlayRequest play;
    play.vehicleId = "V-1";
    play.simcardNumber = sim;
    play.channelNumber = channel;
    play.audioFormat = audioFormat;
    play.userID = "u-7";
    play.deviceID = "D-9";
    return play.text(extra);
}

int replyCode(const std::string& json) {
    cJSON* root = cJSON_Parse(json.c_str());
    cJSON* data = cJSON_GetObjectItemCaseSensitive(root, "data");
    cJSON* id = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(data, "msgHead"), "msgID");
    cJSON* code = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(data, "msgBody"), "code");
    // A parse failure or missing member leaves a null pointer, which cJSON's getters and
    // cJSON_IsNumber pass through. Such text, or text whose msgID is not 50101, therefore yields
    // -1.
    int value = cJSON_IsNumber(id) && id->valueint == 50101 && cJSON_IsNumber(code) ? code->valueint : -1;
    cJSON_Delete(root);
    return value;
}

std::string upgradeRequest(const std::string& keyHeader, const std::string& path, const std::string& extra) {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" +
           keyHeader + "\r\nSec-WebSocket-Version: 13\r\n" + extra + "\r\n";
}

std::string upgradeAnswer(const std::string& accept) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           accept + "\r\n\r\n";
}

std::string clientFrame(int opcode, const std::string& payload, bool masked, uint8_t rsv, uint32_t maskKey,
                        int lengthForm) {
    std::string frame;
    frame += static_cast<char>(0x80 | rsv | (opcode & 0x0F));
    const uint64_t n = payload.size();
    const char maskBit = masked ? '\x80' : '\x00';
    // With lengthForm 0 the shortest form is chosen: a 300-byte payload gets 126 and the two bytes
    // 01 2C, and a 70000-byte one gets 127 and eight bytes. Forcing 126 or 127 writes a longer
    // form than needed.
    if (lengthForm == 0) lengthForm = n <= 125 ? static_cast<int>(n) : (n <= 65535 ? 126 : 127);
    if (lengthForm < 126) {
        frame += static_cast<char>(maskBit | static_cast<char>(n));
    } else {
        frame += static_cast<char>(maskBit | static_cast<char>(lengthForm));
        const int bytes = lengthForm == 126 ? 2 : 8;
        for (int i = bytes - 1; i >= 0; --i) frame += static_cast<char>((n >> (8 * i)) & 0xFF);
    }
    if (!masked) return frame + payload;
    // The key goes out big-endian, so the default 0x37FA213D is sent as 37 FA 21 3D, and payload
    // byte i is XORed with key byte i % 4.
    char key[4] = {static_cast<char>(maskKey >> 24), static_cast<char>(maskKey >> 16), static_cast<char>(maskKey >> 8),
                   static_cast<char>(maskKey)};
    frame.append(key, 4);
    for (size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ key[i % 4]);
    return frame;
}

std::string WsClient::upgrade(const std::string& request, Millis timeout) {
    if (!_tcp.send(request)) return "";
    std::string answer;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Byte by byte, so that no frame behind the answer is taken with it.
    while (answer.size() < 4 || answer.compare(answer.size() - 4, 4, "\r\n\r\n") != 0) {
        // One deadline covers the whole answer, so the time left shrinks with every byte read.
        auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return "";
        std::string byte = _tcp.recvExact(1, left);
        if (byte.empty()) return "";
        answer += byte;
    }
    return answer;
}

std::optional<ServerFrame> WsClient::readFrame(Millis timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto left = [&] { return std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now()); };
    ServerFrame frame;
    // The header read gets the full timeout; the extended length and the payload get only what
    // remains of it.
    frame.header = _tcp.recvExact(2, timeout);
    if (frame.header.size() != 2) return std::nullopt;
    frame.first = static_cast<uint8_t>(frame.header[0]);
    // The top bit of the second byte is dropped. A length of 126 or 127 means a 2- or 8-byte
    // big-endian length follows, and it is appended to header. For 81 7E 01 2C the loop gives
    // 0x012C, a 300-byte text payload.
    uint64_t n = static_cast<uint8_t>(frame.header[1]) & 0x7F;
    if (n >= 126) {
        const size_t bytes = n == 126 ? 2 : 8;
        std::string extended = _tcp.recvExact(bytes, left());
        if (extended.size() != bytes) return std::nullopt;
        frame.header += extended;
        n = 0;
        for (char c : extended) n = (n << 8) | static_cast<uint8_t>(c);
    }
    frame.payload = _tcp.recvExact(n, left());
    if (frame.payload.size() != n) return std::nullopt;
    return frame;
}

bool splitServerFrames(const std::string& bytes, std::vector<ServerFrame>& frames) {
    size_t at = 0;
    while (at < bytes.size()) {
        // Each check comes before the bytes it guards are read. Frames parsed before a cut stay
        // appended to frames, which is never cleared, and empty bytes give true with nothing
        // added.
        if (bytes.size() - at < 2) return false;
        ServerFrame frame;
        frame.first = static_cast<uint8_t>(bytes[at]);
        uint64_t n = static_cast<uint8_t>(bytes[at + 1]) & 0x7F;
        size_t header = 2;
        if (n >= 126) {
            header += n == 126 ? 2 : 8;
            if (bytes.size() - at < header) return false;
            n = 0;
            for (size_t i = at + 2; i < at + header; ++i) n = (n << 8) | static_cast<uint8_t>(bytes[i]);
        }
        if (bytes.size() - at - header < n) return false;
        frame.header = bytes.substr(at, header);
        frame.payload = bytes.substr(at + header, n);
        frames.push_back(std::move(frame));
        at += header + n;
    }
    return true;
}

std::string closeFrame(int status) {
    // 0x88 is FIN plus the Close opcode, followed by a two-byte payload holding the status
    // big-endian, so 1000 becomes 88 02 03 E8.
    return std::string("\x88\x02", 2) + static_cast<char>(status >> 8) + static_cast<char>(status & 0xFF);
}

std::string WsClient::waitReply(int code, Millis timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return "";
        std::optional<ServerFrame> frame = readFrame(left);
        if (!frame) return "";
        // Binary frames, other text frames and replies with another code are read and dropped;
        // only a text frame whose replyCode matches ends the wait.
        if (frame->opcode() == 1 && replyCode(frame->payload) == code) return frame->payload;
    }
}

namespace {

std::string packetBytes(const RtpPacket& packet) {
    std::vector<uint8_t> out = packet.bytes();
    return std::string(out.begin(), out.end());
}

}  // namespace

SampleStream::SampleStream() {
    // Packets 0 to 3 are the single ones, and appendFrame starts at 4 for the 70000-byte P-frame,
    // which is large enough to need the 8-byte WebSocket length.
    const int VideoI = 0, VideoP = 1, Audio = 3, Begin = 1, End = 2;
    const std::string pFrame = packetBytes(RtpPacket().number(0).type(VideoP).body(300));
    const std::string audio = packetBytes(RtpPacket().number(1).type(Audio).payloadByte(0x80 | 8).body(160));
    const std::string iFrame = packetBytes(RtpPacket().number(2).type(VideoI).flag(Begin).body(950)) +
                               packetBytes(RtpPacket().number(3).type(VideoI).flag(End).body(900));
    std::vector<uint8_t> packets;
    int number = 4;
    appendFrame(packets, number, VideoP, 70000);
    const std::string bigFrame(packets.begin(), packets.end());
    sent = pFrame + audio + iFrame + bigFrame;
    // The player's copy of the audio differs from the sent packet only in byte 5, set to 0x80|31.
    // The first P-frame has no entry in received.
    std::string audioAsReceived = audio;
    audioAsReceived[5] = static_cast<char>(0x80 | 31);
    received = {audioAsReceived, iFrame, bigFrame};
}

uint32_t fnv1a(const std::string& bytes) {
    // The multiply follows the XOR for each byte, which makes this the 1a variant; empty input
    // returns the starting value 2166136261.
    uint32_t hash = 2166136261u;
    for (char c : bytes) {
        hash ^= static_cast<uint8_t>(c);
        hash *= 16777619u;
    }
    return hash;
}

}  // namespace orvtest
