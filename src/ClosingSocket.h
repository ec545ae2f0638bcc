// The socket of a connection the service has ended, kept a little longer
// for its last bytes. The connection closes its own handle as usual (its
// reports and its room go at once); a duplicate of the socket, on a handle
// of its own, sends what must still reach the peer, ends its sending side
// and reads and drops whatever the peer still sends, until the peer closes
// its side too and has been sent everything, or a time limit passes. Reading
// on matters: a socket closed with unread bytes resets the connection, and a
// reset throws away what the peer has not read yet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "uvw.hpp"

namespace orv {

class ClosingSocket {
public:
    // At most this many sockets, and no more than a quarter of the
    // process's descriptor limit, holding at most this many bytes in all,
    // are kept at a time; beyond that a connection closes at once.
    static constexpr size_t kMaxSockets = 16384;
    static constexpr size_t kMaxBytes = 64 * 1024 * 1024;

    // Takes over the socket of `client`, which the caller then closes, to
    // send `bytes` on it for at most `limitMilli` ms. False when nothing was
    // taken over: a bound would be passed or the socket could not be had.
    static bool TakeOver(uvw::TCPHandle& client, std::vector<char> bytes, uint64_t limitMilli);

    // How many sockets may be kept at a time.
    static size_t MaxSockets();
    // Sockets kept now, and the bytes they still hold.
    static size_t Count();
    static size_t Bytes();

    ~ClosingSocket();
    ClosingSocket(const ClosingSocket&) = delete;
    ClosingSocket& operator=(const ClosingSocket&) = delete;

private:
    ClosingSocket(std::vector<char> bytes, const std::shared_ptr<uvw::TCPHandle>& tcp,
                  const std::shared_ptr<uvw::TimerHandle>& timer);

    // Wires the handles and starts the write, the end of sending and the clock.
    void start(uint64_t limitMilli);
    // Frees the bytes once the socket has taken them.
    void releaseBytes();
    // Closes both handles; the object goes with the last of them.
    void finish();

    std::vector<char> _bytes;
    // The peer has closed its side; the socket goes once its bytes are written.
    bool _peerEnded = false;
    std::weak_ptr<uvw::TCPHandle> _tcp;
    std::weak_ptr<uvw::TimerHandle> _timer;
};

}  // namespace orv
