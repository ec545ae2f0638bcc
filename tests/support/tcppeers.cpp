/*
 * Gives tests blocking loopback TCP peers on plain POSIX sockets. bindLoopback and boundPort
 * underlie freePort, which holds a bound, non-listening socket open to reserve a port, and
 * listenLoopback. TcpClient owns one descriptor, movable but not copyable. It connects
 * non-blockingly under a time-out, then returns to blocking mode, and bounds every read wait with
 * poll. TcpServer listens on a kernel-picked port and hands out accepted sockets as TcpClients.
 * Failures show as false, empty strings or a -1 descriptor.
 */
#include "tcppeers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace orvtest {

namespace {

// A loopback socket bound to port (0: one the kernel picks) with
// SO_REUSEADDR; -1 when the bind fails.
int bindLoopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Lets other sockets that also set SO_REUSEADDR bind the same port.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The bound port in host order, i.e. the one the kernel chose when bound to 0.
int boundPort(int fd) {
    sockaddr_in addr{};
    socklen_t length = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    return ntohs(addr.sin_port);
}

}  // namespace

int freePort() {
    // The socket stays bound, not listening, until the test process ends.
    // Meanwhile no other process's bind to port 0 and no outgoing connection
    // (which could otherwise meet itself on a port nobody listens on yet) takes
    // the port; with SO_REUSEADDR the service and the test's servers still bind
    // and listen on it, and a connection to it is refused until one does.
    return boundPort(bindLoopback(0));
}

int listenLoopback(int& port, int backlog) {
    int fd = bindLoopback(port);
    if (fd < 0) return -1;
    if (::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    // Read back after listening, so a request for port 0 reports the chosen port through the
    // reference.
    port = boundPort(fd);
    return fd;
}

bool sendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL makes writing to a closed peer fail instead of raising SIGPIPE and killing
        // the test process. Partial writes loop until every byte is out.
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool waitForPort(int port, Millis timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // A fresh probe each round; a successful probe's connection closes as soon as it leaves
        // scope.
        TcpClient probe;
        if (probe.connect(port, Millis(200))) return true;
        std::this_thread::sleep_for(Millis(20));
    }
    return false;
}

TcpClient::~TcpClient() { close(); }

// The moved-from client gets -1, so only one of the two ever closes the descriptor.
TcpClient::TcpClient(TcpClient&& other) noexcept : _fd(other._fd) { other._fd = -1; }

TcpClient& TcpClient::operator=(TcpClient&& other) noexcept {
    if (this != &other) {
        // Closes the descriptor held before taking the other's.
        close();
        _fd = other._fd;
        other._fd = -1;
    }
    return *this;
}

namespace {

// A connection to a loopback port nobody listens on can meet itself when the
// kernel picks that same port as its source: then it is no connection at all.
bool connectedToItself(int fd) {
    sockaddr_in local{}, peer{};
    socklen_t localLength = sizeof(local), peerLength = sizeof(peer);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) return false;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) return false;
    // Equal ports and addresses mean the SYN reached the socket itself, which counts as failure.
    return local.sin_port == peer.sin_port && local.sin_addr.s_addr == peer.sin_addr.s_addr;
}

}  // namespace

bool TcpClient::connect(int port, Millis timeout, const std::string& ip) {
    // Any earlier connection is closed first, so a client can reconnect.
    close();
    _fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) {
        close();
        return false;
    }
    addr.sin_port = htons(static_cast<uint16_t>(port));
    int flags = fcntl(_fd, F_GETFL);
    // Non-blocking so the attempt can be bounded by poll. A refused connect shows up as a nonzero
    // SO_ERROR.
    fcntl(_fd, F_SETFL, flags | O_NONBLOCK);
    int result = ::connect(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    // A loopback connect may also finish at once with result 0 and skip the poll.
    if (result != 0 && errno == EINPROGRESS) {
        pollfd p{_fd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof(error);
        if (poll(&p, 1, static_cast<int>(timeout.count())) == 1 &&
            getsockopt(_fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
            result = 0;
        }
    }
    if (result != 0 || connectedToItself(_fd)) {
        close();
        return false;
    }
    // Restores the blocking flags. TCP_NODELAY sends small writes at once instead of batching
    // them.
    fcntl(_fd, F_SETFL, flags);
    int one = 1;
    setsockopt(_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return true;
}

bool TcpClient::send(const std::string& bytes) { return sendAll(_fd, bytes); }

std::string TcpClient::recvExact(size_t n, Millis timeout) {
    std::string data;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[65536];
    while (data.size() < n) {
        // Time left is recomputed each round, so the whole call stays within timeout.
        auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        pollfd p{_fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) != 1) break;
        // Asks only for the bytes still missing, so later messages stay on the socket. Example:
        // n=10, 4 bytes arrive and the peer closes; recv then returns 0 and those 4 are returned.
        ssize_t got = ::recv(_fd, buffer, std::min(sizeof(buffer), n - data.size()), 0);
        if (got <= 0) break;
        data.append(buffer, static_cast<size_t>(got));
    }
    return data;
}

std::string TcpClient::recvSome(Millis timeout) {
    pollfd p{_fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return "";
    char buffer[65536];
    ssize_t got = ::recv(_fd, buffer, sizeof(buffer), 0);
    // A single recv. End of stream or an error also gives "", the same as a time-out.
    return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : "";
}

bool TcpClient::waitClosed(Millis timeout) {
    std::string discarded;
    return recvUntilClosed(discarded, timeout);
}

bool TcpClient::recvUntilClosed(std::string& data, Millis timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[65536];
    for (;;) {
        auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        pollfd p{_fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) != 1) return false;
        ssize_t got = ::recv(_fd, buffer, sizeof(buffer), 0);
        // recv returning 0 (FIN) or an error such as a reset counts as closed; bytes read so far
        // stay in data.
        if (got <= 0) return true;
        data.append(buffer, static_cast<size_t>(got));
    }
}

void TcpClient::shutdownWrite() {
    if (_fd >= 0) ::shutdown(_fd, SHUT_WR);
}

int TcpClient::localPort() const {
    if (_fd < 0) return 0;
    sockaddr_in addr{};
    socklen_t length = sizeof(addr);
    if (getsockname(_fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) return 0;
    return ntohs(addr.sin_port);
}

std::string TcpClient::recvAvailable() {
    std::string data;
    char buffer[65536];
    for (;;) {
        // Stops at the first read that would block, at end of stream or on error. A closed peer
        // and an idle one therefore look the same here.
        ssize_t got = ::recv(_fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (got <= 0) break;
        data.append(buffer, static_cast<size_t>(got));
    }
    return data;
}

void TcpClient::reset() {
    if (_fd < 0) return;
    // Linger on with zero time makes close drop unsent data and send an RST.
    linger option{1, 0};
    setsockopt(_fd, SOL_SOCKET, SO_LINGER, &option, sizeof(option));
    close();
}

void TcpClient::close() {
    if (_fd >= 0) ::close(_fd);
    _fd = -1;
}

// Port 0 lets the kernel choose. Up to the backlog of 128 connections wait in the kernel until
// accept.
TcpServer::TcpServer() { _fd = listenLoopback(_port, 128); }

TcpServer::~TcpServer() {
    if (_fd >= 0) ::close(_fd);
}

TcpClient TcpServer::accept(Millis timeout) {
    pollfd p{_fd, POLLIN, 0};
    // On time-out it returns a client with fd -1, so connected() is false. A failing accept4 also
    // gives -1.
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return TcpClient();
    int fd = ::accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC);
    return TcpClient(fd);
}

}  // namespace orvtest
