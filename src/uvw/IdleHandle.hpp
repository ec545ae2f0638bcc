#pragma once

#include "Handle.hpp"

namespace uvw {

// Publishes IdleEvent once per loop iteration while started; while any idle
// handle is started the loop polls for I/O without blocking.
class IdleHandle : public Handle<IdleHandle, uv_idle_t> {
    struct Private {};

public:
    IdleHandle(Private, std::shared_ptr<Loop> loop) : Handle(std::move(loop)) {}

    static std::shared_ptr<IdleHandle> create(std::shared_ptr<Loop> loop) {
        auto idle = std::make_shared<IdleHandle>(Private{}, loop);
        if (uv_idle_init(loop->raw(), idle->raw()) != 0) return nullptr;
        idle->keepAlive();
        return idle;
    }

    void start() {
        int err = uv_idle_start(raw(), &IdleHandle::idleCallback);
        if (err != 0) publishError(err);
    }

    void stop() { uv_idle_stop(raw()); }

private:
    static void idleCallback(uv_idle_t* raw) {
        auto self = fromRaw(raw)->shared_from_this();
        self->publish(IdleEvent{});
    }
};

}  // namespace uvw
