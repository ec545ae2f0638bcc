/*
 * Accepts TCP connections on a bound listener, wires each accepted handle's events to a new
 * connection object, and holds that object in _clients until the handle's close event removes it.
 * Accepts are capped per loop turn: the first accept of a turn starts a prepare handle, and its
 * event resets the count and takes any connection left waiting. Every handler reaches the service
 * through a weak pointer to _alive, so events that arrive after the service is destroyed do
 * nothing. A process-wide counter tracks how many services are listening.
 */
#include "BaseService.h"

#include <algorithm>

#include "CommonLog.h"

namespace orv {

namespace {

// Raised by InitLoop once bind and listen both succeed; lowered at most once per service by
// forgetListener.
int g_openListeners = 0;

}  // namespace

void WireConnectionHandle(uvw::TCPHandle& handle,
                          std::function<void(const std::shared_ptr<BaseProtocol>&)> onClosed) {
    handle.once<uvw::CloseEvent>([onClosed](uvw::CloseEvent&, uvw::TCPHandle& tcp) {
        auto connection = tcp.data<BaseProtocol>();
        // The handle's data is the connection set by acceptOne; a handle without one is ignored.
        if (!connection) return;
        onClosed(connection);
        connection->OnClose();
    });
    handle.on<uvw::WriteEvent>([](uvw::WriteEvent& event, uvw::TCPHandle& tcp) {
        auto connection = tcp.data<BaseProtocol>();
        if (connection) connection->OnWrite(event);
    });
    handle.on<uvw::EndEvent>([](uvw::EndEvent&, uvw::TCPHandle& tcp) {
        auto connection = tcp.data<BaseProtocol>();
        if (connection) connection->OnEnd();
        // Both end of stream and an error close the handle after the connection has seen them, so
        // the close event then removes the connection from its service.
        tcp.close();
    });
    handle.on<uvw::ErrorEvent>([](uvw::ErrorEvent& event, uvw::TCPHandle& tcp) {
        auto connection = tcp.data<BaseProtocol>();
        if (connection) connection->OnError(event);
        tcp.close();
    });
    handle.on<uvw::DataEvent>([](uvw::DataEvent& event, uvw::TCPHandle& tcp) {
        auto connection = tcp.data<BaseProtocol>();
        if (!connection) return;
        int length = static_cast<int>(event.length);
        // The received bytes are counted before OnData parses them.
        connection->OnRecvData(length);
        connection->OnData(event.data.get(), length);
    });
    handle.on<uvw::AllocEvent>([](uvw::AllocEvent& event, uvw::TCPHandle& tcp) {
        auto connection = tcp.data<BaseProtocol>();
        if (connection) connection->OnAlloc(event.buf, static_cast<int>(event.suggested));
    });
}

BaseService::BaseService(const std::string& name, int port, std::shared_ptr<uvw::Loop> loop)
    : _loop(std::move(loop)), _port(port), _name(name) {}

BaseService::~BaseService() {
    forgetListener();
    if (_turnStart) _turnStart->close();
}

void BaseService::OnListen(std::shared_ptr<BaseProtocol>) {}

void BaseService::Init(BaseClientCreator creator) {
    _creator = std::move(creator);
    // An empty creator leaves the service unbound and _init false.
    if (!_creator) return;
    if (!_loop) _loop = uvw::Loop::create();
    InitLoop(_loop, _port);
    _init = true;
}

void BaseService::InitLoop(std::shared_ptr<uvw::Loop> loop, int port) {
    _tcpserver = loop->resource<uvw::TCPHandle>();
    std::string name = _name;
    _tcpserver->on<uvw::ErrorEvent>([name, port](uvw::ErrorEvent& event, uvw::TCPHandle&) {
        if (event.code() == 104 || event.code() == -104) return;
        loge("server(" << name << ":" << port << ") error=" << event.code() << ",name=" << event.name()
                       << ",waht=" << event.what());
    });
    _tcpserver->once<uvw::CloseEvent>([name, port](uvw::CloseEvent&, uvw::TCPHandle&) {
        logd("server(" << name << ":" << port << ") close");
    });
    // A weak pointer, so a listen event after the service is destroyed finds nothing to call.
    std::weak_ptr<BaseService*> alive = _alive;
    _tcpserver->on<uvw::ListenEvent>([alive](uvw::ListenEvent&, uvw::TCPHandle& server) {
        auto service = alive.lock();
        if (service) (*service)->onListen(server);
    });
    // Listening on a handle that is not bound would bind it to any address
    // and a port of the system's choice.
    if (!_tcpserver->bind(_bindIp, port)) return;
    // A failed bind or listen returns with _listening false, so this listener is never counted or
    // uncounted.
    if (!_tcpserver->listen(SOMAXCONN)) return;
    _listening = true;
    ++g_openListeners;
}

int BaseService::OpenListeners() { return g_openListeners; }

void BaseService::onListen(uvw::TCPHandle& server) {
    // With kAcceptsPerTurn at 64, the 65th listen event of one turn only marks a connection as
    // waiting; onTurnStart takes it at the start of the next turn.
    if (_acceptedThisTurn >= kAcceptsPerTurn) {
        _acceptWaiting = true;
        return;
    }
    acceptOne(server);
}

void BaseService::countAccept() {
    // Only the first accept of a turn (count 0 before the increment) arms the prepare handle;
    // later accepts just count.
    if (_acceptedThisTurn++ > 0) return;
    if (!_turnStart) {
        _turnStart = _tcpserver ? _tcpserver->loop().resource<uvw::PrepareHandle>() : nullptr;
        if (!_turnStart) {
            _acceptedThisTurn = 0;  // no turns to count: unbounded rather than stuck
            return;
        }
        std::weak_ptr<BaseService*> alive = _alive;
        _turnStart->on<uvw::PrepareEvent>([alive](uvw::PrepareEvent&, uvw::PrepareHandle& prepare) {
            // Stopped at once, so the handle fires only in the turn after it was armed.
            prepare.stop();
            auto service = alive.lock();
            if (service) (*service)->onTurnStart();
        });
    }
    _turnStart->start();
}

void BaseService::onTurnStart() {
    _acceptedThisTurn = 0;
    if (!_acceptWaiting) return;
    _acceptWaiting = false;
    // Taking it lets libuv watch the listener again in this turn's poll.
    if (_tcpserver && !_tcpserver->closing()) acceptOne(*_tcpserver);
}

void BaseService::removeClient(const std::shared_ptr<BaseProtocol>& connection) {
    // Connections are numbered as they are made and listed as they are
    // accepted, so the list is in the order of their numbers: a binary search
    // keeps thousands of closes in one turn from costing the square of their
    // count.
    auto found = std::lower_bound(_clients.begin(), _clients.end(), connection->ID(),
                                  [](const std::shared_ptr<BaseProtocol>& listed, uint64_t id) { return listed->ID() < id; });
    // The pointer must match too, so a connection not in the list, or another with the same
    // number, is left alone.
    if (found != _clients.end() && *found == connection) _clients.erase(found);
}

void BaseService::acceptOne(uvw::TCPHandle& server) {
    countAccept();
    auto handle = server.loop().resource<uvw::TCPHandle>();
    std::weak_ptr<BaseService*> alive = _alive;
    WireConnectionHandle(*handle, [alive](const std::shared_ptr<BaseProtocol>& connection) {
        auto service = alive.lock();
        if (service) (*service)->removeClient(connection);
    });
    // The shared pointer takes ownership of the creator's new object; the list and the handle's
    // data keep it alive until the close event.
    std::shared_ptr<BaseProtocol> connection(_creator(server.loopPtr(), handle, _name));
    _clients.push_back(connection);
    // The handle's data is set before accept, so every wired handler finds the connection.
    handle->data(connection);
    // Replies and reports go out at once, not behind the peer's delayed ACK.
    handle->noDelay(true);
    server.accept(*handle);
    connection->UpdateAddress(handle->peer(), handle->sock());
    connection->OnConnection();
    OnListen(connection);
    // Reading starts last, so OnAlloc and OnData come only after OnConnection and OnListen.
    handle->read();
}

void BaseService::CheckAllTimeout() {
    std::vector<std::shared_ptr<BaseProtocol>> timedOut;
    // Iterates a copy, so _clients may change during the calls without disturbing the loop.
    auto snapshot = _clients;
    for (auto& connection : snapshot) {
        if (connection->CheckTimeout(-1)) timedOut.push_back(connection);
    }
    // The loop runs the close events of one turn in the reverse order of the
    // close requests: closing from the back keeps their reports in accept order.
    for (auto it = timedOut.rbegin(); it != timedOut.rend(); ++it) (*it)->Close();
}

void BaseService::SaveDataByTargetID(uint64_t id, bool enable) {
    auto snapshot = _clients;
    for (auto& connection : snapshot) {
        if (connection->ID() == id) connection->SaveData(enable);
    }
}

void BaseService::GetAllStreamInfo(std::vector<StreamInfo>& out) {
    // Appends a copy of each connection's StreamInfo; out is not cleared first.
    for (auto& connection : _clients) out.push_back(connection->GetStreamInfo());
}

void BaseService::forgetListener() {
    // Both Shutdown and the destructor call this; _listening keeps the counter from being lowered
    // twice.
    if (_listening) --g_openListeners;
    _listening = false;
}

void BaseService::Shutdown() {
    forgetListener();
    if (_turnStart) _turnStart->close();
    // Reset, so the destructor does not close the prepare handle a second time.
    _turnStart.reset();
    if (_tcpserver) _tcpserver->close();
    auto snapshot = _clients;
    for (auto& connection : snapshot) connection->Close();
}

}  // namespace orv
