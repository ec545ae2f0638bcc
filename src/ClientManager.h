// Opens outgoing TCP connections on the loop and keeps them until their socket closes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "BaseService.h"

namespace orv {

class ClientManager {
public:
    explicit ClientManager(std::shared_ptr<uvw::Loop> loop);
    ~ClientManager();
    ClientManager(const ClientManager&) = delete;
    ClientManager& operator=(const ClientManager&) = delete;

    // A second call closes the connections of the previous instance first.
    static void SetupOnce(std::shared_ptr<uvw::Loop> loop);
    static ClientManager* Instance();

    // A connect that has not completed in this time is given up: error line,
    // the handle closed, and the connection's OnClose.
    static constexpr uint64_t kConnectTimeoutMilli = 5000;

    // The new connection, not yet connected. A connect failure or time-out
    // arrives as the connection's OnClose (after OnError for a failure);
    // OnConnection only on success.
    std::shared_ptr<BaseProtocol> ConnectServer(const std::string& ip, int port, const std::string& name,
                                                BaseClientCreator creator);

    const std::vector<std::shared_ptr<BaseProtocol>>& Clients() const { return _clients; }

private:
    // Gives the connect of `handle` up when the timer fires first.
    static void watchConnect(uvw::TimerHandle& timer, const std::shared_ptr<uvw::TCPHandle>& handle,
                             const std::string& ip, int port);

    std::shared_ptr<uvw::Loop> _loop;
    std::vector<std::shared_ptr<BaseProtocol>> _clients;
    std::shared_ptr<ClientManager*> _alive = std::make_shared<ClientManager*>(this);
    static ClientManager* _instance;
};

}  // namespace orv
