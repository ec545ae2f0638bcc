/*
 * Measures how quickly the service's event loop answers, from outside the service. The constructor
 * starts a thread running run(), which connects to the info port and sends one framed request over
 * and over. It times each answer into _times and counts it in the atomic _count. times() polls
 * _count, then stops and joins the thread before sorting, so _times is read only after its one
 * writer has finished.
 */
#include "loopprobe.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "framing.h"
#include "infoclient.h"
#include "millis.h"
#include "requests.h"
#include "tcppeers.h"

namespace orvtest {

LoopProbe::LoopProbe(int infoPort) {
    _thread = std::thread([this, infoPort] { run(infoPort); });
}

LoopProbe::~LoopProbe() { stop(); }

void LoopProbe::stop() {
    _stop = true;
    if (_thread.joinable()) _thread.join();
}

std::vector<long> LoopProbe::times(size_t least) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (_count < least && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(Millis(10));
    stop();
    std::sort(_times.begin(), _times.end());
    return _times;
}

void LoopProbe::run(int infoPort) {
    TcpClient client;
    // A failed connect ends the thread with no samples, and times() then waits out its full 10 s.
    if (!client.connect(infoPort)) return;
    const std::string command = frame(infoCommand(62001, "\"target\":0"));
    while (!_stop) {
        auto sent = std::chrono::steady_clock::now();
        if (!client.send(command)) break;
        bool answered = !readFrameWithID(client, 63001, Millis(10000)).empty();
        auto took = std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - sent).count();
        _times.push_back(answered ? took : 10000);
        ++_count;
        std::this_thread::sleep_for(Millis(20));
    }
}

}  // namespace orvtest
