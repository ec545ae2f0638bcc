// A fake Redis server for the service's Redis link: it takes the link's
// opening commands (AUTH and SELECT) on every connection, answers them with
// bytes the test chooses, and can then go on writing one block over and over,
// as a server in the middle of a huge reply would.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

#include "millis.h"

namespace orvtest {

class FakeRedis {
public:
    // answer goes out once a connection has sent AUTH and SELECT; then block
    // follows again and again, up to budget bytes of it per connection, or
    // until the service closes the connection.
    explicit FakeRedis(std::string answer, std::string block = "", size_t budget = 0);
    ~FakeRedis();
    FakeRedis(const FakeRedis&) = delete;
    FakeRedis& operator=(const FakeRedis&) = delete;

    int port() const { return _port; }
    // Starts accepting; until then connections wait in the listen backlog.
    void serve();
    // Connections that have sent AUTH and SELECT so far.
    int handshakes() const;
    bool waitHandshakes(int count, Millis timeout = Millis(10000)) const;

private:
    struct Connection;
    void run();

    const std::string _answer;
    const std::string _block;
    const size_t _budget;
    int _listenFd = -1;
    int _port = 0;
    int _wakeFds[2] = {-1, -1};
    std::atomic<bool> _stop{false};
    mutable std::mutex _mutex;
    mutable std::condition_variable _changed;
    int _handshakes = 0;
    std::thread _thread;
};

}  // namespace orvtest
