#include "RedisLibuvAdapter.h"

#include <memory>

namespace orv {

namespace {

RedisLibuvAdapter* fromHandle(uv_handle_t* handle) { return static_cast<RedisLibuvAdapter*>(handle->data); }

}  // namespace

int RedisLibuvAdapter::Attach(redisAsyncContext* ac, uv_loop_t* loop, AfterRead afterRead) {
    if (ac == nullptr || loop == nullptr || ac->ev.data != nullptr) return REDIS_ERR;
    std::unique_ptr<RedisLibuvAdapter> adapter(new RedisLibuvAdapter(ac, afterRead));
    if (uv_poll_init(loop, &adapter->_poll, ac->c.fd) != 0) return REDIS_ERR;
    adapter->_poll.data = adapter.get();
    ac->ev.addRead = want<UV_READABLE, true>;
    ac->ev.delRead = want<UV_READABLE, false>;
    ac->ev.addWrite = want<UV_WRITABLE, true>;
    ac->ev.delWrite = want<UV_WRITABLE, false>;
    ac->ev.cleanup = cleanup;
    // Owned by the context from here on; onClosed takes it back.
    ac->ev.data = adapter.release();
    return REDIS_OK;
}

void RedisLibuvAdapter::onPoll(uv_poll_t* handle, int status, int events) {
    auto* self = fromHandle(reinterpret_cast<uv_handle_t*>(handle));
    // On an error libuv has stopped the poll: handling what the library
    // waits for lets it meet the socket's error and report it.
    if (status < 0) events = self->_events;
    if ((events & UV_READABLE) && self->_context != nullptr) {
        redisAsyncHandleRead(self->_context);
        if (self->_context != nullptr && self->_afterRead != nullptr) self->_afterRead(self->_context);
    }
    if ((events & UV_WRITABLE) && self->_context != nullptr) redisAsyncHandleWrite(self->_context);
}

void RedisLibuvAdapter::onClosed(uv_handle_t* handle) { std::unique_ptr<RedisLibuvAdapter> owned(fromHandle(handle)); }

template <int event, bool wanted>
void RedisLibuvAdapter::want(void* privdata) {
    auto* self = static_cast<RedisLibuvAdapter*>(privdata);
    self->_events = wanted ? self->_events | event : self->_events & ~event;
    if (self->_context == nullptr) return;
    if (self->_events == 0) {
        uv_poll_stop(&self->_poll);
        return;
    }
    uv_poll_start(&self->_poll, self->_events, onPoll);
}

// The library may clean up more than once while it frees a context.
void RedisLibuvAdapter::cleanup(void* privdata) {
    auto* self = static_cast<RedisLibuvAdapter*>(privdata);
    if (self->_context == nullptr) return;
    self->_context = nullptr;
    uv_close(reinterpret_cast<uv_handle_t*>(&self->_poll), onClosed);
}

}  // namespace orv
