// Soak benchmark through the service binary: many player cycles (connect,
// play, receive, leave) and terminal cycles (connect, send, leave), from
// parallel threads, each thread on a channel of its own. Prints resident
// memory and open descriptors of the service before and after, the cycles
// that failed, and what the info port lists at the end.
//
//   bench_soak [--cycles 10000] [--parallel 32] [--service PATH] [--only players|terminals]
#include <functional>

#include "loadgen.h"
#include "orvapp.h"

namespace {

using bench::Clock;

struct Options {
    int cycles = 10000;
    int parallel = 32;
    bool players = true;
    bool terminals = true;
    std::string service = ORVANTA_BIN;
};

// A loopback peer of the service; not connected when the connect failed.
orvtest::TcpClient connectTo(int port) {
    orvtest::TcpClient peer;
    peer.connect(port);
    return peer;
}

bool isReply(const std::string& body) { return body.size() > 15 && (static_cast<uint8_t>(body[15]) >> 4) == 4; }

// A few frames of the stream's channel: audio, an I-frame, a P-frame.
std::string someFrames(int stream, int frames) {
    orvtest::Packetizer packetizer(orvtest::simBcd(bench::simText(stream)), 1);
    std::vector<uint8_t> out;
    for (int i = 0; i < frames; ++i) {
        orvtest::MediaFrame frame;
        frame.type = i == 0 ? orvtest::kAudio : (i == 1 ? orvtest::kIFrame : orvtest::kPFrame);
        frame.timestampMs = static_cast<uint64_t>(i) * 40;
        frame.payload.assign(i == 0 ? 320 : 2000, static_cast<uint8_t>(i));
        packetizer.append(frame, out);
    }
    return std::string(out.begin(), out.end());
}

// Join, receive three frames, leave; the terminal is closed by the service
// when its last player leaves.
bool playerCycle(const bench::Child& service, int stream) {
    orvtest::TcpClient player = connectTo(service.appPort);
    if (!player.connected() || !player.send(orvtest::frame(bench::playRequest(stream)))) return false;
    if (!isReply(orvtest::readAppMessage(player))) return false;
    orvtest::TcpClient terminal = connectTo(service.terminalPort);
    if (!terminal.connected() || !terminal.send(someFrames(stream, 3))) return false;
    int media = 0;
    while (media < 3) {
        std::string body = orvtest::readAppMessage(player);
        if (body.empty()) return false;
        if (!isReply(body)) ++media;
    }
    player.close();
    return terminal.waitClosed();
}

bool terminalCycle(const bench::Child& service, int stream) {
    orvtest::TcpClient terminal = connectTo(service.terminalPort);
    return terminal.connected() && terminal.send(someFrames(stream, 3));
}

// The connections the info port lists (62001, every kind).
int listedConnections(const bench::Child& service) {
    orvtest::TcpClient info = connectTo(service.infoPort);
    std::string command = orvtest::frame("{\"data\":{\"msgHead\":{\"msgID\":62001},\"msgBody\":{\"target\":7}}}");
    if (!info.connected() || !info.send(command)) return -1;
    for (int i = 0; i < 50; ++i) {
        std::string json = orvtest::readFrame(info);
        if (json.empty()) return -1;
        if (json.find("63001") == std::string::npos) continue;
        int count = 0;
        for (size_t at = json.find("targetID"); at != std::string::npos; at = json.find("targetID", at + 1)) ++count;
        return count;
    }
    return -1;
}

struct Snapshot {
    long rssKiB;
    int descriptors;
};

Snapshot snapshot(const bench::Child& service) {
    return {bench::residentKiB(service.pid), bench::openDescriptors(service.pid)};
}

// Runs cycles spread over parallel threads, thread t on stream t.
int runCycles(const Options& options, int cycles, const std::function<bool(int)>& cycle) {
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < options.parallel; ++t) {
        threads.emplace_back([&, t] {
            for (int i = t; i < cycles; i += options.parallel) {
                if (!cycle(t)) ++failed;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    return failed.load();
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    bench::forEachOption(argc, argv, [&](const std::string& key, const char* value) {
        if (key == "--cycles") options.cycles = atoi(value);
        else if (key == "--parallel") options.parallel = atoi(value);
        else if (key == "--service") options.service = value;
        else if (key == "--only") {
            options.players = std::string(value) == "players";
            options.terminals = std::string(value) == "terminals";
        }
    });
    signal(SIGPIPE, SIG_IGN);
    bench::raiseFileLimit();
    char dirTemplate[] = "/tmp/orv-soak-XXXXXX";
    std::string dir = mkdtemp(dirTemplate);
    bench::AnsweringUpstream upstream;
    bench::Child service = bench::startService(options.service, 2, upstream.port(), dir);
    if (!orvtest::waitForPort(service.appPort) || !orvtest::waitForPort(service.terminalPort)) {
        printf("service did not start\n");
        return 1;
    }
    auto player = [&](int stream) { return playerCycle(service, stream); };
    auto terminal = [&](int stream) { return terminalCycle(service, 1000 + stream); };
    // Warm up the allocator's pools before the baseline.
    runCycles(options, 200, player);
    runCycles(options, 200, terminal);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    Snapshot before = snapshot(service);

    auto start = Clock::now();
    int playerFailures = options.players ? runCycles(options, options.cycles, player) : 0;
    double playerSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    start = Clock::now();
    int terminalFailures = options.terminals ? runCycles(options, options.cycles, terminal) : 0;
    double terminalSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Terminals that found no room are closed by the idle sweep, 10 s on.
    std::this_thread::sleep_for(std::chrono::seconds(12));
    Snapshot after = snapshot(service);
    int listed = listedConnections(service);
    // Every channel used is free again: a player of each one joins.
    int rejoinFailures = runCycles(options, options.parallel, player);

    printf("player cycles   %6d in %5.1f s, %d failed\n", options.cycles, playerSeconds, playerFailures);
    printf("terminal cycles %6d in %5.1f s, %d failed\n", options.cycles, terminalSeconds, terminalFailures);
    printf("resident memory %ld KiB -> %ld KiB, open descriptors %d -> %d\n", before.rssKiB, after.rssKiB,
           before.descriptors, after.descriptors);
    printf("players and terminals listed at the end: %d; channels joined again: %d of %d\n", listed,
           options.parallel - rejoinFailures, options.parallel);
    printf("upstream commands answered: %llu\n", static_cast<unsigned long long>(upstream.answered()));
    bench::stopChild(service);
    std::filesystem::remove_all(dir);
    return 0;
}
