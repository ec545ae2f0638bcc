#pragma once

#include "Handle.hpp"

namespace uvw {

class TimerHandle : public Handle<TimerHandle, uv_timer_t> {
    struct Private {};

public:
    using Time = Loop::Time;

    TimerHandle(Private, std::shared_ptr<Loop> loop) : Handle(std::move(loop)) {}

    static std::shared_ptr<TimerHandle> create(std::shared_ptr<Loop> loop) {
        auto timer = std::make_shared<TimerHandle>(Private{}, loop);
        if (uv_timer_init(loop->raw(), timer->raw()) != 0) return nullptr;
        timer->keepAlive();
        return timer;
    }

    void start(Time timeout, Time repeat) {
        int err = uv_timer_start(raw(), &TimerHandle::timerCallback, timeout, repeat);
        if (err != 0) publishError(err);
    }

    void stop() { uv_timer_stop(raw()); }

private:
    static void timerCallback(uv_timer_t* raw) {
        auto self = fromRaw(raw)->shared_from_this();
        self->publish(TimerEvent{});
    }
};

}  // namespace uvw
