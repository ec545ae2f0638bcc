/*
 * Keeps one process-wide manager of outgoing TCP connections on a uvw loop. ConnectServer makes
 * the handle and wires its events, builds the connection through the caller's creator, keeps it in
 * _clients and attaches it as the handle's data, then starts a connect raced by a one-shot timer.
 * A connect or close event closes the timer; if the timer fires first, it gives the connect up. A
 * removal callback erases the connection from _clients when its handle goes, reaching the manager
 * only through the weak _alive pointer.
 */
#include "ClientManager.h"

namespace orv {

ClientManager* ClientManager::_instance = nullptr;

ClientManager::ClientManager(std::shared_ptr<uvw::Loop> loop) : _loop(std::move(loop)) {}

ClientManager::~ClientManager() = default;

// The old connections are closed over a copy of _clients, since the removal callback erases from
// that vector while the loop runs. Deleting the instance frees its _alive pointer, so any removal
// callback that comes later finds the weak pointer expired and does nothing.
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
    // The callback holds a weak pointer to _alive rather than this, so a handle that closes after
    // the manager is deleted never reaches it.
    std::weak_ptr<ClientManager*> alive = _alive;
    WireConnectionHandle(*handle, [alive](const std::shared_ptr<BaseProtocol>& connection) {
        auto manager = alive.lock();
        if (manager) VectorRemoveObject((*manager)->_clients, connection);
    });
    auto timer = _loop->resource<uvw::TimerHandle>();
    // On success the time-out is cancelled, and the address and progress clock are set before
    // OnConnection; reading starts only after OnConnection has run.
    handle->once<uvw::ConnectEvent>([timer](uvw::ConnectEvent&, uvw::TCPHandle& tcp) {
        if (timer) timer->close();
        auto connection = tcp.data<BaseProtocol>();
        if (!connection) return;
        connection->UpdateAddress(tcp.peer(), tcp.sock());
        connection->RestartProgressClock();
        connection->OnConnection();
        tcp.read();
    });
    handle->once<uvw::CloseEvent>([timer](uvw::CloseEvent&, uvw::TCPHandle&) {
        if (timer) timer->close();
    });
    std::shared_ptr<BaseProtocol> connection(creator(_loop, handle, name));
    _clients.push_back(connection);
    // The connection becomes the handle's data before connect, so the connect handler and the
    // timer can find it through data().
    handle->data(connection);
    // Commands go out at once, not behind the server's delayed ACK.
    handle->noDelay(true);
    // Without a timer resource the connect runs with no time-out.
    if (timer) watchConnect(*timer, handle, ip, port);
    handle->connect(ip, port);
    return connection;
}

void ClientManager::watchConnect(uvw::TimerHandle& timer, const std::shared_ptr<uvw::TCPHandle>& handle,
                                 const std::string& ip, int port) {
    // Weak: the timer must not keep a closed handle, nor its connection, alive.
    std::weak_ptr<uvw::TCPHandle> weakHandle = handle;
    // Fires once, kConnectTimeoutMilli (5000 ms) after start, unless a connect or close event
    // closed the timer first. A handle already released or closing is left alone; otherwise the
    // connection hears OnConnectTimeout and then the handle is closed.
    timer.once<uvw::TimerEvent>([weakHandle, ip, port](uvw::TimerEvent&, uvw::TimerHandle& self) {
        self.close();
        auto tcp = weakHandle.lock();
        if (!tcp || tcp->closing()) return;
        auto connection = tcp->data<BaseProtocol>();
        if (connection) connection->OnConnectTimeout(ip, port, kConnectTimeoutMilli);
        tcp->close();
    });
    timer.start(kConnectTimeoutMilli, 0);
}

}  // namespace orv
