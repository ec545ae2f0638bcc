// A name server that takes queries and never answers, and the binary run
// with it as its only resolver: a name lookup of the service then blocks a
// thread-pool thread for as long as the resolver's time-outs allow.
#pragma once

#include <memory>
#include <string>

#include "millis.h"
#include "processes.h"

namespace orvtest {

class SilentNameServer {
public:
    // Binds UDP port 53 of a loopback address of its own (needs root).
    SilentNameServer();
    ~SilentNameServer();
    SilentNameServer(const SilentNameServer&) = delete;
    SilentNameServer& operator=(const SilentNameServer&) = delete;

    bool bound() const { return _fd >= 0; }
    const std::string& address() const { return _address; }
    // resolv.conf naming this server only, with long time-outs and retries.
    std::string resolvConf() const;
    // Waits for a query to arrive.
    bool waitQuery(Millis timeout = Millis(10000));

private:
    int _fd = -1;
    std::string _address;
};

// The binary on settingsPath in a private mount namespace where
// /etc/resolv.conf is the file at resolvConfPath; nullptr when this cannot
// be arranged here (not root, no mount namespaces).
std::unique_ptr<Process> serviceWithResolvConf(const std::string& settingsPath, const std::string& workDir,
                                               const std::string& resolvConfPath);

}  // namespace orvtest
