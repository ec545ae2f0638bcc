/*
 * Keeps one process-wide listener whose accepted connections are Rtp808Protocol terminals.
 * SetupOnce stores the service in _instance, which Instance then returns. Init gives BaseService a
 * factory that wraps each accepted TCP handle in an Rtp808Protocol. OnListen gives each terminal
 * connection and disconnection callbacks that do nothing. GetRtpServiceByUrl searches the current
 * clients for a matching URL.
 */
#include "Rtp808Service.h"

namespace orv {

Rtp808Service* Rtp808Service::_instance = nullptr;

Rtp808Service::Rtp808Service(const std::string& name, int port, std::shared_ptr<uvw::Loop> loop)
    : BaseService(name, port, std::move(loop)) {}

Rtp808Service* Rtp808Service::Instance() { return _instance; }

Rtp808Service* Rtp808Service::SetupOnce(const std::string& name, int port, std::shared_ptr<uvw::Loop> loop) {
    return ReplaceServiceInstance(_instance, name, port, std::move(loop));
}

void Rtp808Service::Init() {
    BaseService::Init([](std::shared_ptr<uvw::Loop> loop, std::shared_ptr<uvw::TCPHandle> tcp,
                         const std::string& name) -> BaseProtocol* {
        // Each accepted handle becomes an Rtp808Protocol. The static_pointer_cast in OnListen and
        // GetRtpServiceByUrl depends on this.
        return new Rtp808Protocol(std::move(loop), std::move(tcp), name);
    });
}

void Rtp808Service::OnListen(std::shared_ptr<BaseProtocol> connection) {
    auto terminal = std::static_pointer_cast<Rtp808Protocol>(connection);
    // Both callbacks are set but empty, so the terminal's set-callback checks pass and nothing
    // happens on connect or disconnect.
    terminal->SetOnConnection([](std::shared_ptr<Rtp808Protocol>) {});
    terminal->SetOnDisconnection([](std::shared_ptr<Rtp808Protocol>) {});
}

std::shared_ptr<Rtp808Protocol> Rtp808Service::GetRtpServiceByUrl(const std::string& url) {
    // A linear scan in _clients order, so with duplicate URLs the earliest client wins.
    for (auto& connection : _clients) {
        auto terminal = std::static_pointer_cast<Rtp808Protocol>(connection);
        if (terminal->getUrl() == url) return terminal;
    }
    return nullptr;
}

}  // namespace orv
