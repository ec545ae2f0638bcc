// A watch on the service's event loop from outside: an info client that asks
// for an empty listing over and over and keeps how long each answer took.
#pragma once

#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace orvtest {

// Asks the info port for an empty listing (62001, target 0) every 20 ms from
// a thread of its own and keeps the answer times, while it lives.
class LoopProbe {
public:
    explicit LoopProbe(int infoPort);
    ~LoopProbe();
    LoopProbe(const LoopProbe&) = delete;
    LoopProbe& operator=(const LoopProbe&) = delete;
    void stop();
    // The answer times in milliseconds, sorted, once there are at least
    // `least` of them (or after 10 s); stops the probe. A missing answer
    // counts as 10 s.
    std::vector<long> times(size_t least = 10);

private:
    void run(int infoPort);

    std::atomic<bool> _stop{false};
    std::atomic<size_t> _count{0};
    std::vector<long> _times;
    std::thread _thread;
};

}  // namespace orvtest
