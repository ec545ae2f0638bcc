// The listener of the web-player port.
#pragma once

#include <memory>
#include <string>

#include "BaseService.h"

namespace orv {

class MediaWebSocketService : public BaseService {
public:
    MediaWebSocketService(const std::string& name, int port, std::shared_ptr<uvw::Loop> loop);

    static MediaWebSocketService* Instance();
    static MediaWebSocketService* SetupOnce(const std::string& name, int port, std::shared_ptr<uvw::Loop> loop);

    // Listens, making a web-player connection of every accepted socket.
    virtual void Init();
    using BaseService::Init;

private:
    static MediaWebSocketService* _instance;
};

}  // namespace orv
