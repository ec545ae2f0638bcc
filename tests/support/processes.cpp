/*
 * Starts test programs as child processes and reads what Linux reports about them. Settings keeps
 * a two-level map of section and key and renders it as an INI file for the service to read.
 * Process forks and execs a child whose standard output and error go to pipes. A reader thread for
 * each pipe appends to a string under one mutex and wakes a condition variable, and every wait and
 * count method blocks on that variable. wait reaps the child by polling. The free functions read
 * /proc, pidfd copies of descriptors, resource limits and PATH.
 */
#include "processes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>

#include "tcppeers.h"
#include "tempfiles.h"

namespace orvtest {

namespace fs = std::filesystem;

// Each port default gets its own freePort call. rtp.port.playback copies the value just chosen for
// playback.port.rtp, so both keys name the same port.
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

Settings& Settings::set(const std::string& key, const std::string& value) {
    // With no colon, find gives npos: the section is the whole key, and npos + 1 wraps to 0, so
    // the entry name is the whole key too. For example, "port" becomes section "port", entry
    // "port".
    size_t colon = key.find(':');
    _sections[key.substr(0, colon)][key.substr(colon + 1)] = value;
    return *this;
}

Settings& Settings::erase(const std::string& key) {
    size_t colon = key.find(':');
    _sections[key.substr(0, colon)].erase(key.substr(colon + 1));
    return *this;
}

std::string Settings::get(const std::string& key) const {
    size_t colon = key.find(':');
    auto section = _sections.find(key.substr(0, colon));
    if (section == _sections.end()) return "";
    auto value = section->second.find(key.substr(colon + 1));
    return value == section->second.end() ? "" : value->second;
}

std::string Settings::text() const {
    std::string text;
    for (const auto& section : _sections) {
        text += "[" + section.first + "]\n";
        for (const auto& entry : section.second) text += entry.first + " = " + entry.second + "\n";
    }
    return text;
}

std::string Settings::write(const std::string& name) const {
    std::string path = _dir + "/" + name;
    writeFile(path, text());
    return path;
}

Process::Process(const std::vector<std::string>& args, const std::string& workDir, Held held) {
    const bool holdOut = held != Held::Nothing;
    int outPipe[2];
    int errPipe[2];
    // On failure the constructor returns with _pid still -1, so wait gives -1, running gives false
    // and signal does nothing.
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return;
    // Shrinks the unread pipe to one page, so the child blocks on writing once a page of output is
    // waiting and the test has not read heldOut().
    if (holdOut) fcntl(outPipe[0], F_SETPIPE_SZ, static_cast<int>(sysconf(_SC_PAGESIZE)));
    _pid = fork();
    if (_pid == 0) {
        dup2(outPipe[1], STDOUT_FILENO);
        // With OutAndErr the error pipe's write end is closed on exec in the child and closed
        // below in the parent, so the error reader sees end of file at once and err() stays empty.
        dup2(held == Held::OutAndErr ? outPipe[1] : errPipe[1], STDERR_FILENO);
        // Both a failed chdir and a failed execv end the child with status 127, which wait reports
        // as such.
        if (chdir(workDir.c_str()) != 0) _exit(127);
        std::vector<char*> argv;
        for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (holdOut) {
        _heldOut = outPipe[0];
    } else {
        // The threads capture this, which is why Process cannot be copied or assigned.
        _outThread = std::thread([this, fd = outPipe[0]] { pump(fd, _out); });
    }
    _errThread = std::thread([this, fd = errPipe[0]] { pump(fd, _err); });
}

std::unique_ptr<Process> Process::service(const std::string& settingsPath, const std::string& workDir) {
    return std::make_unique<Process>(std::vector<std::string>{ORVANTA_BIN, settingsPath}, workDir);
}

std::unique_ptr<Process> Process::serviceWithHeldOut(const std::string& settingsPath, const std::string& workDir,
                                                     Held held) {
    return std::make_unique<Process>(std::vector<std::string>{ORVANTA_BIN, settingsPath}, workDir, held);
}

// A child still unreaped is killed and reaped (up to ten seconds) before the readers are joined.
// The held descriptor is closed here because no reader thread owns it.
Process::~Process() {
    if (_pid > 0 && !_ended) {
        kill(_pid, SIGKILL);
        wait(Millis(10000));
    }
    if (_outThread.joinable()) _outThread.join();
    if (_errThread.joinable()) _errThread.join();
    if (_heldOut >= 0) ::close(_heldOut);
}

// Reads until end of file or an error. Each chunk is appended under _mutex and then every waiter
// is woken, so a waiter's predicate always sees whole chunks.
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

// wait_for tests the predicate before sleeping, so text that is already captured returns true at
// once. It returns false only when the timeout passes with the text still absent.
bool Process::waitFor(const std::string& sink, const std::string& text, Millis timeout) const {
    std::unique_lock<std::mutex> lock(_mutex);
    return _changed.wait_for(lock, timeout, [&] { return sink.find(text) != std::string::npos; });
}

bool Process::waitOut(const std::string& text, Millis timeout) const { return waitFor(_out, text, timeout); }

bool Process::waitErr(const std::string& text, Millis timeout) const { return waitFor(_err, text, timeout); }

int Process::countOut(const std::string& text) const { return countIn(out(), text); }

int Process::countErr(const std::string& text) const { return countIn(err(), text); }

// Counts over the whole captured string on each wake-up, so occurrences from before the call count
// toward the total.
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

void Process::signal(int sig) const {
    if (_pid > 0) kill(_pid, sig);
}

// Polls waitpid with WNOHANG every 10 ms. After the first reap the status is cached, and later
// calls return it without waitpid. For example, an exit(1) gives 1, and death by SIGKILL (9) gives
// 137.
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
            // Joining the readers after the reap means out() and err() then hold everything the
            // pipes carried.
            if (_outThread.joinable()) _outThread.join();
            if (_errThread.joinable()) _errThread.join();
            return _status;
        }
        // On timeout the child is left running and unreaped; a later wait or the destructor can
        // still collect it.
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(Millis(10));
    }
}

bool Process::running() {
    if (_ended || _pid <= 0) return false;
    // A zero timeout makes one waitpid check, because the deadline has already passed when it is
    // first tested. A child that has just ended is reaped here.
    return wait(Millis(0)) == -1;
}

std::vector<std::string> listeningAddresses(pid_t pid) {
    std::set<std::string> inodes;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::string target = fs::read_symlink(entry.path(), error).string();
        // A link reads like "socket:[12345]". substr(8, size - 9) drops the 8-character prefix and
        // the closing bracket, leaving the inode.
        if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
    }
    std::vector<std::string> found;
    std::istringstream table(readFile("/proc/" + std::to_string(pid) + "/net/tcp"));
    std::string line;
    std::getline(table, line);  // the column names
    // Only the IPv4 table is read, so IPv6 listeners are not listed. State "0A" is TCP LISTEN, and
    // a row counts only if its inode is one of this process's own sockets.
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
    std::sort(found.begin(), found.end());
    return found;
}

int socketNoDelayOfPeer(pid_t pid, int peerPort) {
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return -2;
    int result = -1;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        // The entry name is the descriptor number in the target process, which pidfd_getfd needs.
        const int target = atoi(entry.path().filename().c_str());
        std::error_code linkError;
        if (fs::read_symlink(entry.path(), linkError).string().rfind("socket:", 0) != 0) continue;
        const int copy = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, target, 0));
        if (copy < 0) {
            // EPERM or ENOSYS means no descriptor can be copied, so the search stops with -2.
            // Other errors, such as a descriptor closed in the meantime, only skip that entry.
            if (errno == EPERM || errno == ENOSYS) result = -2;
            if (result == -2) break;
            continue;
        }
        sockaddr_in peer{};
        socklen_t length = sizeof(peer);
        int value = 0;
        socklen_t valueLength = sizeof(value);
        if (getpeername(copy, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sin_family == AF_INET &&
            ntohs(peer.sin_port) == peerPort && peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK) &&
            getsockopt(copy, IPPROTO_TCP, TCP_NODELAY, &value, &valueLength) == 0) {
            result = value != 0 ? 1 : 0;
        }
        close(copy);
        if (result >= 0) break;
    }
    close(pidfd);
    return result;
}

long residentKiB(pid_t pid) {
    std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        // The line reads like "VmRSS:     1234 kB". atol skips the spaces and stops at the next
        // one, giving 1234.
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

// Only the soft limit is raised, and never lowered. A soft limit already high enough returns true
// without a call.
bool raiseOpenFileLimit(size_t needed) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_cur >= needed) return true;
    if (limit.rlim_max < needed) return false;
    limit.rlim_cur = needed;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

std::string findProgram(const std::string& name) {
    const char* path = getenv("PATH");
    // PATH entries are tried first, then /usr/sbin and /usr/bin. Empty entries are skipped rather
    // than taken as the current directory, and the first executable match wins.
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

}  // namespace orvtest
