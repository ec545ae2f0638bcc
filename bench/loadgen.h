// Load for the media benchmarks: terminals and players over loopback, driven
// from threads of their own (epoll, one loop per thread), and the fake upstream
// command server set to answer every command with success. Players speak the
// app protocol or WebSocket; terminals send 25 frames a second of video plus
// audio, packed as JT/T 1078 packets.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ORVPublic.h"
#include "options.h"
#include "fakeupstream.h"
#include "framing.h"
#include "processes.h"
#include "orvmedia.h"
#include "requests.h"
#include "tcppeers.h"
#include "webplayer.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Raises the descriptor limit as far as the hard limit allows.
inline void raiseFileLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

// A blocking connect, then non-blocking; -1 on failure.
inline int connectLoopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    setNonBlocking(fd);
    return fd;
}

// CPU seconds (user + system) a process has used so far, from /proc.
inline double processCpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t end = text.rfind(')');
    if (end == std::string::npos) return 0;
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

using orvtest::residentKiB;

// The service binary (or the reference relay) as a child process.
struct Child {
    pid_t pid = -1;
    int terminalPort = 0;
    int playerPort = 0;
    int webPort = 0;
    int appPort = 0;
    int infoPort = 0;
};

// Starts the binary on a settings file of its own in dir (Playback row on
// free ports, linked to the upstream server on upstreamPort), its output
// thrown away, or written to outputFd when one is given.
inline Child startService(const std::string& binary, int logLevel, int upstreamPort, const std::string& dir,
                          int outputFd = -1) {
    Child child;
    child.terminalPort = orvtest::freePort();
    child.webPort = orvtest::freePort();
    child.appPort = orvtest::freePort();
    child.infoPort = orvtest::freePort();
    std::string ini = dir + "/bench.ini";
    std::ofstream file(ini);
    file << "[base]\nh7.ip = 127.0.0.1\nh7.port = " << upstreamPort << "\nh7.timeout = 5\nrtp.ip = 127.0.0.1\n"
         << "playback.port.rtp = " << child.terminalPort << "\nplayback.port.web = " << child.webPort
         << "\nplayback.port.info = " << child.infoPort << "\nplayback.port.app = " << child.appPort
         << "\nrtp.port.playback = " << child.terminalPort << "\n[setting]\nlog.level = " << logLevel
         << "\nlog.dir = " << dir << "/log\nstream.dir = " << dir << "/streams/\nsavetalk.enable = false\n";
    file.close();
    child.pid = fork();
    if (child.pid == 0) {
        int output = outputFd >= 0 ? outputFd : open("/dev/null", O_WRONLY);
        dup2(output, STDOUT_FILENO);
        dup2(output, STDERR_FILENO);
        if (chdir(dir.c_str()) != 0) _exit(127);
        execl(binary.c_str(), binary.c_str(), ini.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return child;
}

inline void stopChild(Child& child) {
    if (child.pid <= 0) return;
    kill(child.pid, SIGKILL);
    waitpid(child.pid, nullptr, 0);
    child.pid = -1;
}

// Open descriptors of a process.
inline int openDescriptors(pid_t pid) {
    int count = 0;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        ++count;
    }
    return count;
}

// The upstream command server, answering every command with success at once.
class AnsweringUpstream : public orvtest::FakeUpstream {
public:
    AnsweringUpstream() { answerWith(0); }
};

enum class Transport { App, Web };

inline std::string simText(int stream) {
    char text[13];
    snprintf(text, sizeof(text), "%012d", 100000000 + stream);
    return text;
}

inline std::string playRequest(int stream) {
    orvtest::PlayRequest play;
    play.vehicleId = "v" + std::to_string(stream);
    play.simcardNumber = simText(stream);
    play.userID = "u";
    play.deviceID = "d";
    return play.text();
}

// A masked client frame.
inline std::string webSocketClientFrame(int opcode, const std::string& payload) {
    return orvtest::clientFrame(opcode, payload, true, 0, 0x11223344);
}

// What the players and terminals of one run did.
struct Totals {
    uint64_t framesSent = 0;
    uint64_t framesReceived = 0;
    uint64_t bytesReceived = 0;
    uint64_t replies = 0;
    uint64_t closed = 0;
};

// One epoll loop on its own thread with a share of the terminals and players.
class Worker {
public:
    Worker(Transport transport, int videoBytes, int audioBytes)
        : _transport(transport), _videoBytes(videoBytes), _audioBytes(audioBytes) {
        _epoll = epoll_create1(0);
        _timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = UINT64_MAX;
        epoll_ctl(_epoll, EPOLL_CTL_ADD, _timer, &ev);
    }
    ~Worker() {
        stop();
        for (auto& c : _conns) {
            if (c->fd >= 0) close(c->fd);
        }
        close(_timer);
        close(_epoll);
    }

    // A player that asks for stream's channel; false when it cannot connect.
    bool addPlayer(int port, int stream) {
        int fd = connectLoopback(port);
        if (fd < 0) return false;
        auto c = std::make_unique<Conn>();
        c->fd = fd;
        c->player = true;
        if (_transport == Transport::App) {
            c->out = orvtest::frame(playRequest(stream));
        } else {
            // A WebSocket client sends frames only once it has the answer.
            c->out = orvtest::upgradeRequest();
            c->afterHandshake = webSocketClientFrame(1, playRequest(stream));
            c->handshaking = true;
        }
        return add(std::move(c));
    }

    // A connected player that sends nothing (for the memory figures).
    bool addIdle(int port, bool webHandshake) {
        int fd = connectLoopback(port);
        if (fd < 0) return false;
        auto c = std::make_unique<Conn>();
        c->fd = fd;
        c->player = true;
        c->handshaking = webHandshake;
        if (webHandshake) c->out = orvtest::upgradeRequest();
        return add(std::move(c));
    }

    // A terminal of stream's SIM number; it sends once streaming is switched on.
    bool addTerminal(int port, int stream) {
        int fd = connectLoopback(port);
        if (fd < 0) return false;
        auto c = std::make_unique<Conn>();
        c->fd = fd;
        c->packetizer = std::make_unique<orvtest::Packetizer>(orvtest::simBcd(simText(stream)), 1);
        return add(std::move(c));
    }

    void start() {
        itimerspec spec{};
        spec.it_interval.tv_nsec = 40 * 1000 * 1000;
        spec.it_value.tv_nsec = 40 * 1000 * 1000;
        timerfd_settime(_timer, 0, &spec, nullptr);
        _stop = false;
        _thread = std::thread([this] { run(); });
    }
    void stop() {
        _stop = true;
        if (_thread.joinable()) _thread.join();
    }
    void streaming(bool on) { _streaming = on; }

    Totals totals() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _totals;
    }

private:
    struct Conn {
        int fd = -1;
        bool player = false;
        bool handshaking = false;
        std::string out;
        size_t outAt = 0;
        std::string in;
        std::string afterHandshake;
        std::unique_ptr<orvtest::Packetizer> packetizer;
        uint64_t frame = 0;
    };

    bool add(std::unique_ptr<Conn> c) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
        ev.data.u64 = _conns.size();
        epoll_ctl(_epoll, EPOLL_CTL_ADD, c->fd, &ev);
        _conns.push_back(std::move(c));
        return true;
    }

    void run() {
        std::vector<epoll_event> events(1024);
        while (!_stop) {
            int n = epoll_wait(_epoll, events.data(), static_cast<int>(events.size()), 20);
            for (int i = 0; i < n; ++i) {
                if (events[i].data.u64 == UINT64_MAX) {
                    tick();
                    continue;
                }
                Conn& c = *_conns[events[i].data.u64];
                if (c.fd < 0) continue;
                if (events[i].events & EPOLLOUT) flush(c);
                if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) readAll(c);
            }
        }
    }

    void tick() {
        uint64_t expirations = 0;
        if (read(_timer, &expirations, sizeof(expirations)) < 0) return;
        // Players show they are alive every two seconds: the service's idle
        // clock of a player runs on its own traffic, not on what it is sent.
        if (++_ticks % 50 == 0) keepPlayersAlive();
        if (!_streaming) return;
        uint64_t sent = 0;
        for (auto& c : _conns) {
            if (c->fd < 0 || !c->packetizer) continue;
            std::vector<uint8_t> bytes;
            orvtest::MediaFrame audio;
            audio.type = orvtest::kAudio;
            audio.timestampMs = c->frame * 40;
            audio.payload.assign(static_cast<size_t>(_audioBytes), 0x55);
            c->packetizer->append(audio, bytes);
            orvtest::MediaFrame video;
            video.type = c->frame % 25 == 0 ? orvtest::kIFrame : orvtest::kPFrame;
            video.timestampMs = c->frame * 40;
            video.payload.assign(static_cast<size_t>(_videoBytes), static_cast<uint8_t>(c->frame));
            c->packetizer->append(video, bytes);
            ++c->frame;
            // A terminal that cannot keep up (the service not reading) piles
            // up here; the figures then show lost frames.
            if (c->out.size() - c->outAt > (8u << 20)) continue;
            c->out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            sent += 2;
            flush(*c);
        }
        std::lock_guard<std::mutex> lock(_mutex);
        _totals.framesSent += sent;
    }

    void keepPlayersAlive() {
        static const std::string appEmpty(4, '\0');
        static const std::string webPing = webSocketClientFrame(9, "");
        for (auto& c : _conns) {
            if (c->fd < 0 || !c->player || c->handshaking) continue;
            c->out += _transport == Transport::App ? appEmpty : webPing;
            flush(*c);
        }
    }

    void flush(Conn& c) {
        while (c.outAt < c.out.size()) {
            ssize_t n = write(c.fd, c.out.data() + c.outAt, c.out.size() - c.outAt);
            if (n <= 0) break;
            c.outAt += static_cast<size_t>(n);
        }
        if (c.outAt == c.out.size()) {
            c.out.clear();
            c.outAt = 0;
        } else if (c.outAt > (1u << 20)) {
            c.out.erase(0, c.outAt);
            c.outAt = 0;
        }
    }

    void readAll(Conn& c) {
        char buf[65536];
        uint64_t frames = 0, bytes = 0, replies = 0;
        for (;;) {
            ssize_t n = read(c.fd, buf, sizeof(buf));
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                close(c.fd);
                c.fd = -1;
                std::lock_guard<std::mutex> lock(_mutex);
                ++_totals.closed;
                break;
            }
            if (n < 0) break;
            bytes += static_cast<uint64_t>(n);
            if (!c.player) continue;
            c.in.append(buf, static_cast<size_t>(n));
            if (_transport == Transport::App) {
                cutAppMessages(c, frames, replies);
                continue;
            }
            bool handshaking = c.handshaking;
            cutWebFrames(c, frames, replies);
            if (handshaking && !c.handshaking && !c.afterHandshake.empty()) {
                c.out += c.afterHandshake;
                c.afterHandshake.clear();
                flush(c);
            }
        }
        std::lock_guard<std::mutex> lock(_mutex);
        _totals.framesReceived += frames;
        _totals.bytesReceived += bytes;
        _totals.replies += replies;
    }

    // "kxtm" + length + body + "app1"; a body whose first packet is
    // transparent data is a reply, else a media frame.
    static void cutAppMessages(Conn& c, uint64_t& frames, uint64_t& replies) {
        size_t at = 0;
        while (c.in.size() - at >= 8) {
            size_t len = orv::ReadUint32BE(c.in.data() + at + 4);
            if (c.in.size() - at < 12 + len) break;
            bool reply = len > 15 && (static_cast<uint8_t>(c.in[at + 8 + 15]) >> 4) == 4;
            (reply ? replies : frames) += 1;
            at += 12 + len;
        }
        c.in.erase(0, at);
    }

    static void cutWebFrames(Conn& c, uint64_t& frames, uint64_t& replies) {
        size_t at = 0;
        if (c.handshaking) {
            size_t end = c.in.find("\r\n\r\n");
            if (end == std::string::npos) return;
            at = end + 4;
            c.handshaking = false;
        }
        while (c.in.size() - at >= 2) {
            uint8_t b0 = static_cast<uint8_t>(c.in[at]);
            uint8_t b1 = static_cast<uint8_t>(c.in[at + 1]);
            size_t head = 2;
            uint64_t len = b1 & 0x7F;
            if (len == 126) {
                if (c.in.size() - at < 4) break;
                len = (static_cast<uint64_t>(static_cast<uint8_t>(c.in[at + 2])) << 8) |
                      static_cast<uint8_t>(c.in[at + 3]);
                head = 4;
            } else if (len == 127) {
                if (c.in.size() - at < 10) break;
                len = 0;
                for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<uint8_t>(c.in[at + 2 + i]);
                head = 10;
            }
            if (c.in.size() - at < head + len) break;
            // Pongs answer the players' keepalive pings: neither media nor replies.
            const int opcode = b0 & 0x0F;
            if (opcode == 1) replies += 1;
            if (opcode == 2) frames += 1;
            at += head + len;
        }
        c.in.erase(0, at);
    }

    Transport _transport;
    int _videoBytes;
    int _audioBytes;
    int _epoll = -1;
    int _timer = -1;
    std::vector<std::unique_ptr<Conn>> _conns;
    std::thread _thread;
    std::atomic<bool> _stop{false};
    std::atomic<bool> _streaming{false};
    uint64_t _ticks = 0;
    mutable std::mutex _mutex;
    Totals _totals;
};

// Several workers sharing the streams round robin.
class Load {
public:
    Load(int threads, Transport transport, int videoBytes = 2240, int audioBytes = 320) {
        for (int i = 0; i < threads; ++i) _workers.push_back(std::make_unique<Worker>(transport, videoBytes, audioBytes));
    }
    Worker& worker(int stream) { return *_workers[static_cast<size_t>(stream) % _workers.size()]; }
    void start() {
        for (auto& w : _workers) w->start();
    }
    void stop() {
        for (auto& w : _workers) w->stop();
    }
    void streaming(bool on) {
        for (auto& w : _workers) w->streaming(on);
    }
    Totals totals() const {
        Totals sum;
        for (const auto& w : _workers) {
            Totals t = w->totals();
            sum.framesSent += t.framesSent;
            sum.framesReceived += t.framesReceived;
            sum.bytesReceived += t.bytesReceived;
            sum.replies += t.replies;
            sum.closed += t.closed;
        }
        return sum;
    }

private:
    std::vector<std::unique_ptr<Worker>> _workers;
};

}  // namespace bench
