// Base of every listening service: binds its address (0.0.0.0 unless set)
// and port, makes one connection object per accepted socket and owns it
// until the socket closes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "BaseProtocol.h"
#include "uvw.hpp"

namespace orv {

using BaseClientCreator = std::function<BaseProtocol*(std::shared_ptr<uvw::Loop> loop,
                                                      std::shared_ptr<uvw::TCPHandle> tcp,
                                                      const std::string& serviceName)>;

// Wires every event of a connection's handle to the connection's operations.
// The handle holds the connection as its user data; `onClosed` runs when the
// handle has closed, before the connection's OnClose.
void WireConnectionHandle(uvw::TCPHandle& handle, std::function<void(const std::shared_ptr<BaseProtocol>&)> onClosed);

class BaseService {
public:
    // At most this many connections are accepted per loop turn; the rest
    // wait in the kernel's backlog for the next turn.
    static const int kAcceptsPerTurn = 64;

    BaseService(const std::string& name, int port, std::shared_ptr<uvw::Loop> loop);
    virtual ~BaseService();
    BaseService(const BaseService&) = delete;
    BaseService& operator=(const BaseService&) = delete;

    virtual void OnListen(std::shared_ptr<BaseProtocol> connection);
    virtual void Init(BaseClientCreator creator);

    void InitLoop(std::shared_ptr<uvw::Loop> loop, int port);
    // Closes every connection that has timed out, in accept order.
    void CheckAllTimeout();
    void SaveDataByTargetID(uint64_t id, bool enable);
    void GetAllStreamInfo(std::vector<StreamInfo>& out);

    // Closes the listening handle and every connection; used before a
    // service instance is replaced.
    void Shutdown();

    // The IPv4 address the listener binds; set before Init.
    void SetBindAddress(const std::string& ip) { _bindIp = ip; }
    bool Listening() const { return _listening; }
    // How many listeners of the process are listening now.
    static int OpenListeners();

    const std::string& Name() const { return _name; }
    const std::vector<std::shared_ptr<BaseProtocol>>& Clients() const { return _clients; }

protected:
    // The listen event: accepts one connection unless this turn's accepts
    // are used up. Then the connection is left to libuv, which stops
    // watching the listener until it is taken at the start of the next turn.
    void onListen(uvw::TCPHandle& server);
    void acceptOne(uvw::TCPHandle& server);
    // Drops a connection that has closed from the list.
    void removeClient(const std::shared_ptr<BaseProtocol>& connection);
    void countAccept();
    void onTurnStart();
    void forgetListener();

    std::shared_ptr<uvw::Loop> _loop;
    int _port;
    std::string _name;
    BaseClientCreator _creator;
    bool _init = false;
    std::shared_ptr<uvw::TCPHandle> _tcpserver;
    std::string _bindIp = "0.0.0.0";
    bool _listening = false;
    std::vector<std::shared_ptr<BaseProtocol>> _clients;
    int _acceptedThisTurn = 0;
    // A connection libuv has accepted that this service has not taken yet.
    bool _acceptWaiting = false;
    // Started by the first accept of a turn: the next turn starts counting afresh.
    std::shared_ptr<uvw::PrepareHandle> _turnStart;
    // Handlers of handles that outlive this service find it gone through this.
    std::shared_ptr<BaseService*> _alive = std::make_shared<BaseService*>(this);
};

// The singleton step of every concrete listener: the previous instance, if
// any, closes its handles before it is deleted, so that no handler is left
// calling into freed memory; then the new instance is created.
template <typename Service, typename... Args>
Service* ReplaceServiceInstance(Service*& instance, Args&&... args) {
    if (instance) {
        instance->Shutdown();
        delete instance;
    }
    instance = nullptr;
    instance = new Service(std::forward<Args>(args)...);
    return instance;
}

}  // namespace orv
