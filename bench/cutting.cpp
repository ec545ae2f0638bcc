// Frame-cutting benchmark: the time each connection reader takes to cut one
// read full of tiny frames out of a receive buffer that has already grown to
// about the size of that read, against a plain memcpy of as many bytes.
//
// Readers: app (app player, 4-byte empty requests), web (web player in a room,
// 6-byte empty masked binary frames), terminal (18-byte transparent packets
// with an empty body), mixed (the terminal's packets, every other one sent
// without its start marker, so 14 bytes long) and link (command link, 4-byte
// empty frames); the info port takes no command over 16 KiB, so its buffer
// never grows to hold such a read. Each repetition opens a fresh
// connection on a socket pair of the bench loop (the command link is opened
// through the outgoing-connection manager against a silent loopback server),
// grows its buffer the way a large frame does, then hands it the tiny frames
// in one read: OnAlloc, the bytes copied into the free tail, OnData. Only
// OnData is timed.
// A last frame with a visible effect (a control callback, an audio callback,
// a frame callback, a reply, an answer) shows that the reader got to the end
// of the read.
//
//   bench_cutting [--reps 5] [--bytes 1000000] [--readers app,web,terminal,mixed,link]
//
// Prints per reader the median time to cut the read, the time per MB (10^6
// bytes) and its ratio to the same for a memcpy of --bytes bytes (median of
// --reps copies, at least 11); for mixed also the ratio of its median time to
// the terminal's, whose read holds the same packets all marked. A reader that cuts frame by frame moves the
// rest of the read after every frame: if a run takes too long, shrink --bytes
// or pick --readers.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "framing.h"
#include "joinedplayer.h"
#include "orvrtp.h"
#include "requests.h"
#include "tcppeers.h"
#include "webplayer.h"
#include "AppSetting.h"
#include "BaseService.h"
#include "ClientManager.h"
#include "CommonLog.h"
#include "MediaClientProtocol.h"
#include "MediaH7Protocol.h"
#include "MediaWebSocketProtocol.h"
#include "Rtp808Protocol.h"
#include "loadgen.h"

namespace {

using bench::Clock;

const size_t kStep = orv::BaseProtocol::kReadGrowStep;
// Bytes of a partial frame left behind the large one: with that much still
// held, the buffer keeps its size.
const size_t kHeld = kStep;
// What follows the held bytes of the partial frame.
const size_t kRestOfHeld = 256;
// Bytes of a read beyond its tiny frames: the rest of the partial frame and the last frame.
const size_t kReadSlack = kRestOfHeld + 1024;
const int64_t kDefaultCeiling = 1024000;
// Above the highest level: nothing is logged.
const int kSilent = 5;

struct Options {
    int reps = 5;
    size_t bytes = 1000000;
    std::vector<std::string> readers{"app", "web", "terminal", "mixed", "link"};
};

std::vector<std::string> splitNames(const char* text) {
    std::vector<std::string> names;
    std::stringstream in(text);
    std::string name;
    while (std::getline(in, name, ',')) {
        if (!name.empty()) names.push_back(name);
    }
    return names;
}

std::string maskedBinaryFrame(const std::string& payload) { return orvtest::clientFrame(0x2, payload); }

std::string asText(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Runs the loop without blocking until done() holds; false after about five seconds.
bool runUntil(uvw::Loop& loop, const std::function<bool()>& done) {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (Clock::now() > deadline) return false;
        loop.runNoWait();
        usleep(100);
    }
    return true;
}

// One reader under test: a fresh connection for every repetition and the
// frames it reads.
class Subject {
public:
    virtual ~Subject() = default;
    virtual const char* name() const = 0;
    virtual size_t tinyFrameSize() const = 0;
    // A complete frame of at least `size` bytes.
    virtual void appendLarge(std::string& out, size_t size) = 0;
    virtual void appendTiny(std::string& out) = 0;
    virtual bool open() = 0;
    virtual orv::BaseProtocol& connection() = 0;
    // The frame that ends the read of this repetition, once open.
    virtual std::string lastFrame() = 0;
    // Called just before the timed read of that many tiny frames.
    virtual void startRead(size_t) {}
    // Empty when the read was handled to its end, else what went wrong.
    virtual std::string check() = 0;
    virtual void close() = 0;
    // The read-buffer ceiling under which a buffer of `bytes` is handed out whole.
    virtual int64_t ceilingFor(int64_t bytes) const { return bytes; }
};

// A subject whose connection sits on one end of a socket pair; the other end
// stays with the bench.
template <typename Connection>
class PairSubject : public Subject {
public:
    PairSubject(std::shared_ptr<uvw::Loop> loop, std::string serviceName)
        : _loop(std::move(loop)), _serviceName(std::move(serviceName)) {}

    bool open() override {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
        _peer = fds[1];
        _tcp = _loop->resource<uvw::TCPHandle>();
        if (!_tcp || uv_tcp_open(_tcp->raw(), fds[0]) != 0) return false;
        _closed = false;
        orv::WireConnectionHandle(*_tcp, [this](const std::shared_ptr<orv::BaseProtocol>&) { _closed = true; });
        _connection = std::make_shared<Connection>(_loop, _tcp, _serviceName);
        _tcp->data(_connection);
        prepare(*_connection);
        return true;
    }

    orv::BaseProtocol& connection() override { return *_connection; }

    void close() override {
        if (_connection) _connection->Close();
        runUntil(*_loop, [this] { return _closed; });
        _connection.reset();
        _tcp.reset();
        if (_peer >= 0) ::close(_peer);
        _peer = -1;
    }

protected:
    virtual void prepare(Connection&) {}

    std::shared_ptr<uvw::Loop> _loop;
    std::string _serviceName;
    std::shared_ptr<uvw::TCPHandle> _tcp;
    std::shared_ptr<Connection> _connection;
    int _peer = -1;
    bool _closed = false;
};

// ---- app player ----

class AppPlayer : public orv::MediaClientProtocol {
public:
    using MediaClientProtocol::MediaClientProtocol;
    int filled() const { return _readParam.second; }
};

class AppSubject : public PairSubject<AppPlayer> {
public:
    using PairSubject::PairSubject;
    const char* name() const override { return "app"; }
    size_t tinyFrameSize() const override { return 4; }
    void appendLarge(std::string& out, size_t size) override { out += orvtest::frame(std::string(size - 4, ' ')); }
    void appendTiny(std::string& out) override { out += orvtest::frame(""); }

    std::string lastFrame() override {
        return orvtest::frame(
            "{\"data\":{\"msgHead\":{\"msgID\":50002},\"msgBody\":"
            "{\"control\":\"0\",\"changeStreamType\":\"0\",\"closeVideoType\":\"0\"}}}");
    }

    std::string check() override {
        if (_controls != 1) return "the control request at the end was not handled";
        if (_connection->filled() != 0) return std::to_string(_connection->filled()) + " bytes left in the buffer";
        return "";
    }

protected:
    void prepare(AppPlayer& player) override {
        _controls = 0;
        player.setOnControlMediaClient(
            [this](orv::IMediaClientConnection*, orv::BaseProtocol*, const orv::ControlSetting&) { ++_controls; });
    }

private:
    int _controls = 0;
};

// ---- web player ----

using WebPlayer = bench::JoinedWebPlayer;

class WebSubject : public PairSubject<WebPlayer> {
public:
    using PairSubject::PairSubject;
    const char* name() const override { return "web"; }
    size_t tinyFrameSize() const override { return 6; }

    void appendLarge(std::string& out, size_t size) override {
        // A zero payload is a packet of no type the reader acts on.
        const size_t header = size - 8 <= 65535 ? 8 : 14;
        out += maskedBinaryFrame(std::string(size - header, '\0'));
    }

    void appendTiny(std::string& out) override { out += maskedBinaryFrame(""); }

    std::string lastFrame() override {
        return maskedBinaryFrame(asText(orvtest::RtpPacket().type(3).payloadByte(8).body(4).bytes()));
    }

    std::string check() override {
        if (_audio != 1) return "the audio packet at the end was not handed on";
        if (_connection->filled() != 0) return std::to_string(_connection->filled()) + " bytes left in the buffer";
        return "";
    }

protected:
    void prepare(WebPlayer& player) override {
        _audio = 0;
        player.join();
        player.setOnAudioDataCallback(
            [this](orv::IMediaClientConnection*, orv::BaseProtocol*, char*, int) { ++_audio; });
    }

private:
    int _audio = 0;
};

// ---- terminal ----

class TerminalSubject : public PairSubject<orv::Rtp808Protocol> {
public:
    // Mixed: every other tiny packet is sent without its start marker.
    TerminalSubject(std::shared_ptr<uvw::Loop> loop, std::string serviceName, bool mixed)
        : PairSubject(std::move(loop), std::move(serviceName)), _mixed(mixed) {}
    const char* name() const override { return _mixed ? "mixed" : "terminal"; }
    // Counted marked, so that both reads hold the same packets.
    size_t tinyFrameSize() const override { return 18; }

    // A P-frame cut into packets of at most 950 body bytes: an I-frame would
    // move the terminal to its other buffer.
    void appendLarge(std::string& out, size_t size) override {
        std::vector<uint8_t> packets;
        orvtest::appendFrame(packets, _number, 1, frameLengthFor(size), kMaxBody);
        out += asText(packets);
    }

    void appendTiny(std::string& out) override {
        const orvtest::RtpPacket packet = orvtest::RtpPacket().number(_number).type(4);
        out += asText(_mixed && _number % 2 ? packet.unmarked() : packet.bytes());
        _number = (_number + 1) & 0xFFFF;
    }

    // A packet is examined once 30 bytes of it are there: the last one has
    // a body that makes it 30 bytes long.
    std::string lastFrame() override { return asText(orvtest::RtpPacket().number(_number).type(4).body(12).bytes()); }

    // The read holds the rest of the held frame, the tiny ones and the last one.
    void startRead(size_t tinyFrames) override {
        _frames = 0;
        _expected = static_cast<long>(tinyFrames) + 2;
    }

    std::string check() override {
        if (_frames == _expected) return "";
        return "cut " + std::to_string(_frames) + " frames of " + std::to_string(_expected);
    }

    // A terminal's read is offered only what leaves room below the ceiling
    // for a marker in front of every 14 bytes it may hold.
    int64_t ceilingFor(int64_t bytes) const override { return bytes * 18 / 14 + 64; }

protected:
    void prepare(orv::Rtp808Protocol& terminal) override {
        _frames = 0;
        terminal.SetOnDataCallback([this](char*, int) { ++_frames; });
    }

private:
    static const int kMaxBody = 950;
    static const int kHeadLen = 30;

    // The body length of a frame whose packets take at least `size` bytes, and
    // never one byte past a whole number of growth steps (see growAndHold).
    static int frameLengthFor(size_t size) {
        int body = 1;
        while (packedSize(body) < size || packedSize(body) % kStep == 1) ++body;
        return body;
    }

    static size_t packedSize(int body) {
        const int packets = (body + kMaxBody - 1) / kMaxBody;
        return static_cast<size_t>(body + packets * kHeadLen);
    }

    bool _mixed = false;
    int _number = 0;
    long _frames = 0;
    long _expected = 0;
};

// ---- command link ----

class AnswerSink final : public orv::IMediaH7ProtocolAnswer {
public:
    void onAnswer1078(int msgSN, int result) override { answers.emplace_back(msgSN, result); }
    std::vector<std::pair<int, int>> answers;
};

// The link to the upstream command server, opened by the outgoing-connection
// manager against a loopback server that never says anything.
class LinkSubject : public Subject {
public:
    explicit LinkSubject(std::shared_ptr<uvw::Loop> loop) : _loop(std::move(loop)) {}
    ~LinkSubject() override {
        if (_listener >= 0) ::close(_listener);
    }

    const char* name() const override { return "link"; }
    size_t tinyFrameSize() const override { return 4; }
    void appendLarge(std::string& out, size_t size) override { out += orvtest::frame(std::string(size - 4, ' ')); }
    void appendTiny(std::string& out) override { out += orvtest::frame(""); }

    bool open() override {
        if (!listen()) return false;
        orv::MediaH7Protocol::SetupOnce();
        _link = orv::MediaH7Protocol::Instance();
        if (!_link || !runUntil(*_loop, [this] { return connected(); })) return false;
        // A start command whose answer ends the read.
        _sink = std::make_shared<AnswerSink>();
        orv::MessageBaseSetting target;
        target.simcard = "012345678901";
        target.channelNum = "1";
        target.answer = _sink;
        _number = orv::MediaH7Protocol::PlayRealTime(target, "0", "0");
        return _link->SentCount() == 1;
    }

    orv::BaseProtocol& connection() override { return *_link; }

    std::string lastFrame() override {
        return orvtest::frame("{\"data\":{\"msgHead\":{\"msgID\":1},\"msgBody\":{\"msgSNACK\":" +
                              std::to_string(_number) + ",\"result\":0}}}");
    }

    std::string check() override {
        if (_sink->answers.size() != 1 || _sink->answers[0].first != _number) return "the answer at the end was lost";
        return "";
    }

    void close() override {
        if (_link) _link->Close();
        _link.reset();
        runUntil(*_loop, [] { return !orv::MediaH7Protocol::Instance(); });
        if (_peer >= 0) ::close(_peer);
        _peer = -1;
    }

private:
    bool listen() {
        if (_listener >= 0) return true;
        int port = 0;
        _listener = orvtest::listenLoopback(port);
        if (_listener < 0) return false;
        bench::setNonBlocking(_listener);
        AppSetting* setting = AppSetting::Instance();
        setting->h7Ip = "127.0.0.1";
        setting->h7Port = port;
        setting->h7timeout = 60;
        return true;
    }

    // Accepted, and the heartbeat sent on connecting has arrived.
    bool connected() {
        if (_peer < 0) _peer = accept(_listener, nullptr, nullptr);
        if (_peer < 0) return false;
        char chunk[4096];
        return recv(_peer, chunk, sizeof(chunk), MSG_DONTWAIT) > 0;
    }

    std::shared_ptr<uvw::Loop> _loop;
    std::shared_ptr<orv::MediaH7Protocol> _link;
    std::shared_ptr<AnswerSink> _sink;
    int _listener = -1;
    int _peer = -1;
    int _number = 0;
};

// ---- driving a connection ----

// Hands out the free tail of the connection's buffer, as the loop asks for it.
uv_buf_t freeTail(orv::BaseProtocol& connection) {
    uv_buf_t buf{nullptr, 0};
    connection.OnAlloc(&buf, 65536);
    return buf;
}

void deliver(orv::BaseProtocol& connection, const uv_buf_t& buf, const char* bytes, size_t n) {
    memcpy(buf.base, bytes, n);
    connection.OnData(buf.base, static_cast<int>(n));
}

// Feeds the large frame and, in the read that completes it, the first kHeld
// bytes of the next one: a buffer that grew for the large frame then keeps
// its size. The buffer grows by a step only when at most kStep - 1 bytes are
// free, so each read but the last leaves one byte free, and the one before
// the last leaves kStep - 1 free when that is what makes room for the last.
// False when no read order brings that about (a fresh connection with a large
// frame of one byte past a whole number of steps) or the connection refused.
bool growAndHold(orv::BaseProtocol& connection, const std::string& large, const std::string& held) {
    size_t at = 0;
    for (;;) {
        uv_buf_t buf = freeTail(connection);
        if (buf.len == 0) return false;
        const size_t left = large.size() - at;
        if (buf.len >= left + held.size()) {
            const std::string last = large.substr(at) + held;
            deliver(connection, buf, last.data(), last.size());
            return true;
        }
        const size_t n = left > buf.len ? buf.len - 1 : buf.len - (kStep - 1);
        if (n == 0 || n >= left) return false;
        deliver(connection, buf, large.data() + at, n);
        at += n;
    }
}

struct Load {
    std::string large;
    std::string held;
    // The rest of the held frame, then the tiny frames.
    std::string read;
    size_t tinyFrames = 0;
};

Load buildLoad(Subject& subject, size_t bytes) {
    Load load;
    std::string next;
    // The buffer the large frame leaves behind has room for a read of its
    // size; one byte past a whole number of steps cannot be held (growAndHold).
    size_t largeSize = bytes + kReadSlack;
    if (largeSize % kStep == 1) ++largeSize;
    subject.appendLarge(load.large, largeSize);
    subject.appendLarge(next, kHeld + kRestOfHeld);
    load.held = next.substr(0, kHeld);
    load.read = next.substr(kHeld);
    load.tinyFrames = bytes / subject.tinyFrameSize();
    load.read.reserve(load.read.size() + bytes);
    for (size_t i = 0; i < load.tinyFrames; ++i) subject.appendTiny(load.read);
    return load;
}

struct Run {
    double seconds = 0;
    size_t readBytes = 0;
    size_t tail = 0;
    std::string problem;
};

Run runOnce(Subject& subject, const Load& load) {
    Run run;
    if (!subject.open()) {
        run.problem = "could not open a connection";
        return run;
    }
    orv::BaseProtocol& connection = subject.connection();
    if (!growAndHold(connection, load.large, load.held)) {
        run.problem = "could not grow the receive buffer";
        subject.close();
        return run;
    }
    const std::string read = load.read + subject.lastFrame();
    uv_buf_t buf = freeTail(connection);
    run.tail = buf.len;
    run.readBytes = read.size();
    if (buf.len < read.size()) {
        run.problem = "the buffer handed out " + std::to_string(buf.len) + " bytes for a read of " +
                      std::to_string(read.size());
        subject.close();
        return run;
    }
    memcpy(buf.base, read.data(), read.size());
    subject.startRead(load.tinyFrames);
    const auto start = Clock::now();
    connection.OnData(buf.base, static_cast<int>(read.size()));
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.problem = subject.check();
    subject.close();
    return run;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double medianMemcpy(size_t bytes, int reps) {
    std::vector<char> from(bytes, 'x');
    std::vector<char> to(bytes, 0);
    std::vector<double> times;
    volatile char seen = 0;
    for (int i = 0; i < reps; ++i) {
        from[i % bytes] = static_cast<char>(i);
        const auto start = Clock::now();
        memcpy(to.data(), from.data(), bytes);
        times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        seen = seen + to[i % bytes];
    }
    return median(times);
}

// Prints one line per reader and sets `seconds` to its median; false when a
// repetition went wrong.
bool measure(Subject& subject, size_t bytes, int reps, double memcpyPerMB, double& seconds) {
    Load load = buildLoad(subject, bytes);
    // Growing for the large frame takes up to two steps beyond it. The default
    // ceiling holds the default load; a larger load raises it.
    const int64_t needed = static_cast<int64_t>(load.large.size() + 2 * kStep);
    AppSetting::Instance()->readbufferMax = std::max<int64_t>(kDefaultCeiling, subject.ceilingFor(needed));
    std::vector<double> times;
    Run run;
    for (int i = 0; i < reps; ++i) {
        run = runOnce(subject, load);
        if (!run.problem.empty()) {
            printf("  %-8s FAILED: %s\n", subject.name(), run.problem.c_str());
            return false;
        }
        times.push_back(run.seconds);
    }
    seconds = median(times);
    const double perMB = seconds * 1e6 / static_cast<double>(run.readBytes);
    printf("  %-8s %5zu %8zu %8zu %8zu %8lld %11.3f %10.3f %9.1f\n", subject.name(), subject.tinyFrameSize(),
           load.tinyFrames, run.readBytes, run.tail, static_cast<long long>(AppSetting::Instance()->readbufferMax),
           seconds * 1e3, perMB * 1e3, perMB / memcpyPerMB);
    fflush(stdout);
    return true;
}

std::unique_ptr<Subject> makeSubject(const std::string& name, const std::shared_ptr<uvw::Loop>& loop) {
    if (name == "app") return std::make_unique<AppSubject>(loop, "RealStream_APP");
    if (name == "web") return std::make_unique<WebSubject>(loop, "RealStream_WEB");
    if (name == "terminal") return std::make_unique<TerminalSubject>(loop, "RealStream_RTP", false);
    if (name == "mixed") return std::make_unique<TerminalSubject>(loop, "RealStream_RTP", true);
    if (name == "link") return std::make_unique<LinkSubject>(loop);
    return nullptr;
}

Options parseOptions(int argc, char** argv) {
    Options options;
    bench::forEachOption(argc, argv, [&](const std::string& key, const char* value) {
        if (key == "--reps") options.reps = atoi(value);
        else if (key == "--bytes") options.bytes = static_cast<size_t>(atol(value));
        else if (key == "--readers") options.readers = splitNames(value);
    });
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parseOptions(argc, argv);
    if (options.reps <= 0 || options.bytes < 64) {
        fprintf(stderr, "usage: %s [--reps 5] [--bytes 1000000] [--readers app,web,terminal,mixed,link]\n",
                argv[0]);
        return 1;
    }
    signal(SIGPIPE, SIG_IGN);
    orv::Log::setCurrentLevel(static_cast<orv::LogLevel>(kSilent));
    char dir[] = "/tmp/orvanta-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) return 1;
    AppSetting* setting = AppSetting::Instance();
    setting->streamDir = std::string(dir) + "/";

    auto loop = uvw::Loop::create();
    orv::ClientManager::SetupOnce(loop);
    orv::MediaH7Protocol::SetClientID("RealStream");

    const double memcpySeconds = medianMemcpy(options.bytes, std::max(options.reps, 11));
    const double memcpyPerMB = memcpySeconds * 1e6 / static_cast<double>(options.bytes);
    printf("cutting: one read of %zu bytes of tiny frames into a receive buffer grown as large, median of %d\n",
           options.bytes, options.reps);
    printf("  memcpy of %zu bytes: %.3f ms, %.3f ms/MB\n", options.bytes, memcpySeconds * 1e3, memcpyPerMB * 1e3);
    printf("  %-8s %5s %8s %8s %8s %8s %11s %10s %9s\n", "reader", "frame", "frames", "read", "tail", "ceiling",
           "median ms", "ms/MB", "x memcpy");
    bool ok = true;
    std::map<std::string, double> medians;
    for (const std::string& name : options.readers) {
        std::unique_ptr<Subject> subject = makeSubject(name, loop);
        if (!subject) {
            fprintf(stderr, "unknown reader: %s\n", name.c_str());
            ok = false;
            continue;
        }
        double seconds = 0;
        if (!measure(*subject, options.bytes, options.reps, memcpyPerMB, seconds)) {
            ok = false;
            continue;
        }
        medians[name] = seconds;
    }
    if (medians.count("mixed") && medians.count("terminal")) {
        printf("  mixed against terminal (the same packets all marked): %.2f x\n",
               medians["mixed"] / medians["terminal"]);
    }
    rmdir(dir);
    return ok ? 0 : 1;
}
