// Media relay benchmark: N concurrent 1:1 streams (one terminal and one
// player per channel) at about 512 kbit/s each through the service binary
// (Playback row, as it runs), and the same load through a minimal epoll relay
// that does the same work per frame, measured side by side in one run.
//
//   bench_relay [--streams 500,2000] [--seconds 10] [--transport web|app]
//               [--log-level 0] [--threads 4] [--service PATH] [--idle N]
//               [--reference 1]
//
// Each process's CPU time comes from /proc, the load runs in this process's
// threads. Prints per N: the service's CPU per stream, delivered megabytes per
// second, frames lost, delivered bytes per CPU-second for the service and the
// reference relay, and their ratio. --idle N instead measures resident memory
// per idle player (WebSocket and app) and per idle terminal over N of each.
#include <signal.h>
#include <sys/uio.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <unordered_map>

#include "loadgen.h"

namespace {

using bench::Child;
using bench::Clock;
using bench::stopChild;
using bench::Transport;

struct Options {
    std::vector<int> streams{500, 2000};
    int seconds = 10;
    Transport transport = Transport::Web;
    int logLevel = 0;
    int threads = 4;
    int idle = 0;
    bool reference = true;
    std::string service = ORVANTA_BIN;
};

// ---- The reference relay: the smallest program doing the service's work per
// frame: read the terminal's bytes, cut frames by the packet header, one
// framed write per player.

class ReferenceRelay {
public:
    ReferenceRelay(int terminalPort, int playerPort, Transport transport)
        : _transport(transport) {
        _terminalListen = orvtest::listenLoopback(terminalPort);
        _playerListen = orvtest::listenLoopback(playerPort);
        bench::setNonBlocking(_terminalListen);
        bench::setNonBlocking(_playerListen);
        _epoll = epoll_create1(0);
        watch(_terminalListen);
        watch(_playerListen);
    }

    // Never returns: the forked child runs this loop until it is killed from outside. epoll_wait
    // has no timeout, and every socket is edge-triggered, so each handler below must drain its
    // socket in one go.
    [[noreturn]] void run() {
        std::vector<epoll_event> events(1024);
        for (;;) {
            int n = epoll_wait(_epoll, events.data(), static_cast<int>(events.size()), -1);
            for (int i = 0; i < n; ++i) {
                int fd = events[i].data.fd;
                if (fd == _terminalListen || fd == _playerListen) {
                    acceptAll(fd, fd == _terminalListen);
                    continue;
                }
                auto it = _peers.find(fd);
                if (it == _peers.end()) continue;
                // flush runs before readPeer because readPeer may drop the descriptor, which
                // erases the Peer that it->second refers to.
                if (events[i].events & EPOLLOUT) flush(fd, it->second);
                if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) readPeer(fd, it->second);
            }
        }
    }

private:
    // in holds bytes read but not yet consumed; pending holds bytes a write could not take; room
    // is the channel key; upgraded is set after the WebSocket handshake, or from the start for the
    // app transport.
    struct Peer {
        bool terminal = false;
        bool upgraded = false;
        std::string in;
        std::string pending;
        std::string room;
    };

    void watch(int fd) {
        epoll_event ev{};
        // Edge-triggered, with output registered once: an EPOLLOUT edge arrives whenever a full
        // socket becomes writable again, and flush resumes there.
        ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
        ev.data.fd = fd;
        epoll_ctl(_epoll, EPOLL_CTL_ADD, fd, &ev);
    }

    void acceptAll(int listenFd, bool terminal) {
        for (;;) {
            // One edge can stand for many waiting connections, so accept repeats until accept4
            // fails.
            int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK);
            if (fd < 0) return;
            // As the service does: every frame goes out at once. On loopback
            // the sender is charged for delivering each segment, so both
            // must send the same segments for their CPU to compare.
            int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
            Peer peer;
            peer.terminal = terminal;
            // The app transport has no handshake, so its players go straight to reading requests.
            peer.upgraded = _transport == Transport::App;
            _peers[fd] = std::move(peer);
            watch(fd);
        }
    }

    // Removing the descriptor from its room before closing it keeps deliver from writing to a
    // closed or reused descriptor.
    void drop(int fd) {
        Peer& peer = _peers[fd];
        if (!peer.room.empty()) {
            auto& players = _rooms[peer.room];
            players.erase(std::remove(players.begin(), players.end(), fd), players.end());
        }
        close(fd);
        _peers.erase(fd);
    }

    void readPeer(int fd, Peer& peer) {
        char buf[65536];
        for (;;) {
            ssize_t n = read(fd, buf, sizeof(buf));
            // End of stream or a hard error drops the peer and returns at once, since peer no
            // longer refers to a live entry.
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                drop(fd);
                return;
            }
            if (n < 0) return;
            peer.in.append(buf, static_cast<size_t>(n));
            // A terminal's bytes are cut into frames; a player's bytes are only read for its play
            // request.
            if (peer.terminal) {
                cutFrames(peer);
            } else {
                joinRoom(fd, peer);
            }
        }
    }

    // The play request names the channel: "/" + SIM + "/" + channel.
    void joinRoom(int fd, Peer& peer) {
        // Waits for the blank line that ends the HTTP request, discards the headers and answers
        // once; the answer string is built on first use and shared by every player.
        if (!peer.upgraded) {
            size_t end = peer.in.find("\r\n\r\n");
            if (end == std::string::npos) return;
            peer.in.erase(0, end + 4);
            peer.upgraded = true;
            static const std::string answer = orvtest::upgradeAnswer(orvtest::kSampleAccept);
            send(fd, peer, answer.data(), answer.size(), nullptr, 0);
        }
        std::string text = unframeRequest(peer.in);
        // Only the first request sets the room; later ones are consumed and ignored.
        if (text.empty() || !peer.room.empty()) return;
        size_t at = text.find("\"simcardNumber\":\"");
        if (at == std::string::npos) return;
        // 17 is the length of the searched text "simcardNumber":" including its quotes and colon;
        // the 12 characters after it are the SIM, and the channel is always 1.
        std::string sim = text.substr(at + 17, 12);
        peer.room = "/" + sim + "/1";
        _rooms[peer.room].push_back(fd);
    }

    // Returns "" and leaves the input untouched until a whole request is there. Client frames are
    // masked: 2 header bytes and a 4-byte key make 6, or 8 with a 16-bit length. Example: in[1] =
    // 0x85 gives len 5, key at bytes 2 to 5, payload at 6 to 10.
    std::string unframeRequest(std::string& in) {
        if (_transport == Transport::App) {
            std::string text;
            orvtest::takeFrame(in, text);
            return text;
        }
        if (in.size() < 6) return "";
        // The mask bit is cleared, leaving the 7-bit length or the 126 marker.
        size_t len = static_cast<uint8_t>(in[1]) & 0x7F;
        size_t head = 6;
        if (len == 126) {
            if (in.size() < 8) return "";
            len = (static_cast<size_t>(static_cast<uint8_t>(in[2])) << 8) | static_cast<uint8_t>(in[3]);
            head = 8;
        }
        if (in.size() < head + len) return "";
        std::string text = in.substr(head, len);
        // Each payload byte is XORed with key byte i % 4; the key sits just before the payload, at
        // head - 4.
        for (size_t i = 0; i < len; ++i) text[i] = static_cast<char>(text[i] ^ in[head - 4 + i % 4]);
        in.erase(0, head + len);
        return text;
    }

    // Packets one after another; a frame ends with a packet flagged All or End.
    void cutFrames(Peer& peer) {
        // Example: type 0 (high nibble of byte 15) has a 30-byte header whose last two bytes hold
        // the body length big-endian; 0x03 0xB6 gives 950, so the packet spans 980 bytes. Type 3
        // uses 26 header bytes, type 4 uses 18.
        size_t frameStart = 0;
        size_t at = 0;
        const char* p = peer.in.data();
        // Sixteen bytes are needed before byte 15 can tell the type and the header size.
        while (peer.in.size() - at >= 16) {
            int type = static_cast<uint8_t>(p[at + 15]) >> 4;
            int flag = p[at + 15] & 0x0F;
            size_t head = type == 3 ? 26 : (type == 4 ? 18 : 30);
            if (peer.in.size() - at < head) break;
            size_t len = (static_cast<size_t>(static_cast<uint8_t>(p[at + head - 2])) << 8) |
                         static_cast<uint8_t>(p[at + head - 1]);
            if (peer.in.size() - at < head + len) break;
            at += head + len;
            // A low nibble of 0 or 2 ends a frame; other packets are only stepped over, and the
            // frame grows until its last one.
            if (flag != 0 && flag != 2) continue;
            // The room comes from the first packet of the terminal's first complete frame and is
            // never recomputed.
            if (peer.room.empty()) peer.room = roomOf(p + frameStart);
            deliver(peer.room, p + frameStart, at - frameStart);
            frameStart = at;
        }
        // Only delivered frames are removed; the packets of an unfinished frame stay and are
        // walked again after the next read.
        peer.in.erase(0, frameStart);
    }

    // Turns six BCD bytes (8 to 13) into 12 digits, one per nibble: 0x13 gives "13". The decimal
    // value of byte 14 is the channel, so channel 1 matches the key that joinRoom builds.
    static std::string roomOf(const char* packet) {
        char sim[13];
        for (int i = 0; i < 6; ++i) {
            uint8_t b = static_cast<uint8_t>(packet[8 + i]);
            sim[2 * i] = static_cast<char>('0' + (b >> 4));
            sim[2 * i + 1] = static_cast<char>('0' + (b & 0x0F));
        }
        sim[12] = 0;
        return "/" + std::string(sim) + "/" + std::to_string(static_cast<uint8_t>(packet[14]));
    }

    void deliver(const std::string& room, const char* frame, size_t len) {
        auto it = _rooms.find(room);
        // A frame for a channel with no players is dropped.
        if (it == _rooms.end()) return;
        char head[10];
        size_t headLen = 0;
        char tail[4] = {'a', 'p', 'p', '1'};
        if (_transport == Transport::App) {
            // App framing: "kxtm", a 4-byte big-endian length, the frame, then the 4-byte tail
            // "app1".
            memcpy(head, "kxtm", 4);
            orv::WriteUint32BE(head + 4, static_cast<uint32_t>(len));
            headLen = 8;
        } else {
            // WebSocket server frames are sent unmasked; 0x82 is FIN with a binary opcode.
            // Example: len 980 gives 0x82, 126, 0x03, 0xD4 and a 4-byte header.
            head[0] = static_cast<char>(0x82);
            if (len < 126) {
                head[1] = static_cast<char>(len);
                headLen = 2;
            } else if (len <= 0xFFFF) {
                head[1] = 126;
                head[2] = static_cast<char>(len >> 8);
                head[3] = static_cast<char>(len);
                headLen = 4;
            } else {
                head[1] = 127;
                for (int i = 0; i < 8; ++i) head[2 + i] = static_cast<char>(static_cast<uint64_t>(len) >> (56 - 8 * i));
                headLen = 10;
            }
        }
        for (int fd : it->second) {
            Peer& peer = _peers[fd];
            // Header, frame and tail go out in one writev per player.
            iovec pieces[3] = {{head, headLen}, {const_cast<char*>(frame), len}, {tail, 4}};
            send(fd, peer, nullptr, 0, pieces, _transport == Transport::App ? 3 : 2);
        }
    }

    // Writes at once when nothing waits, keeps the rest (up to a limit, as the
    // service's write queue) for later.
    void send(int fd, Peer& peer, const char* data, size_t len, const iovec* pieces, int count) {
        // Callers pass either one buffer or a list of pieces; a single buffer is wrapped as one
        // piece.
        iovec single{const_cast<char*>(data), len};
        if (pieces == nullptr) {
            pieces = &single;
            count = 1;
        }
        size_t total = 0;
        for (int i = 0; i < count; ++i) total += pieces[i].iov_len;
        // Once anything is pending, new data queues behind it so bytes stay in order. A message
        // that would push the queue past 1023999 bytes is dropped whole, so a slow player loses
        // whole frames, never parts of one.
        if (!peer.pending.empty()) {
            if (peer.pending.size() + total > 1023999) return;
            for (int i = 0; i < count; ++i) peer.pending.append(static_cast<char*>(pieces[i].iov_base), pieces[i].iov_len);
            return;
        }
        ssize_t n = writev(fd, pieces, count);
        // A failed writev (-1, e.g. EAGAIN) counts as nothing written, so everything is queued.
        size_t done = n > 0 ? static_cast<size_t>(n) : 0;
        if (done == total) return;
        // Fully written pieces are skipped and the remainder is queued. Example: pieces of 4 and
        // 980 bytes with 500 written skip the header, then queue the frame's last 484 bytes.
        for (int i = 0; i < count; ++i) {
            size_t len = pieces[i].iov_len;
            if (done >= len) {
                done -= len;
                continue;
            }
            peer.pending.append(static_cast<char*>(pieces[i].iov_base) + done, len - done);
            done = 0;
        }
    }

    void flush(int fd, Peer& peer) {
        while (!peer.pending.empty()) {
            ssize_t n = write(fd, peer.pending.data(), peer.pending.size());
            // Stops on EAGAIN or error; the next EPOLLOUT edge calls flush again.
            if (n <= 0) return;
            peer.pending.erase(0, static_cast<size_t>(n));
        }
    }

    Transport _transport;
    int _terminalListen = -1;
    int _playerListen = -1;
    int _epoll = -1;
    std::unordered_map<int, Peer> _peers;
    // Maps each room key to its players' descriptors in join order.
    std::unordered_map<std::string, std::vector<int>> _rooms;
};

// ---- Processes under test.

Child startReference(Transport transport) {
    Child child;
    // The ports are chosen before fork, so the parent knows where the child listens without asking
    // it.
    child.terminalPort = orvtest::freePort();
    child.playerPort = orvtest::freePort();
    child.pid = fork();
    if (child.pid == 0) {
        ReferenceRelay relay(child.terminalPort, child.playerPort, transport);
        relay.run();
    }
    return child;
}

Child startService(const Options& options, int upstreamPort, const std::string& dir) {
    Child child = bench::startService(options.service, options.logLevel, upstreamPort, dir);
    // Players connect to the app port or the WebSocket port, depending on the transport.
    child.playerPort = options.transport == Transport::App ? child.appPort : child.webPort;
    return child;
}

// cpuSeconds and bytes cover only the measured window; sent and received are totals that include
// warm-up and drain; replies counts the players that were answered.
struct Figures {
    double cpuSeconds = 0;
    double seconds = 0;
    uint64_t bytes = 0;
    uint64_t sent = 0;
    uint64_t received = 0;
    uint64_t replies = 0;
};

// Connects n players and n terminals, waits for the players' replies, streams
// for a warm-up second and then the measured seconds.
Figures runLoad(const Options& options, const Child& child, int n) {
    Figures figures;
    bench::Load load(options.threads, options.transport);
    for (int i = 0; i < n; ++i) {
        // A failed connect returns the figures as they stand, all zero.
        if (!load.worker(i).addPlayer(child.playerPort, i)) return figures;
    }
    load.start();
    auto deadline = Clock::now() + std::chrono::seconds(30);
    // Waits up to 30 s for every player to be answered.
    while (load.totals().replies < static_cast<uint64_t>(n) && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    figures.replies = load.totals().replies;
    load.stop();
    // Terminals join the workers' lists only while these are stopped.
    for (int i = 0; i < n; ++i) {
        if (!load.worker(i).addTerminal(child.terminalPort, i)) return figures;
    }
    load.start();
    load.streaming(true);
    // This warm-up second is not counted.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    bench::Totals before = load.totals();
    double cpuBefore = bench::processCpuSeconds(child.pid);
    auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(options.seconds));
    bench::Totals after = load.totals();
    figures.cpuSeconds = bench::processCpuSeconds(child.pid) - cpuBefore;
    figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    figures.bytes = after.bytesReceived - before.bytesReceived;
    // Streaming stops and one second passes before the frame counts are taken, so frames still in
    // flight are not reported as lost.
    load.streaming(false);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    bench::Totals drained = load.totals();
    figures.sent = drained.framesSent;
    figures.received = drained.framesReceived;
    load.stop();
    return figures;
}

void report(const char* name, int n, const Figures& f) {
    double perCpu = f.cpuSeconds > 0 ? static_cast<double>(f.bytes) / f.cpuSeconds : 0;
    // Example: 2 CPU seconds over 10 s with N=500 prints 20.0% and 0.400 ms/s per stream. Lost is
    // sent minus received.
    printf("%-9s N=%-5d cpu %5.1f%% (%6.3f ms/s per stream)  %7.1f MB/s  frames sent %llu lost %lld  %8.1f MB per cpu-s\n",
           name, n, 100.0 * f.cpuSeconds / f.seconds, 1000.0 * f.cpuSeconds / f.seconds / n,
           static_cast<double>(f.bytes) / f.seconds / 1e6, static_cast<unsigned long long>(f.sent),
           static_cast<long long>(f.sent) - static_cast<long long>(f.received), perCpu / 1e6);
    fflush(stdout);
}

double bytesPerCpu(const Figures& f) { return f.cpuSeconds > 0 ? static_cast<double>(f.bytes) / f.cpuSeconds : 0; }

void measureStreams(const Options& options, int n) {
    char dirTemplate[] = "/tmp/orv-bench-XXXXXX";
    // mkdtemp fills in the XXXXXX and creates the directory passed to the service; it is removed
    // at the end of the run.
    std::string dir = mkdtemp(dirTemplate);

    Figures ref;
    if (options.reference) {
        // The reference relay runs and is stopped before the service starts, so the two never
        // share the machine.
        Child reference = startReference(options.transport);
        orvtest::waitForPort(reference.playerPort);
        ref = runLoad(options, reference, n);
        stopChild(reference);
        report("reference", n, ref);
    }

    bench::AnsweringUpstream upstream;
    Child service = startService(options, upstream.port(), dir);
    if (!orvtest::waitForPort(service.playerPort) || !orvtest::waitForPort(service.terminalPort)) {
        printf("service did not start\n");
        stopChild(service);
        return;
    }
    Figures svc = runLoad(options, service, n);
    stopChild(service);
    if (svc.replies < static_cast<uint64_t>(n)) printf("service: only %llu of %d players answered\n",
                                                      static_cast<unsigned long long>(svc.replies), n);
    report("service", n, svc);
    // Above 1, the service delivers more bytes per CPU second than the reference relay. The ratio
    // is 0 when the reference was skipped.
    double ratio = bytesPerCpu(ref) > 0 ? bytesPerCpu(svc) / bytesPerCpu(ref) : 0;
    printf("ratio     N=%-5d service / reference delivered bytes per cpu-second: %.2f\n\n", n, ratio);
    std::filesystem::remove_all(dir);
}

// Resident memory per idle connection of each kind.
void measureIdle(const Options& options) {
    char dirTemplate[] = "/tmp/orv-bench-XXXXXX";
    std::string dir = mkdtemp(dirTemplate);
    bench::AnsweringUpstream upstream;
    struct Kind {
        const char* name;
        bool web;
        bool terminal;
    };
    for (Kind kind : {Kind{"websocket player", true, false}, Kind{"app player", false, false},
                      Kind{"terminal", false, true}}) {
        // Each kind gets a fresh service, so the memory growth is due to that kind alone.
        Options o = options;
        o.transport = kind.web ? Transport::Web : Transport::App;
        Child service = startService(o, upstream.port(), dir);
        int port = kind.terminal ? service.terminalPort : service.playerPort;
        orvtest::waitForPort(port);
        // Lets the service settle before the baseline reading.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        long before = bench::residentKiB(service.pid);
        bench::Worker worker(o.transport, 0, 0);
        int opened = 0;
        for (int i = 0; i < options.idle; ++i) opened += worker.addIdle(port, kind.web) ? 1 : 0;
        worker.start();
        // Gives the service time to take every idle connection before memory is read again.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        long after = bench::residentKiB(service.pid);
        worker.stop();
        stopChild(service);
        printf("idle %-16s %6d connections: %8.2f KiB resident each (%ld -> %ld KiB)\n", kind.name, opened,
               opened ? static_cast<double>(after - before) / opened : 0.0, before, after);
    }
    std::filesystem::remove_all(dir);
}


}  // namespace

int main(int argc, char** argv) {
    Options options;
    // Keys not listed here are ignored; a flag given without a value is never seen, because pairs
    // are read two at a time.
    bench::forEachOption(argc, argv, [&](const std::string& key, const char* value) {
        if (key == "--streams") options.streams = bench::parseList(value);
        else if (key == "--seconds") options.seconds = atoi(value);
        else if (key == "--transport") options.transport = std::string(value) == "app" ? Transport::App : Transport::Web;
        else if (key == "--log-level") options.logLevel = atoi(value);
        else if (key == "--threads") options.threads = atoi(value);
        else if (key == "--idle") options.idle = atoi(value);
        else if (key == "--service") options.service = value;
        else if (key == "--reference") options.reference = atoi(value) != 0;
    });
    // Writes to a closed socket then return an error instead of ending the process; the forked
    // reference relay inherits this.
    signal(SIGPIPE, SIG_IGN);
    bench::raiseFileLimit();
    // --idle replaces the stream runs entirely.
    if (options.idle > 0) {
        measureIdle(options);
        return 0;
    }
    printf("transport %s, log level %d, %d s per run\n", options.transport == Transport::App ? "app" : "web",
           options.logLevel, options.seconds);
    for (int n : options.streams) measureStreams(options, n);
    return 0;
}
