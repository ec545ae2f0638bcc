/*
 * Wraps a libuv loop that is either the process-wide default loop or one this wrapper creates and
 * owns. getDefault hands out one shared wrapper for as long as anyone holds it; create makes an
 * owned loop that the destructor closes. resource builds a handle of type R bound to this loop.
 * The run methods return true when uv_run returns 0.
 */
#pragma once

#include <uv.h>

#include <cstdint>
#include <memory>
#include <utility>

namespace uvw {

class Loop : public std::enable_shared_from_this<Loop> {
    // The tag type is private, so only this class's factories can call the constructor.
    struct Private {};

public:
    using Time = uint64_t;

    Loop(Private, uv_loop_t* shared, std::unique_ptr<uv_loop_t> owned)
        : _owned(std::move(owned)), _raw(_owned ? _owned.get() : shared) {}
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    ~Loop() {
        // Only an owned loop is closed; the default loop is left to libuv.
        if (_owned) uv_loop_close(_raw);
    }

    static std::shared_ptr<Loop> getDefault() {
        // Held weakly, so the wrapper goes away with its last holder and a later call wraps
        // uv_default_loop again.
        static std::weak_ptr<Loop> defaultLoop;
        auto loop = defaultLoop.lock();
        if (loop) return loop;
        loop = std::make_shared<Loop>(Private{}, uv_default_loop(), nullptr);
        defaultLoop = loop;
        return loop;
    }

    static std::shared_ptr<Loop> create() {
        auto owned = std::make_unique<uv_loop_t>();
        // When initialisation fails, nullptr is returned and the unique_ptr frees the loop memory.
        if (uv_loop_init(owned.get()) != 0) return nullptr;
        return std::make_shared<Loop>(Private{}, nullptr, std::move(owned));
    }

    template <typename R>
    std::shared_ptr<R> resource() {
        return R::create(shared_from_this());
    }

    bool run() { return uv_run(_raw, UV_RUN_DEFAULT) == 0; }
    bool runOnce() { return uv_run(_raw, UV_RUN_ONCE) == 0; }
    bool runNoWait() { return uv_run(_raw, UV_RUN_NOWAIT) == 0; }
    void stop() { uv_stop(_raw); }
    bool alive() const { return uv_loop_alive(_raw) != 0; }
    Time now() const { return uv_now(_raw); }
    void update() { uv_update_time(_raw); }
    uv_loop_t* raw() const { return _raw; }

private:
    std::unique_ptr<uv_loop_t> _owned;
    uv_loop_t* _raw;
};

}  // namespace uvw
