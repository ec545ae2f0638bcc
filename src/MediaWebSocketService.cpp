/*
 * Creates the web-player listener as one process-wide instance. SetupOnce builds it through
 * ReplaceServiceInstance and returns that result. Instance returns _instance, which starts null.
 * Init gives BaseService a factory that wraps each accepted socket in its own
 * MediaWebSocketProtocol, named with the service name.
 */
#include "MediaWebSocketService.h"

#include "MediaWebSocketProtocol.h"

namespace orv {

MediaWebSocketService* MediaWebSocketService::_instance = nullptr;

MediaWebSocketService::MediaWebSocketService(const std::string& name, int port, std::shared_ptr<uvw::Loop> loop)
    : BaseService(name, port, std::move(loop)) {}

MediaWebSocketService* MediaWebSocketService::Instance() { return _instance; }

MediaWebSocketService* MediaWebSocketService::SetupOnce(const std::string& name, int port,
                                                        std::shared_ptr<uvw::Loop> loop) {
    return ReplaceServiceInstance(_instance, name, port, std::move(loop));
}

void MediaWebSocketService::Init() {
    BaseService::Init([](std::shared_ptr<uvw::Loop> loop, std::shared_ptr<uvw::TCPHandle> tcp,
                         const std::string& name) -> BaseProtocol* {
        return new MediaWebSocketProtocol(std::move(loop), std::move(tcp), name);
    });
}

}  // namespace orv
