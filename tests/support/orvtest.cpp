/*
 * Supports tests that run a service binary and tests of its connection classes. A Service keeps
 * Settings in a TempDir, with ports from freePort, and writes them as an INI-style file. It then
 * launches the binary through Process, whose pump threads gather stdout and stderr into strings
 * guarded by one mutex and condition variable. Tests reach the service's info port with a
 * TcpClient that exchanges 4-byte length-prefixed JSON frames, and match replies by msgID and
 * msgBody fields parsed with cJSON. TcpServer, RedisServer, CaptureFd and OutputCapture supply
 * peers and output checks, and the uvw helpers drive a loop to a deadline while
 * RecordingConnection names each BaseProtocol callback it sees.
 */
#include "orvtest.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <cstdio>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>

#include "AppSetting.h"

namespace orvtest {

namespace fs = std::filesystem;

// mkdtemp fills in the XXXXXX of the local buffer in place. If it fails, the path falls back to
// "/tmp", and the destructor knows not to delete that.
TempDir::TempDir() {
    char pattern[] = "/tmp/orvtest-XXXXXX";
    char* made = mkdtemp(pattern);
    _path = made ? made : "/tmp";
}

// The error_code overload keeps a failed removal from throwing out of a destructor. The "/tmp"
// check spares the fallback directory.
TempDir::~TempDir() {
    std::error_code error;
    if (_path != "/tmp") fs::remove_all(_path, error);
}

int freePort() {
    // The socket stays bound, not listening, until the test process ends.
    // Meanwhile no other process's bind to port 0 and no outgoing connection
    // (which could otherwise meet itself on a port nobody listens on yet) takes
    // the port; with SO_REUSEADDR the service and the test's servers still bind
    // and listen on it, and a connection to it is refused until one does.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // SO_REUSEADDR on this held socket lets the later real listener bind the same port while this
    // one is still open.
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the kernel for any free port, which getsockname then reads back in network byte
    // order.
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t length = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
    return ntohs(addr.sin_port);
}

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string rather
// than an error.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// Maps bare file names, not paths, to their contents. With the error_code form, a missing
// directory yields an empty map instead of throwing.
std::map<std::string, std::string> filesIn(const std::string& dir) {
    std::map<std::string, std::string> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(dir, error)) {
        found[entry.path().filename().string()] = readFile(entry.path().string());
    }
    return found;
}

// Every port comes from freePort so that tests running side by side do not collide.
// rtp.port.playback copies playback.port.rtp, so it has to be set after it. The log, stream and
// talk paths all sit inside the given directory.
Settings::Settings(const std::string& dir) : _dir(dir) {
    set("base:redis.ip", "");
    set("base:redis.port", "6379");
    set("base:h7.ip", "127.0.0.1");
    set("base:h7.port", std::to_string(freePort()));
    set("base:rtp.ip", "127.0.0.1");
    set("base:playback.port.rtp", std::to_string(freePort()));
    set("base:playback.port.web", std::to_string(freePort()));
    set("base:playback.port.info", std::to_string(freePort()));
    set("base:playback.port.app", std::to_string(freePort()));
    set("base:rtp.port.playback", get("base:playback.port.rtp"));
    set("setting:log.level", "0");
    set("setting:log.dir", dir + "/log");
    set("setting:stream.dir", dir + "/data/");
    set("setting:savetalk.path", dir + "/talk/");
}

// Splits the key at its first colon into section and name, so "base:h7.port" sets name "h7.port"
// in section "base". With no colon, find gives npos, npos + 1 wraps to 0, and the whole key serves
// as both section and name.
Settings& Settings::set(const std::string& key, const std::string& value) {
    size_t colon = key.find(':');
    _sections[key.substr(0, colon)][key.substr(colon + 1)] = value;
    return *this;
}

// operator[] creates the section when it is missing, so erasing from an unknown section leaves an
// empty section, which text() still prints as a header.
Settings& Settings::erase(const std::string& key) {
    size_t colon = key.find(':');
    _sections[key.substr(0, colon)].erase(key.substr(colon + 1));
    return *this;
}

// Returns "" both for a missing section or name and for a value set to "", so callers cannot tell
// those cases apart.
std::string Settings::get(const std::string& key) const {
    size_t colon = key.find(':');
    auto section = _sections.find(key.substr(0, colon));
    if (section == _sections.end()) return "";
    auto value = section->second.find(key.substr(colon + 1));
    return value == section->second.end() ? "" : value->second;
}

// Writes each section as a "[section]" header followed by one "name = value" line per entry.
std::string Settings::text() const {
    std::string text;
    for (const auto& section : _sections) {
        text += "[" + section.first + "]\n";
        for (const auto& entry : section.second) text += entry.first + " = " + entry.second + "\n";
    }
    return text;
}

// Returns the full path so that it can be passed straight to the binary as its settings argument.
std::string Settings::write(const std::string& name) const {
    std::string path = _dir + "/" + name;
    writeFile(path, text());
    return path;
}

// The pipes carry O_CLOEXEC so that the child's spare copies of them close at exec. dup2 clears
// that flag on fds 1 and 2, so those stay open in the child.
Process::Process(const std::vector<std::string>& args, const std::string& workDir) {
    int outPipe[2];
    int errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return;
    _pid = fork();
    if (_pid == 0) {
        dup2(outPipe[1], STDOUT_FILENO);
        dup2(errPipe[1], STDERR_FILENO);
        // Exit code 127 marks a failed chdir or exec, and _exit skips the parent's atexit handlers
        // and stdio buffers copied by fork.
        if (chdir(workDir.c_str()) != 0) _exit(127);
        std::vector<char*> argv;
        for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        // execv does no PATH search, so args[0] must be a usable path. The const_cast is harmless
        // because exec does not write to argv.
        execv(argv[0], argv.data());
        _exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    // Each pump owns its read end and closes it at EOF. The parent closed the write ends above so
    // that EOF arrives once the child and its heirs close theirs.
    _outThread = std::thread([this, fd = outPipe[0]] { pump(fd, _out); });
    _errThread = std::thread([this, fd = errPipe[0]] { pump(fd, _err); });
}

// Runs the binary with the settings file path as its only argument.
std::unique_ptr<Process> Process::service(const std::string& settingsPath, const std::string& workDir) {
    return std::make_unique<Process>(std::vector<std::string>{ORVANTA_BIN, settingsPath}, workDir);
}

// Kills only a child that has not yet been reaped, then reaps it. Joining the pumps waits for EOF
// on both pipes, so the captured output is complete afterwards.
Process::~Process() {
    if (_pid > 0 && !_ended) {
        kill(_pid, SIGKILL);
        wait(Millis(10000));
    }
    if (_outThread.joinable()) _outThread.join();
    if (_errThread.joinable()) _errThread.join();
}

// Reads until EOF or an error. Each chunk is appended under _mutex, and notify_all wakes every
// waitFor and waitForCount.
void Process::pump(int fd, std::string& sink) {
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n <= 0) break;
        std::lock_guard<std::mutex> lock(_mutex);
        sink.append(buffer, static_cast<size_t>(n));
        _changed.notify_all();
    }
    ::close(fd);
}

std::string Process::out() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _out;
}

std::string Process::err() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _err;
}

// wait_for checks the predicate before it sleeps, so text that is already there returns true at
// once. A false result means the text was still missing at the timeout. sink refers to _out or
// _err and is read only under the lock.
bool Process::waitFor(const std::string& sink, const std::string& text, Millis timeout) const {
    std::unique_lock<std::mutex> lock(_mutex);
    return _changed.wait_for(lock, timeout, [&] { return sink.find(text) != std::string::npos; });
}

bool Process::waitOut(const std::string& text, Millis timeout) const { return waitFor(_out, text, timeout); }

bool Process::waitErr(const std::string& text, Millis timeout) const { return waitFor(_err, text, timeout); }

// Counts non-overlapping matches by resuming after each one, so "aaaa" holds "aa" twice, not three
// times.
int countIn(const std::string& haystack, const std::string& text) {
    int count = 0;
    for (size_t at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + text.size())) {
        ++count;
    }
    return count;
}

int Process::countOut(const std::string& text) const { return countIn(out(), text); }

int Process::countErr(const std::string& text) const { return countIn(err(), text); }

// Works like waitFor but waits until at least count occurrences exist, recounting the whole sink
// after each pumped chunk.
bool Process::waitForCount(const std::string& sink, const std::string& text, int count, Millis timeout) const {
    std::unique_lock<std::mutex> lock(_mutex);
    return _changed.wait_for(lock, timeout, [&] { return countIn(sink, text) >= count; });
}

bool Process::waitOutCount(const std::string& text, int count, Millis timeout) const {
    return waitForCount(_out, text, count, timeout);
}

bool Process::waitErrCount(const std::string& text, int count, Millis timeout) const {
    return waitForCount(_err, text, count, timeout);
}

// Does nothing when no child was forked.
void Process::signal(int sig) const {
    if (_pid > 0) kill(_pid, sig);
}

// Polls waitpid without blocking every 10 ms until the deadline. A normal exit gives its code, and
// death by a signal gives 128 plus the signal number, so SIGKILL (9) gives 137. The result is
// cached, because a reaped pid cannot be waited for again. It returns -1 on timeout or when there
// is no child.
int Process::wait(Millis timeout) {
    if (_ended) return _status;
    if (_pid <= 0) return -1;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t done = waitpid(_pid, &status, WNOHANG);
        if (done == _pid) {
            _ended = true;
            _status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            if (_outThread.joinable()) _outThread.join();
            if (_errThread.joinable()) _errThread.join();
            return _status;
        }
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(Millis(10));
    }
}

bool Process::running() {
    if (_ended || _pid <= 0) return false;
    // A zero timeout makes wait do a single waitpid check, which also reaps a child that has just
    // exited.
    return wait(Millis(0)) == -1;
}

// Uses a fresh probe for each attempt, allows up to 200 ms per connect and pauses 20 ms between
// attempts. The probe closes when it leaves scope.
bool waitForPort(int port, Millis timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        TcpClient probe;
        if (probe.connect(port, Millis(200))) return true;
        std::this_thread::sleep_for(Millis(20));
    }
    return false;
}

// Finds the IPv4 TCP sockets that pid is listening on. Each "socket:[N]" link under /proc/pid/fd
// gives inode N: substr(8, size - 9) drops the prefix and the closing bracket. Rows of
// /proc/pid/net/tcp are kept only when their state is 0A (listening) and their inode is one of
// those.
std::vector<std::string> listeningAddresses(pid_t pid) {
    std::set<std::string> inodes;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::string target = fs::read_symlink(entry.path(), error).string();
        if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
    }
    std::vector<std::string> found;
    std::istringstream table(readFile("/proc/" + std::to_string(pid) + "/net/tcp"));
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (state != "0A" || inodes.count(inode) == 0) continue;
        // Address and port in hexadecimal; the address in host byte order.
        in_addr address{static_cast<in_addr_t>(std::stoul(local.substr(0, 8), nullptr, 16))};
        char text[INET_ADDRSTRLEN] = {0};
        inet_ntop(AF_INET, &address, text, sizeof(text));
        found.push_back(std::string(text) + ":" + std::to_string(std::stoul(local.substr(9), nullptr, 16)));
    }
    // Sorting makes the result comparable without regard to the table's row order.
    std::sort(found.begin(), found.end());
    return found;
}

// Raises only the soft limit and only up to the hard limit, and never lowers it. It returns true
// when the soft limit is already high enough, and false when the hard limit is too low or a call
// fails.
bool raiseOpenFileLimit(size_t needed) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_cur >= needed) return true;
    if (limit.rlim_max < needed) return false;
    limit.rlim_cur = needed;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

TcpClient::~TcpClient() { close(); }

// Leaving the source at -1 keeps its destructor from closing the moved-out socket.
TcpClient::TcpClient(TcpClient&& other) noexcept : _fd(other._fd) { other._fd = -1; }

// The self-check stops close() from shutting the very socket that is about to be kept.
TcpClient& TcpClient::operator=(TcpClient&& other) noexcept {
    if (this != &other) {
        close();
        _fd = other._fd;
        other._fd = -1;
    }
    return *this;
}

namespace {

// A connection to a loopback port nobody listens on can meet itself when the
// kernel picks that same port as its source: then it is no connection at all.
bool connectedToItself(int fd) {
    // Compares ports and addresses as stored, both in network order. If either lookup fails, the
    // socket counts as not connected to itself.
    sockaddr_in local{}, peer{};
    socklen_t localLength = sizeof(local), peerLength = sizeof(peer);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0) return false;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) return false;
    return local.sin_port == peer.sin_port && local.sin_addr.s_addr == peer.sin_addr.s_addr;
}

}  // namespace

// Closes any earlier socket first. Non-blocking mode lets poll bound the connect by timeout, and
// SO_ERROR then tells whether it succeeded. An immediate success, which happens on loopback, skips
// the poll, and any other errno fails.
bool TcpClient::connect(int port, Millis timeout, const std::string& ip) {
    close();
    _fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) {
        close();
        return false;
    }
    addr.sin_port = htons(static_cast<uint16_t>(port));
    int flags = fcntl(_fd, F_GETFL);
    fcntl(_fd, F_SETFL, flags | O_NONBLOCK);
    int result = ::connect(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    if (result != 0 && errno == EINPROGRESS) {
        pollfd p{_fd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof(error);
        if (poll(&p, 1, static_cast<int>(timeout.count())) == 1 &&
            getsockopt(_fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
            result = 0;
        }
    }
    if (result != 0 || connectedToItself(_fd)) {
        close();
        return false;
    }
    // Restores the original flags so that later send and recv calls block. TCP_NODELAY sends small
    // frames without waiting to gather more.
    fcntl(_fd, F_SETFL, flags);
    int one = 1;
    setsockopt(_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    return true;
}

// Loops over partial sends. MSG_NOSIGNAL turns a write to a closed peer into an error instead of a
// SIGPIPE that would end the test process. It returns false on error or on a zero-byte send.
bool TcpClient::send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// One deadline covers all reads. Each recv asks only for the bytes still missing, so nothing past
// n is taken from the socket. It returns fewer than n bytes on timeout, EOF or error, and "" at
// once when n is 0.
std::string TcpClient::recvExact(size_t n, Millis timeout) {
    std::string data;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[65536];
    while (data.size() < n) {
        auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        pollfd p{_fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) != 1) break;
        ssize_t got = ::recv(_fd, buffer, std::min(sizeof(buffer), n - data.size()), 0);
        if (got <= 0) break;
        data.append(buffer, static_cast<size_t>(got));
    }
    return data;
}

// Makes one recv of up to 64 KiB. A timeout, EOF and an error all give "", with nothing to tell
// them apart.
std::string TcpClient::recvSome(Millis timeout) {
    pollfd p{_fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return "";
    char buffer[65536];
    ssize_t got = ::recv(_fd, buffer, sizeof(buffer), 0);
    return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : "";
}

bool TcpClient::waitClosed(Millis timeout) {
    std::string discarded;
    return recvUntilClosed(discarded, timeout);
}

// Appends to data without clearing it. recv returning 0 (EOF) or an error counts as closed and
// gives true, while a timeout gives false. poll also reports a hang-up or error as readable, so
// those reach recv too.
bool TcpClient::recvUntilClosed(std::string& data, Millis timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[65536];
    for (;;) {
        auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        pollfd p{_fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left)) != 1) return false;
        ssize_t got = ::recv(_fd, buffer, sizeof(buffer), 0);
        if (got <= 0) return true;
        data.append(buffer, static_cast<size_t>(got));
    }
}

// Half-closes: the peer sees EOF while this side can still read its replies.
void TcpClient::shutdownWrite() {
    if (_fd >= 0) ::shutdown(_fd, SHUT_WR);
}

int TcpClient::localPort() const {
    if (_fd < 0) return 0;
    sockaddr_in addr{};
    socklen_t length = sizeof(addr);
    if (getsockname(_fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) return 0;
    return ntohs(addr.sin_port);
}

// MSG_DONTWAIT drains only what is already queued. It stops at EAGAIN, EOF or error, so it may
// return "".
std::string TcpClient::recvAvailable() {
    std::string data;
    char buffer[65536];
    for (;;) {
        ssize_t got = ::recv(_fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (got <= 0) break;
        data.append(buffer, static_cast<size_t>(got));
    }
    return data;
}

// A linger of zero seconds makes close send RST instead of FIN and discard unsent data.
void TcpClient::reset() {
    if (_fd < 0) return;
    linger option{1, 0};
    setsockopt(_fd, SOL_SOCKET, SO_LINGER, &option, sizeof(option));
    close();
}

// Safe to call repeatedly, since _fd is -1 after the first close.
void TcpClient::close() {
    if (_fd >= 0) ::close(_fd);
    _fd = -1;
}

// Listens on a kernel-chosen loopback port with a backlog of 128 and reads the port back for
// port().
TcpServer::TcpServer() {
    _fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(_fd, 128);
    socklen_t length = sizeof(addr);
    getsockname(_fd, reinterpret_cast<sockaddr*>(&addr), &length);
    _port = ntohs(addr.sin_port);
}

TcpServer::~TcpServer() {
    if (_fd >= 0) ::close(_fd);
}

// On timeout it returns a TcpClient with no socket. accept4 sets close-on-exec so that children
// started by Process do not inherit the connection. The accepted socket blocks.
TcpClient TcpServer::accept(Millis timeout) {
    pollfd p{_fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return TcpClient();
    int fd = ::accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC);
    return TcpClient(fd);
}

// Flushes the C++ streams and the C stdio buffers, so that buffered text reaches the fd before a
// redirect changes where it points.
static void flushStdio() {
    std::cout.flush();
    std::cerr.flush();
    fflush(stdout);
    fflush(stderr);
}

// Flushing first keeps earlier output away from the capture. The temp file is unlinked at once, so
// it disappears on close while _file keeps it readable. _saved holds the original target for the
// destructor.
CaptureFd::CaptureFd(int fd) : _fd(fd) {
    flushStdio();
    char pattern[] = "/tmp/orvtest-capture-XXXXXX";
    _file = mkstemp(pattern);
    if (_file < 0) return;
    unlink(pattern);
    _saved = dup(fd);
    dup2(_file, fd);
}

// Flushes so that pending output lands in the capture before the original fd comes back.
CaptureFd::~CaptureFd() {
    flushStdio();
    if (_saved >= 0) {
        dup2(_saved, _fd);
        ::close(_saved);
    }
    if (_file >= 0) ::close(_file);
}

// pread reads from offset 0 without moving the file offset shared with the redirected fd, so
// text() can be called again while writing goes on.
std::string CaptureFd::text() const {
    flushStdio();
    std::string text;
    char buffer[4096];
    off_t offset = 0;
    for (;;) {
        ssize_t n = pread(_file, buffer, sizeof(buffer), offset);
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
        offset += n;
    }
    return text;
}

// Formats when in the local time zone with strftime into a buffer of 64 bytes.
std::string localTime(const char* format, time_t when) {
    struct tm local;
    localtime_r(&when, &local);
    char text[64];
    strftime(text, sizeof(text), format, &local);
    return text;
}

// Puts a backslash before each extended-regex metacharacter, so "a.b(c)" becomes "a\.b\(c\)". The
// '\0' test is needed because strchr would match the string's own terminator.
std::string escapeRe(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        if (c != '\0' && strchr(".[]{}()*+?^$|\\", c) != nullptr) escaped += '\\';
        escaped += c;
    }
    return escaped;
}

// Matches three dash-separated pairs of digits, a space, then hh:mm:ss with a three-digit
// fraction.
const char* const kStampRe = "[0-9]{2}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}";

// Builds a regex for one coloured log line. File and function are escaped as literals, while
// messageRe, lineRe and stampRe are used as regex. Level 'E', file "a.cpp", function "run" give
// "ESC\[31mE <stamp> \[a\.cpp:<lineRe>\] run\(\): >>>> ESC\[0m<messageRe>". 'W' uses 33, and any
// other level uses 0 with no reset.
std::string logLineRe(char level, const std::string& file, const std::string& function,
                      const std::string& messageRe, const std::string& lineRe, const std::string& stampRe) {
    std::string colour = level == 'E' ? "31" : level == 'W' ? "33" : "0";
    std::string reset = level == 'E' || level == 'W' ? "\x1b\\[0m" : "";
    return "\x1b\\[" + colour + "m" + level + " " + stampRe + " \\[" + escapeRe(file) + ":" + lineRe + "\\] " +
           escapeRe(function) + "\\(\\): >>>> " + reset + messageRe;
}

// Prefixes a 4-byte big-endian length, so "abc" becomes bytes 00 00 00 03 followed by "abc".
std::string frame(const std::string& body) {
    uint32_t length = htonl(static_cast<uint32_t>(body.size()));
    return std::string(reinterpret_cast<const char*>(&length), 4) + body;
}

// Each of the two reads gets the full timeout. A short header gives "", and a short body comes
// back truncated. An empty frame also gives "".
std::string readFrame(TcpClient& client, Millis timeout) {
    std::string head = client.recvExact(4, timeout);
    if (head.size() != 4) return "";
    uint32_t length = (static_cast<uint8_t>(head[0]) << 24) | (static_cast<uint8_t>(head[1]) << 16) |
                      (static_cast<uint8_t>(head[2]) << 8) | static_cast<uint8_t>(head[3]);
    return client.recvExact(length, timeout);
}

// Tees stdout and stderr: each captured chunk is also passed on to the original fd, so it still
// appears.
OutputCapture::OutputCapture() {
    start(_out, STDOUT_FILENO);
    start(_err, STDERR_FILENO);
}

OutputCapture::~OutputCapture() {
    stop(_out);
    stop(_err);
}

// Flushes stdio so that text written before capture does not arrive through the pipe. The saved
// copy is close-on-exec. Closing ends[1] after dup2 leaves fd as the only writer, which stop
// relies on to get EOF.
void OutputCapture::start(Stream& stream, int fd) {
    int ends[2];
    fflush(fd == STDOUT_FILENO ? stdout : stderr);
    if (pipe2(ends, O_CLOEXEC) != 0) return;
    stream.fd = fd;
    stream.saved = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    dup2(ends[1], fd);
    ::close(ends[1]);
    // The thread holds a reference to the stream member and to this, so the OutputCapture has to
    // stay in place until stop has joined it.
    stream.pump = std::thread([this, &stream, in = ends[0]] {
        char buffer[65536];
        for (;;) {
            ssize_t n = ::read(in, buffer, sizeof(buffer));
            if (n <= 0) break;
            ssize_t ignored = ::write(stream.saved, buffer, static_cast<size_t>(n));
            (void)ignored;
            std::lock_guard<std::mutex> lock(_mutex);
            stream.text.append(buffer, static_cast<size_t>(n));
            _changed.notify_all();
        }
        ::close(in);
    });
}

void OutputCapture::stop(Stream& stream) {
    if (stream.saved < 0) return;
    fflush(stream.fd == STDOUT_FILENO ? stdout : stderr);
    // Puts the original back, which closes the pipe's last writer: the pump
    // passes on what is left and ends.
    dup2(stream.saved, stream.fd);
    // The join comes before closing saved, because the pump writes each chunk to saved. Resetting
    // saved to -1 makes a second stop do nothing.
    if (stream.pump.joinable()) stream.pump.join();
    ::close(stream.saved);
    stream.saved = -1;
}

std::string OutputCapture::out() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _out.text;
}

std::string OutputCapture::err() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _err.text;
}

// Waits under _mutex until text occurs at least count times in the stream, and returns false if
// the timeout comes first.
bool OutputCapture::waitFor(const Stream& stream, const std::string& text, Millis timeout, int count) const {
    std::unique_lock<std::mutex> lock(_mutex);
    return _changed.wait_for(lock, timeout, [&] { return countIn(stream.text, text) >= count; });
}

bool OutputCapture::waitOut(const std::string& text, Millis timeout, int count) const {
    return waitFor(_out, text, timeout, count);
}

bool OutputCapture::waitErr(const std::string& text, Millis timeout, int count) const {
    return waitFor(_err, text, timeout, count);
}

int OutputCapture::countOut(const std::string& text) const { return countIn(out(), text); }

int OutputCapture::countErr(const std::string& text) const { return countIn(err(), text); }

// Searches PATH, then /usr/sbin and /usr/bin, and returns the first executable candidate. Empty
// PATH entries are skipped rather than taken as the current directory. It returns "" when nothing
// is found.
std::string findProgram(const std::string& name) {
    const char* path = getenv("PATH");
    std::string dirs = std::string(path ? path : "") + ":/usr/sbin:/usr/bin";
    std::stringstream list(dirs);
    std::string dir;
    while (std::getline(list, dir, ':')) {
        if (dir.empty()) continue;
        std::string candidate = dir + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

// Encodes args as a RESP array of bulk strings, so {"GET","k"} becomes
// "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n". The lengths count bytes, so arguments may hold any bytes.
std::string redisCommand(const std::vector<std::string>& args) {
    std::string command = "*" + std::to_string(args.size()) + "\r\n";
    for (const auto& arg : args) command += "$" + std::to_string(arg.size()) + "\r\n" + arg + "\r\n";
    return command;
}

// Reads one byte at a time so that bytes after CRLF, which belong to the next reply, stay in the
// socket. Each byte gets the full timeout.
static std::string readLine(TcpClient& client, Millis timeout) {
    std::string line;
    while (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0) {
        std::string byte = client.recvExact(1, timeout);
        if (byte.empty()) return "";
        line += byte;
    }
    return line;
}

// Returns the raw reply with its CRLFs. "$3\r\n" reads three bytes plus CRLF for "$3\r\nfoo\r\n".
// "$-1\r\n" and "*-1\r\n" come back as the head line alone, and an array head recurses once per
// element. Simple, error and integer replies are just their line. Any short read gives "".
std::string readRedisReply(TcpClient& client, Millis timeout) {
    std::string head = readLine(client, timeout);
    if (head.empty()) return "";
    long count = std::atol(head.c_str() + 1);
    if (head[0] == '$' && count >= 0) {
        std::string body = client.recvExact(static_cast<size_t>(count) + 2, timeout);
        return body.size() == static_cast<size_t>(count) + 2 ? head + body : "";
    }
    if (head[0] != '*') return head;
    std::string reply = head;
    for (long i = 0; i < count; ++i) {
        std::string element = readRedisReply(client, timeout);
        if (element.empty()) return "";
        reply += element;
    }
    return reply;
}

// Does nothing when redis-server is not found. Otherwise it runs on a free loopback port with a
// password, no snapshots and no append-only file, working in dir. _running records whether the
// port accepted a connection.
RedisServer::RedisServer(const std::string& password, const std::string& dir) : _password(password) {
    std::string program = findProgram("redis-server");
    if (program.empty()) return;
    _port = freePort();
    _process = std::make_unique<Process>(
        std::vector<std::string>{program, "--port", std::to_string(_port), "--bind", "127.0.0.1", "--requirepass",
                                 password, "--save", "", "--appendonly", "no", "--dir", dir},
        dir);
    _running = waitForPort(_port);
}

// Opens a new connection for each call and sends AUTH, SELECT and the command in one send. Both of
// the first replies must be +OK, and the third is returned raw. Any failure gives "".
std::string RedisServer::query(const std::vector<std::string>& args, int db) {
    TcpClient client;
    if (!client.connect(_port)) return "";
    client.send(redisCommand({"AUTH", _password}) + redisCommand({"SELECT", std::to_string(db)}) +
                redisCommand(args));
    if (readRedisReply(client) != "+OK\r\n" || readRedisReply(client) != "+OK\r\n") return "";
    return readRedisReply(client);
}

// cJSON_Parse gives null for invalid text. cJSON_Delete accepts null, and at() then finds nothing.
Json::Json(const std::string& text) : _root(cJSON_Parse(text.c_str())) {}

Json::~Json() { cJSON_Delete(_root); }

// Looks up keys case-sensitively. A missing key or a value that is not an object along the way
// gives nullptr, and an empty path gives the root.
const cJSON* Json::at(std::initializer_list<const char*> path) const {
    const cJSON* item = _root;
    for (const char* key : path) {
        if (!cJSON_IsObject(item)) return nullptr;
        item = cJSON_GetObjectItemCaseSensitive(item, key);
    }
    return item;
}

// Gives -1 when msgID is missing or not a number.
int Json::msgID() const {
    const cJSON* id = at({"data", "msgHead", "msgID"});
    return cJSON_IsNumber(id) ? id->valueint : -1;
}

// Numbers are printed with no decimals, so 7 gives "7" and 3.6 gives "4". "<absent>" covers
// missing members and other types, which keeps them apart from an empty string.
std::string Json::body(const char* key) const {
    const cJSON* item = at({"data", "msgBody", key});
    if (cJSON_IsString(item)) return item->valuestring;
    if (cJSON_IsNumber(item)) {
        char text[64];
        snprintf(text, sizeof(text), "%.0f", item->valuedouble);
        return text;
    }
    return "<absent>";
}

// bodyMembers is inserted as raw JSON: (5, "\"a\":1") gives
// {"data":{"msgHead":{"msgID":5},"msgBody":{"a":1}}}.
std::string infoCommand(int msgID, const std::string& bodyMembers) {
    return "{\"data\":{\"msgHead\":{\"msgID\":" + std::to_string(msgID) + "},\"msgBody\":{" + bodyMembers + "}}}";
}

// Discards frames with other IDs. Each readFrame gets only the time left, and an empty frame or a
// failed read ends the search with "".
std::string readFrameWithID(TcpClient& client, int msgID, Millis timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return "";
        std::string text = readFrame(client, left);
        if (text.empty()) return "";
        if (Json(text).msgID() == msgID) return text;
    }
}

// Counts lines that contain every part. An empty parts list counts every line.
int countLines(const std::string& output, std::initializer_list<std::string> parts) {
    int count = 0;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        bool all = true;
        for (const auto& part : parts) all = all && line.find(part) != std::string::npos;
        if (all) ++count;
    }
    return count;
}

// Marks are tried in list order, not by where they appear, and the whole line around the first hit
// is returned. With no newline after the hit, find gives npos and substr runs to the end.
std::string sanitizerReport(const std::string& output) {
    for (const char* mark : {"ERROR: AddressSanitizer", "LeakSanitizer", "runtime error:"}) {
        size_t at = output.find(mark);
        if (at == std::string::npos) continue;
        size_t start = output.rfind('\n', at);
        start = start == std::string::npos ? 0 : start + 1;
        return output.substr(start, output.find('\n', at) - start);
    }
    return "";
}

// Points h7 at the upstream server's port, replacing the freePort value set by Settings.
Service::Service() : settings(dir.path()) { settings.set("base:h7.port", std::to_string(upstream.port())); }

// The settings file and the working directory both live in the temp directory.
void Service::start() { process = Process::service(settings.write(), dir.path()); }

// Retries until the deadline, but gives up at once if the service process has already exited.
bool Service::connectInfo(TcpClient& client, Millis timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (client.connect(infoPort(), Millis(500))) return true;
        if (process && !process->running()) return false;
        std::this_thread::sleep_for(Millis(10));
    }
    return false;
}

// The tag goes into the JSON unescaped. The call waits for the frame's text to show up on stderr
// after "fail parse command:", and when debugPasses is set, also on stdout after
// "executeQORACommand:".
bool Service::markLogs(TcpClient& info, const std::string& tag, bool debugPasses) {
    std::string text = "{\"mark\":\"" + tag + "\"}";
    if (!process || !info.send(frame(text))) return false;
    if (!process->waitErr("fail parse command:" + text + "\n")) return false;
    return !debugPasses || process->waitOut("executeQORACommand:" + text + "\n");
}

// Sends SIGTERM only to a live process and returns wait's status, -1 on timeout. The non-fatal
// EXPECT fails the test if stderr holds a sanitizer report.
int endWithSigterm(Process& process, Millis timeout) {
    if (process.running()) process.signal(SIGTERM);
    int status = process.wait(timeout);
    EXPECT_EQ(sanitizerReport(process.err()), "");
    return status;
}

int Service::stop(Millis timeout) {
    if (!process) return -1;
    return endWithSigterm(*process, timeout);
}

// Success needs both the connection and a non-empty first frame from the service.
bool ServiceTest::startWithClient() {
    service.start();
    return service.connectInfo(client) && !readFrame(client).empty();
}

// A test passes only if the service, stopped by SIGTERM, exits with status 1. Its stderr is
// printed on mismatch.
void ServiceTest::TearDown() {
    if (!service.process) return;
    int status = service.stop();
    EXPECT_EQ(status, 1) << "stderr:\n" << service.process->err();
}

namespace {

// A parsed message with its msgHead and msgBody, each null when absent.
struct ParsedMessage {
    // cJSON_GetObjectItem returns null for a null object, so invalid JSON gives null head and
    // body. Unlike Json::at, this lookup ignores case.
    explicit ParsedMessage(const std::string& json) : root(cJSON_Parse(json.c_str())) {
        cJSON* data = cJSON_GetObjectItem(root, "data");
        head = cJSON_GetObjectItem(data, "msgHead");
        body = cJSON_GetObjectItem(data, "msgBody");
    }
    ~ParsedMessage() { cJSON_Delete(root); }
    // Copying is disabled so that root is deleted exactly once.
    ParsedMessage(const ParsedMessage&) = delete;
    ParsedMessage& operator=(const ParsedMessage&) = delete;

    cJSON* root;
    cJSON* head = nullptr;
    cJSON* body = nullptr;
};

// Whole numbers print without a fraction (42.0 gives "42"), while other numbers get
// std::to_string's six decimals (2.5 gives "2.500000"). Null and other types give "".
std::string valueText(const cJSON* item) {
    if (item == nullptr) return "";
    if (cJSON_IsString(item)) return item->valuestring;
    if (!cJSON_IsNumber(item)) return "";
    double value = item->valuedouble;
    if (std::floor(value) == value) return std::to_string(static_cast<long long>(value));
    return std::to_string(value);
}

}  // namespace

int messageID(const std::string& json) {
    ParsedMessage message(json);
    cJSON* id = cJSON_GetObjectItem(message.head, "msgID");
    return cJSON_IsNumber(id) ? id->valueint : -1;
}

std::string bodyField(const std::string& json, const std::string& key) {
    ParsedMessage message(json);
    return valueText(cJSON_GetObjectItem(message.body, key.c_str()));
}

// The closure copies msgID and fields. Each field must equal bodyField's text exactly, and an
// empty map checks the ID alone. Each call parses the JSON once for the ID and once per field.
MessageMatch isMessage(int msgID, const std::map<std::string, std::string>& fields) {
    return [msgID, fields](const std::string& json) {
        if (messageID(json) != msgID) return false;
        for (const auto& field : fields) {
            if (bodyField(json, field.first) != field.second) return false;
        }
        return true;
    };
}

// Retries 200 ms connects with 20 ms pauses until the deadline.
bool InfoClient::connect(int port, Millis timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (_client.connect(port, Millis(200))) return true;
        std::this_thread::sleep_for(Millis(20));
    }
    return false;
}

bool InfoClient::command(const std::string& json) { return _client.send(frame(json)); }

// Appends what arrives and splits off every complete frame. A partial frame waits in _pending, so
// 00 00 00 02 'h' 'i' 00 yields "hi" and keeps one byte. It returns false when nothing was read,
// whether from timeout or a closed connection.
bool InfoClient::readMore(Millis timeout) {
    std::string bytes = _client.recvSome(timeout);
    if (bytes.empty()) return false;
    _pending += bytes;
    while (_pending.size() >= 4) {
        uint32_t length = (static_cast<uint32_t>(static_cast<uint8_t>(_pending[0])) << 24) |
                          (static_cast<uint32_t>(static_cast<uint8_t>(_pending[1])) << 16) |
                          (static_cast<uint32_t>(static_cast<uint8_t>(_pending[2])) << 8) |
                          static_cast<uint32_t>(static_cast<uint8_t>(_pending[3]));
        // The loop condition guarantees at least 4 bytes, so the subtraction cannot wrap.
        if (_pending.size() - 4 < length) break;
        _messages.push_back(_pending.substr(4, length));
        _pending.erase(0, 4 + static_cast<size_t>(length));
    }
    return true;
}

// Scans from index from and keeps every message, so a later call with the same start can return
// the same message again. It returns "" at the deadline.
std::string InfoClient::waitFor(const MessageMatch& match, Millis timeout, size_t from) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t checked = from;
    for (;;) {
        for (; checked < _messages.size(); ++checked) {
            if (match(_messages[checked])) return _messages[checked];
        }
        auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return "";
        // A closed connection reads nothing at once: do not spin on it.
        if (!readMore(left)) std::this_thread::sleep_for(Millis(5));
    }
}

// Looks only at messages already read and does not read more.
std::vector<std::string> InfoClient::received(const MessageMatch& match) const {
    std::vector<std::string> found;
    for (const auto& message : _messages) {
        if (match(message)) found.push_back(message);
    }
    return found;
}

// runOnce blocks until some event happens. The 1 ms repeating ticker makes sure it returns often
// enough for the deadline to be checked. Closing the ticker and then runNoWait lets its close
// finish before returning.
bool runUntil(uvw::Loop& loop, const std::function<bool()>& done, Millis timeout) {
    if (done()) return true;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The ticker wakes the loop when nothing else does.
    auto ticker = loop.resource<uvw::TimerHandle>();
    ticker->start(1, 1);
    bool met = false;
    while (!met && std::chrono::steady_clock::now() < deadline) {
        loop.runOnce();
        met = done();
    }
    ticker->close();
    loop.runNoWait();
    return met;
}

// Runs the loop until the one-shot timer fires after duration. The timer closes itself, and
// runNoWait completes that close before the captured flag goes out of scope.
void runFor(uvw::Loop& loop, Millis duration) {
    bool fired = false;
    auto timer = loop.resource<uvw::TimerHandle>();
    timer->once<uvw::TimerEvent>([&fired](uvw::TimerEvent&, uvw::TimerHandle& handle) {
        fired = true;
        handle.close();
    });
    timer->start(static_cast<uvw::TimerHandle::Time>(duration.count()), 0);
    while (!fired) loop.runOnce();
    loop.runNoWait();
}

// Closes only TCP and timer handles and skips those already closing. run then processes the
// closes, and the result is true when no handles remain active.
bool closeAllAndDrain(uvw::Loop& loop) {
    uv_walk(
        loop.raw(),
        [](uv_handle_t* raw, void*) {
            if (uv_is_closing(raw)) return;
            // Every handle on a test loop is a wrapper handle: close it through
            // the wrapper so that it releases itself.
            if (raw->type == UV_TCP) {
                static_cast<uvw::Handle<uvw::TCPHandle, uv_tcp_t>*>(raw->data)->close();
            } else if (raw->type == UV_TIMER) {
                static_cast<uvw::Handle<uvw::TimerHandle, uv_timer_t>*>(raw->data)->close();
            }
        },
        nullptr);
    loop.run();
    return !loop.alive();
}

// Saves the singleton's stream directory and read-buffer limit, then points them at this object's
// temp directory and a fixed limit. The destructor puts the saved values back.
ConnectionSettings::ConnectionSettings()
    : _streamDir(AppSetting::Instance()->streamDir), _readbufferMax(AppSetting::Instance()->readbufferMax) {
    AppSetting::Instance()->streamDir = _dir.path() + "/data/";
    AppSetting::Instance()->readbufferMax = 1024000;
}

ConnectionSettings::~ConnectionSettings() {
    AppSetting::Instance()->streamDir = _streamDir;
    AppSetting::Instance()->readbufferMax = _readbufferMax;
}

RecordingConnection::RecordingConnection(std::shared_ptr<uvw::Loop> loop, std::shared_ptr<uvw::TCPHandle> tcp,
                                         const std::string& serviceName, Hook hook)
    : BaseProtocol(std::move(loop), tcp, serviceName), _hook(std::move(hook)) {
    // Turns on userAlloc only when a TCP handle is given.
    if (tcp) tcp->userAlloc(true);
}

// Each call of the returned factory makes a new connection on the heap with its own copy of hook.
// The caller owns the raw pointer.
std::function<orv::BaseProtocol*(std::shared_ptr<uvw::Loop>, std::shared_ptr<uvw::TCPHandle>, const std::string&)>
RecordingConnection::creator(Hook hook) {
    return [hook](std::shared_ptr<uvw::Loop> loop, std::shared_ptr<uvw::TCPHandle> tcp,
                  const std::string& name) -> orv::BaseProtocol* {
        return new RecordingConnection(std::move(loop), std::move(tcp), name, hook);
    };
}

// The event is stored before the hook runs, so the hook already sees it in events.
void RecordingConnection::record(const std::string& event) {
    events.push_back(event);
    if (_hook) _hook(*this, event);
}

int RecordingConnection::count(const std::string& event) const {
    return static_cast<int>(std::count(events.begin(), events.end(), event));
}

// Records the buffer size after each allocation so that tests can follow how it changes.
void RecordingConnection::OnAlloc(uv_buf_t* buf, int) {
    AllocReadBuffer(_readBuffer, _filled, buf);
    allocSizes.push_back(_readBuffer.size());
}

// The base handler runs first. _filled counts bytes kept in the buffer: it resets to 0 when
// consume is set and otherwise grows by len, which AllocReadBuffer receives on the next
// allocation.
void RecordingConnection::OnData(char* data, int len) {
    BaseProtocol::OnData(data, len);
    received.append(data, static_cast<size_t>(len));
    _filled = consume ? 0 : _filled + len;
    record("data");
}

void RecordingConnection::OnClose() {
    BaseProtocol::OnClose();
    record("close");
}

void RecordingConnection::OnConnection() {
    BaseProtocol::OnConnection();
    record("connect");
}

void RecordingConnection::OnWrite(const uvw::WriteEvent& event) {
    BaseProtocol::OnWrite(event);
    record("write");
}

// Error codes are stored in arrival order, one per "error" event, so the two lists stay aligned.
void RecordingConnection::OnError(const uvw::ErrorEvent& event) {
    BaseProtocol::OnError(event);
    errorCodes.push_back(event.code());
    record("error");
}

void RecordingConnection::OnEnd() {
    BaseProtocol::OnEnd();
    record("end");
}

}  // namespace orvtest
