// Plain blocking TCP peers on loopback: clients, listeners, free ports.
#pragma once

#include <string>

#include "millis.h"

namespace orvtest {

// A loopback port nobody listens on right now, reserved for this process
// until it ends: only its own servers and the services it starts bind it.
int freePort();
// A loopback listener on port (0: a free one, written back into port) with
// SO_REUSEADDR; -1 when it cannot bind or listen.
int listenLoopback(int& port, int backlog = 4096);
// Writes all of bytes to a connected socket; false when the peer is gone.
bool sendAll(int fd, const std::string& bytes);

// True once a connection to the loopback port succeeds within the time.
bool waitForPort(int port, Millis timeout = Millis(10000));

// A blocking loopback TCP peer with time-outs.
class TcpClient {
public:
    TcpClient() = default;
    explicit TcpClient(int fd) : _fd(fd) {}
    ~TcpClient();
    TcpClient(TcpClient&& other) noexcept;
    TcpClient& operator=(TcpClient&& other) noexcept;
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;

    bool connect(int port, Millis timeout = Millis(5000), const std::string& ip = "127.0.0.1");
    bool connected() const { return _fd >= 0; }
    int fd() const { return _fd; }
    bool send(const std::string& bytes);
    // Exactly n bytes, or fewer when the peer closed or the time ran out.
    std::string recvExact(size_t n, Millis timeout = Millis(5000));
    // Whatever arrives within the time (at least one read's worth when any).
    std::string recvSome(Millis timeout = Millis(5000));
    // True when the peer closed (end of stream or reset) within the time; data is discarded.
    bool waitClosed(Millis timeout = Millis(5000));
    // Everything readable right now, without waiting; empty when nothing is.
    std::string recvAvailable();
    // Everything that arrives until the peer closes; false when it did not
    // close within the time.
    bool recvUntilClosed(std::string& data, Millis timeout = Millis(5000));
    // Sends a FIN but keeps reading.
    void shutdownWrite();
    // The local port of the connected socket, 0 when not connected.
    int localPort() const;
    // Closes with an RST instead of a FIN.
    void reset();
    void close();

private:
    int _fd = -1;
};

// A loopback listener that accepts peers of the service under test.
class TcpServer {
public:
    TcpServer();
    ~TcpServer();
    TcpServer(const TcpServer&) = delete;
    TcpServer& operator=(const TcpServer&) = delete;
    int port() const { return _port; }
    // The listening socket, for peers that poll it themselves.
    int fd() const { return _fd; }
    TcpClient accept(Millis timeout = Millis(5000));

private:
    int _fd = -1;
    int _port = 0;
};

}  // namespace orvtest
