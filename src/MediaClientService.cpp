/*
 * Keeps the app-player listener in a static pointer that Instance hands out, and Init gives the
 * base service a factory that wraps each accepted connection in a MediaClientProtocol.
 */
#include "MediaClientService.h"

#include "MediaClientProtocol.h"

namespace orv {

MediaClientService* MediaClientService::_instance = nullptr;

MediaClientService::MediaClientService(const std::string& name, int port, std::shared_ptr<uvw::Loop> loop)
    : BaseService(name, port, std::move(loop)) {}

MediaClientService* MediaClientService::Instance() { return _instance; }

MediaClientService* MediaClientService::SetupOnce(const std::string& name, int port,
                                                  std::shared_ptr<uvw::Loop> loop) {
    return ReplaceServiceInstance(_instance, name, port, std::move(loop));
}

void MediaClientService::Init() {
    // The factory gets the loop, the connection's TCP handle and the service name, and returns a
    // protocol object made with new.
    BaseService::Init([](std::shared_ptr<uvw::Loop> loop, std::shared_ptr<uvw::TCPHandle> tcp,
                         const std::string& name) -> BaseProtocol* {
        return new MediaClientProtocol(std::move(loop), std::move(tcp), name);
    });
}

}  // namespace orv
