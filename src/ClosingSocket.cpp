/*
 * Keeps a duplicate of an ended connection's socket on its own libuv handle to flush its last
 * bytes. TakeOver checks the process-wide bounds, duplicates the descriptor and opens it on a new
 * TCP handle with a timer. It then stores a shared_ptr to the new object as data on both handles.
 * start issues the read, the write and the shutdown and arms the timer; write completion after the
 * peer's end, the peer's end after the write, an error, a close or the timer lead to finish, which
 * closes both handles. The counters g_sockets and g_bytes, changed by the constructor,
 * releaseBytes and the destructor, are what TakeOver's bounds test.
 */
#include "ClosingSocket.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

namespace orv {

namespace {

// Shared by every instance: the constructor adds to them, and releaseBytes and the destructor take
// away.
size_t g_sockets = 0;
size_t g_bytes = 0;

}  // namespace

bool ClosingSocket::TakeOver(uvw::TCPHandle& client, std::vector<char> bytes, uint64_t limitMilli) {
    // The byte bound is tested as a subtraction so the sum cannot overflow. With 60 MiB held, 5
    // MiB is refused because 5 > 64 - 60.
    if (g_sockets >= MaxSockets() || bytes.size() > kMaxBytes - g_bytes) return false;
    uv_os_fd_t fd = -1;
    if (uv_fileno(reinterpret_cast<const uv_handle_t*>(client.raw()), &fd) != 0) return false;
    // The close-on-exec duplicate stays open after the caller closes its original handle.
    const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return false;
    std::shared_ptr<uvw::Loop> loop = client.loopPtr();
    auto tcp = loop->resource<uvw::TCPHandle>();
    auto timer = loop->resource<uvw::TimerHandle>();
    // When the open fails, the duplicate is closed by hand and whichever handles were made are
    // closed, so nothing is taken over.
    if (!tcp || !timer || !tcp->open(copy)) {
        ::close(copy);
        if (tcp) tcp->close();
        if (timer) timer->close();
        return false;
    }
    // From here the handles' data holds the object; the local reference goes when TakeOver
    // returns.
    std::shared_ptr<ClosingSocket> self(new ClosingSocket(std::move(bytes), tcp, timer));
    tcp->data(self);
    timer->data(self);
    self->start(limitMilli);
    return true;
}

size_t ClosingSocket::MaxSockets() {
    // Each holds a descriptor: most of them stay for new connections.
    static const size_t limit = [] {
        rlimit files{};
        if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return kMaxSockets;
        return std::min(kMaxSockets, static_cast<size_t>(files.rlim_cur / 4));
    }();
    return limit;
}

size_t ClosingSocket::Count() { return g_sockets; }

size_t ClosingSocket::Bytes() { return g_bytes; }

ClosingSocket::ClosingSocket(std::vector<char> bytes, const std::shared_ptr<uvw::TCPHandle>& tcp,
                             const std::shared_ptr<uvw::TimerHandle>& timer)
    : _bytes(std::move(bytes)), _tcp(tcp), _timer(timer) {
    ++g_sockets;
    g_bytes += _bytes.size();
}

// In the usual case releaseBytes has already emptied _bytes, so the bytes are subtracted only
// once.
ClosingSocket::~ClosingSocket() {
    --g_sockets;
    g_bytes -= _bytes.size();
}

void ClosingSocket::start(uint64_t limitMilli) {
    auto tcp = _tcp.lock();
    auto timer = _timer.lock();
    if (!tcp || !timer) return;
    // Shared by the error and close events: either one closes both handles.
    auto finishTcp = [](auto&, uvw::TCPHandle& handle) {
        if (auto owner = handle.data<ClosingSocket>()) owner->finish();
    };
    // What the peer sends is read and dropped: the wrapper frees each read.
    tcp->on<uvw::WriteEvent>([](uvw::WriteEvent&, uvw::TCPHandle& handle) {
        auto owner = handle.data<ClosingSocket>();
        if (!owner) return;
        // The write has completed, so its buffer can go; if the peer has already ended, nothing is
        // left to wait for.
        owner->releaseBytes();
        if (owner->_peerEnded) owner->finish();
    });
    // A peer that has ended its sending side may still read: what is
    // being written to it is finished first.
    tcp->on<uvw::EndEvent>([](uvw::EndEvent&, uvw::TCPHandle& handle) {
        auto owner = handle.data<ClosingSocket>();
        if (!owner) return;
        owner->_peerEnded = true;
        // With no write pending (no bytes at all, or the write already done) the peer's end is the
        // last thing waited for; otherwise the write event finishes.
        if (owner->_bytes.empty()) owner->finish();
    });
    tcp->on<uvw::ErrorEvent>(finishTcp);
    tcp->once<uvw::CloseEvent>(finishTcp);
    timer->once<uvw::TimerEvent>([](uvw::TimerEvent&, uvw::TimerHandle& handle) {
        if (auto owner = handle.data<ClosingSocket>()) owner->finish();
    });
    // The timer bounds the whole stay: whichever event would come later, the handles close at
    // limitMilli.
    timer->start(limitMilli, 0);
    tcp->read();
    // The write is issued before shutdown, and libuv's shutdown waits for pending writes, so the
    // peer gets the bytes and then the end of the stream. The buffer stays in _bytes until the
    // write event frees it.
    if (!_bytes.empty()) tcp->write(_bytes.data(), static_cast<unsigned int>(_bytes.size()));
    tcp->shutdown();
}

void ClosingSocket::releaseBytes() {
    // Subtracts before swapping with an empty vector, which also frees the capacity; the
    // destructor then subtracts zero.
    g_bytes -= _bytes.size();
    std::vector<char>().swap(_bytes);
}

void ClosingSocket::finish() {
    // Locks each weak pointer because either handle may already be released.
    if (auto tcp = _tcp.lock()) tcp->close();
    if (auto timer = _timer.lock()) timer->close();
}

}  // namespace orv
