// Shared fixtures of the tests: temporary directories, settings files, free
// loopback ports, the real binary as a child process, and plain TCP peers.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BaseProtocol.h"
#include "uvw.hpp"

namespace orvtest {

using Millis = std::chrono::milliseconds;

// A fresh directory under /tmp, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return _path; }
    std::string file(const std::string& name) const { return _path + "/" + name; }

private:
    std::string _path;
};

// A loopback port nobody listens on right now.
int freePort();

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);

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

// The service binary running as a child, its output captured.
class Process {
public:
    Process(const std::vector<std::string>& args, const std::string& workDir);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Starts the real binary with one settings file in workDir.
    static std::unique_ptr<Process> service(const std::string& settingsPath, const std::string& workDir);

    pid_t pid() const { return _pid; }
    std::string out() const;
    std::string err() const;
    bool waitOut(const std::string& text, Millis timeout = Millis(10000)) const;
    bool waitErr(const std::string& text, Millis timeout = Millis(10000)) const;
    // Occurrences of text in the captured stream.
    int countOut(const std::string& text) const;
    int countErr(const std::string& text) const;
    void signal(int sig) const;
    // Exit status, or -1 when the process did not end in time; a process
    // ended by a signal gives 128 + the signal.
    int wait(Millis timeout = Millis(10000));
    bool running();

private:
    void pump(int fd, std::string& sink);
    bool waitFor(const std::string& sink, const std::string& text, Millis timeout) const;

    pid_t _pid = -1;
    int _status = -1;
    bool _ended = false;
    mutable std::mutex _mutex;
    mutable std::condition_variable _changed;
    std::string _out;
    std::string _err;
    std::thread _outThread;
    std::thread _errThread;
};

bool waitForPort(int port, Millis timeout = Millis(10000));

// A blocking loopback TCP peer with time-outs.
class TcpClient {
public:
    TcpClient() = default;
    explicit TcpClient(int fd) : _fd(fd) {}
    ~TcpClient();
    TcpClient(TcpClient&& other) noexcept;
    TcpClient& operator=(TcpClient&& other) noexcept;
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;

    bool connect(int port, Millis timeout = Millis(5000));
    bool connected() const { return _fd >= 0; }
    int fd() const { return _fd; }
    bool send(const std::string& bytes);
    // Exactly n bytes, or fewer when the peer closed or the time ran out.
    std::string recvExact(size_t n, Millis timeout = Millis(5000));
    // Whatever arrives within the time (at least one read's worth when any).
    std::string recvSome(Millis timeout = Millis(5000));
    // True when the peer closed (end of stream or reset) within the time; data is discarded.
    bool waitClosed(Millis timeout = Millis(5000));
    // Everything readable right now, without waiting; empty when nothing is.
    std::string recvAvailable();
    // Closes with an RST instead of a FIN.
    void reset();
    void close();

private:
    int _fd = -1;
};

// A loopback listener that accepts peers of the service under test.
class TcpServer {
public:
    TcpServer();
    ~TcpServer();
    TcpServer(const TcpServer&) = delete;
    TcpServer& operator=(const TcpServer&) = delete;
    int port() const { return _port; }
    TcpClient accept(Millis timeout = Millis(5000));

private:
    int _fd = -1;
    int _port = 0;
};

// 4-byte big-endian length + body, the framing of the info port and the command link.
std::string frame(const std::string& body);
// Reads one such frame; empty when none arrives in time.
std::string readFrame(TcpClient& client, Millis timeout = Millis(5000));

// In-process tests on a private event loop (uvw::Loop::create()).

// Runs the loop until done() holds, checking after every loop iteration and at
// least every millisecond; false when the time ran out first.
bool runUntil(uvw::Loop& loop, const std::function<bool()>& done, Millis timeout = Millis(5000));

// Runs the loop until a real timer of the given length has fired, so that the
// loop clock has moved on by at least that much.
void runFor(uvw::Loop& loop, Millis duration);

// Closes every handle still open on the loop and runs it dry, so that every
// handle, request and user data is released. True when nothing is left.
bool closeAllAndDrain(uvw::Loop& loop);

// The settings the connection base reads, for in-process tests: stream dumps
// in a temporary directory and the default read-buffer ceiling.
// Restores the previous values when it goes.
class ConnectionSettings {
public:
    ConnectionSettings();
    ~ConnectionSettings();
    ConnectionSettings(const ConnectionSettings&) = delete;
    ConnectionSettings& operator=(const ConnectionSettings&) = delete;
    const std::string& dir() const { return _dir.path(); }

private:
    TempDir _dir;
    std::string _streamDir;
    int _readbufferMax;
};

// A connection that reads into its own buffer by the read-buffer rule, keeps
// what it receives and records the events it sees ("connect", "data", "end",
// "error", "write", "close"), with an optional hook called on each one.
class RecordingConnection : public orv::BaseProtocol {
public:
    using Hook = std::function<void(RecordingConnection&, const std::string& event)>;

    RecordingConnection(std::shared_ptr<uvw::Loop> loop, std::shared_ptr<uvw::TCPHandle> tcp,
                        const std::string& serviceName, Hook hook = nullptr);

    // A creator for services and the outgoing manager that makes these.
    static std::function<orv::BaseProtocol*(std::shared_ptr<uvw::Loop>, std::shared_ptr<uvw::TCPHandle>,
                                            const std::string&)>
    creator(Hook hook = nullptr);

    void OnData(char* data, int len) override;
    void OnAlloc(uv_buf_t* buf, int suggested) override;
    void OnClose() override;
    void OnConnection() override;
    void OnWrite(const uvw::WriteEvent& event) override;
    void OnError(const uvw::ErrorEvent& event) override;
    void OnEnd() override;

    int count(const std::string& event) const;
    bool closed() const { return count("close") > 0; }

    std::vector<std::string> events;
    std::vector<int> errorCodes;
    // Every byte received, in order.
    std::string received;
    // Capacity of the read buffer at each allocation, after the rule ran.
    std::vector<size_t> allocSizes;
    // False: received bytes stay in the read buffer, so that it fills up.
    bool consume = true;

    // The write queue as the base keeps it.
    int64_t backlog() const { return _writeBufferSize; }
    size_t queuedBuffers() const { return _listWriteBuffer.size(); }
    size_t inFlightBuffers() const { return _listWritedBuffer.size(); }
    int64_t inFlightBytes() const { return _writedBufferSize; }
    uint64_t bytesWritten() const { return _writeBytesAll; }
    uvw::Loop::Time lastActiveTime() const { return _lastActiveTime; }
    const std::string& recvDumpPath() const { return _saveFilePathRecv; }
    const std::string& sendDumpPath() const { return _saveFilePathSend; }
    using orv::BaseProtocol::GrowReadBuffer;

private:
    void record(const std::string& event);

    Hook _hook;
    std::vector<char> _readBuffer;
    int _filled = 0;
};

}  // namespace orvtest
