#pragma once

#include "Handle.hpp"

namespace uvw {

// Publishes PrepareEvent once per loop iteration while started, right before
// the loop polls for I/O; unlike an idle handle it does not keep that poll
// from blocking.
class PrepareHandle : public Handle<PrepareHandle, uv_prepare_t> {
    struct Private {};

public:
    PrepareHandle(Private, std::shared_ptr<Loop> loop) : Handle(std::move(loop)) {}

    static std::shared_ptr<PrepareHandle> create(std::shared_ptr<Loop> loop) {
        auto prepare = std::make_shared<PrepareHandle>(Private{}, loop);
        if (uv_prepare_init(loop->raw(), prepare->raw()) != 0) return nullptr;
        prepare->keepAlive();
        return prepare;
    }

    void start() {
        int err = uv_prepare_start(raw(), &PrepareHandle::prepareCallback);
        if (err != 0) publishError(err);
    }

    void stop() { uv_prepare_stop(raw()); }

private:
    static void prepareCallback(uv_prepare_t* raw) {
        auto self = fromRaw(raw)->shared_from_this();
        self->publish(PrepareEvent{});
    }
};

}  // namespace uvw
