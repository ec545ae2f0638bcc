// One web player over WebSocket (RFC 6455, server side): the HTTP upgrade
// handshake, the reader of the player's masked frames and the writer of the
// binary media frames and text replies sent to it.
#pragma once

#include <http_parser.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "IMediaClientConnection.h"

namespace orv {

class MediaWebSocketProtocol : public IMediaClientConnection {
public:
    // The largest frame header a player sends: 2 bytes, a 64-bit length, the mask.
    static const int kMaxClientHeader = 14;
    // The largest frame header written to a player: 2 bytes and a 64-bit length.
    static const int kMaxServerHeader = 10;

    MediaWebSocketProtocol(std::shared_ptr<uvw::Loop> loop, std::shared_ptr<uvw::TCPHandle> tcp,
                           const std::string& name);
    ~MediaWebSocketProtocol() override;

    void alogd(const std::string& message, const std::string& file, int line, const std::string& function) override;
    void aloge(const std::string& message, const std::string& file, int line, const std::string& function) override;
    void alogv(const std::string& message, const std::string& file, int line, const std::string& function) override;

    // Handles every complete frame at the front of the receive buffer; len
    // bytes were just added to it. -1 closes the connection.
    int parse(int len) override;
    int recvHandShakeData() override;
    int sendHandShakeData() override;
    int writeData(char* data, int len) override;
    void sendMessage(const char* json, int len) override;
    using IMediaClientConnection::sendMessage;
    // A Close frame with the status that fits why the connection ends, once
    // the handshake is answered.
    std::string closingMessage() override;

    // http-parser callbacks; the parser's user data is the connection.
    static int onUrl(http_parser* parser, const char* at, size_t length);
    static int onHeaderField(http_parser* parser, const char* at, size_t length);
    static int onHeaderValue(http_parser* parser, const char* at, size_t length);
    static int onHeadersComplete(http_parser* parser);

    // The header of the frame at offset of the receive buffer: 0 once it is
    // complete (its fields taken), -2 for more bytes, -1 for a frame that
    // ends the connection.
    int parseWebSocketHead(int offset);
    // 0 once the payload of the frame at offset is complete and handled,
    // with offset moved past the frame; -2 for more bytes.
    int parseWebSocketBody(int& offset);

    // Writes a server frame header (FIN set, no mask) for a payload of len
    // bytes into out; returns its size: 2, 4 or 10.
    static int frameHeader(uint8_t opcode, uint64_t len, char out[kMaxServerHeader]);
    // The Sec-WebSocket-Accept value of a Sec-WebSocket-Key value.
    static std::string acceptKey(const std::string& key);
    // The status code (RFC 6455, 7.4.1) of the Close frame that ends this
    // connection, from its stream message and its last error reply.
    uint16_t closeStatusCode() const;

private:
    // Answers an upgrade request without a key with 400 and gives -1, which
    // closes the connection.
    int refuseHandshake();
    // Answers a ping with a pong carrying the same payload, ahead of media.
    void sendPong(const uint8_t* payload, int len);
    // Answers the latest ping of the frames just cut, if there was one.
    void answerLatestPing();
    // Acts on the header whose name and value are complete.
    void onHeader(const std::string& name, const std::string& value);
    // Completes the header being collected, if any.
    void finishHeader();

    static http_parser_settings callbackSetting;

    http_parser _parser;
    char _mask[4] = {0, 0, 0, 0};
    int _currentHeaderLen = 0;
    int _currentOpcode = 0;
    // The payload of the latest ping of a read, answered once its frames are
    // cut: a read full of pings costs one pong, not one write each.
    std::string _latestPing;
    bool _pingWaiting = false;
    // The value of the header named in _temp; the parser may hand over a
    // name or value in several pieces, so both are joined before use.
    std::string _headerValue;
    bool _inHeaderValue = false;
};

}  // namespace orv
