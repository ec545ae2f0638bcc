// An app player on plain TCP: requests come in as a 4-byte big-endian length
// and a JSON text; media frames and JSON replies go out framed by "kxtm", a
// 4-byte big-endian length and "app1", a reply inside an 18-byte JT/T 1078
// transparent-data packet.
#pragma once

#include <memory>
#include <string>

#include "IMediaClientConnection.h"

namespace orv {

class MediaClientProtocol : public IMediaClientConnection {
public:
    MediaClientProtocol(std::shared_ptr<uvw::Loop> loop, std::shared_ptr<uvw::TCPHandle> tcp,
                        const std::string& serviceName);
    ~MediaClientProtocol() override;

    void alogd(const std::string& message, const std::string& file, int line, const std::string& function) override;
    void aloge(const std::string& message, const std::string& file, int line, const std::string& function) override;
    void alogv(const std::string& message, const std::string& file, int line, const std::string& function) override;

    int parse(int len) override;
    int recvHandShakeData() override;
    int sendHandShakeData() override;
    int writeData(char* data, int len) override;
    void sendMessage(const char* json, int len) override;
    using IMediaClientConnection::sendMessage;

private:
    // The length of the request at offset of the receive buffer: 0 with
    // _currentDataLen set, -2 while it is incomplete, -1 when it can never
    // fit the receive buffer.
    int parseWebSocketHead(int offset);
    // Hands the complete request at offset on and moves offset past it.
    void parseWebSocketBody(int& offset);
    // Queues "kxtm", the body length, the body and "app1" as one write.
    int writeFramed(const char* body, uint32_t len, bool force);
};

}  // namespace orv
