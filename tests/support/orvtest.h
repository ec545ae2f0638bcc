// Shared fixtures of the tests: temporary directories, settings files, free
// loopback ports, the real binary as a child process, and plain TCP peers.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
// Occurrences of text in haystack, not overlapping.
int countIn(const std::string& haystack, const std::string& text);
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
    // The local port: the peer port that the service sees.
    int localPort() const;
    bool send(const std::string& bytes);
    // Exactly n bytes, or fewer when the peer closed or the time ran out.
    std::string recvExact(size_t n, Millis timeout = Millis(5000));
    // Whatever arrives within the time (at least one read's worth when any).
    std::string recvSome(Millis timeout = Millis(5000));
    // True when the peer closed (end of stream or reset) within the time; data is discarded.
    bool waitClosed(Millis timeout = Millis(5000));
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

// Messages of the info port: {"data":{"msgHead":{"msgID":N},"msgBody":{...}}}.
// The msgID, or -1 when the text is no such message.
int messageID(const std::string& json);
// A member of msgBody as text: a string as it stands, a number in decimal;
// empty when absent.
std::string bodyField(const std::string& json, const std::string& key);
using MessageMatch = std::function<bool(const std::string&)>;
// Matches the messages with this msgID whose msgBody members have the given texts.
MessageMatch isMessage(int msgID, const std::map<std::string, std::string>& fields = {});

// A monitoring client on the info port: sends framed commands and keeps
// every report and answer it receives, in arrival order.
class InfoClient {
public:
    // Retries until the port accepts or the time runs out.
    bool connect(int port, Millis timeout = Millis(10000));
    bool command(const std::string& json);
    // Messages received so far.
    size_t count() const { return _messages.size(); }
    // The first message from the from-th received on (received so far or
    // within the time) that match accepts; empty on time-out.
    std::string waitFor(const MessageMatch& match, Millis timeout = Millis(5000), size_t from = 0);
    // Every message received so far that match accepts, in arrival order.
    std::vector<std::string> received(const MessageMatch& match) const;

private:
    bool readMore(Millis timeout);

    TcpClient _client;
    std::string _pending;
    std::vector<std::string> _messages;
};

}  // namespace orvtest
