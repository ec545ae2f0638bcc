// Write-path benchmark: N loopback connections written through
// BaseProtocol::Write with frame-sized, non-forced writes, the way media
// frames reach players, while a reader thread drains the other ends.
//
//   bench_writepath [--connections 16] [--seconds 3] [--sizes 1024,16384]
//
// --seconds is the time per frame size, --sizes the frame sizes in bytes.
//
// Each connection keeps about the backlog limit's worth of frames queued or
// in flight. Prints, per frame size, the accepted writes per second and the
// megabytes (10^6 bytes) per second that reached the readers.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BaseProtocol.h"
#include "ClientManager.h"
#include "CommonLog.h"
#include "loophelpers.h"
#include "options.h"
#include "savedsettings.h"
#include "tcppeers.h"

namespace {

using Clock = std::chrono::steady_clock;

// Keeps up to a window of frames queued or in flight, and writes again as
// completions retire them: a producer that respects the backlog. (Writing
// until -3 instead never returns to the loop while the reader keeps up: the
// socket takes every write at once, and the in-flight buffers, retired only
// by completions that the loop delivers, pile up without bound.)
class BenchConnection : public orv::BaseProtocol {
public:
    using BaseProtocol::BaseProtocol;

    void OnConnection() override {
        BaseProtocol::OnConnection();
        connected = true;
    }

    void OnWrite(const uvw::WriteEvent& event) override {
        BaseProtocol::OnWrite(event);
        pump();
    }

    void pump() {
        while (frame != nullptr && _listWriteBuffer.size() + _listWritedBuffer.size() < window) {
            if (Write(frame->data(), static_cast<int>(frame->size()), false) < 0) {
                ++refused;
                return;
            }
            ++accepted;
        }
    }

    bool idle() const { return _listWriteBuffer.empty() && _listWritedBuffer.empty(); }

    const std::string* frame = nullptr;  // null: not writing
    size_t window = 0;
    bool connected = false;
    uint64_t accepted = 0;
    uint64_t refused = 0;
};

// Drains every accepted socket on its own thread and counts the bytes.
class Reader {
public:
    explicit Reader(std::vector<int> fds) : _fds(std::move(fds)), _thread([this] { run(); }) {}
    ~Reader() { _thread.join(); }
    uint64_t bytes() const { return _bytes.load(std::memory_order_relaxed); }

private:
    void run() {
        std::vector<pollfd> polls;
        for (int fd : _fds) polls.push_back({fd, POLLIN, 0});
        std::vector<char> buffer(256 * 1024);
        size_t open = polls.size();
        while (open > 0) {
            if (poll(polls.data(), polls.size(), 1000) <= 0) continue;
            for (pollfd& p : polls) {
                if (p.fd < 0 || p.revents == 0) continue;
                ssize_t got = recv(p.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (got > 0) {
                    _bytes.fetch_add(static_cast<uint64_t>(got), std::memory_order_relaxed);
                } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                    close(p.fd);
                    p.fd = -1;
                    --open;
                }
            }
        }
    }

    std::vector<int> _fds;
    std::atomic<uint64_t> _bytes{0};
    std::thread _thread;
};

// Measurement phases end on their own conditions, not on a time-out.
const orvtest::Millis kNoTimeLimit = std::chrono::hours(24);

}  // namespace

int main(int argc, char** argv) {
    int connections = 16;
    int seconds = 3;
    std::vector<size_t> sizes = {1024, 16384};
    bench::forEachOption(argc, argv, [&](const std::string& key, const char* value) {
        if (key == "--connections") connections = atoi(value);
        else if (key == "--seconds") seconds = atoi(value);
        else if (key == "--sizes") sizes = bench::parseList<size_t>(value);
    });
    if (connections <= 0 || seconds <= 0) {
        fprintf(stderr, "usage: %s [--connections N] [--seconds N] [--sizes N,N...]\n", argv[0]);
        return 1;
    }

    orv::Log::setCurrentLevel(orv::LogWarn);
    orvtest::ConnectionSettings settings;

    int port = 0;
    int listener = orvtest::listenLoopback(port, 1024);
    if (listener < 0) {
        perror("listen");
        return 1;
    }

    auto loop = uvw::Loop::create();
    orv::ClientManager manager(loop);
    std::vector<std::shared_ptr<BenchConnection>> links;
    for (int i = 0; i < connections; ++i) {
        auto creator = [](std::shared_ptr<uvw::Loop> l, std::shared_ptr<uvw::TCPHandle> tcp,
                          const std::string& name) -> orv::BaseProtocol* {
            return new BenchConnection(std::move(l), std::move(tcp), name);
        };
        links.push_back(std::static_pointer_cast<BenchConnection>(
            manager.ConnectServer("127.0.0.1", port, "bench", creator)));
    }
    std::vector<int> fds;
    for (int i = 0; i < connections; ++i) fds.push_back(accept(listener, nullptr, nullptr));
    close(listener);
    orvtest::runUntil(*loop, [&] {
        for (auto& link : links) {
            if (!link->connected) return false;
        }
        return true;
    }, kNoTimeLimit);

    printf("writepath: %d loopback connections, %d s per frame size, non-forced BaseProtocol::Write\n",
           connections, seconds);
    {
        Reader reader(fds);
        for (size_t size : sizes) {
            const std::string frame(size, 'f');
            uint64_t readBefore = reader.bytes();
            for (auto& link : links) {
                link->accepted = 0;
                link->refused = 0;
                link->frame = &frame;
                link->window = std::max<size_t>(4, static_cast<size_t>(orv::BaseProtocol::kWriteBacklogLimit) / size);
            }
            auto start = Clock::now();
            auto end = start + std::chrono::seconds(seconds);
            for (auto& link : links) link->pump();
            orvtest::runUntil(*loop, [&] { return Clock::now() >= end; }, kNoTimeLimit);
            double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
            uint64_t read = reader.bytes() - readBefore;

            uint64_t accepted = 0;
            uint64_t refused = 0;
            for (auto& link : links) {
                accepted += link->accepted;
                refused += link->refused;
                link->frame = nullptr;
            }
            printf("frame %6zu B: %10.0f writes/s  %8.1f MB/s  (%llu writes accepted, %llu refused with -3)\n", size,
                   static_cast<double>(accepted) / elapsed, static_cast<double>(read) / elapsed / 1e6,
                   static_cast<unsigned long long>(accepted), static_cast<unsigned long long>(refused));
            fflush(stdout);

            // What is still queued leaves before the next size starts.
            orvtest::runUntil(*loop, [&] {
                for (auto& link : links) {
                    if (!link->idle()) return false;
                }
                return true;
            }, kNoTimeLimit);
        }
        for (auto& link : links) link->Close();
        loop->run();
    }
    links.clear();
    return 0;
}
