// The service binary (and other programs) as child processes with their
// output captured, the settings file they read, and what /proc tells of them.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "millis.h"

namespace orvtest {

// Settings file contents, by "section:key". Defaults: the Playback row on
// free ports, logs and stream dumps inside the given directory, no Redis.
class Settings {
public:
    explicit Settings(const std::string& dir);
    Settings& set(const std::string& key, const std::string& value);
    Settings& erase(const std::string& key);
    std::string get(const std::string& key) const;
    int port(const std::string& key) const { return std::stoi(get(key)); }
    std::string text() const;
    // Writes the file into dir and returns its path.
    std::string write(const std::string& name = "orvanta.ini") const;

private:
    std::string _dir;
    std::map<std::string, std::map<std::string, std::string>> _sections;
};

// What of a child's output goes to a pipe of one page that nothing reads
// until the test reads heldOut(), as a log reader that has stopped; standard
// error held goes into the same pipe, as with 2>&1.
enum class Held { Nothing, Out, OutAndErr };

// The service binary running as a child, its output captured.
class Process {
public:
    Process(const std::vector<std::string>& args, const std::string& workDir, Held held = Held::Nothing);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Starts the real binary with one settings file in workDir.
    static std::unique_ptr<Process> service(const std::string& settingsPath, const std::string& workDir);
    // The same with standard output held (see holdOut).
    static std::unique_ptr<Process> serviceWithHeldOut(const std::string& settingsPath, const std::string& workDir,
                                                       Held held = Held::Out);

    // The reading end of a held standard output; -1 when it is captured.
    int heldOut() const { return _heldOut; }

    pid_t pid() const { return _pid; }
    std::string out() const;
    std::string err() const;
    bool waitOut(const std::string& text, Millis timeout = Millis(10000)) const;
    bool waitErr(const std::string& text, Millis timeout = Millis(10000)) const;
    // Occurrences of text in the captured stream.
    int countOut(const std::string& text) const;
    int countErr(const std::string& text) const;
    // Waits until the captured stream holds text at least count times.
    bool waitOutCount(const std::string& text, int count, Millis timeout = Millis(10000)) const;
    bool waitErrCount(const std::string& text, int count, Millis timeout = Millis(10000)) const;
    void signal(int sig) const;
    // Exit status, or -1 when the process did not end in time; a process
    // ended by a signal gives 128 + the signal.
    int wait(Millis timeout = Millis(10000));
    bool running();

private:
    void pump(int fd, std::string& sink);
    bool waitFor(const std::string& sink, const std::string& text, Millis timeout) const;
    bool waitForCount(const std::string& sink, const std::string& text, int count, Millis timeout) const;

    pid_t _pid = -1;
    int _heldOut = -1;
    int _status = -1;
    bool _ended = false;
    mutable std::mutex _mutex;
    mutable std::condition_variable _changed;
    std::string _out;
    std::string _err;
    std::thread _outThread;
    std::thread _errThread;
};

// The TCP sockets a process listens on, as "address:port", sorted.
std::vector<std::string> listeningAddresses(pid_t pid);

// The TCP_NODELAY option (1 or 0) of the TCP socket of process pid whose peer
// is 127.0.0.1:peerPort, read through a copy of its descriptor taken with
// pidfd_getfd. -1 when the process has no such socket; -2 when this kernel
// or this user cannot copy another process's descriptors.
int socketNoDelayOfPeer(pid_t pid, int peerPort);

// Resident memory of a process in KiB, -1 when it cannot be read.
long residentKiB(pid_t pid);

// Raises this process's limit of open files (and so its children's) to at
// least `needed`; false when the hard limit is lower.
bool raiseOpenFileLimit(size_t needed);

// Full path of a program found in PATH (or /usr/sbin, /usr/bin); empty when none.
std::string findProgram(const std::string& name);

}  // namespace orvtest
