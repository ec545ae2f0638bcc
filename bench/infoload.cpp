// Accept and info-port load through the service binary: a playing app
// player's largest gap between two frames (the terminal sends one every
// 20 ms), and the slowest answer to an info client that asks for an empty
// listing every 20 ms, while
//   churn        info clients that never read sit on the info port and other
//                processes open and close app-port connections as fast as
//                they can;
//   churn-quiet  the same churn with no info client but the one asking;
//   listings     connections are held idle and info clients each pipeline
//                listings of all of them, reading the answers;
//   large        info clients each send one valid command of about 960 KB.
// Each run starts a service of its own and first measures the same player
// and info client with no load, the reference printed beside each figure.
// Also printed: connections a second, the service's CPU seconds and its
// largest resident memory.
//
//   bench_infoload [--service PATH] [--runs churn,churn-quiet,listings,large]
//                  [--seconds 8] [--deaf 300] [--churners 4] [--held 3000]
//                  [--pipeliners 60] [--listings 20] [--large 50]
#include <functional>

#include "infoclient.h"
#include "loadgen.h"
#include "loopprobe.h"
#include "orvapp.h"

namespace {

using bench::Clock;
using orvtest::Millis;
using orvtest::TcpClient;

struct Options {
    std::string service = ORVANTA_BIN;
    std::vector<std::string> runs{"churn", "churn-quiet", "listings", "large"};
    int seconds = 8;
    int deaf = 300;
    int churners = 4;
    int held = 3000;
    int pipeliners = 60;
    int listings = 20;
    int large = 50;
};

long millisSince(Clock::time_point start) {
    return std::chrono::duration_cast<Millis>(Clock::now() - start).count();
}

bool isReply(const std::string& body) { return body.size() > 15 && (static_cast<uint8_t>(body[15]) >> 4) == 4; }

// An app player in a room whose terminal sends a 2,000-byte frame every
// 20 ms; keeps the largest gap between two frames it receives.
class PlayingPlayer {
public:
    bool start(const bench::Child& service) {
        const int stream = 7;
        if (!_player.connect(service.appPort) || !_player.send(orvtest::frame(bench::playRequest(stream)))) return false;
        if (!isReply(orvtest::readAppMessage(_player))) return false;
        if (!_terminal.connect(service.terminalPort)) return false;
        _sender = std::thread([this, stream] { sendFrames(stream); });
        _reader = std::thread([this] { readFrames(); });
        for (int i = 0; i < 100 && _frames < 10; ++i) std::this_thread::sleep_for(Millis(20));
        return _frames >= 10;
    }
    ~PlayingPlayer() {
        _stop = true;
        _player.reset();
        if (_sender.joinable()) _sender.join();
        if (_reader.joinable()) _reader.join();
    }
    // The largest gap since the last call, in ms.
    long takeLargestGap() { return _largestGap.exchange(0); }

private:
    void sendFrames(int stream) {
        orvtest::Packetizer packetizer(orvtest::simBcd(bench::simText(stream)), 1);
        for (uint64_t i = 0; !_stop; ++i) {
            orvtest::MediaFrame frame;
            frame.type = i % 50 == 0 ? orvtest::kIFrame : orvtest::kPFrame;
            frame.timestampMs = i * 20;
            frame.payload.assign(2000, static_cast<uint8_t>(i));
            std::vector<uint8_t> bytes;
            packetizer.append(frame, bytes);
            if (!_terminal.send(std::string(bytes.begin(), bytes.end()))) return;
            std::this_thread::sleep_for(Millis(20));
        }
    }

    void readFrames() {
        Clock::time_point last{};
        while (!_stop) {
            std::string body = orvtest::readAppMessage(_player, nullptr, Millis(1000));
            if (body.empty()) {
                if (_stop) return;
                continue;
            }
            if (isReply(body)) continue;
            auto now = Clock::now();
            if (_frames++ > 0) {
                long gap = std::chrono::duration_cast<Millis>(now - last).count();
                if (gap > _largestGap) _largestGap = gap;
            }
            last = now;
        }
    }

    TcpClient _player;
    TcpClient _terminal;
    std::thread _sender;
    std::thread _reader;
    std::atomic<bool> _stop{false};
    std::atomic<int> _frames{0};
    std::atomic<long> _largestGap{0};
};

// Largest resident memory of the service while it lives.
class MemoryWatch {
public:
    explicit MemoryWatch(pid_t pid) {
        _thread = std::thread([this, pid] {
            while (!_stop) {
                _peak = std::max(_peak.load(), bench::residentKiB(pid));
                std::this_thread::sleep_for(Millis(50));
            }
        });
    }
    ~MemoryWatch() { stop(); }
    long stop() {
        _stop = true;
        if (_thread.joinable()) _thread.join();
        return _peak;
    }

private:
    std::atomic<bool> _stop{false};
    std::atomic<long> _peak{0};
    std::thread _thread;
};

// Processes that open and close app-port connections as fast as they can
// for the given time; forked before they are needed, started together.
class Churners {
public:
    Churners(int count, int port, int seconds) {
        for (int i = 0; i < count; ++i) {
            int fds[2];
            if (pipe(fds) != 0) continue;
            pid_t pid = fork();
            if (pid == 0) {
                close(fds[0]);
                char go;
                if (read(_start[0], &go, 1) != 1) _exit(1);
                long count = 0;
                auto end = Clock::now() + std::chrono::seconds(seconds);
                while (Clock::now() < end) {
                    int fd = bench::connectLoopback(port);
                    if (fd >= 0) {
                        close(fd);
                        ++count;
                    }
                }
                if (write(fds[1], &count, sizeof(count)) != sizeof(count)) _exit(1);
                _exit(0);
            }
            close(fds[1]);
            _children.push_back({pid, fds[0]});
        }
    }
    void start() {
        std::string go(_children.size(), 'g');
        if (write(_start[1], go.data(), go.size()) < 0) return;
    }
    // Connections opened by all of them; waits for them to end.
    long finish() {
        long total = 0;
        for (auto& child : _children) {
            long count = 0;
            if (read(child.second, &count, sizeof(count)) == sizeof(count)) total += count;
            close(child.second);
            waitpid(child.first, nullptr, 0);
        }
        _children.clear();
        return total;
    }
    ~Churners() { finish(); }

    static void openStartPipe() {
        if (_start[0] < 0 && pipe(_start) != 0) _start[0] = -1;
    }

private:
    static int _start[2];
    std::vector<std::pair<pid_t, int>> _children;
};

int Churners::_start[2] = {-1, -1};

// Info clients that pipeline `each` listings of every stream at once and
// read the answers; counts them.
class Pipeliners {
public:
    Pipeliners(int clients, int each, int infoPort) {
        for (int i = 0; i < clients; ++i) {
            _threads.emplace_back([this, each, infoPort] {
                TcpClient client;
                if (!client.connect(infoPort)) return;
                while (!_go && !_stop) std::this_thread::sleep_for(Millis(1));
                std::string requests;
                for (int j = 0; j < each; ++j) requests += orvtest::frame(orvtest::infoCommand(62001, "\"target\":7"));
                std::thread sender([&] { client.send(requests); });
                for (int got = 0; got < each && !_stop;) {
                    if (orvtest::readFrameWithID(client, 63001, Millis(500)).empty()) continue;
                    ++got;
                    ++_answers;
                }
                client.shutdownWrite();
                client.reset();
                sender.join();
            });
        }
    }
    void start() { _go = true; }
    int answers() const { return _answers; }
    ~Pipeliners() {
        _stop = true;
        for (auto& thread : _threads) thread.join();
    }

private:
    std::atomic<bool> _go{false};
    std::atomic<bool> _stop{false};
    std::atomic<int> _answers{0};
    std::vector<std::thread> _threads;
};

// A command of about 960 KB: a listing with an array of 480,000 numbers.
std::string largeCommand() {
    std::string numbers;
    numbers.reserve(960000);
    for (int i = 0; i < 480000; ++i) numbers += i ? ",0" : "0";
    return orvtest::frame(orvtest::infoCommand(62001, "\"target\":0,\"pad\":[" + numbers + "]"));
}

struct Figures {
    long gap = 0;
    long slowestAnswer = 0;
    long medianAnswer = 0;
};

// The player's largest gap and the info client's answer times over `seconds`.
Figures measure(PlayingPlayer& player, int infoPort, int seconds) {
    orvtest::LoopProbe probe(infoPort);
    player.takeLargestGap();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    Figures figures;
    figures.gap = player.takeLargestGap();
    std::vector<long> times = probe.times(1);
    if (!times.empty()) {
        figures.slowestAnswer = times.back();
        figures.medianAnswer = times[times.size() / 2];
    }
    return figures;
}

void runOne(const Options& options, const std::string& run) {
    char dirTemplate[] = "/tmp/orv-infoload-XXXXXX";
    std::string dir = mkdtemp(dirTemplate);
    const bool churn = run == "churn" || run == "churn-quiet";
    // Forked before the service and the threads of this run.
    std::unique_ptr<Churners> churners;
    bench::AnsweringUpstream upstream;
    bench::Child service = bench::startService(options.service, 4, upstream.port(), dir);
    if (!orvtest::waitForPort(service.appPort) || !orvtest::waitForPort(service.infoPort)) {
        printf("%s: service did not start\n", run.c_str());
        bench::stopChild(service);
        return;
    }
    if (churn) churners = std::make_unique<Churners>(options.churners, service.appPort, options.seconds);
    PlayingPlayer player;
    if (!player.start(service)) {
        printf("%s: the player got no frames\n", run.c_str());
        bench::stopChild(service);
        return;
    }
    const Figures reference = measure(player, service.infoPort, 2);

    std::vector<TcpClient> deaf;
    std::vector<TcpClient> held;
    std::unique_ptr<Pipeliners> pipeliners;
    std::vector<std::thread> senders;
    std::vector<TcpClient> large;
    if (run == "churn") {
        deaf.resize(static_cast<size_t>(options.deaf));
        for (TcpClient& client : deaf) client.connect(service.infoPort);
    } else if (run == "listings") {
        held.resize(static_cast<size_t>(options.held));
        for (TcpClient& client : held) client.connect(service.appPort);
        pipeliners = std::make_unique<Pipeliners>(options.pipeliners, options.listings, service.infoPort);
    } else if (run == "large") {
        large.resize(static_cast<size_t>(options.large));
        for (TcpClient& client : large) client.connect(service.infoPort);
    }

    MemoryWatch memory(service.pid);
    const double cpuBefore = bench::processCpuSeconds(service.pid);
    const auto started = Clock::now();
    if (churners) churners->start();
    if (pipeliners) pipeliners->start();
    const std::string command = run == "large" ? largeCommand() : "";
    for (TcpClient& client : large) senders.emplace_back([&client, &command] { client.send(command); });
    // Held connections are swept 10 s after they connected.
    const int seconds = run == "listings" ? std::min(options.seconds, 7) : options.seconds;
    const Figures loaded = measure(player, service.infoPort, seconds);
    const long elapsed = millisSince(started);
    const long connections = churners ? churners->finish() : 0;
    const double cpu = bench::processCpuSeconds(service.pid) - cpuBefore;
    const long peakKiB = memory.stop();

    printf("%-12s largest gap %5ld ms (no load %ld ms); slowest answer %5ld ms, median %ld ms (no load %ld ms)\n",
           run.c_str(), loaded.gap, reference.gap, loaded.slowestAnswer, loaded.medianAnswer,
           reference.slowestAnswer);
    printf("%-12s service CPU %.2f s in %.1f s, largest RSS %ld MB", "", cpu, elapsed / 1000.0, peakKiB / 1024);
    if (churners) printf(", %ld connections a second", connections * 1000 / std::max(1L, elapsed));
    if (pipeliners) printf(", %d of %d listings answered", pipeliners->answers(), options.pipeliners * options.listings);
    if (run == "large") {
        int closed = 0;
        for (TcpClient& client : large) closed += client.waitClosed(Millis(100)) ? 1 : 0;
        printf(", %d of %zu senders closed", closed, large.size());
    }
    printf("\n");
    fflush(stdout);

    for (TcpClient& client : large) client.reset();
    for (auto& sender : senders) sender.join();
    pipeliners.reset();
    bench::stopChild(service);
    std::error_code error;
    std::filesystem::remove_all(dir, error);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    bench::forEachOption(argc, argv, [&](const std::string& key, const char* value) {
        if (key == "--service") options.service = value;
        else if (key == "--runs") {
            options.runs.clear();
            std::stringstream in(value);
            for (std::string item; std::getline(in, item, ',');) options.runs.push_back(item);
        } else if (key == "--seconds") options.seconds = atoi(value);
        else if (key == "--deaf") options.deaf = atoi(value);
        else if (key == "--churners") options.churners = atoi(value);
        else if (key == "--held") options.held = atoi(value);
        else if (key == "--pipeliners") options.pipeliners = atoi(value);
        else if (key == "--listings") options.listings = atoi(value);
        else if (key == "--large") options.large = atoi(value);
    });
    signal(SIGPIPE, SIG_IGN);
    bench::raiseFileLimit();
    Churners::openStartPipe();
    printf("service %s\n", options.service.c_str());
    for (const std::string& run : options.runs) runOne(options, run);
    return 0;
}
