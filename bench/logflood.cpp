// Log flood benchmark through the service binary: the largest gap between
// the frames that a playing app player receives while thousands of app
// connections send invalid requests (by default 3,000 connections of 100
// requests, 3.3 MB), with the service's standard output and standard error
// on one pipe that this process reads as fast as it can, or, with --stuck 1,
// on a pipe that nobody reads (a log reader that has stopped). The terminal
// sends a frame every 40 ms. Each log level runs in turn, in one run; level 5
// writes no line and is the reference.
//
//   bench_logflood [--levels 0,5] [--connections 3000] [--requests 100]
//                  [--stuck 0] [--service PATH]
//
// Prints per level: the log bytes written while the flood was worked off, the
// service's CPU time, the player's largest gap between two frames and that
// gap's ratio to the reference level's.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "loadgen.h"
#include "orvapp.h"
#include "tempfiles.h"

namespace {

using bench::Clock;

struct Options {
    std::vector<int> levels = {0, 5};
    int connections = 3000;
    int requests = 100;
    bool stuck = false;
    std::string service = ORVANTA_BIN;
};

struct Result {
    uint64_t logBytes = 0;
    double cpuSeconds = 0;
    long largestGapMs = 0;
    uint64_t arrivals = 0;
};

const int kStream = 1;
const auto kFrameInterval = std::chrono::milliseconds(40);
// Streaming before the flood starts, and after the flood has been sent.
const auto kWarmUp = std::chrono::milliseconds(1000);
const auto kAfterFlood = std::chrono::milliseconds(3000);

long millisNow() {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
}

// The terminal of the player's channel: one frame every 40 ms until stopped.
void streamFrames(orvtest::TcpClient& terminal, const std::atomic<bool>& stop) {
    orvtest::Packetizer packetizer(orvtest::simBcd(bench::simText(kStream)), 1);
    auto next = Clock::now();
    for (int i = 0; !stop; ++i) {
        orvtest::MediaFrame frame;
        frame.type = i % 25 == 0 ? orvtest::kIFrame : orvtest::kPFrame;
        frame.timestampMs = static_cast<uint64_t>(i) * 40;
        frame.payload.assign(2000, static_cast<uint8_t>(i));
        std::vector<uint8_t> bytes;
        packetizer.append(frame, bytes);
        if (!terminal.send(std::string(bytes.begin(), bytes.end()))) return;
        next += kFrameInterval;
        std::this_thread::sleep_until(next);
    }
}

Result runLevel(const Options& options, int level) {
    Result result;
    bench::AnsweringUpstream upstream;
    orvtest::TempDir dir;
    int output[2];
    if (pipe2(output, O_CLOEXEC) != 0) return result;
    bench::Child child = bench::startService(options.service, level, upstream.port(), dir.path(), output[1]);
    ::close(output[1]);
    std::atomic<bool> counting{false};
    std::atomic<uint64_t> logBytes{0};
    std::thread logReader([&] {
        if (options.stuck) return;
        char buffer[65536];
        for (;;) {
            ssize_t n = ::read(output[0], buffer, sizeof(buffer));
            if (n <= 0) return;
            if (counting) logBytes += static_cast<uint64_t>(n);
        }
    });

    orvtest::TcpClient player;
    orvtest::TcpClient terminal;
    std::atomic<bool> stop{false};
    std::atomic<bool> measuring{false};
    std::atomic<long> largestGap{0};
    std::atomic<uint64_t> arrivals{0};
    std::atomic<long> lastArrival{0};
    std::thread terminalThread;
    std::thread playerThread;
    if (orvtest::waitForPort(child.appPort) && player.connect(child.appPort) &&
        player.send(orvtest::frame(bench::playRequest(kStream))) && !orvtest::readAppMessage(player).empty() &&
        terminal.connect(child.terminalPort)) {
        terminalThread = std::thread([&] { streamFrames(terminal, stop); });
        playerThread = std::thread([&] {
            while (!stop) {
                if (player.recvSome(std::chrono::milliseconds(100)).empty()) continue;
                const long now = millisNow();
                if (measuring) {
                    largestGap = std::max(largestGap.load(), now - lastArrival);
                    ++arrivals;
                }
                lastArrival = now;
            }
        });
        std::this_thread::sleep_for(kWarmUp);

        const double cpuBefore = bench::processCpuSeconds(child.pid);
        counting = true;
        measuring = true;
        const std::string request = orvtest::frame("{\"n\":1}");
        std::string requests;
        for (int i = 0; i < options.requests; ++i) requests += request;
        std::vector<orvtest::TcpClient> flooders(static_cast<size_t>(options.connections));
        for (auto& flooder : flooders) {
            if (flooder.connect(child.appPort)) flooder.send(requests);
        }
        std::this_thread::sleep_for(kAfterFlood);
        measuring = false;
        counting = false;
        // A player that gets nothing more has its gap up to now.
        largestGap = std::max(largestGap.load(), millisNow() - lastArrival);
        result.cpuSeconds = bench::processCpuSeconds(child.pid) - cpuBefore;
    } else {
        fprintf(stderr, "level %d: the player could not join\n", level);
    }
    stop = true;
    if (terminalThread.joinable()) terminalThread.join();
    if (playerThread.joinable()) playerThread.join();
    bench::stopChild(child);
    ::close(output[0]);
    logReader.join();
    result.logBytes = logBytes;
    result.largestGapMs = largestGap;
    result.arrivals = arrivals;
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    bench::forEachOption(argc, argv, [&options](const std::string& key, const char* value) {
        if (key == "--levels") options.levels = bench::parseList(value);
        if (key == "--connections") options.connections = atoi(value);
        if (key == "--requests") options.requests = atoi(value);
        if (key == "--stuck") options.stuck = atoi(value) != 0;
        if (key == "--service") options.service = value;
    });
    bench::raiseFileLimit();
    signal(SIGPIPE, SIG_IGN);

    const Result reference = runLevel(options, 5);
    printf("%d connections x %d invalid requests, log reader %s\n", options.connections, options.requests,
           options.stuck ? "stopped" : "reading");
    printf("level  log bytes  service CPU s  frames  largest gap ms  gap / level 5\n");
    for (int level : options.levels) {
        const Result result = level == 5 ? reference : runLevel(options, level);
        printf("%5d  %9llu  %13.2f  %6llu  %14ld  %13.2f\n", level, static_cast<unsigned long long>(result.logBytes),
               result.cpuSeconds, static_cast<unsigned long long>(result.arrivals), result.largestGapMs,
               reference.largestGapMs > 0 ? static_cast<double>(result.largestGapMs) / reference.largestGapMs : 0.0);
    }
    return 0;
}
