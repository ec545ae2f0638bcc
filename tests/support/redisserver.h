// A real redis-server for the tests of the Redis client, and its wire protocol.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "millis.h"
#include "processes.h"
#include "tcppeers.h"

namespace orvtest {

// A command in the Redis wire protocol: an array of bulk strings.
std::string redisCommand(const std::vector<std::string>& args);
// Reads one Redis reply whole and returns its raw bytes; empty when none arrives in time.
std::string readRedisReply(TcpClient& client, Millis timeout = Millis(5000));

// A redis-server of this machine on a free loopback port, with a password
// (none when it is empty) and no persistence, working in dir; killed when
// destroyed.
class RedisServer {
public:
    RedisServer(const std::string& password, const std::string& dir);
    // False when the program is missing or did not start listening.
    bool running() const { return _running; }
    int port() const { return _port; }
    // Authenticates when it has a password, on a connection of its own,
    // selects database db, sends one command and returns the raw bytes of
    // its reply.
    std::string query(const std::vector<std::string>& args, int db = 0);

private:
    std::string _password;
    int _port = 0;
    bool _running = false;
    std::unique_ptr<Process> _process;
};

}  // namespace orvtest
