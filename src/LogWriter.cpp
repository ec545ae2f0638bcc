#include "LogWriter.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

#include "CommonLog.h"

namespace orv {

namespace {

const std::chrono::milliseconds kGatherPause(1);

}  // namespace

LogWriter::LogWriter(size_t ceilingBytes) : _ceiling(ceilingBytes) {}

LogWriter::~LogWriter() {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _stopping = true;
    }
    _work.notify_one();
    if (_thread.joinable()) _thread.join();
}

int LogWriter::start() {
    if (_thread.joinable()) return 0;
    // The process's signals are for the loop's thread; a SIGPIPE that this
    // thread's own write raises stays pending here, and the write fails with
    // EPIPE. Faults are left open so that a crash here still reaches the
    // crash handler.
    sigset_t blocked;
    sigset_t saved;
    sigfillset(&blocked);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS}) sigdelset(&blocked, sig);
    pthread_sigmask(SIG_BLOCK, &blocked, &saved);
    int result = 0;
    try {
        _thread = std::thread(&LogWriter::run, this);
    } catch (const std::system_error&) {
        result = -1;
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return result;
}

bool LogWriter::write(int fd, std::string_view text) {
    std::lock_guard<std::mutex> lock(_mutex);
    if (!_takeEverything && (_dropping || _unwritten.load() + text.size() > _ceiling)) {
        _dropping = true;
        _droppedFd = fd;
        ++_dropped;
        return false;
    }
    take(fd, text);
    return true;
}

void LogWriter::take(int fd, std::string_view text) {
    const bool wasEmpty = _taken.empty();
    if (!wasEmpty && _taken.back().fd == fd) {
        _taken.back().text.append(text);
    } else {
        _taken.push_back(Chunk{fd, std::string(text)});
    }
    _unwritten.fetch_add(text.size());
    if (wasEmpty) _work.notify_one();
}

void LogWriter::takeDroppedNote() {
    const char* file = strrchr(__FILE__, '/');
    std::string note = "\x1b[33mW " + getTimeStr() + " [" + (file ? file + 1 : __FILE__) + ":" +
                       std::to_string(__LINE__) + "] " + __FUNCTION__ + "(): >>>> \x1b[0mleft out " +
                       std::to_string(_dropped) + " log lines: the log output was not read in time\n";
    _dropping = false;
    _dropped = 0;
    take(_droppedFd, note);
}

void LogWriter::takeEverything() {
    std::lock_guard<std::mutex> lock(_mutex);
    _takeEverything = true;
    if (_dropped > 0) takeDroppedNote();
}

bool LogWriter::drain(uint64_t timeoutMilli) {
    std::unique_lock<std::mutex> lock(_mutex);
    return _allWritten.wait_for(lock, std::chrono::milliseconds(timeoutMilli), [this] { return idle(); });
}

void LogWriter::run() {
    std::vector<Chunk> batch;
    std::unique_lock<std::mutex> lock(_mutex);
    for (;;) {
        _work.wait(lock, [this] { return !_taken.empty() || _stopping; });
        if (_taken.empty()) return;
        batch.swap(_taken);
        lock.unlock();
        size_t bytes = 0;
        for (const Chunk& chunk : batch) {
            writeChunk(chunk);
            bytes += chunk.text.size();
        }
        batch.clear();
        // A pause after each batch lets the next lines gather: a burst then
        // costs the loop no wake-up per line. A line after a quiet spell
        // finds the thread waiting and is written at once.
        std::this_thread::sleep_for(kGatherPause);
        lock.lock();
        _unwritten.fetch_sub(bytes);
        if (!idle()) continue;
        // Caught up: the count of what was dropped takes its place.
        if (_dropping) {
            takeDroppedNote();
            continue;
        }
        _allWritten.notify_all();
    }
}

void LogWriter::writeChunk(const Chunk& chunk) {
    if (std::find(_gone.begin(), _gone.end(), chunk.fd) != _gone.end()) return;
    const char* data = chunk.text.data();
    size_t left = chunk.text.size();
    while (left > 0) {
        const ssize_t written = ::write(chunk.fd, data, left);
        if (written > 0) {
            data += written;
            left -= static_cast<size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR) continue;
        // A descriptor that another process made non-blocking: wait for room.
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            struct pollfd ready = {chunk.fd, POLLOUT, 0};
            poll(&ready, 1, -1);
            continue;
        }
        // Once its reader has gone a stream is written no more.
        if (written < 0 && errno == EPIPE) _gone.push_back(chunk.fd);
        return;
    }
}

namespace {

// [0] standard output, [1] standard error: the same writer when both are
// the same file. Created once and never destroyed: threads still writing at
// the end of the process end with it.
std::atomic<LogWriter*> g_writers[2];

// Before the writers run: a standard stream whose reader has gone is written
// no more, since every write to it would raise SIGPIPE, whose own line would
// raise the next.
bool g_stdoutGone = false;
bool g_stderrGone = false;

const uint64_t kExitWriteMilli = 400;

int slotOf(int fd) { return fd == STDERR_FILENO ? 1 : 0; }

bool sameFile(int one, int other) {
    struct stat a;
    struct stat b;
    return fstat(one, &a) == 0 && fstat(other, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void writeAtOnce(FILE* stream, std::string_view text, bool& gone) {
    if (gone) return;
    fwrite(text.data(), 1, text.size(), stream);
    fflush(stream);
    if (!ferror(stream)) return;
    if (errno == EPIPE) gone = true;
    clearerr(stream);
}

// The running writers, each once.
int runningWriters(LogWriter* writers[2]) {
    writers[0] = g_writers[0].load();
    writers[1] = g_writers[1].load();
    if (writers[1] == writers[0]) writers[1] = nullptr;
    if (writers[0] == nullptr) std::swap(writers[0], writers[1]);
    return (writers[0] != nullptr) + (writers[1] != nullptr);
}

void finishAtExit() { FinishLogWriting(kExitWriteMilli); }

std::unique_ptr<LogWriter> startedWriter() {
    auto writer = std::make_unique<LogWriter>();
    if (writer->start() != 0) return nullptr;
    return writer;
}

}  // namespace

int StartLogWriters() {
    // A child process starts writers of its own: the parent's thread is not
    // in it. What the parent had not yet written stays the parent's.
    std::unique_ptr<LogWriter> out = startedWriter();
    if (!out) return -1;
    std::unique_ptr<LogWriter> err;
    if (!sameFile(STDOUT_FILENO, STDERR_FILENO)) {
        err = startedWriter();
        if (!err) return -1;
    }
    LogWriter* outWriter = out.release();
    g_writers[0].store(outWriter);
    g_writers[1].store(err ? err.release() : outWriter);
    static const bool registered = atexit(finishAtExit) == 0;
    (void)registered;
    return 0;
}

void WriteLogText(int fd, std::string_view text) {
    LogWriter* writer = g_writers[slotOf(fd)].load();
    if (writer != nullptr) {
        writer->write(fd, text);
        return;
    }
    if (fd == STDERR_FILENO) {
        writeAtOnce(stderr, text, g_stderrGone);
    } else {
        writeAtOnce(stdout, text, g_stdoutGone);
    }
}

void TakeEveryLogLine() {
    LogWriter* writers[2];
    const int count = runningWriters(writers);
    for (int i = 0; i < count; ++i) writers[i]->takeEverything();
}

void FinishLogWriting(uint64_t timeoutMilli) {
    TakeEveryLogLine();
    const uint64_t deadline = SteadyMillis() + timeoutMilli;
    LogWriter* writers[2];
    const int count = runningWriters(writers);
    for (int i = 0; i < count; ++i) {
        const uint64_t now = SteadyMillis();
        writers[i]->drain(deadline > now ? deadline - now : 0);
    }
}

void AwaitLogWritersIdle(uint64_t timeoutMilli) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t deadline = now.tv_sec * 1000 + now.tv_nsec / 1000000 + static_cast<int64_t>(timeoutMilli);
    const struct timespec pause = {0, 2 * 1000 * 1000};
    for (;;) {
        LogWriter* out = g_writers[0].load();
        LogWriter* err = g_writers[1].load();
        if ((out == nullptr || out->idle()) && (err == nullptr || err->idle())) return;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec * 1000 + now.tv_nsec / 1000000 >= deadline) return;
        nanosleep(&pause, nullptr);
    }
}

}  // namespace orv
