// WebSocket player benchmark, both directions of one web-player connection
// on a socket pair:
// - reader: masked binary frames of talk audio from a joined player, handed
//   to the connection in 64 KiB reads the way the loop does (free tail,
//   copy, OnData): frame parsing, unmasking, hand-over to the room callback;
// - writer: terminal frames through writeData (filter, header, one queued
//   copy) while a thread drains the player's end.
//
//   bench_websocket [--seconds 2] [--sizes 1024,65536]
//
// --seconds is the time per case, --sizes the frame sizes in bytes.
//
// Prints frames per second and megabytes (10^6 bytes) per second of each.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "BaseService.h"
#include "CommonLog.h"
#include "MediaWebSocketProtocol.h"
#include "joinedplayer.h"
#include "options.h"
#include "savedsettings.h"
#include "webplayer.h"

namespace {

using Clock = std::chrono::steady_clock;

using BenchPlayer = bench::JoinedWebPlayer;

// A JT/T 1078 packet of len bytes with the given data type in byte 15.
std::string packet(size_t len, int dataType) {
    std::string bytes(len, '\x5A');
    memcpy(&bytes[0], "01cd\x81\x08", 6);
    bytes[15] = static_cast<char>(dataType << 4);
    return bytes;
}

void report(const char* what, size_t size, uint64_t frames, double seconds) {
    printf("  %-6s %7zu B frames: %10.0f frames/s %9.1f MB/s\n", what, size, frames / seconds,
           static_cast<double>(frames) * static_cast<double>(size) / seconds / 1e6);
}

void benchReader(BenchPlayer& player, size_t size, int seconds) {
    // Enough frames for several reads, fed again and again.
    const std::string one = orvtest::clientFrame(2, packet(size, 3), true, 0, 0x11223344);
    std::string stream;
    while (stream.size() < 1 << 20) stream += one;
    const uint64_t framesPerPass = stream.size() / one.size();
    uint64_t frames = 0;
    auto start = Clock::now();
    auto end = start + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        for (size_t at = 0; at < stream.size();) {
            uv_buf_t buf{nullptr, 0};
            player.OnAlloc(&buf, 65536);
            const size_t n = std::min<size_t>({65536, stream.size() - at, buf.len});
            memcpy(buf.base, stream.data() + at, n);
            player.OnData(buf.base, static_cast<int>(n));
            at += n;
        }
        frames += framesPerPass;
    }
    report("read", size, frames, std::chrono::duration<double>(Clock::now() - start).count());
}

void benchWriter(uvw::Loop& loop, BenchPlayer& player, int peer, size_t size, int seconds) {
    std::string frame = packet(size, 0);
    std::atomic<bool> done{false};
    std::thread drain([&] {
        std::vector<char> buffer(1 << 20);
        while (!done.load()) {
            if (recv(peer, buffer.data(), buffer.size(), MSG_DONTWAIT) <= 0) std::this_thread::yield();
        }
    });
    uint64_t frames = 0;
    auto start = Clock::now();
    auto end = start + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        // Keeps about half the backlog limit queued or in flight.
        if (player.backlog() < orv::BaseProtocol::kWriteBacklogLimit / 2) {
            if (player.writeData(&frame[0], static_cast<int>(size)) > 0) ++frames;
        } else {
            loop.runNoWait();
        }
    }
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    while (player.backlog() > 0) loop.runNoWait();
    done = true;
    drain.join();
    report("write", size, frames, elapsed);
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 2;
    std::vector<size_t> sizes = {1024, 65536};
    bench::forEachOption(argc, argv, [&](const std::string& key, const char* value) {
        if (key == "--seconds") seconds = atoi(value);
        else if (key == "--sizes") sizes = bench::parseList<size_t>(value);
    });
    if (seconds <= 0) {
        fprintf(stderr, "usage: %s [--seconds N] [--sizes N,N...]\n", argv[0]);
        return 1;
    }
    orv::Log::setCurrentLevel(orv::LogWarn);
    orvtest::ConnectionSettings settings;

    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 1;
    auto loop = uvw::Loop::create();
    auto tcp = loop->resource<uvw::TCPHandle>();
    if (!tcp || uv_tcp_open(tcp->raw(), fds[0]) != 0) return 1;
    orv::WireConnectionHandle(*tcp, [](const std::shared_ptr<orv::BaseProtocol>&) {});
    auto player = std::make_shared<BenchPlayer>(loop, tcp, "RealStream_WEB");
    tcp->data(player);
    player->join();
    uint64_t handed = 0;
    player->setOnAudioDataCallback(
        [&handed](orv::IMediaClientConnection*, orv::BaseProtocol*, char*, int len) { handed += len; });

    printf("websocket: one web player on a socket pair, %d s per case\n", seconds);
    for (size_t size : sizes) {
        benchReader(*player, size, seconds);
        benchWriter(*loop, *player, fds[1], size, seconds);
    }
    player.reset();
    tcp->close();
    tcp.reset();
    loop->run();
    close(fds[1]);
    return handed > 0 ? 0 : 1;
}
