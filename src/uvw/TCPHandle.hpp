#pragma once

#include <arpa/inet.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include "Handle.hpp"

namespace uvw {

class TCPHandle : public Handle<TCPHandle, uv_tcp_t> {
    struct Private {};

    // The handle owns itself until its close callback, and libuv calls every
    // write callback (cancelled ones included) before that, so a write
    // request needs no reference of its own to the handle.
    struct WriteRequest {
        uv_write_t req{};
    };
    // Completed write requests are kept for reuse, so that a steady stream
    // of writes allocates none.
    static constexpr size_t kSpareWriteRequests = 32;

    struct ConnectRequest {
        uv_connect_t req{};
        std::shared_ptr<TCPHandle> handle;
    };

    struct ShutdownRequest {
        uv_shutdown_t req{};
    };

public:
    TCPHandle(Private, std::shared_ptr<Loop> loop) : Handle(std::move(loop)) {}

    static std::shared_ptr<TCPHandle> create(std::shared_ptr<Loop> loop) {
        auto tcp = std::make_shared<TCPHandle>(Private{}, loop);
        if (uv_tcp_init(loop->raw(), tcp->raw()) != 0) return nullptr;
        tcp->keepAlive();
        return tcp;
    }

    // Sends small writes at once instead of holding them for the peer's
    // acknowledgement (Nagle's algorithm). Before the socket exists (before
    // connect or accept) libuv keeps the choice and applies it then.
    bool noDelay(bool enable) {
        int err = uv_tcp_nodelay(raw(), enable ? 1 : 0);
        if (err != 0) publishError(err);
        return err == 0;
    }

    // The next close resets the connection (RST) and drops the bytes the
    // socket still holds, instead of delivering them first. False when the
    // socket does not exist or refuses.
    bool resetOnClose() {
        uv_os_fd_t fd;
        if (uv_fileno(rawHandle(), &fd) != 0) return false;
        linger option{1, 0};
        return setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof(option)) == 0;
    }

    // IPv4 only. The port's low 16 bits are used. False, after an error
    // event, when the address does not parse or cannot be bound.
    bool bind(const std::string& ip, int port) {
        sockaddr_in addr{};
        int err = uv_ip4_addr(ip.c_str(), port, &addr);
        if (err == 0) err = uv_tcp_bind(raw(), reinterpret_cast<const sockaddr*>(&addr), 0);
        if (err != 0) publishError(err);
        return err == 0;
    }

    // False, after an error event, when the handle cannot listen (a port in
    // use is reported here rather than by bind).
    bool listen(int backlog = SOMAXCONN) {
        int err = uv_listen(stream(), backlog, &TCPHandle::listenCallback);
        if (err != 0) publishError(err);
        return err == 0;
    }

    // A failed accept is reported on this (the listening) handle.
    void accept(TCPHandle& client) {
        int err = uv_accept(stream(), client.stream());
        if (err != 0) publishError(err);
    }

    // An address that does not parse as IPv4 connects to 0.0.0.0.
    void connect(const std::string& ip, int port) {
        sockaddr_in addr{};
        if (uv_ip4_addr(ip.c_str(), port, &addr) != 0) uv_ip4_addr("0.0.0.0", port, &addr);
        auto request = std::make_unique<ConnectRequest>();
        request->handle = shared_from_this();
        request->req.data = request.get();
        int err = uv_tcp_connect(&request->req, raw(), reinterpret_cast<const sockaddr*>(&addr),
                                 &TCPHandle::connectCallback);
        if (err != 0) {
            publishError(err);
            return;
        }
        request.release();  // libuv holds it until connectCallback
    }

    // Takes over an open, connected socket. False, after an error event,
    // when libuv refuses it; the socket then stays the caller's.
    bool open(uv_os_sock_t sock) {
        int err = uv_tcp_open(raw(), sock);
        if (err != 0) publishError(err);
        return err == 0;
    }

    // Ends the sending side once the writes asked for so far are out. Like a
    // write, the request lives until its callback, which a close cancels.
    void shutdown() {
        if (closing()) return;
        auto request = std::make_unique<ShutdownRequest>();
        request->req.data = request.get();
        int err = uv_shutdown(&request->req, stream(), &TCPHandle::shutdownCallback);
        if (err != 0) {
            publishError(err);
            return;
        }
        request.release();  // libuv holds it until shutdownCallback
    }

    void read() {
        int err = uv_read_start(stream(), &TCPHandle::allocCallback, &TCPHandle::readCallback);
        if (err != 0) publishError(err);
    }

    // Inside an AllocEvent the stop waits for the end of that read.
    void stop() {
        if (_inAlloc) {
            _stopPending = true;
            return;
        }
        uv_read_stop(stream());
    }

    // Does not copy: the bytes must stay valid until WriteEvent or ErrorEvent.
    // A handle that is closing writes nothing.
    void write(char* data, unsigned int length) {
        if (closing()) return;
        std::unique_ptr<WriteRequest> request = takeWriteRequest();
        request->req.data = request.get();
        uv_buf_t buf = uv_buf_init(data, length);
        int err = uv_write(&request->req, stream(), &buf, 1, &TCPHandle::writeCallback);
        if (err != 0) {
            recycleWriteRequest(std::move(request));
            publishError(err);
            return;
        }
        request.release();  // libuv holds it until writeCallback
    }

    // Writes what the socket takes at once and queues nothing: the number of
    // bytes written, or a libuv error code (UV_EAGAIN when the socket takes
    // nothing now or writes are pending). A closing handle writes nothing.
    int tryWrite(const uv_buf_t* bufs, unsigned int count) {
        if (closing()) return UV_EAGAIN;
        return uv_try_write(stream(), bufs, count);
    }

    size_t writeQueueSize() { return uv_stream_get_write_queue_size(stream()); }
    bool readable() { return uv_is_readable(stream()) != 0; }
    bool writable() { return uv_is_writable(stream()) != 0; }

    Addr peer() {
        sockaddr_storage storage{};
        int length = sizeof(storage);
        if (uv_tcp_getpeername(raw(), reinterpret_cast<sockaddr*>(&storage), &length) != 0) return Addr{};
        return toAddr(storage);
    }

    Addr sock() {
        sockaddr_storage storage{};
        int length = sizeof(storage);
        if (uv_tcp_getsockname(raw(), reinterpret_cast<sockaddr*>(&storage), &length) != 0) return Addr{};
        return toAddr(storage);
    }

    bool userAlloc() const { return _userAlloc; }
    void userAlloc(bool enable) { _userAlloc = enable; }

private:
    uv_stream_t* stream() { return reinterpret_cast<uv_stream_t*>(raw()); }

    static Addr toAddr(const sockaddr_storage& storage) {
        Addr addr;
        if (storage.ss_family != AF_INET) return addr;
        const auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
        char text[INET_ADDRSTRLEN] = {0};
        uv_ip4_name(in, text, sizeof(text));
        addr.ip = text;
        addr.port = ntohs(in->sin_port);
        return addr;
    }

    static void listenCallback(uv_stream_t* server, int status) {
        auto self = fromRaw(server)->shared_from_this();
        if (status < 0) {
            self->publishError(status);
            return;
        }
        self->publish(ListenEvent{});
    }

    static void connectCallback(uv_connect_t* raw, int status) {
        std::unique_ptr<ConnectRequest> request(static_cast<ConnectRequest*>(raw->data));
        auto self = request->handle;
        if (status == UV_ECANCELED && self->closing()) return;
        if (status < 0) {
            self->publishError(status);
            return;
        }
        self->publish(ConnectEvent{});
    }

    static void shutdownCallback(uv_shutdown_t* raw, int status) {
        std::unique_ptr<ShutdownRequest> request(static_cast<ShutdownRequest*>(raw->data));
        auto self = fromRaw(raw->handle)->shared_from_this();
        if (status == UV_ECANCELED && self->closing()) return;
        if (status < 0) self->publishError(status);
    }

    std::unique_ptr<WriteRequest> takeWriteRequest() {
        if (_spareWriteRequests.empty()) return std::make_unique<WriteRequest>();
        std::unique_ptr<WriteRequest> request = std::move(_spareWriteRequests.back());
        _spareWriteRequests.pop_back();
        return request;
    }

    void recycleWriteRequest(std::unique_ptr<WriteRequest> request) {
        if (_spareWriteRequests.size() < kSpareWriteRequests) _spareWriteRequests.push_back(std::move(request));
    }

    static void writeCallback(uv_write_t* raw, int status) {
        std::unique_ptr<WriteRequest> request(static_cast<WriteRequest*>(raw->data));
        auto self = fromRaw(raw->handle)->shared_from_this();
        self->recycleWriteRequest(std::move(request));
        // Writes pending when the handle closes are cancelled; that is not a
        // failure worth reporting over the reason the handle was closed for.
        if (status == UV_ECANCELED && self->closing()) return;
        if (status < 0) {
            self->publishError(status);
            return;
        }
        self->publish(WriteEvent{});
    }

    static void allocCallback(uv_handle_t* raw, size_t suggested, uv_buf_t* buf) {
        TCPHandle* self = fromRaw(raw);
        if (self->_userAlloc) {
            *buf = uv_buf_init(nullptr, 0);
            // libuv calls the read callback right after this one, whatever
            // the buffer: a close or stop from a listener here would leave it
            // without one. Both wait until the read callback has run.
            self->_inAlloc = true;
            self->deferClose();
            self->publish(AllocEvent{buf, suggested});
            return;
        }
        *buf = uv_buf_init(new char[suggested], static_cast<unsigned int>(suggested));
    }

    static void readCallback(uv_stream_t* raw, ssize_t nread, const uv_buf_t* buf) {
        auto self = fromRaw(raw)->shared_from_this();
        self->deliverRead(nread, buf);
        self->_inAlloc = false;
        if (self->_stopPending) {
            self->_stopPending = false;
            uv_read_stop(raw);
        }
        self->endCloseDeferral();
    }

    void deliverRead(ssize_t nread, const uv_buf_t* buf) {
        std::unique_ptr<char[], DataDeleter> data(buf->base, DataDeleter{!_userAlloc});
        if (nread == UV_EOF) {
            publish(EndEvent{});
        } else if (nread > 0) {
            publish(DataEvent(std::move(data), static_cast<size_t>(nread)));
        } else if (nread == UV_ENOBUFS) {
            // No memory for this read: stop reading instead of spinning on a
            // readable socket. The owner closes the handle when it sees fit.
            if (!closing()) uv_read_stop(stream());
        } else if (nread < 0) {
            publishError(static_cast<int>(nread));
        }
    }

    bool _userAlloc = false;
    std::vector<std::unique_ptr<WriteRequest>> _spareWriteRequests;
    bool _inAlloc = false;
    bool _stopPending = false;
};

}  // namespace uvw
