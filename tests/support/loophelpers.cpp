/*
 * Drives a uvw loop from test code: runUntil and runFor turn it until a condition or a timer,
 * receiveUntilClosed drains a raw socket while the loop runs, and closeAllAndDrain closes the
 * wrapper handles left on it. RecordingConnection calls the BaseProtocol handler for each event
 * first, then records the event's name, the bytes read, buffer sizes and error codes, and calls an
 * optional hook.
 */
#include "loophelpers.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>

namespace orvtest {

bool runUntil(uvw::Loop& loop, const std::function<bool()>& done, Millis timeout) {
    // A condition already met returns without touching the loop.
    if (done()) return true;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The ticker wakes the loop when nothing else does.
    auto ticker = loop.resource<uvw::TimerHandle>();
    // A repeating 1 ms timer makes runOnce return at least every millisecond, so the deadline is
    // checked even when no other event comes.
    ticker->start(1, 1);
    bool met = false;
    while (!met && std::chrono::steady_clock::now() < deadline) {
        loop.runOnce();
        met = done();
    }
    ticker->close();
    // Lets the ticker's close complete before returning.
    loop.runNoWait();
    return met;
}

void runFor(uvw::Loop& loop, Millis duration) {
    bool fired = false;
    auto timer = loop.resource<uvw::TimerHandle>();
    timer->once<uvw::TimerEvent>([&fired](uvw::TimerEvent&, uvw::TimerHandle& handle) {
        fired = true;
        handle.close();
    });
    // runFor has no deadline but this timer; fired is set in its callback, which ends the loop
    // below.
    timer->start(static_cast<uvw::TimerHandle::Time>(duration.count()), 0);
    while (!fired) loop.runOnce();
    loop.runNoWait();
}

bool receiveUntilClosed(uvw::Loop& loop, int fd, std::string& got, Millis timeout) {
    return runUntil(loop, [&] {
        char buffer[65536];
        // MSG_DONTWAIT keeps the check from blocking the loop; n == 0 is the peer's orderly close,
        // while errors such as no data yet keep waiting. got keeps what arrived even on time-out.
        ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (n > 0) got.append(buffer, static_cast<size_t>(n));
        return n == 0;
    }, timeout);
}

int tcpNoDelay(orv::BaseProtocol& connection) {
    std::shared_ptr<uvw::TCPHandle> handle = connection.shareClient();
    uv_os_fd_t fd = -1;
    // -1 when there is no handle or its descriptor or option cannot be read; otherwise 1 or 0.
    if (!handle || uv_fileno(reinterpret_cast<const uv_handle_t*>(handle->raw()), &fd) != 0) return -1;
    int value = 0;
    socklen_t length = sizeof(value);
    if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &length) != 0) return -1;
    return value != 0 ? 1 : 0;
}

bool closeAllAndDrain(uvw::Loop& loop) {
    uv_walk(
        loop.raw(),
        [](uv_handle_t* raw, void*) {
            // Handles already closing are left to finish; TCP, timer, prepare and idle handles are
            // closed here and any other type stays open.
            if (uv_is_closing(raw)) return;
            // Every handle on a test loop is a wrapper handle: close it through
            // the wrapper so that it releases itself.
            if (raw->type == UV_TCP) {
                static_cast<uvw::Handle<uvw::TCPHandle, uv_tcp_t>*>(raw->data)->close();
            } else if (raw->type == UV_TIMER) {
                static_cast<uvw::Handle<uvw::TimerHandle, uv_timer_t>*>(raw->data)->close();
            } else if (raw->type == UV_PREPARE) {
                static_cast<uvw::Handle<uvw::PrepareHandle, uv_prepare_t>*>(raw->data)->close();
            } else if (raw->type == UV_IDLE) {
                static_cast<uvw::Handle<uvw::IdleHandle, uv_idle_t>*>(raw->data)->close();
            }
        },
        nullptr);
    // Runs the close callbacks; the result reports whether the loop has nothing left alive.
    loop.run();
    return !loop.alive();
}

RecordingConnection::RecordingConnection(std::shared_ptr<uvw::Loop> loop, std::shared_ptr<uvw::TCPHandle> tcp,
                                         const std::string& serviceName, Hook hook)
    : BaseProtocol(std::move(loop), tcp, serviceName), _hook(std::move(hook)) {
    if (tcp) tcp->userAlloc(true);
}

std::function<orv::BaseProtocol*(std::shared_ptr<uvw::Loop>, std::shared_ptr<uvw::TCPHandle>, const std::string&)>
RecordingConnection::creator(Hook hook) {
    return [hook](std::shared_ptr<uvw::Loop> loop, std::shared_ptr<uvw::TCPHandle> tcp,
                  const std::string& name) -> orv::BaseProtocol* {
        // Each call of the returned factory makes a new connection with the same hook and passes
        // the pointer to its caller.
        return new RecordingConnection(std::move(loop), std::move(tcp), name, hook);
    };
}

void RecordingConnection::record(const std::string& event) {
    // The event is recorded before the hook runs, so the hook sees it in events.
    events.push_back(event);
    if (_hook) _hook(*this, event);
}

int RecordingConnection::count(const std::string& event) const {
    return static_cast<int>(std::count(events.begin(), events.end(), event));
}

void RecordingConnection::OnAlloc(uv_buf_t* buf, int) {
    AllocReadBuffer(_readBuffer, _filled, buf);
    // Records the size of the buffer handed out for each read.
    allocSizes.push_back(_readBuffer.size());
}

void RecordingConnection::OnData(char* data, int len) {
    BaseProtocol::OnData(data, len);
    received.append(data, static_cast<size_t>(len));
    // With consume set, the next buffer starts empty; otherwise the bytes count as filled and
    // _filled grows by len.
    _filled = consume ? 0 : _filled + len;
    record("data");
}

void RecordingConnection::OnClose() {
    BaseProtocol::OnClose();
    record("close");
}

void RecordingConnection::OnConnection() {
    BaseProtocol::OnConnection();
    record("connect");
}

void RecordingConnection::OnWrite(const uvw::WriteEvent& event) {
    BaseProtocol::OnWrite(event);
    record("write");
}

void RecordingConnection::OnError(const uvw::ErrorEvent& event) {
    BaseProtocol::OnError(event);
    errorCodes.push_back(event.code());
    record("error");
}

void RecordingConnection::OnEnd() {
    BaseProtocol::OnEnd();
    record("end");
}

}  // namespace orvtest
