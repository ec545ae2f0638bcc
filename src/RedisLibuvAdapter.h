// Drives a hiredis asynchronous context from a libuv loop through one poll
// handle on the context's socket, started and stopped as the library asks.
// A socket error reaches the library at once (libuv stops the poll on an
// error and reports no events with it), and a hook runs after every read
// the library made, while the context lives.
#pragma once

#include <hiredis/async.h>
#include <uv.h>

namespace orv {

class RedisLibuvAdapter {
public:
    using AfterRead = void (*)(redisAsyncContext* ac);

    // REDIS_OK once attached: the context then owns the adapter, which the
    // library's cleanup of the context releases. afterRead may be null, and
    // may free the context.
    static int Attach(redisAsyncContext* ac, uv_loop_t* loop, AfterRead afterRead);

    RedisLibuvAdapter(const RedisLibuvAdapter&) = delete;
    RedisLibuvAdapter& operator=(const RedisLibuvAdapter&) = delete;

private:
    RedisLibuvAdapter(redisAsyncContext* ac, AfterRead afterRead) : _context(ac), _afterRead(afterRead) {}

    static void onPoll(uv_poll_t* handle, int status, int events);
    static void onClosed(uv_handle_t* handle);
    // The library's hooks that start (wanted) or stop waiting for event.
    template <int event, bool wanted>
    static void want(void* privdata);
    static void cleanup(void* privdata);

    // Null once the library has let go of the context.
    redisAsyncContext* _context;
    AfterRead _afterRead;
    uv_poll_t _poll{};
    int _events = 0;
};

}  // namespace orv
