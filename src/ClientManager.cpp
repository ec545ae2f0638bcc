#include "ClientManager.h"

namespace orv {

ClientManager* ClientManager::_instance = nullptr;

ClientManager::ClientManager(std::shared_ptr<uvw::Loop> loop) : _loop(std::move(loop)) {}

ClientManager::~ClientManager() = default;

void ClientManager::SetupOnce(std::shared_ptr<uvw::Loop> loop) {
    if (_instance) {
        auto snapshot = _instance->_clients;
        for (auto& connection : snapshot) connection->Close();
        delete _instance;
    }
    _instance = nullptr;
    _instance = new ClientManager(std::move(loop));
}

ClientManager* ClientManager::Instance() { return _instance; }

std::shared_ptr<BaseProtocol> ClientManager::ConnectServer(const std::string& ip, int port, const std::string& name,
                                                           BaseClientCreator creator) {
    auto handle = _loop->resource<uvw::TCPHandle>();
    std::weak_ptr<ClientManager*> alive = _alive;
    WireConnectionHandle(*handle, [alive](const std::shared_ptr<BaseProtocol>& connection) {
        auto manager = alive.lock();
        if (manager) VectorRemoveObject((*manager)->_clients, connection);
    });
    handle->once<uvw::ConnectEvent>([](uvw::ConnectEvent&, uvw::TCPHandle& tcp) {
        auto connection = tcp.data<BaseProtocol>();
        if (!connection) return;
        connection->UpdateAddress(tcp.peer(), tcp.sock());
        connection->OnConnection();
        tcp.read();
    });
    std::shared_ptr<BaseProtocol> connection(creator(_loop, handle, name));
    _clients.push_back(connection);
    handle->data(connection);
    // Commands go out at once, not behind the server's delayed ACK.
    handle->noDelay(true);
    handle->connect(ip, port);
    return connection;
}

}  // namespace orv
