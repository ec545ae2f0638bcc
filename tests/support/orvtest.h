// Shared fixtures of the tests: temporary directories, settings files, free
// loopback ports, the real binary as a child process, and plain TCP peers.
#pragma once

#include <sys/types.h>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <ctime>
#include <initializer_list>
#include <cstdint>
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

// A loopback port nobody listens on right now, reserved for this test process
// until it ends: only its own servers and the services it starts bind it.
int freePort();

std::string readFile(const std::string& path);
// Occurrences of text in haystack, not overlapping.
int countIn(const std::string& haystack, const std::string& text);
void writeFile(const std::string& path, const std::string& content);
// File name -> content of every entry of a directory (none when it is absent).
std::map<std::string, std::string> filesIn(const std::string& dir);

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

// The TCP sockets a process listens on, as "address:port", sorted.
std::vector<std::string> listeningAddresses(pid_t pid);

// Raises this process's limit of open files (and so its children's) to at
// least `needed`; false when the hard limit is lower.
bool raiseOpenFileLimit(size_t needed);

// Everything written to a standard descriptor (STDOUT_FILENO or
// STDERR_FILENO) while the capture lives goes into a temporary file.
class CaptureFd {
public:
    explicit CaptureFd(int fd);
    ~CaptureFd();
    CaptureFd(const CaptureFd&) = delete;
    CaptureFd& operator=(const CaptureFd&) = delete;
    // The text written so far (stdio buffers flushed first).
    std::string text() const;

private:
    int _fd;
    int _saved = -1;
    int _file = -1;
};

// Local time formatted with strftime.
std::string localTime(const char* format, time_t when = time(nullptr));

// Regular expressions that POSIX extended syntax (death tests) and
// std::regex alike accept.
std::string escapeRe(const std::string& text);
// Time stamp of a log line: "%C-%m-%d %T" and milliseconds.
extern const char* const kStampRe;
// One whole log line, without its newline, of level 'V', 'D', 'I', 'W' or 'E';
// messageRe is a regular expression (escapeRe for plain text).
std::string logLineRe(char level, const std::string& file, const std::string& function,
                      const std::string& messageRe, const std::string& lineRe = "[0-9]+",
                      const std::string& stampRe = kStampRe);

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

    bool connect(int port, Millis timeout = Millis(5000), const std::string& ip = "127.0.0.1");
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
    // Everything that arrives until the peer closes; false when it did not
    // close within the time.
    bool recvUntilClosed(std::string& data, Millis timeout = Millis(5000));
    // Sends a FIN but keeps reading.
    void shutdownWrite();
    // The local port of the connected socket, 0 when not connected.
    int localPort() const;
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
    // The listening socket, for peers that poll it themselves.
    int fd() const { return _fd; }
    TcpClient accept(Millis timeout = Millis(5000));

private:
    int _fd = -1;
    int _port = 0;
};

// 4-byte big-endian length + body, the framing of the info port and the command link.
std::string frame(const std::string& body);
// Reads one such frame; empty when none arrives in time.
std::string readFrame(TcpClient& client, Millis timeout = Millis(5000));

// Standard output and standard error of this process, copied into memory
// while an instance lives and still passed on to where they went before.
class OutputCapture {
public:
    OutputCapture();
    ~OutputCapture();
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    std::string out() const;
    std::string err() const;
    // True once text occurs at least count times (the copy lags a little
    // behind the writes).
    bool waitOut(const std::string& text, Millis timeout = Millis(10000), int count = 1) const;
    bool waitErr(const std::string& text, Millis timeout = Millis(10000), int count = 1) const;
    int countOut(const std::string& text) const;
    int countErr(const std::string& text) const;

private:
    struct Stream {
        int fd = -1;
        int saved = -1;
        std::string text;
        std::thread pump;
    };
    void start(Stream& stream, int fd);
    void stop(Stream& stream);
    bool waitFor(const Stream& stream, const std::string& text, Millis timeout, int count) const;

    mutable std::mutex _mutex;
    mutable std::condition_variable _changed;
    Stream _out;
    Stream _err;
};

// Full path of a program found in PATH (or /usr/sbin, /usr/bin); empty when none.
std::string findProgram(const std::string& name);

// A command in the Redis wire protocol: an array of bulk strings.
std::string redisCommand(const std::vector<std::string>& args);
// Reads one Redis reply whole and returns its raw bytes; empty when none arrives in time.
std::string readRedisReply(TcpClient& client, Millis timeout = Millis(5000));

// A redis-server of this machine on a free loopback port, with a password and
// no persistence, working in dir; killed when destroyed.
class RedisServer {
public:
    RedisServer(const std::string& password, const std::string& dir);
    // False when the program is missing or did not start listening.
    bool running() const { return _running; }
    int port() const { return _port; }
    // Authenticates on a connection of its own, selects database db, sends
    // one command and returns the raw bytes of its reply.
    std::string query(const std::vector<std::string>& args, int db = 0);

private:
    std::string _password;
    int _port = 0;
    bool _running = false;
    std::unique_ptr<Process> _process;
};

// A parsed JSON text (cJSON), freed with the object.
class Json {
public:
    explicit Json(const std::string& text);
    ~Json();
    Json(const Json&) = delete;
    Json& operator=(const Json&) = delete;
    bool valid() const { return _root != nullptr; }
    // The member at a path of keys, matched exactly; null when absent.
    const cJSON* at(std::initializer_list<const char*> path) const;
    // data.msgHead.msgID, -1 when absent.
    int msgID() const;
    // A member of data.msgBody as text: a string as it stands, a number in
    // decimal; "<absent>" when there is no such member.
    std::string body(const char* key) const;

private:
    cJSON* _root = nullptr;
};

// An info-port command: {"data":{"msgHead":{"msgID":id},"msgBody":{bodyMembers}}}.
std::string infoCommand(int msgID, const std::string& bodyMembers);
// Reads frames until one with the given msgID; empty when none arrives in time.
std::string readFrameWithID(TcpClient& client, int msgID, Millis timeout = Millis(5000));

// Lines of a captured stream that contain every one of the parts.
int countLines(const std::string& output, std::initializer_list<std::string> parts);

// The first line of a sanitizer report (AddressSanitizer, LeakSanitizer,
// UndefinedBehaviorSanitizer) in a captured stream, empty when there is none.
std::string sanitizerReport(const std::string& output);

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
    // Empties the queue, forced writes included.
    void dropQueue() {
        _listWriteBuffer.clear();
        _writeBufferSize = 0;
    }
    size_t queuedBuffers() const { return _listWriteBuffer.size(); }
    size_t inFlightBuffers() const { return _listWritedBuffer.size(); }
    int64_t inFlightBytes() const { return _writedBufferSize; }
    uint64_t bytesWritten() const { return _writeBytesAll; }
    uvw::Loop::Time lastActiveTime() const { return _lastActiveTime; }
    const std::string& recvDumpPath() const { return _saveFilePathRecv; }
    const std::string& sendDumpPath() const { return _saveFilePathSend; }
    using orv::BaseProtocol::DropConsumed;
    using orv::BaseProtocol::GrowReadBuffer;
    using orv::BaseProtocol::ParseFrames;
    using orv::BaseProtocol::TakeLengthPrefixedFrame;
    using orv::BaseProtocol::WriteWhole;

private:
    void record(const std::string& event);

    Hook _hook;
    std::vector<char> _readBuffer;
    int _filled = 0;
};

}  // namespace orvtest
