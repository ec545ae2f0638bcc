/*
 * Sets up a DNS server that binds but never replies, and starts the service binary with only that
 * server as its resolver. SilentNameServer binds UDP port 53 on a random 127.53.x.y address, and
 * resolvConf() names it. serviceWithResolvConf() runs the binary under unshare, with that file
 * bind-mounted over /etc/resolv.conf.
 */
#include "nameserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <vector>

namespace orvtest {

namespace {

const int kAddressTries = 16;

// Runs "sh -c script resolvConf args..." in a private mount namespace with
// the file bind-mounted over /etc/resolv.conf first.
std::vector<std::string> inPrivateResolver(const std::string& resolvConfPath, const std::vector<std::string>& command) {
    // Inside the shell, $0 is resolvConfPath and "$@" is the command appended after it. The shell
    // mounts the file and then replaces itself with the command.
    std::vector<std::string> args = {findProgram("unshare"), "-m", "--propagation", "private", "/bin/sh", "-c",
                                     "mount --bind \"$0\" /etc/resolv.conf && exec \"$@\"", resolvConfPath};
    args.insert(args.end(), command.begin(), command.end());
    return args;
}

}  // namespace

SilentNameServer::SilentNameServer() {
    std::random_device seed;
    std::mt19937 pick(seed());
    // Tries up to kAddressTries random addresses, stopping at the first that binds. A failed bind
    // (address taken, or no right to port 53) moves on to the next; the last octet runs from 1 to
    // 254.
    for (int i = 0; i < kAddressTries && _fd < 0; ++i) {
        std::string address = "127.53." + std::to_string(pick() % 256) + "." + std::to_string(1 + pick() % 254);
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(53);
        inet_pton(AF_INET, address.c_str(), &local.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
            ::close(fd);
            continue;
        }
        _fd = fd;
        _address = address;
    }
}

SilentNameServer::~SilentNameServer() {
    if (_fd >= 0) ::close(_fd);
}

std::string SilentNameServer::resolvConf() const {
    return "nameserver " + _address + "\noptions timeout:30 attempts:5\n";
}

bool SilentNameServer::waitQuery(Millis timeout) {
    if (_fd < 0) return false;
    pollfd ready{_fd, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return false;
    char query[512];
    return recv(_fd, query, sizeof(query), 0) > 0;
}

std::unique_ptr<Process> serviceWithResolvConf(const std::string& settingsPath, const std::string& workDir,
                                               const std::string& resolvConfPath) {
    if (geteuid() != 0 || findProgram("unshare").empty()) return nullptr;
    // A run of /bin/true shows that the namespace and bind mount work before the real binary is
    // started.
    Process probe(inPrivateResolver(resolvConfPath, {"/bin/true"}), workDir);
    if (probe.wait() != 0) return nullptr;
    return std::make_unique<Process>(inPrivateResolver(resolvConfPath, {ORVANTA_BIN, settingsPath}), workDir);
}

}  // namespace orvtest
