// The real binary under test as a GoogleTest fixture: a service on settings of
// its own, ended with SIGTERM and checked for sanitizer reports.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "millis.h"
#include "processes.h"
#include "tcppeers.h"
#include "tempfiles.h"

namespace orvtest {

// How every test that started the binary ends it: a process still running
// gets SIGTERM; returns its exit status (-1 when it did not end in time).
// The test fails on any sanitizer report in the process's standard error.
int endWithSigterm(Process& process, Millis timeout = Millis(10000));

// The real binary on settings of its own: a fresh directory, free ports.
class Service {
public:
    Service();
    TempDir dir;
    // The upstream command server the service links to at start; it accepts
    // (in the kernel backlog) and stays silent.
    TcpServer upstream;
    Settings settings;
    std::unique_ptr<Process> process;

    // Writes the settings and starts the binary on them.
    void start();
    int infoPort() const { return settings.port("base:playback.port.info"); }
    // Connects to the info port, retrying while the listener is not up yet.
    bool connectInfo(TcpClient& client, Millis timeout = Millis(10000));
    // Makes the service log a line naming tag on standard error (and, when
    // debug lines pass, on standard output) and waits for it, so that every
    // line logged before is captured when this returns true.
    bool markLogs(TcpClient& info, const std::string& tag, bool debugPasses = true);
    // Ends a running process with SIGTERM; returns the exit status.
    int stop(Millis timeout = Millis(10000));
};

// Fixture of the end-to-end tests: one service per test. Tear-down stops
// it and fails the test on any sanitizer report in its standard error.
class ServiceTest : public ::testing::Test {
protected:
    void TearDown() override;
    // Starts the service and connects `client` to its info port; true once
    // the client has read its own connect report.
    bool startWithClient();

    Service service;
    TcpClient client;
};

}  // namespace orvtest
