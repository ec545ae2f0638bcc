// Base of every handle. A handle keeps itself alive from its creation until
// libuv's close callback; CloseEvent is always delivered from that callback,
// never synchronously, and the user data is released only after the close
// listeners have returned.
#pragma once

#include <uv.h>

#include <memory>
#include <utility>

#include "Emitter.hpp"
#include "Event.hpp"
#include "Loop.hpp"

namespace uvw {

template <typename T, typename U>
class Handle : public Emitter<T>, public std::enable_shared_from_this<T> {
public:
    explicit Handle(std::shared_ptr<Loop> loop) : _loop(std::move(loop)) { _handle.data = this; }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    Loop& loop() const { return *_loop; }
    std::shared_ptr<Loop> loopPtr() const { return _loop; }

    U* raw() { return &_handle; }

    bool active() const { return uv_is_active(rawHandle()) != 0; }
    bool closing() const { return uv_is_closing(rawHandle()) != 0; }
    void reference() { uv_ref(rawHandle()); }
    void unreference() { uv_unref(rawHandle()); }
    bool referenced() const { return uv_has_ref(rawHandle()) != 0; }

    // Closing a handle that is already closing (or was never opened) does
    // nothing. A close asked for while closing is deferred happens as soon as
    // the deferral ends.
    void close() {
        if (!_self || closing()) return;
        if (_closeDeferred) {
            _closePending = true;
            return;
        }
        uv_close(rawHandle(), &Handle::closeCallback);
    }

    template <typename D = void>
    std::shared_ptr<D> data() const {
        return std::static_pointer_cast<D>(_userData);
    }
    void data(std::shared_ptr<void> userData) { _userData = std::move(userData); }

protected:
    // Called once libuv accepted the handle: from now on it owns itself until closed.
    void keepAlive() { _self = this->shared_from_this(); }

    uv_handle_t* rawHandle() const {
        return reinterpret_cast<uv_handle_t*>(const_cast<U*>(&_handle));
    }

    static T* fromRaw(const void* raw) {
        return static_cast<T*>(static_cast<const uv_handle_t*>(raw)->data);
    }

    void publishError(int code) { this->publish(ErrorEvent(code)); }

    void deferClose() { _closeDeferred = true; }
    void endCloseDeferral() {
        _closeDeferred = false;
        if (!_closePending) return;
        _closePending = false;
        close();
    }

private:
    static void closeCallback(uv_handle_t* raw) {
        T* handle = fromRaw(raw);
        std::shared_ptr<T> self = std::move(handle->_self);
        self->publish(CloseEvent{});
        self->_userData.reset();
        self->Emitter<T>::clear();
    }

    std::shared_ptr<Loop> _loop;
    std::shared_ptr<void> _userData;
    std::shared_ptr<T> _self;
    bool _closeDeferred = false;
    bool _closePending = false;
    U _handle{};
};

}  // namespace uvw
