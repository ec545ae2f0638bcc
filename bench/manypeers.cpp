// Many peers at once through the service binary: floods of bad requests from
// thousands of short-lived or steady connections, connection churn beside
// info clients that never read, very large valid JSON messages, pipelined
// listings beside thousands of idle connections, and a standard output that
// nobody reads. Every scenario runs against a service of its own (Playback
// row on free loopback ports, its standard output and error captured to
// files), with a watch beside the load: a terminal that sends a frame every
// 40 ms to one app player, whose largest gap between frames is kept, and an
// info client that asks for an empty listing every 50 ms, whose slowest
// answer is kept. The same watch over a window without load, on the same
// service just before, is the reference each figure is divided by.
//
//   bench_manypeers [--only NAME[,NAME...]] [--service PATH] [--seconds 5]
//                   [--reference-ms 2000] [--log-level 2]
//
// Scenarios: invalid, sustained, churn, churn-bare, bigjson-info1,
// bigjson-info10, bigjson-info50, bigjson-app1, bigjson-app4, listings,
// stuck-stdout. Prints per scenario: log bytes the service wrote during the
// load, its largest player gap and slowest info answer with their references
// and ratios, connections per second the load made, the service's CPU time,
// and how long SIGTERM took to end it.
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <set>

#include "loadgen.h"
#include "orvapp.h"
#include "orvrtp.h"

namespace {

using bench::Clock;
using Millis = std::chrono::milliseconds;

constexpr int kVideoI = 0, kVideoP = 1;

struct Options {
    std::set<std::string> only;
    std::string service = ORVANTA_BIN;
    int seconds = 5;
    int referenceMs = 2000;
    int logLevel = 2;
};

long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<Millis>(Clock::now() - start).count();
}

long usSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
}

off_t fileSize(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? info.st_size : 0;
}

// ---- The service under test ----

struct Ports {
    int terminal = 0;
    int web = 0;
    int info = 0;
    int app = 0;
};

// The binary on settings of its own in dir; its standard error goes to a
// file, its standard output to a file too, or to a pipe this program holds
// and never reads.
class Service {
public:
    Service(const Options& options, int upstreamPort, bool stdoutPipe) : _dir(makeDir()) {
        ports.terminal = orvtest::freePort();
        ports.web = orvtest::freePort();
        ports.info = orvtest::freePort();
        ports.app = orvtest::freePort();
        const std::string ini = _dir + "/manypeers.ini";
        std::ofstream file(ini);
        file << "[base]\nh7.ip = 127.0.0.1\nh7.port = " << upstreamPort << "\nh7.timeout = 5\nrtp.ip = 127.0.0.1\n"
             << "info.bind = 127.0.0.1\nplayback.port.rtp = " << ports.terminal
             << "\nplayback.port.web = " << ports.web << "\nplayback.port.info = " << ports.info
             << "\nplayback.port.app = " << ports.app << "\nrtp.port.playback = " << ports.terminal
             << "\n[setting]\nlog.level = " << options.logLevel << "\nlog.dir = " << _dir
             << "/log\nstream.dir = " << _dir << "/streams/\nsavetalk.enable = false\nbuffer.read.max = 1024000\n";
        file.close();
        int outPipe[2] = {-1, -1};
        if (stdoutPipe && pipe2(outPipe, O_CLOEXEC) == 0) _pipe = outPipe[0];
        _pid = fork();
        if (_pid == 0) {
            const int out = stdoutPipe ? outPipe[1] : open(outPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = open(errPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, STDOUT_FILENO);
            dup2(err, STDERR_FILENO);
            if (chdir(_dir.c_str()) != 0) _exit(127);
            execl(options.service.c_str(), options.service.c_str(), ini.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        if (outPipe[1] >= 0) close(outPipe[1]);
    }
    ~Service() {
        if (_pid > 0) {
            kill(_pid, SIGKILL);
            waitpid(_pid, nullptr, 0);
        }
        if (_pipe >= 0) close(_pipe);
        std::filesystem::remove_all(_dir);
    }

    bool ready() const {
        return _pid > 0 && orvtest::waitForPort(ports.app) && orvtest::waitForPort(ports.info) &&
               orvtest::waitForPort(ports.terminal);
    }
    pid_t pid() const { return _pid; }
    double cpuSeconds() const { return bench::processCpuSeconds(_pid); }
    // Bytes written to standard output (when it is a file) and error so far.
    off_t logBytes() const { return (_pipe >= 0 ? 0 : fileSize(outPath())) + fileSize(errPath()); }
    // Bytes waiting in the unread standard-output pipe.
    int pipeBytes() const {
        int waiting = 0;
        if (_pipe < 0 || ioctl(_pipe, FIONREAD, &waiting) != 0) return -1;
        return waiting;
    }
    // SIGTERM, and the milliseconds until the process ended; -1 when it had
    // not ended within the bound (it is then killed).
    long stop(Millis bound) {
        if (_pid <= 0) return -1;
        const auto sent = Clock::now();
        kill(_pid, SIGTERM);
        while (msSince(sent) < bound.count()) {
            if (waitpid(_pid, nullptr, WNOHANG) == _pid) {
                _pid = -1;
                return msSince(sent);
            }
            std::this_thread::sleep_for(Millis(2));
        }
        return -1;
    }

    Ports ports;

private:
    static std::string makeDir() {
        char dirTemplate[] = "/tmp/orv-manypeers-XXXXXX";
        return mkdtemp(dirTemplate);
    }
    std::string outPath() const { return _dir + "/stdout.log"; }
    std::string errPath() const { return _dir + "/stderr.log"; }

    std::string _dir;
    pid_t _pid = -1;
    int _pipe = -1;
};

// ---- The watch: a playing player and an info client that asks ----

// Waits until fd is readable, at most the time; false on time-out or error.
bool readable(int fd, Millis timeout) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

// Appends what one read gives; false when the peer is gone.
bool readSome(int fd, std::string& pending) {
    char buffer[65536];
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n > 0) pending.append(buffer, static_cast<size_t>(n));
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR));
}

// The largest of the times handed in while the window is open.
class Maximum {
public:
    void open() {
        std::lock_guard<std::mutex> lock(_mutex);
        _open = true;
        _largest = 0;
    }
    void note(long value) {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_open) _largest = std::max(_largest, value);
    }
    long close() {
        std::lock_guard<std::mutex> lock(_mutex);
        _open = false;
        return _largest;
    }

private:
    std::mutex _mutex;
    bool _open = false;
    long _largest = 0;
};

// Microseconds.
struct WatchFigures {
    long gap = 0;
    long answer = 0;
};

// The terminal, its player and the asking info client, each on a thread of
// its own for as long as the watch lives.
class Watch {
public:
    explicit Watch(const Ports& ports) : _ports(ports) {}
    ~Watch() { stop(); }

    // The player joins, the terminal streams and the first frame arrives.
    bool start() {
        if (!_player.connect(_ports.app) || !_player.send(orvtest::frame(orvtest::playRequest()))) return false;
        const std::string joined = orvtest::appReplyJoined();
        if (_player.recvExact(joined.size()) != joined) return false;
        if (!_terminal.connect(_ports.terminal) || !_info.connect(_ports.info)) return false;
        _threads.emplace_back([this] { stream(); });
        _threads.emplace_back([this] { play(); });
        _threads.emplace_back([this] { ask(); });
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (_frames == 0 && Clock::now() < deadline) std::this_thread::sleep_for(Millis(10));
        return _frames > 0;
    }
    void open() {
        _gap.open();
        _answer.open();
    }
    WatchFigures close() {
        // A stall still going on counts up to now.
        _gap.note(usSince(lastFrame()));
        if (_asking) _answer.note(usSince(_askedAt));
        return {_gap.close(), _answer.close()};
    }
    void stop() {
        _stop = true;
        for (auto& thread : _threads) thread.join();
        _threads.clear();
    }

private:
    // A video frame every 40 ms, an I-frame every 25; what the socket does
    // not take at once waits for the next turn, so a service that stops
    // reading never blocks this thread.
    void stream() {
        auto next = Clock::now();
        std::string waiting;
        for (int n = 0; !_stop; ++n) {
            const auto packet = orvtest::RtpPacket().number(n & 0xFFFF).type(n % 25 == 0 ? kVideoI : kVideoP).body(400);
            const std::vector<uint8_t> bytes = packet.bytes();
            waiting.append(bytes.begin(), bytes.end());
            const ssize_t sent = send(_terminal.fd(), waiting.data(), waiting.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent < 0 && errno != EAGAIN) return;
            if (sent > 0) waiting.erase(0, static_cast<size_t>(sent));
            next += Millis(40);
            std::this_thread::sleep_until(next);
        }
    }

    // App messages: "kxtm", a 4-byte length, the body, "app1"; a body whose
    // first packet is transparent data is a reply, else a media frame.
    void play() {
        std::string pending;
        while (!_stop) {
            if (!readable(_player.fd(), Millis(50))) continue;
            if (!readSome(_player.fd(), pending)) return;
            size_t at = 0;
            while (pending.size() - at >= 8) {
                const size_t length = orv::ReadUint32BE(pending.data() + at + 4);
                if (pending.size() - at < 12 + length) break;
                const bool reply = length > 15 && (static_cast<uint8_t>(pending[at + 8 + 15]) >> 4) == 4;
                if (!reply) frameArrived();
                at += 12 + length;
            }
            pending.erase(0, at);
        }
    }

    void frameArrived() {
        const auto now = Clock::now();
        std::lock_guard<std::mutex> lock(_frameMutex);
        if (_frames > 0) _gap.note(std::chrono::duration_cast<std::chrono::microseconds>(now - _lastFrame).count());
        _lastFrame = now;
        ++_frames;
    }

    Clock::time_point lastFrame() {
        std::lock_guard<std::mutex> lock(_frameMutex);
        return _lastFrame;
    }

    // An empty listing every 50 ms; reports in between are read and passed over.
    void ask() {
        const std::string command = orvtest::frame(orvtest::infoCommand(62001, "\"target\":0"));
        std::string pending;
        while (!_stop) {
            _askedAt = Clock::now();
            _asking = true;
            if (!orvtest::sendAll(_info.fd(), command)) return;
            bool answered = false;
            while (!answered && !_stop) {
                std::string body;
                while (!answered && orvtest::takeFrame(pending, body)) {
                    answered = body.find("63001") != std::string::npos;
                }
                if (answered) break;
                if (readable(_info.fd(), Millis(50)) && !readSome(_info.fd(), pending)) return;
            }
            _asking = false;
            if (answered) _answer.note(usSince(_askedAt));
            std::this_thread::sleep_for(Millis(50));
        }
    }

    Ports _ports;
    orvtest::TcpClient _player;
    orvtest::TcpClient _terminal;
    orvtest::TcpClient _info;
    std::vector<std::thread> _threads;
    std::atomic<bool> _stop{false};
    std::mutex _frameMutex;
    Clock::time_point _lastFrame = Clock::now();
    std::atomic<long> _frames{0};
    Maximum _gap;
    Maximum _answer;
    std::atomic<bool> _asking{false};
    std::atomic<Clock::time_point> _askedAt{Clock::now()};
};

// ---- Loads ----

// What a load did, and anything it measured of its own.
struct LoadResult {
    long connections = 0;
    double seconds = 0;
    std::vector<std::string> notes;
};

// Runs work(t) on `threads` threads and waits for them.
void onThreads(int threads, const std::function<void(int)>& work) {
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) running.emplace_back(work, t);
    for (auto& thread : running) thread.join();
}

// Bad requests on the app port: a frame whose JSON no request has.
std::string badAppRequests(int count) {
    std::string bytes;
    for (int i = 0; i < count; ++i) bytes += orvtest::frame("{\"bad\":1}");
    return bytes;
}

// A connection that took at most a second to make: a service whose loop
// stalls leaves its backlog full, and a plain connect would wait for the
// retries of its SYN.
bool connectSoon(orvtest::TcpClient& peer, int port) { return peer.connect(port, Millis(1000)); }

// 3,000 app connections, all made first, then each sending 100 bad
// requests at once and leaving: it ends its side and waits until the
// service, having read the requests, closes the other (10 s at most), so
// that the load lasts as long as the service's work on it.
LoadResult invalidRequests(const Ports& ports, const Options&) {
    constexpr int kThreads = 8;
    const std::string requests = badAppRequests(100);
    std::vector<std::vector<orvtest::TcpClient>> peers(kThreads);
    std::atomic<long> made{0};
    onThreads(kThreads, [&](int t) {
        for (int i = t; i < 3000; i += kThreads) {
            orvtest::TcpClient peer;
            if (!connectSoon(peer, ports.app)) continue;
            ++made;
            peers[static_cast<size_t>(t)].push_back(std::move(peer));
        }
    });
    onThreads(kThreads, [&](int t) {
        for (auto& peer : peers[static_cast<size_t>(t)]) {
            if (peer.send(requests)) peer.shutdownWrite();
        }
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        for (auto& peer : peers[static_cast<size_t>(t)]) {
            peer.waitClosed(std::max(Millis(1), std::chrono::duration_cast<Millis>(deadline - Clock::now())));
        }
    });
    return {made, 0, {"bytes sent " + std::to_string(3000L * static_cast<long>(requests.size()))}};
}

// 2,000 connections, each sending one bad request every 20 ms.
LoadResult sustainedRequests(const Ports& ports, const Options& options, const Service& service) {
    constexpr int kThreads = 4, kConnections = 2000;
    const std::string request = badAppRequests(1);
    std::vector<std::vector<orvtest::TcpClient>> peers(kThreads);
    long made = 0;
    for (int i = 0; i < kConnections; ++i) {
        orvtest::TcpClient peer;
        if (!connectSoon(peer, ports.app)) continue;
        peers[static_cast<size_t>(i % kThreads)].push_back(std::move(peer));
        ++made;
    }
    std::atomic<long> sent{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            auto next = Clock::now();
            while (!stop) {
                for (const auto& peer : peers[static_cast<size_t>(t)]) {
                    const ssize_t n = send(peer.fd(), request.data(), request.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                    if (n == static_cast<ssize_t>(request.size())) ++sent;
                }
                next += Millis(20);
                std::this_thread::sleep_until(next);
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const off_t afterFirst = service.logBytes();
    const auto from = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(std::max(1, options.seconds - 1)));
    const double rest = std::chrono::duration<double>(Clock::now() - from).count();
    const off_t atEnd = service.logBytes();
    stop = true;
    for (auto& sender : senders) sender.join();
    char growth[128];
    snprintf(growth, sizeof(growth), "log growth after the first second %.0f KB/s; requests sent %ld",
             static_cast<double>(atEnd - afterFirst) / 1024.0 / rest, sent.load());
    return {made, 0, {growth}};
}

// `infoClients` info clients that never read, then 4 threads opening and
// closing app-port connections as fast as they can for the scenario's time.
LoadResult churn(const Ports& ports, const Options& options, int infoClients) {
    std::vector<orvtest::TcpClient> silent;
    for (int i = 0; i < infoClients; ++i) {
        orvtest::TcpClient peer;
        if (connectSoon(peer, ports.info)) silent.push_back(std::move(peer));
    }
    std::atomic<long> made{0};
    const auto until = Clock::now() + std::chrono::seconds(options.seconds);
    onThreads(4, [&](int) {
        while (Clock::now() < until) {
            orvtest::TcpClient peer;
            if (connectSoon(peer, ports.app)) ++made;
        }
    });
    return {made, 0, {std::to_string(silent.size()) + " info clients that never read"}};
}

// A valid JSON message of about 960 KB: a request whose body holds an array
// of 480,000 numbers.
std::string largeMessage() {
    std::string numbers;
    numbers.reserve(960000);
    for (int i = 0; i < 480000; ++i) numbers += i ? ",0" : "0";
    return orvtest::frame("{\"data\":{\"msgHead\":{\"msgID\":1},\"msgBody\":{\"list\":[" + numbers + "]}}}");
}

// `clients` clients of the port, each sending the large message 3 times,
// all at once; the load ends once they are all sent and the service has
// had 1 s more.
LoadResult largeMessages(int port, int clients) {
    const std::string message = largeMessage();
    std::vector<orvtest::TcpClient> peers(static_cast<size_t>(clients));
    long made = 0;
    for (auto& peer : peers) {
        if (!connectSoon(peer, port)) continue;
        ++made;
        // A service that stops reading the message fails the send in time.
        const timeval bound{10, 0};
        setsockopt(peer.fd(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof(bound));
    }
    onThreads(clients, [&](int t) {
        auto& peer = peers[static_cast<size_t>(t)];
        for (int i = 0; i < 3 && peer.connected(); ++i) peer.send(message);
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return {made, 0, {"message of " + std::to_string(message.size()) + " bytes, 3 from each client"}};
}

// 3,000 idle app connections held, then 60 info clients each pipelining 20
// full listings and reading the answers.
LoadResult pipelinedListings(const Ports& ports) {
    std::vector<orvtest::TcpClient> idle;
    for (int i = 0; i < 3000; ++i) {
        orvtest::TcpClient peer;
        if (connectSoon(peer, ports.app)) idle.push_back(std::move(peer));
    }
    const std::string listings = [] {
        std::string bytes;
        for (int i = 0; i < 20; ++i) bytes += orvtest::frame(orvtest::infoCommand(62001, "\"target\":7"));
        return bytes;
    }();
    std::atomic<long> answers{0};
    std::atomic<long> made{0};
    onThreads(60, [&](int) {
        orvtest::TcpClient client;
        if (!client.connect(ports.info)) return;
        ++made;
        if (!client.send(listings)) return;
        std::string pending;
        int got = 0;
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (got < 20 && Clock::now() < deadline) {
            std::string body;
            while (got < 20 && orvtest::takeFrame(pending, body)) got += body.find("63001") != std::string::npos;
            if (got < 20 && readable(client.fd(), Millis(100)) && !readSome(client.fd(), pending)) break;
        }
        answers += got;
    });
    return {made + static_cast<long>(idle.size()), 0,
            {std::to_string(idle.size()) + " idle connections held; listings answered " + std::to_string(answers) +
             " of 1200"}};
}

// With the service's standard output a pipe nobody reads: app connections
// with bad requests until the pipe is full, or holds 32 KB and took nothing
// for a second (a line waits that does not fit), or 5 s have passed; then
// how long a new player waits for its play reply.
LoadResult stuckStdout(const Ports& ports, const Service& service) {
    const std::string requests = badAppRequests(20);
    long made = 0;
    const auto until = Clock::now() + std::chrono::seconds(5);
    int held = service.pipeBytes();
    auto changed = Clock::now();
    while (held < 60000 && !(held >= 32768 && msSince(changed) > 1000) && Clock::now() < until) {
        orvtest::TcpClient peer;
        if (connectSoon(peer, ports.app)) {
            ++made;
            peer.send(requests);
        }
        const int now = service.pipeBytes();
        if (now != held) changed = Clock::now();
        held = now;
    }
    std::string note = "pipe holds " + std::to_string(service.pipeBytes()) + " bytes unread; play reply ";
    auto fields = orvtest::playFields();
    fields["simcardNumber"] = "099999999999";
    orvtest::TcpClient player;
    const auto asked = Clock::now();
    const std::string joined = orvtest::appReplyJoined();
    if (player.connect(ports.app, Millis(5000)) && player.send(orvtest::frame(orvtest::playRequest(fields))) &&
        player.recvExact(joined.size(), Millis(5000)) == joined) {
        note += "after " + std::to_string(msSince(asked)) + " ms";
    } else {
        note += "not within 5 s";
    }
    return {made + 1, 0, {note}};
}

// ---- Scenarios ----

struct Scenario {
    const char* name;
    // Standard output a pipe nobody reads, and the log level of this run
    // (-1: the option's).
    bool stdoutPipe;
    int logLevel;
    std::function<LoadResult(const Service&, const Options&)> load;
};

std::vector<Scenario> scenarios() {
    return {
        {"invalid", false, -1, [](const Service& s, const Options& o) { return invalidRequests(s.ports, o); }},
        {"sustained", false, -1, [](const Service& s, const Options& o) { return sustainedRequests(s.ports, o, s); }},
        {"churn", false, -1, [](const Service& s, const Options& o) { return churn(s.ports, o, 300); }},
        {"churn-bare", false, -1, [](const Service& s, const Options& o) { return churn(s.ports, o, 0); }},
        {"bigjson-info1", false, -1, [](const Service& s, const Options&) { return largeMessages(s.ports.info, 1); }},
        {"bigjson-info10", false, -1, [](const Service& s, const Options&) { return largeMessages(s.ports.info, 10); }},
        {"bigjson-info50", false, -1, [](const Service& s, const Options&) { return largeMessages(s.ports.info, 50); }},
        {"bigjson-app1", false, -1, [](const Service& s, const Options&) { return largeMessages(s.ports.app, 1); }},
        {"bigjson-app4", false, -1, [](const Service& s, const Options&) { return largeMessages(s.ports.app, 4); }},
        {"listings", false, -1, [](const Service& s, const Options&) { return pipelinedListings(s.ports); }},
        // Debug lines, so that the pipe fills.
        {"stuck-stdout", true, 0, [](const Service& s, const Options&) { return stuckStdout(s.ports, s); }},
    };
}

double ratio(long value, long reference) { return static_cast<double>(value) / static_cast<double>(std::max(1L, reference)); }

void run(const Scenario& scenario, const Options& options, int upstreamPort) {
    Options own = options;
    if (scenario.logLevel >= 0) own.logLevel = scenario.logLevel;
    Service service(own, upstreamPort, scenario.stdoutPipe);
    if (!service.ready()) {
        printf("%-15s the service did not start\n", scenario.name);
        return;
    }
    Watch watch(service.ports);
    if (!watch.start()) {
        printf("%-15s the watch's player got no frame\n", scenario.name);
        return;
    }
    watch.open();
    std::this_thread::sleep_for(Millis(options.referenceMs));
    const WatchFigures reference = watch.close();

    const off_t logBefore = service.logBytes();
    const double cpuBefore = service.cpuSeconds();
    const auto began = Clock::now();
    watch.open();
    LoadResult load = scenario.load(service, own);
    const WatchFigures loaded = watch.close();
    load.seconds = std::chrono::duration<double>(Clock::now() - began).count();
    const double cpu = service.cpuSeconds() - cpuBefore;
    const off_t logBytes = service.logBytes() - logBefore;
    watch.stop();
    const long stopMs = service.stop(Millis(scenario.stdoutPipe ? 5000 : 3000));

    printf("%-15s log level %d, load %.1f s\n", scenario.name, own.logLevel, load.seconds);
    printf("  log bytes written     %lld%s\n", static_cast<long long>(logBytes),
           scenario.stdoutPipe ? " (standard error only)" : "");
    printf("  player largest gap    %.1f ms (reference %.1f ms, ratio %.1f)\n", loaded.gap / 1000.0,
           reference.gap / 1000.0, ratio(loaded.gap, reference.gap));
    printf("  info slowest answer   %.1f ms (reference %.1f ms, ratio %.1f)\n", loaded.answer / 1000.0,
           reference.answer / 1000.0, ratio(loaded.answer, reference.answer));
    printf("  connections           %ld, %.0f a second\n", load.connections,
           static_cast<double>(load.connections) / std::max(0.001, load.seconds));
    printf("  service CPU           %.2f s (%.0f %% of the load's time)\n", cpu, 100.0 * cpu / std::max(0.001, load.seconds));
    if (stopMs >= 0) {
        printf("  SIGTERM ended it in   %ld ms\n", stopMs);
    } else {
        printf("  SIGTERM ended it      not within the bound, killed\n");
    }
    for (const auto& note : load.notes) printf("  %s\n", note.c_str());
    fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    bench::forEachOption(argc, argv, [&](const std::string& key, const char* value) {
        if (key == "--only") {
            std::stringstream names(value);
            for (std::string name; std::getline(names, name, ',');) options.only.insert(name);
        } else if (key == "--service") {
            options.service = value;
        } else if (key == "--seconds") {
            options.seconds = std::max(2, atoi(value));
        } else if (key == "--reference-ms") {
            options.referenceMs = std::max(500, atoi(value));
        } else if (key == "--log-level") {
            options.logLevel = atoi(value);
        }
    });
    signal(SIGPIPE, SIG_IGN);
    // Thousands of sockets here and in the service, which inherits the limit.
    bench::raiseFileLimit();
    bench::AnsweringUpstream upstream;
    for (const Scenario& scenario : scenarios()) {
        if (!options.only.empty() && options.only.count(scenario.name) == 0) continue;
        run(scenario, options, upstream.port());
    }
    return 0;
}
