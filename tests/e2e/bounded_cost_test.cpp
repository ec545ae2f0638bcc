// What one peer can cost the whole service, through the binary: a read full
// of tiny frames behind a large one must not stall the loop, receive buffers
// that grew are given back, and peers that never read (players, the upstream
// command server, info clients) are cut off before their backlog eats memory.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakeupstream.h"
#include "loopprobe.h"
#include "orvapp.h"
#include "orvrtp.h"
#include "orvtest.h"
#include "players.h"

namespace {

using orvtest::bodyField;
using orvtest::FakeUpstream;
using orvtest::frame;
using orvtest::isMessage;
using orvtest::LoopProbe;
using orvtest::Millis;
using orvtest::residentKiB;
using orvtest::RtpPacket;
using orvtest::TcpClient;
using Clock = std::chrono::steady_clock;

constexpr int VideoI = 0, VideoP = 1, Transparent = 4;
constexpr int StreamState = 65601, StreamListing = 63001;
constexpr int PlaybackStart = FakeUpstream::kPlayPlayback, PlaybackControl = FakeUpstream::kControlPlayback;

std::string bytesOf(const RtpPacket& packet) {
    std::vector<uint8_t> bytes = packet.bytes();
    return std::string(bytes.begin(), bytes.end());
}

// Under AddressSanitizer freed memory waits in a quarantine before it goes
// back; services started while this lives return it at once, so that their
// resident size shows what they still hold.
class NoQuarantineForChildren {
public:
    NoQuarantineForChildren() {
        const char* current = getenv("ASAN_OPTIONS");
        _had = current != nullptr;
        if (_had) _saved = current;
        std::string options = _had && *current ? _saved + ":" : "";
        setenv("ASAN_OPTIONS", (options + "quarantine_size_mb=0").c_str(), 1);
    }
    ~NoQuarantineForChildren() {
        if (_had) {
            setenv("ASAN_OPTIONS", _saved.c_str(), 1);
        } else {
            unsetenv("ASAN_OPTIONS");
        }
    }

private:
    bool _had = false;
    std::string _saved;
};

// A small receive buffer, so that the kernel takes little of what the service
// writes to a peer that does not read.
void shrinkReceiveBuffer(int fd) {
    int size = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
}

// Play request values of 120 bytes, as long as values may be: a start
// command with them is about 1,500 bytes.
const std::map<std::string, std::string> kLongValues = {
    {"vehicleId", std::string(120, 'v')},       {"deviceID", std::string(120, 'd')},
    {"startTime", std::string(120, '1')},       {"endTime", std::string(120, '2')},
    {"forwardOrRewind", std::string(120, '3')}, {"remoteMode", std::string(120, '4')},
    {"storageType", std::string(120, '5')}};

std::string simNumber(int n) {
    std::string digits = std::to_string(n);
    return std::string(12 - digits.size(), '0').replace(0, 1, "9") + digits;
}

class PacedTerminal;

class BoundedCost : public orvtest::PlayerServiceTest {
protected:
    // Starts the service with debug lines off: the tests below make many
    // thousands of requests and connections.
    void startQuiet(std::map<std::string, std::string> extra = {}) {
        extra.emplace("setting:log.level", "4");
        start("300", extra);
    }

    // Connects an app player and has it join the room of SIM sim, channel 1,
    // with more (or other) request keys; false when it did not get the reply 0.
    bool joinApp(TcpClient& player, const std::string& sim = "012345678901",
                 const std::map<std::string, std::string>& more = {}) {
        auto fields = orvtest::playFields();
        for (const auto& key : more) fields[key.first] = key.second;
        fields["simcardNumber"] = sim;
        const std::string joined = orvtest::appReplyJoined();
        return player.connect(appPort) && player.send(frame(orvtest::playRequest(fields))) &&
               player.recvExact(joined.size()) == joined;
    }

    // Another room, streaming all along: the player joins it, then a paced
    // terminal attaches to it; null when either failed.
    std::unique_ptr<PacedTerminal> startStreamingRoom(TcpClient& player);

    // Runs cycle(i) for i = 0, 1, ... on `threads` threads until done() holds
    // or the time runs out; the number of cycles run.
    static int cycleUntil(int threads, const std::function<void(int)>& cycle, const std::function<bool()>& done,
                          Millis timeout) {
        std::atomic<int> next{0};
        std::atomic<bool> stop{false};
        auto deadline = Clock::now() + timeout;
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&] {
                while (!stop) cycle(next++);
            });
        }
        while (!done() && Clock::now() < deadline) std::this_thread::sleep_for(Millis(10));
        stop = true;
        for (auto& worker : workers) worker.join();
        return next;
    }
};

// ---- Floods of tiny frames behind a large one ----

struct FloodCase {
    const char* name;
    enum Port { App, Web, Terminal } port;
    // One large frame, a great many tiny ones, then bytes the service closes
    // the connection on, so that the close shows the flood was worked off.
    std::string (*bytes)();
};

void PrintTo(const FloodCase& c, std::ostream* out) { *out << c.name; }

constexpr int kTinyFrames = 250000;

std::string appFlood() {
    std::string bytes = orvtest::bigEndian32(1000004) + std::string(1000004, 'x');
    bytes.reserve(bytes.size() + 4 * kTinyFrames + 4);
    for (int i = 0; i < kTinyFrames; ++i) bytes.append(4, '\0');
    // A request longer than the receive buffer can ever hold.
    return bytes + orvtest::bigEndian32(2000000);
}

std::string webFlood() {
    std::string bytes = orvtest::clientFrame(2, std::string(1000000, 'x'));
    const std::string tiny = orvtest::clientFrame(2, "");
    bytes.reserve(bytes.size() + tiny.size() * kTinyFrames + 14);
    for (int i = 0; i < kTinyFrames; ++i) bytes += tiny;
    // A frame header announcing a payload above the limit.
    return bytes + std::string("\x82\xFF\x00\x00\x00\x00\x00\x1E\x84\x80\x01\x02\x03\x04", 14);
}

std::string terminalFlood() {
    // A SIM no player asked for.
    const std::array<uint8_t, 6> sim = {{0x04, 0x04, 0x04, 0x04, 0x04, 0x04}};
    std::vector<uint8_t> packets;
    int number = 0;
    orvtest::appendFrame(packets, number, VideoP, 980000);
    std::string bytes(packets.begin(), packets.end());
    for (size_t at = 0; at < bytes.size();) {  // the sample SIM becomes this one
        bytes.replace(at + 8, 6, reinterpret_cast<const char*>(sim.data()), 6);
        at += 30 + ((static_cast<uint8_t>(bytes[at + 28]) << 8) | static_cast<uint8_t>(bytes[at + 29]));
    }
    std::string tiny = bytesOf(RtpPacket().sim(sim).type(Transparent));
    bytes.reserve(bytes.size() + tiny.size() * kTinyFrames + 30);
    for (int i = 0; i < kTinyFrames; ++i) {
        tiny[6] = static_cast<char>(number >> 8);
        tiny[7] = static_cast<char>(number);
        number = (number + 1) & 0xFFFF;
        bytes += tiny;
    }
    // A packet with a header byte the parser refuses.
    return bytes + bytesOf(RtpPacket().sim(sim).number(number).headByte(0x00));
}

const FloodCase kFloods[] = {
    {"AppPort", FloodCase::App, appFlood},
    {"WebPort", FloodCase::Web, webFlood},
    {"TerminalPort", FloodCase::Terminal, terminalFlood},
};

// A terminal of SIM 012345678901 channel 1 that sends a video frame every
// 20 ms from a thread of its own, an I-frame first; `expected` is what an app
// player of its room receives.
class PacedTerminal {
public:
    explicit PacedTerminal(int rtpPort) {
        _connected = _terminal.connect(rtpPort);
        _thread = std::thread([this] {
            for (int n = 0; !_stop && _connected; ++n) {
                std::string packet = bytesOf(RtpPacket().number(n).type(n == 0 ? VideoI : VideoP).body(400));
                if (!_terminal.send(packet)) break;
                {
                    std::lock_guard<std::mutex> lock(_mutex);
                    _expected += orvtest::appMessage(packet);
                    ++_sent;
                }
                std::this_thread::sleep_for(Millis(20));
            }
        });
    }
    ~PacedTerminal() { stop(); }
    bool connected() const { return _connected; }
    void stop() {
        _stop = true;
        if (_thread.joinable()) _thread.join();
    }
    int sent() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _sent;
    }
    std::string expected() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _expected;
    }

private:
    TcpClient _terminal;
    bool _connected = false;
    std::atomic<bool> _stop{false};
    std::mutex _mutex;
    std::string _expected;
    int _sent = 0;
    std::thread _thread;
};

std::unique_ptr<PacedTerminal> BoundedCost::startStreamingRoom(TcpClient& player) {
    if (!joinApp(player)) return nullptr;
    auto terminal = std::make_unique<PacedTerminal>(rtpPort);
    const std::string attached = orvtest::appReply(1001, "终端连接成功");
    if (!terminal->connected() || player.recvExact(attached.size()) != attached) return nullptr;
    return terminal;
}

// Sends the flood from the flooder on a thread of its own while a probe times
// the answers of the info port, until the service closes the flooder, which
// it does on the last bytes only. Then the loop must have kept answering and
// the player must have received every frame of the paced terminal's room.
void expectWorkedOffWhileOthersAreServed(int infoPort, TcpClient& flooder, const std::string& flood,
                                         PacedTerminal& terminal, TcpClient& player) {
    LoopProbe probe(infoPort);
    std::this_thread::sleep_for(Millis(200));  // a few answers before the flood

    auto began = Clock::now();
    std::thread sender([&] { flooder.send(flood); });
    const bool workedOff = flooder.waitClosed(Millis(30000));
    const long took = std::chrono::duration_cast<Millis>(Clock::now() - began).count();
    ::shutdown(flooder.fd(), SHUT_RDWR);
    sender.join();
    std::this_thread::sleep_for(Millis(200));  // a few answers after it
    std::vector<long> times = probe.times();
    terminal.stop();

    EXPECT_TRUE(workedOff) << "the flood was not worked off within 30 s";
    ASSERT_FALSE(times.empty());
    // Linear work keeps each read to some tens of milliseconds even under the
    // sanitizers; the bound leaves a loaded machine ample room and is still
    // far below the seconds that moving the rest of a read per frame or per
    // packet costs.
    std::cout << "slowest answer " << times.back() << " ms, flood worked off after " << took << " ms\n";
    EXPECT_LT(times.back(), 1000) << "slowest answer (ms); flood worked off after " << took << " ms";
    const std::string expected = terminal.expected();
    EXPECT_TRUE(player.recvExact(expected.size(), Millis(10000)) == expected)
        << "the other room's player gets each of the " << terminal.sent() << " frames";
}

class Flood : public BoundedCost, public ::testing::WithParamInterface<FloodCase> {};

// Were the rest of the receive buffer (up to 1 MB) moved to its front after
// every frame, such a flood would hold the loop for many seconds; cut in one
// pass per read it is worked off in well under a second, sanitizers and all.
TEST_P(Flood, TinyFramesBehindALargeOneLeaveTheLoopAnsweringAndOtherRoomsStreaming) {
    const FloodCase& c = GetParam();
    const std::string bytes = c.bytes();
    start("300");

    TcpClient player;
    std::unique_ptr<PacedTerminal> terminal = startStreamingRoom(player);
    ASSERT_TRUE(terminal);

    TcpClient flooder;
    if (c.port == FloodCase::Web) {
        orvtest::WsClient web;
        ASSERT_TRUE(web.connect(webPort));
        ASSERT_FALSE(web.upgrade().empty());
        flooder = std::move(web.tcp());
    } else {
        ASSERT_TRUE(flooder.connect(c.port == FloodCase::App ? appPort : rtpPort));
    }
    expectWorkedOffWhileOthersAreServed(infoPort, flooder, bytes, *terminal, player);
}

INSTANTIATE_TEST_SUITE_P(Ports, Flood, ::testing::ValuesIn(kFloods),
                         [](const ::testing::TestParamInfo<FloodCase>& info) { return info.param.name; });

// ---- Packets without the start marker in a large read ----

// A frame of `count` packets of one type numbered on from `number`, each with
// `body` bytes (Begin, Middle..., End), every other one sent without its
// marker when `mixed`.
std::string framePackets(const std::array<uint8_t, 6>& sim, int& number, int type, int count, int body, bool mixed) {
    std::string bytes;
    for (int i = 0; i < count; ++i) {
        const int flag = i == 0 ? 1 : (i == count - 1 ? 2 : 3);
        const RtpPacket packet = RtpPacket().sim(sim).number(number).type(type).flag(flag).body(body);
        const std::vector<uint8_t> sent = mixed && i % 2 ? packet.unmarked() : packet.bytes();
        bytes.append(sent.begin(), sent.end());
        number = (number + 1) & 0xFFFF;
    }
    return bytes;
}

// A terminal's receive buffer that grew for a large frame offers reads that
// large. Such reads of tiny packets, every other one without its start
// marker, are repaired in one pass each; were the rest of the read moved for
// each packet without the marker, they would hold the loop for seconds.
TEST_F(BoundedCost, MixedMarkersInLargeReadsLeaveTheLoopAnsweringAndOtherRoomsStreaming) {
    startQuiet();
    TcpClient player;
    std::unique_ptr<PacedTerminal> terminal = startStreamingRoom(player);
    ASSERT_TRUE(terminal);

    // A SIM no player asked for: a large video frame, then frames of tiny
    // transparent packets in turn with and without the marker, then a packet
    // the service closes the connection on.
    const std::array<uint8_t, 6> sim = {{0x05, 0x05, 0x05, 0x05, 0x05, 0x05}};
    int number = 0;
    const std::string large = framePackets(sim, number, VideoP, 900, 950, false);
    std::string rest;
    for (int i = 0; i < 40; ++i) rest += framePackets(sim, number, Transparent, 10000, 0, true);
    rest += bytesOf(RtpPacket().sim(sim).number(number).headByte(0x00));
    // The buffer grows by 8192 bytes whenever 8191 or fewer are free. With
    // all but the last `kept` bytes of the large frame read, one past a whole
    // number of steps, the next read is offered 16383 bytes: it completes the
    // large frame and holds more than a step of the next, so the buffer keeps
    // its size and the reads after it are offered about the large frame's size.
    const size_t kept = (large.size() - 1) % 8192;
    ASSERT_GT(kept, 0u);
    TcpClient flooder;
    ASSERT_TRUE(flooder.connect(rtpPort));
    ASSERT_TRUE(flooder.send(large.substr(0, large.size() - kept)));
    // Each answer on the info port takes a turn of the loop, which reads up
    // to 32 times from the terminal: after a few answers all was read.
    TcpClient asker;
    ASSERT_TRUE(asker.connect(infoPort));
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(asker.send(frame(orvtest::infoCommand(62001, "\"target\":0"))));
        ASSERT_FALSE(orvtest::readFrameWithID(asker, StreamListing).empty());
    }
    expectWorkedOffWhileOthersAreServed(infoPort, flooder, large.substr(large.size() - kept) + rest, *terminal,
                                        player);
    EXPECT_NE(service->err().find("Parse rtp head fail."), std::string::npos) << "closed on the last packet";
}

// ---- Receive buffers given back ----

TEST_F(BoundedCost, ReceiveBuffersThatGrewAreGivenBackOnceEmpty) {
    NoQuarantineForChildren noQuarantine;
    start("300");
    constexpr int kPlayers = 100;
    std::vector<orvtest::WsClient> players(kPlayers);
    for (auto& player : players) {
        ASSERT_TRUE(player.connect(webPort));
        ASSERT_FALSE(player.upgrade().empty());
    }
    const long before = residentKiB(service->pid());
    ASSERT_GT(before, 0);

    // Each sends a large binary frame, which goes nowhere before a play
    // request, then a play request; the reply to the latter shows the former
    // was read and dropped.
    const std::string large = orvtest::clientFrame(2, std::string(1000000, 'x'));
    std::atomic<int> replies{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < 10; ++t) {
        senders.emplace_back([&, t] {
            for (int i = t; i < kPlayers; i += 10) {
                const std::string request = orvtest::playRequest(std::to_string(100000 + i), "1");
                if (players[i].send(large) && players[i].sendText(request) && !players[i].waitReply(0).empty()) {
                    ++replies;
                }
            }
        });
    }
    for (auto& sender : senders) sender.join();
    ASSERT_EQ(replies, kPlayers);
    const long after = residentKiB(service->pid());

    // Kept, the buffers would hold about 1 MB each.
    EXPECT_LT(after - before, 30 * 1024) << "KiB resident before " << before << ", after " << after;
}

// ---- Peers that never read ----

// A player that repeats its control request while the first one is pending
// gets a reply to each; one that never reads them must be cut off, not fed
// without limit.
TEST_F(BoundedCost, PlayerThatNeverReadsItsRepliesIsClosedAtTheBacklogCeiling) {
    NoQuarantineForChildren noQuarantine;
    upstream.answerWith(std::nullopt);
    startQuiet();
    TcpClient player;
    ASSERT_TRUE(player.connect(appPort));
    // Its receive buffer stays as the system sizes it: replies go out without
    // Nagle's delay, one small segment each, and a 4 KB buffer overflows with
    // them and drops them; TCP then holds the player's own sends back for
    // many seconds, so that the player stops before the ceiling is reached.
    auto fields = orvtest::playFields();
    ASSERT_TRUE(player.send(frame(orvtest::playRequest(fields))));
    const std::string joined = orvtest::appReplyJoined();
    ASSERT_EQ(player.recvExact(joined.size()), joined);
    const std::string startCommand = upstream.waitFor(PlaybackStart);
    ASSERT_FALSE(startCommand.empty());
    ASSERT_TRUE(upstream.answer(FakeUpstream::msgSN(startCommand), 0));
    // Frames of its terminal keep the player from its idle time-out.
    PacedTerminal terminal(rtpPort);
    ASSERT_TRUE(terminal.connected());
    const std::string control = frame(orvtest::playerRequest(
        50002, {{"remote", "1"}, {"dragPlaybackTime", "240101083000"}, {"forwardOrRewind", "0"}}));
    ASSERT_TRUE(player.send(control));
    ASSERT_FALSE(upstream.waitFor(PlaybackControl).empty()) << "the first one stays pending";
    const long before = residentKiB(service->pid());
    ASSERT_GT(before, 0);

    // Sending gives up when the service has taken nothing for a while.
    timeval patience{5, 0};
    setsockopt(player.fd(), SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof(patience));
    std::string batch;
    for (int i = 0; i < 1000; ++i) batch += control;
    long peak = before;
    auto deadline = Clock::now() + std::chrono::seconds(20);
    bool refused = false;
    while (Clock::now() < deadline && peak - before < 512 * 1024) {
        if (!player.send(batch)) {
            refused = true;
            break;
        }
        peak = std::max(peak, residentKiB(service->pid()));
    }
    const std::string port = std::to_string(player.localPort());
    std::string closeReport = info.waitFor(isMessage(StreamState, {{"port", port}, {"state", "2"}}), Millis(10000));
    peak = std::max(peak, residentKiB(service->pid()));

    EXPECT_TRUE(refused) << "still accepting requests after " << (peak - before) / 1024 << " MiB more";
    EXPECT_TRUE(player.waitClosed(Millis(10000)));
    EXPECT_EQ(bodyField(closeReport, "message"), "Buffer full(w)!");
    // Every refusal (-1012) has an error line of its own; the close has one
    // besides, which may reach the log after the close report.
    service->waitErr("Write buffer full, peer not reading", Millis(5000));
    int closeLines = 0;
    std::istringstream lines(service->err());
    for (std::string line; std::getline(lines, line);) {
        if (line.find("E ") != std::string::npos && line.find("[127.0.0.1:" + port + "]") != std::string::npos &&
            line.find("code:-1012") == std::string::npos) {
            ++closeLines;
        }
    }
    EXPECT_GE(closeLines, 1) << "an error line on the close";
    // The ceiling is 4 MB of replies; the rest is room for the allocator.
    EXPECT_LT(peak - before, 64 * 1024) << "KiB resident before " << before << ", at most " << peak;
}

// A listener for the command link with a small receive buffer, whose
// connections nobody reads.
class DeafUpstream {
public:
    DeafUpstream() {
        _fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        shrinkReceiveBuffer(_fd);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        ::listen(_fd, 16);
        socklen_t length = sizeof(addr);
        getsockname(_fd, reinterpret_cast<sockaddr*>(&addr), &length);
        _port = ntohs(addr.sin_port);
    }
    ~DeafUpstream() { ::close(_fd); }
    int port() const { return _port; }
    // The next connection; not connected when none comes in time.
    TcpClient accept(Millis timeout) {
        pollfd p{_fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return TcpClient();
        return TcpClient(::accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC));
    }

private:
    int _fd = -1;
    int _port = 0;
};

// An upstream that takes no byte for 10 s while commands wait loses the
// link, however little waits; the next command opens a new one.
TEST_F(BoundedCost, CommandLinkToAnUpstreamThatNeverReadsIsClosedAndOpenedAgain) {
    DeafUpstream deaf;
    startQuiet({{"base:h7.port", std::to_string(deaf.port())}});
    TcpClient first = deaf.accept(Millis(10000));
    ASSERT_TRUE(first.connected());

    // A start command for every new room: more than the upstream's receive
    // buffer holds, far less than any limit on size would allow.
    const auto begun = Clock::now();
    const int rooms = 1000;
    std::atomic<int> joined{0};
    std::vector<std::thread> makers;
    for (int t = 0; t < 4; ++t) {
        makers.emplace_back([&, t] {
            for (int i = t; i < rooms; i += 4) {
                TcpClient player;
                if (joinApp(player, simNumber(i))) ++joined;
            }
        });
    }
    for (auto& maker : makers) maker.join();
    const auto made = Clock::now();
    ASSERT_EQ(joined, rooms);

    // Nothing was waiting before the rooms were made, so the link must stand
    // 10 s after that (a second less for the granularity of the check). The
    // check runs every 500 ms from 5 s after the start, so the clock may
    // start a few seconds after the commands began to wait.
    const std::string line = "h7>Upstream not reading: nothing taken or answered for 10000 ms";
    EXPECT_FALSE(service->waitErr(line, std::chrono::duration_cast<Millis>(begun + Millis(9000) - Clock::now())))
        << "closed early";
    ASSERT_TRUE(service->waitErr(line, Millis(20000)))
        << "rooms made in " << std::chrono::duration_cast<Millis>(made - begun).count() << " ms";
    std::cout << "[ figures  ] link closed "
              << std::chrono::duration_cast<Millis>(Clock::now() - made).count()
              << " ms after the last command was queued" << std::endl;
    EXPECT_TRUE(first.waitClosed(Millis(10000))) << "the first link ends";

    // The next room's command goes over a new link.
    TcpClient player;
    const std::string sim = simNumber(999999);
    ASSERT_TRUE(joinApp(player, sim));
    TcpClient second = deaf.accept(Millis(10000));
    ASSERT_TRUE(second.connected()) << "the link was never opened again";
    bool arrived = false;
    for (auto deadline = Clock::now() + std::chrono::seconds(10); !arrived && Clock::now() < deadline;) {
        std::string message = orvtest::readFrame(second, Millis(1000));
        arrived = FakeUpstream::msgID(message) == PlaybackStart && message.find(sim) != std::string::npos;
    }
    EXPECT_TRUE(arrived);
}

// As after a restart, thousands of players ask at once, each for a room of
// its own, while the upstream is busy and reads slowly for 4 s: the start
// commands (some 12 MB, their values as long as values may be) pile up on
// the link far faster than it takes them. An upstream that reads keeps the
// link, and every command reaches it while its room still waits (a player
// without a stream is closed after 10 s, and its room's command with it).
TEST_F(BoundedCost, StartBurstToASlowlyReadingUpstreamArrivesWholeOverOneLink) {
    const int players = 8000;
    // This process holds a socket per player, and so does the service.
    ASSERT_TRUE(orvtest::raiseOpenFileLimit(players + 256));
    upstream.readAtMost(50 * 1024);
    startQuiet();
    ASSERT_FALSE(upstream.waitFor(FakeUpstream::kHeartbeat, Millis(10000)).empty());

    std::vector<TcpClient> clients(players);
    std::atomic<int> joined{0};
    const auto begun = Clock::now();
    std::vector<std::thread> askers;
    for (int t = 0; t < 8; ++t) {
        askers.emplace_back([&, t] {
            for (int i = t; i < players; i += 8) {
                if (joinApp(clients[i], simNumber(i), kLongValues)) ++joined;
            }
        });
    }
    for (auto& asker : askers) asker.join();
    const auto asked = Clock::now();
    std::this_thread::sleep_until(begun + std::chrono::seconds(4));
    upstream.readAtMost(0);

    const auto starts = upstream.waitForCount(PlaybackStart, players, Millis(60000));
    const auto drained = Clock::now();
    std::set<std::string> sims;
    for (const auto& start : starts) {
        const size_t at = start.find("\"mobile\":\"");
        if (at != std::string::npos) sims.insert(start.substr(at + 10, 12));
    }
    // A start command goes unsent only once no room waits for it: its
    // player, idle without a stream, was closed first and the room is gone.
    int lost = 0;
    int lostWhileWaited = 0;
    for (int i = 0; i < players; ++i) {
        if (sims.count(simNumber(i)) != 0) continue;
        ++lost;
        if (!clients[i].waitClosed(Millis(200))) ++lostWhileWaited;
    }
    const int closes = static_cast<int>(upstream.connections()) - 1;
    std::cout << "[ figures  ] " << joined << " players asked in "
              << std::chrono::duration_cast<Millis>(asked - begun).count() << " ms, the last start command arrived after "
              << std::chrono::duration_cast<Millis>(drained - begun).count() << " ms; start commands of rooms gone "
              << lost - lostWhileWaited << ", lost " << lostWhileWaited << ", link closes " << closes << std::endl;
    EXPECT_EQ(joined, players);
    EXPECT_EQ(lostWhileWaited, 0);
    EXPECT_EQ(closes, 0);
    EXPECT_EQ(service->countErr("h7>Upstream not reading"), 0);
    EXPECT_EQ(service->countErr("h7>Command "), 0) << "the backstop dropped commands";
}

// Opens a room of its own for each of `rooms` app players, their values as
// long as values may be, on 8 threads; the players stay connected in
// `players` when it is given, else each leaves right after its reply. The
// number of players that joined.
int openRooms(int rooms, std::vector<TcpClient>* players,
              const std::function<bool(TcpClient&, const std::string&)>& join) {
    if (players) players->resize(static_cast<size_t>(rooms));
    std::atomic<int> joined{0};
    std::vector<std::thread> askers;
    for (int t = 0; t < 8; ++t) {
        askers.emplace_back([&, t] {
            for (int i = t; i < rooms; i += 8) {
                TcpClient own;
                TcpClient& player = players ? (*players)[static_cast<size_t>(i)] : own;
                if (join(player, simNumber(i))) ++joined;
            }
        });
    }
    for (auto& asker : askers) asker.join();
    return joined;
}

// An upstream that reads too slowly to reopen its TCP window for many
// seconds, but answers what it reads, is alive: the link stays.
TEST_F(BoundedCost, CommandLinkToAnUpstreamThatReadsSlowlyAndAnswersStays) {
    upstream.readAtMost(2 * 1024);
    startQuiet();
    ASSERT_FALSE(upstream.waitFor(FakeUpstream::kHeartbeat, Millis(10000)).empty());
    std::vector<TcpClient> players;
    // Some 1.5 MB of start commands, over ten minutes at that rate.
    ASSERT_EQ(openRooms(1000, &players,
                        [this](TcpClient& player, const std::string& sim) {
                            return joinApp(player, sim, kLongValues);
                        }),
              1000);
    EXPECT_FALSE(service->waitErr("h7>Upstream not reading", Millis(25000))) << "closed though it answers";
    EXPECT_EQ(upstream.connections(), 1u);
    EXPECT_GT(upstream.answered(), 20u);
}

// A burst of rooms that left at once does not hold up a new room's start
// command behind theirs: the commands no room waits for are dropped unsent.
TEST_F(BoundedCost, NewRoomsStartCommandIsNotQueuedBehindThoseOfRoomsThatLeft) {
    upstream.readAtMost(32 * 1024);
    startQuiet();
    ASSERT_FALSE(upstream.waitFor(FakeUpstream::kHeartbeat, Millis(10000)).empty());
    // Some 3 MB of start commands, over a minute and a half at that rate.
    ASSERT_EQ(openRooms(2000, nullptr,
                        [this](TcpClient& player, const std::string& sim) {
                            return joinApp(player, sim, kLongValues);
                        }),
              2000);
    TcpClient late;
    const std::string sim = simNumber(999999);
    ASSERT_TRUE(joinApp(late, sim));
    const auto asked = Clock::now();
    bool arrived = false;
    while (!arrived && Clock::now() < asked + std::chrono::seconds(10)) {
        for (const auto& start : upstream.received(PlaybackStart)) {
            arrived = arrived || start.find(sim) != std::string::npos;
        }
        if (!arrived) std::this_thread::sleep_for(Millis(50));
    }
    EXPECT_TRUE(arrived) << "the new room's start command is stuck behind those of rooms that left";
    std::cout << "[ figures  ] start commands that reached the upstream: " << upstream.received(PlaybackStart).size()
              << " of 2001" << std::endl;
    EXPECT_TRUE(service->waitErr("h7>Commands dropped unsent, no room waits for them any more: "));
    EXPECT_EQ(upstream.connections(), 1u);
}

// Rooms made and left far faster than a slow upstream takes their start
// commands: once they have all left, none of their commands is kept.
TEST_F(BoundedCost, RoomChurnToASlowUpstreamLeavesNoCommandsBehind) {
    NoQuarantineForChildren noQuarantine;
    upstream.readAtMost(32 * 1024);
    startQuiet();
    ASSERT_FALSE(upstream.waitFor(FakeUpstream::kHeartbeat, Millis(10000)).empty());
    const long before = residentKiB(service->pid());
    ASSERT_GT(before, 0);

    std::atomic<int> joined{0};
    const int cycles = cycleUntil(
        8,
        [&](int i) {
            TcpClient player;
            if (joinApp(player, simNumber(i), kLongValues)) ++joined;
        },
        [] { return false; }, Millis(20000));
    // Their start commands, some 1,500 bytes each, against 640 KB taken.
    ASSERT_GT(joined, 2000) << "of " << cycles;
    ASSERT_TRUE(service->waitErr("h7>Commands dropped unsent, no room waits for them any more: "));

    // Kept, their commands would weigh some 1.5 MB a second of churn. The
    // churn itself leaves about 7 MB resident under the sanitizers, with an
    // upstream that takes everything at once.
    const long bound = 16 * 1024;
    long after = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    do {
        std::this_thread::sleep_for(Millis(500));
        after = residentKiB(service->pid());
    } while (after - before > bound && Clock::now() < deadline);
    std::cout << "[ figures  ] " << joined << " rooms made and left; KiB resident before " << before << ", after "
              << after << "; start commands that reached the upstream " << upstream.received(PlaybackStart).size()
              << std::endl;
    EXPECT_LT(after - before, bound);
    EXPECT_EQ(upstream.connections(), 1u);
}

// ---- Control floods on the command link every room shares ----

// A playback control request whose "remote" value is the given text.
std::string controlFrame(const std::string& remote) {
    return frame(orvtest::playerRequest(
        50002, {{"remote", remote}, {"dragPlaybackTime", "240101083000"}, {"forwardOrRewind", "0"}}));
}

// A player's end request closes its room's terminal, and the room's own stop
// is then its duplicate: so the end request is the stop the upstream must
// hear, even when it waits behind a slow upstream until its room is gone.
TEST_F(BoundedCost, EndRequestOfARoomThatLeftWhileItWaitedStillReachesTheUpstream) {
    startQuiet();
    ASSERT_FALSE(upstream.waitFor(FakeUpstream::kHeartbeat, Millis(10000)).empty());
    TcpClient player;
    auto terminal = startStreamingRoom(player);
    ASSERT_TRUE(terminal);
    upstream.readAtMost(2 * 1024);  // and answers what it reads: the link stays
    // Some 1.5 MB of start commands of rooms that stay: far more than the
    // sockets hold, and none of it dropped before its time-out, so that the
    // end request certainly waits in the link's queue, not in the socket,
    // when its own room leaves.
    std::vector<TcpClient> others;
    ASSERT_EQ(openRooms(1000, &others,
                        [this](TcpClient& other, const std::string& sim) {
                            return joinApp(other, sim, kLongValues);
                        }),
              1000);

    ASSERT_TRUE(player.send(controlFrame("2")));
    const std::string port = std::to_string(player.localPort());
    player.close();
    ASSERT_FALSE(info.waitFor(isMessage(StreamState, {{"port", port}, {"state", "2"}}), Millis(10000)).empty());
    terminal->stop();
    // Maintenance ticks (every 500 ms) with the room gone.
    std::this_thread::sleep_for(Millis(1500));
    upstream.readAtMost(0);

    bool heard = false;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!heard && Clock::now() < deadline) {
        for (const auto& control : upstream.received(PlaybackControl)) {
            heard = heard || (control.find("\"012345678901\"") != std::string::npos &&
                              control.find("\"remote\":2") != std::string::npos);
        }
        if (!heard) std::this_thread::sleep_for(Millis(50));
    }
    EXPECT_TRUE(heard) << "the stop of a room whose terminal was streaming never reached the upstream";
    EXPECT_EQ(upstream.connections(), 1u);
}

// What became of the start commands of rooms opened while a flood ran.
struct StartCommands {
    int arrived = 0;
    long slowestMs = 0;
};

class ControlFlood : public BoundedCost {
protected:
    // `rooms` players join one after the other, `pause` apart, each into a
    // room of its own, and wait up to `patience` for its start command. Only
    // these players open rooms meanwhile, so the next start command after a
    // join is that player's.
    StartCommands openRooms(int rooms, Millis pause, Millis patience) {
        StartCommands result;
        for (int i = 0; i < rooms; ++i) {
            std::this_thread::sleep_for(pause);
            const std::string sim = simNumber(500000 + i);
            const size_t mark = upstream.count();
            const auto began = Clock::now();
            TcpClient player;
            if (!joinApp(player, sim)) continue;
            const std::string start = upstream.waitFor(PlaybackStart, patience, mark);
            if (start.find(sim) == std::string::npos) continue;
            ++result.arrived;
            const long took = std::chrono::duration_cast<Millis>(Clock::now() - began).count();
            result.slowestMs = std::max(result.slowestMs, took);
        }
        return result;
    }

    // The link opened once, with its one heartbeat, and was never closed.
    void expectLinkKept() {
        EXPECT_EQ(upstream.received(FakeUpstream::kHeartbeat).size(), 1u) << "heartbeats: one per link opened";
        EXPECT_EQ(service->countErr("h7>Write buffer full"), 0);
    }
};

// Values of 500 KB would each make a command of that size, queued on the
// link and kept while it is pending; with an upstream server that answers
// nothing, all of them are pending.
TEST_F(ControlFlood, LongValuesAreRefusedAndOtherRoomsCommandsGoThrough) {
    NoQuarantineForChildren noQuarantine;
    upstream.answerWith(std::nullopt);
    startQuiet();
    ASSERT_FALSE(upstream.waitFor(FakeUpstream::kHeartbeat).empty()) << "the link is up";
    constexpr int kFlooders = 4;
    std::vector<TcpClient> flooders(kFlooders);
    for (int i = 0; i < kFlooders; ++i) ASSERT_TRUE(joinApp(flooders[i], simNumber(400000 + i)));
    const long before = residentKiB(service->pid());
    ASSERT_GT(before, 0);

    // Each sends distinct values until it is refused, 40 MB at most.
    std::atomic<bool> stop{false};
    std::atomic<long> peak{before};
    std::vector<std::thread> senders;
    for (int i = 0; i < kFlooders; ++i) {
        senders.emplace_back([&, i] {
            for (int n = 0; !stop && n < 80; ++n) {
                const std::string value = std::to_string(i * 1000 + n) + std::string(500000, 'v');
                if (!flooders[i].send(controlFrame(value))) break;
                const long now = residentKiB(service->pid());
                for (long seen = peak; now > seen && !peak.compare_exchange_weak(seen, now);) {
                }
            }
        });
    }
    const StartCommands starts = openRooms(6, Millis(400), Millis(3000));
    stop = true;
    for (auto& sender : senders) sender.join();
    const long grown = std::max(peak.load(), residentKiB(service->pid())) - before;

    std::cout << "start commands arrived " << starts.arrived << "/6, slowest " << starts.slowestMs
              << " ms; resident growth " << grown / 1024 << " MiB; link closed for its backlog "
              << service->countErr("h7>Write buffer full") << " times\n";
    EXPECT_EQ(starts.arrived, 6) << "other rooms' start commands reach the upstream server";
    expectLinkKept();
    EXPECT_LT(grown, 32 * 1024) << "KiB resident growth";
    // A request of that size is refused at its length, before it is parsed.
    const std::string refused = orvtest::appReply(-1001, "缺少播放必填参数");
    for (auto& flooder : flooders) {
        std::string received;
        EXPECT_TRUE(flooder.recvUntilClosed(received, Millis(10000))) << "each flooder is closed";
        EXPECT_EQ(received, refused);
    }
    EXPECT_TRUE(upstream.received(PlaybackControl).empty());
}

// Short distinct values against an upstream server that answers nothing:
// the room keeps eight pending and refuses the rest with -1012, staying
// connected, so that other rooms' start commands are not queued behind a
// command per request.
TEST_F(ControlFlood, ManyShortValuesKeepEightPendingAndOtherRoomsCommandsGoThrough) {
    upstream.answerWith(std::nullopt);
    startQuiet();
    ASSERT_FALSE(upstream.waitFor(FakeUpstream::kHeartbeat).empty()) << "the link is up";
    TcpClient flooder;
    ASSERT_TRUE(joinApp(flooder, simNumber(400000)));

    constexpr int kRequests = 20000;
    std::string flood;
    for (int n = 0; n < kRequests; ++n) flood += controlFrame(std::to_string(10000000 + n));  // 8 bytes each
    // Last, a request without its keys, which ends the connection: every
    // reply before it shows that the flooder stayed connected.
    flood += frame(orvtest::playerRequest(50002, {{"remote", "1"}}));
    std::string received;
    std::thread reader([&] { flooder.recvUntilClosed(received, Millis(60000)); });
    std::thread sender([&] { flooder.send(flood); });
    const StartCommands starts = openRooms(3, Millis(100), Millis(2000));
    sender.join();
    reader.join();

    const std::string duplicate = orvtest::appReply(-1012, "重复发送指令");
    int refusals = 0;
    for (size_t at = received.find(duplicate); at != std::string::npos; at = received.find(duplicate, at + 1)) {
        ++refusals;
    }
    const size_t controls = upstream.waitForCount(PlaybackControl, 9, Millis(500)).size();
    std::cout << "start commands arrived " << starts.arrived << "/3, slowest " << starts.slowestMs
              << " ms; control commands sent " << controls << " for " << kRequests << " requests\n";
    EXPECT_EQ(controls, 8u);
    EXPECT_EQ(refusals, kRequests - 8);
    const std::string closing = orvtest::appReply(-1007, "缺少控制参数");
    EXPECT_EQ(received.size(), static_cast<size_t>(refusals) * duplicate.size() + closing.size());
    EXPECT_EQ(received.substr(received.size() - std::min(received.size(), closing.size())), closing);
    EXPECT_EQ(starts.arrived, 3) << "other rooms' start commands reach the upstream server";
    EXPECT_LT(starts.slowestMs, 1000);
    expectLinkKept();
}

// An info client that reads everything on a thread of its own, fast enough
// to keep up with thousands of reports a second: it counts the listings it is
// answered and keeps the stream reports of the one stream it watches.
class ReadingInfoClient {
public:
    explicit ReadingInfoClient(int port) {
        _connected = _client.connect(port);
        _thread = std::thread([this] { run(); });
    }
    ~ReadingInfoClient() {
        _stop = true;
        _thread.join();
    }
    bool connected() const { return _connected; }
    bool closed() const { return _closed; }
    bool ask(const std::string& json) { return _client.send(frame(json)); }
    int listings() const { return _listings; }
    // Watches the stream of the peer on this port, from the report of its
    // connection; false when that did not come in time.
    bool watch(int port) {
        for (auto deadline = Clock::now() + std::chrono::seconds(5); Clock::now() < deadline;) {
            {
                std::lock_guard<std::mutex> lock(_mutex);
                for (const auto& report : _reports) {
                    if (bodyField(report, "port") == std::to_string(port) && bodyField(report, "state") == "0") {
                        _watched = "\"targetID\":" + bodyField(report, "targetID") + ",";
                        _reports.clear();
                        return true;
                    }
                }
            }
            std::this_thread::sleep_for(Millis(10));
        }
        return false;
    }
    // The message of the watched stream's close report in angle brackets;
    // empty while none came.
    std::string closeMessage() {
        std::lock_guard<std::mutex> lock(_mutex);
        for (const auto& report : _reports) {
            if (bodyField(report, "state") == "2") return "<" + bodyField(report, "message") + ">";
        }
        return "";
    }

private:
    void run() {
        std::string pending;
        while (!_stop && _connected) {
            pollfd p{_client.fd(), POLLIN, 0};
            if (poll(&p, 1, 100) != 1) continue;
            char buffer[65536];
            ssize_t got = ::recv(_client.fd(), buffer, sizeof(buffer), 0);
            if (got <= 0) break;
            pending.append(buffer, static_cast<size_t>(got));
            size_t at = 0;
            while (pending.size() - at >= 4) {
                const size_t length = (static_cast<size_t>(static_cast<uint8_t>(pending[at])) << 24) |
                                      (static_cast<size_t>(static_cast<uint8_t>(pending[at + 1])) << 16) |
                                      (static_cast<size_t>(static_cast<uint8_t>(pending[at + 2])) << 8) |
                                      static_cast<size_t>(static_cast<uint8_t>(pending[at + 3]));
                if (pending.size() - at - 4 < length) break;
                const std::string message = pending.substr(at + 4, length);
                at += 4 + length;
                if (message.find("\"msgID\":63001") != std::string::npos) ++_listings;
                std::lock_guard<std::mutex> lock(_mutex);
                if (message.find("\"msgID\":65601") != std::string::npos &&
                    (_watched.empty() || message.find(_watched) != std::string::npos)) {
                    _reports.push_back(message);
                }
            }
            pending.erase(0, at);
        }
        _closed = !_stop;
    }

    TcpClient _client;
    bool _connected = false;
    std::atomic<bool> _stop{false};
    std::atomic<bool> _closed{false};
    std::atomic<int> _listings{0};
    std::mutex _mutex;
    // Before watch(): every stream report; after: those of the watched stream.
    std::string _watched;
    std::vector<std::string> _reports;
    std::thread _thread;
};

TEST_F(BoundedCost, InfoClientThatNeverReadsItsReportsIsClosedAndOneThatReadsStays) {
    startQuiet();
    ReadingInfoClient reader(infoPort);
    ASSERT_TRUE(reader.connected());
    TcpClient deaf;
    ASSERT_TRUE(deaf.connect(infoPort));
    shrinkReceiveBuffer(deaf.fd());
    ASSERT_TRUE(reader.watch(deaf.localPort()));

    // Every connect and close of a player is reported to every info client.
    const int cycles = cycleUntil(
        6,
        [&](int) {
            TcpClient player;
            player.connect(appPort);
        },
        [&] { return !reader.closeMessage().empty(); }, Millis(45000));

    EXPECT_EQ(reader.closeMessage(), "<Buffer full(w)!>") << "after " << cycles << " players";
    EXPECT_TRUE(deaf.waitClosed(Millis(10000)));
    ASSERT_FALSE(reader.closed());
    ASSERT_TRUE(reader.ask(orvtest::infoCommand(62001, "\"target\":0")));
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (reader.listings() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(Millis(10));
    EXPECT_EQ(reader.listings(), 1) << "the reading client is still answered";
}

}  // namespace
