// Real-time fan-out benchmark, in-process with the RealStream service names:
// one terminal at about 512 kbit/s (25 frames a second of video plus audio)
// to P WebSocket players of its channel. The services run on an event loop
// thread of their own; the load runs in other threads.
//
//   bench_fanout [--players 100,1000,5000] [--seconds 10] [--log-level 2] [--threads 4]
//
// Prints per P: frames delivered per second, the loop thread's CPU, and the
// frames lost (sent times players, less those received).
#include <pthread.h>
#include <time.h>

#include <filesystem>

#include "AppSetting.h"
#include "ClientManager.h"
#include "CommonLog.h"
#include "KXRoom.h"
#include "MediaH7Protocol.h"
#include "MediaWebSocketService.h"
#include "Rtp808Service.h"
#include "loadgen.h"

namespace {

using bench::Clock;

struct Options {
    std::vector<int> players{100, 1000, 5000};
    int seconds = 10;
    int logLevel = 2;
    int threads = 4;
};

double threadCpuSeconds(pthread_t thread) {
    clockid_t clock;
    if (pthread_getcpuclockid(thread, &clock) != 0) return 0;
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The RealStream terminal and web listeners, the command link and the
// maintenance tick, as the host sets them up, on a loop thread.
class Services {
public:
    Services(int upstreamPort, const std::string& dir) {
        AppSetting* setting = AppSetting::Instance();
        setting->h7Ip = "127.0.0.1";
        setting->h7Port = upstreamPort;
        setting->h7timeout = 5;
        setting->rtpIpSend = "127.0.0.1";
        setting->readbufferMax = 1024000;
        setting->streamDir = dir + "/streams/";
        setting->holdTalkWeb = false;
        terminalPort = orvtest::freePort();
        webPort = orvtest::freePort();
        _thread = std::thread([this] { run(); });
    }

    pthread_t thread() { return _thread.native_handle(); }
    int terminalPort = 0;
    int webPort = 0;

private:
    void run() {
        auto loop = uvw::Loop::create();
        orv::Rtp808Service::SetupOnce("RealStream_RTP", terminalPort, loop)->Init();
        orv::MediaWebSocketService::SetupOnce("RealStream_WEB", webPort, loop)->Init();
        orv::MediaH7Protocol::SetClientID("RealStream");
        orv::ClientManager::SetupOnce(loop);
        orv::KXRoom::setPlayback(false);
        orv::KXRoom::setIsTalkback(false);
        auto tick = loop->resource<uvw::TimerHandle>();
        tick->on<uvw::TimerEvent>([](const uvw::TimerEvent&, uvw::TimerHandle&) {
            orv::Rtp808Service::Instance()->CheckAllTimeout();
            orv::MediaWebSocketService::Instance()->CheckAllTimeout();
            orv::KXRoom::checkRooms();
        });
        tick->start(5000, 500);
        loop->run();
    }

    std::thread _thread;
};

void measure(const Options& options, Services& services, int players) {
    bench::Load load(options.threads, bench::Transport::Web);
    for (int i = 0; i < players; ++i) {
        if (!load.worker(i).addPlayer(services.webPort, 0)) {
            printf("players=%d: only %d players connected\n", players, i);
            return;
        }
    }
    load.start();
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (load.totals().replies < static_cast<uint64_t>(players) && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    uint64_t replies = load.totals().replies;
    load.stop();
    if (!load.worker(0).addTerminal(services.terminalPort, 0)) return;
    load.start();
    load.streaming(true);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    bench::Totals before = load.totals();
    double cpuBefore = threadCpuSeconds(services.thread());
    auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(options.seconds));
    bench::Totals after = load.totals();
    double cpu = threadCpuSeconds(services.thread()) - cpuBefore;
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    load.streaming(false);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    bench::Totals drained = load.totals();
    load.stop();
    long long expected = static_cast<long long>(drained.framesSent) * players;
    printf("players=%-5d replies %-5llu delivered %9.0f frames/s  %7.1f MB/s  loop cpu %5.1f%%  frames lost %lld of %lld\n",
           players, static_cast<unsigned long long>(replies),
           static_cast<double>(after.framesReceived - before.framesReceived) / seconds,
           static_cast<double>(after.bytesReceived - before.bytesReceived) / seconds / 1e6, 100.0 * cpu / seconds,
           expected - static_cast<long long>(drained.framesReceived), expected);
    fflush(stdout);
}


}  // namespace

int main(int argc, char** argv) {
    Options options;
    bench::forEachOption(argc, argv, [&](const std::string& key, const char* value) {
        if (key == "--players") options.players = bench::parseList(value);
        else if (key == "--seconds") options.seconds = atoi(value);
        else if (key == "--log-level") options.logLevel = atoi(value);
        else if (key == "--threads") options.threads = atoi(value);
    });
    signal(SIGPIPE, SIG_IGN);
    bench::raiseFileLimit();
    orv::Log::setCurrentLevel(static_cast<orv::LogLevel>(options.logLevel));
    char dirTemplate[] = "/tmp/orv-fanout-XXXXXX";
    std::string dir = mkdtemp(dirTemplate);
    bench::AnsweringUpstream upstream;
    Services services(upstream.port(), dir);
    if (!orvtest::waitForPort(services.webPort) || !orvtest::waitForPort(services.terminalPort)) {
        printf("services did not start\n");
        return 1;
    }
    printf("real-time fan-out, one terminal, log level %d, %d s per run\n", options.logLevel, options.seconds);
    for (int players : options.players) {
        measure(options, services, players);
        // The previous run's players and terminal are gone before the next
        // one: the room ends and the channel is free again.
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    std::filesystem::remove_all(dir);
    fflush(stdout);
    _exit(0);
}
