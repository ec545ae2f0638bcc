/*
 * Runs the real binary for end-to-end tests. The constructor points the upstream port setting at
 * the test's silent server; start writes the settings and launches the process. markLogs syncs
 * with the logs, and stop and TearDown end the process through endWithSigterm.
 */
#include "service.h"

#include <signal.h>

#include <thread>

#include "framing.h"
#include "logmatch.h"

namespace orvtest {

Service::Service() : settings(dir.path()) { settings.set("base:h7.port", std::to_string(upstream.port())); }

void Service::start() { process = Process::service(settings.write(), dir.path()); }

bool Service::connectInfo(TcpClient& client, Millis timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // Each attempt waits at most 500 ms. A process that has already exited ends the wait
        // early.
        if (client.connect(infoPort(), Millis(500))) return true;
        if (process && !process->running()) return false;
        std::this_thread::sleep_for(Millis(10));
    }
    return false;
}

bool Service::markLogs(TcpClient& info, const std::string& tag, bool debugPasses) {
    std::string text = "{\"mark\":\"" + tag + "\"}";
    if (!process || !info.send(frame(text))) return false;
    // The service reports the unparsed mark on stderr, and with debug output also on stdout.
    // Seeing both lines means earlier lines are captured.
    if (!process->waitErr("fail parse command:" + text + "\n")) return false;
    return !debugPasses || process->waitOut("executeQORACommand:" + text + "\n");
}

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

bool ServiceTest::startWithClient() {
    service.start();
    return service.connectInfo(client) && !readFrame(client).empty();
}

void ServiceTest::TearDown() {
    if (!service.process) return;
    int status = service.stop();
    // A clean SIGTERM shutdown is expected to exit with status 1. Otherwise stderr is printed.
    EXPECT_EQ(status, 1) << "stderr:\n" << service.process->err();
}

}  // namespace orvtest
