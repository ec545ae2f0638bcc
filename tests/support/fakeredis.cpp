/*
 * Fakes a Redis peer on loopback: once a connection's received bytes contain the encoded SELECT 5
 * command, it queues a fixed answer and counts a handshake. After that it keeps queueing the block
 * string until that connection's budget is spent. serve starts one thread running run, which polls
 * the listener, a wake pipe and every connection. The handshake count is shared under _mutex and
 * signalled through _changed for waitHandshakes. The destructor sets _stop, writes to the wake
 * pipe, joins the thread and then closes the descriptors.
 */
#include "fakeredis.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "redisserver.h"
#include "tcppeers.h"

namespace orvtest {

struct FakeRedis::Connection {
    int fd = -1;
    std::string received;
    bool answered = false;
    // Bytes waiting to go out, and how much of the block budget is spent.
    std::string pending;
    // Counts bytes queued, not sent, and is checked before each refill, so the budget can be
    // overshot: a 1000-byte block with budget 2500 queues three blocks, 3000 bytes.
    size_t blockSent = 0;
};

FakeRedis::FakeRedis(std::string answer, std::string block, size_t budget)
    : _answer(std::move(answer)), _block(std::move(block)), _budget(budget) {
    _listenFd = listenLoopback(_port, 16);
    // If the pipe fails, both ends stay -1; poll ignores a negative fd, so a stop is then noticed
    // only at the 100 ms poll timeout.
    if (pipe2(_wakeFds, O_CLOEXEC) != 0) _wakeFds[0] = _wakeFds[1] = -1;
}

FakeRedis::~FakeRedis() {
    _stop = true;
    if (_wakeFds[1] >= 0) {
        // The byte wakes poll so the thread sees _stop without waiting out the timeout.
        [[maybe_unused]] ssize_t woken = write(_wakeFds[1], "x", 1);
    }
    if (_thread.joinable()) _thread.join();
    for (int fd : {_listenFd, _wakeFds[0], _wakeFds[1]}) {
        if (fd >= 0) ::close(fd);
    }
}

void FakeRedis::serve() {
    // Only one thread is ever started, so repeated calls do nothing.
    if (!_thread.joinable()) _thread = std::thread([this] { run(); });
}

int FakeRedis::handshakes() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _handshakes;
}

bool FakeRedis::waitHandshakes(int count, Millis timeout) const {
    std::unique_lock<std::mutex> lock(_mutex);
    // Returns false if the count is not reached before the timeout.
    return _changed.wait_for(lock, timeout, [&] { return _handshakes >= count; });
}

void FakeRedis::run() {
    // Searched for in the whole received buffer, so the command may arrive split across reads.
    const std::string select = redisCommand({"SELECT", "5"});
    std::vector<Connection> connections;
    while (!_stop) {
        std::vector<pollfd> fds = {{_listenFd, POLLIN, 0}, {_wakeFds[0], POLLIN, 0}};
        for (auto& connection : connections) {
            // A block is queued only once pending is empty and the answer is given, so the answer
            // always goes out before any block.
            if (connection.pending.empty() && connection.answered && connection.blockSent < _budget) {
                connection.pending = _block;
                connection.blockSent += _block.size();
            }
            // POLLOUT is asked for only when bytes wait, which keeps poll from returning at once
            // on every writable socket.
            short events = POLLIN | (connection.pending.empty() ? 0 : POLLOUT);
            fds.push_back({connection.fd, events, 0});
        }
        if (poll(fds.data(), fds.size(), 100) <= 0) continue;
        std::vector<Connection> open;
        for (size_t i = 0; i < connections.size(); ++i) {
            Connection& connection = connections[i];
            // Connection i sits at index i + 2, after the listener and the wake pipe, because fds
            // was built from the same vector in the same order.
            short revents = fds[i + 2].revents;
            bool alive = true;
            if (revents & (POLLIN | POLLHUP | POLLERR)) {
                char buffer[4096];
                ssize_t got = ::recv(connection.fd, buffer, sizeof(buffer), 0);
                // recv returning 0 means the peer closed; EAGAIN on these non-blocking sockets
                // keeps the connection.
                alive = got > 0 || (got < 0 && errno == EAGAIN);
                if (got > 0) connection.received.append(buffer, static_cast<size_t>(got));
            }
            if (alive && !connection.answered && connection.received.find(select) != std::string::npos) {
                connection.answered = true;
                connection.pending = _answer;
                std::lock_guard<std::mutex> lock(_mutex);
                ++_handshakes;
                _changed.notify_all();
            }
            if (alive && (revents & POLLOUT) && !connection.pending.empty()) {
                ssize_t sent = ::send(connection.fd, connection.pending.data(), connection.pending.size(),
                                      MSG_NOSIGNAL | MSG_DONTWAIT);
                // A partial send erases only the bytes that went out; the rest is retried on the
                // next POLLOUT.
                if (sent > 0) connection.pending.erase(0, static_cast<size_t>(sent));
                alive = sent >= 0 || errno == EAGAIN;
            }
            if (alive) {
                open.push_back(std::move(connection));
            } else {
                ::close(connection.fd);
            }
        }
        // A newly accepted socket is appended after the survivors and is first polled on the next
        // iteration.
        if (fds[0].revents & POLLIN) {
            int fd = ::accept4(_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                open.emplace_back();
                open.back().fd = fd;
            }
        }
        connections.swap(open);
    }
    // Connections still open when the loop stops are closed here.
    for (auto& connection : connections) ::close(connection.fd);
}

}  // namespace orvtest
