// Events published by handles.
#pragma once

#include <uv.h>

#include <cstddef>
#include <memory>
#include <string>

namespace uvw {

struct ErrorEvent {
    explicit ErrorEvent(int code) : _code(code) {}
    int code() const { return _code; }
    const char* name() const { return uv_err_name(_code); }
    const char* what() const { return uv_strerror(_code); }

private:
    int _code;
};

struct ListenEvent {};
struct ConnectEvent {};
struct EndEvent {};
struct WriteEvent {};
struct CloseEvent {};
struct TimerEvent {};
struct IdleEvent {};
struct PrepareEvent {};

// Frees the read buffer only when the wrapper allocated it; memory that a
// connection supplied through the read-buffer hook is never freed here.
struct DataDeleter {
    bool owning = true;
    void operator()(char* data) const {
        if (owning) delete[] data;
    }
};

struct DataEvent {
    DataEvent(std::unique_ptr<char[], DataDeleter> bytes, std::size_t len)
        : data(std::move(bytes)), length(len) {}
    std::unique_ptr<char[], DataDeleter> data;
    std::size_t length;
};

// Read-buffer hook: with the handle's userAlloc flag set the listener fills buf.
struct AllocEvent {
    uv_buf_t* buf;
    std::size_t suggested;
};

struct Addr {
    std::string ip;
    unsigned int port = 0;
};

}  // namespace uvw
