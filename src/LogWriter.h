// Log text written to the standard streams from a thread of its own, so that
// a reader that stops taking it (a stuck pipe, a scroll-locked terminal) never
// holds up the event loop or the end of the process.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orv {

// Takes finished log text for a descriptor and writes it, in the order taken,
// from a thread of its own with plain blocking writes. Text taken and not yet
// written stays below a ceiling: text past it is dropped and counted until
// the thread has written everything taken before, and then one warning line,
// in the place of what was dropped, gives the count.
class LogWriter {
public:
    static constexpr size_t kDefaultCeilingBytes = 4u << 20;

    explicit LogWriter(size_t ceilingBytes = kDefaultCeilingBytes);
    // Writes what is left and waits for the thread: the descriptors must
    // take it (the process's own writers are never destroyed).
    ~LogWriter();
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    // Starts the writing thread; 0, or -1 when it cannot be started.
    int start();
    // Takes text for fd; false when it is dropped.
    bool write(int fd, std::string_view text);
    // From now on all text is taken, whatever the ceiling, after the note of
    // what was dropped: for the few lines that end the process.
    void takeEverything();
    // Waits until everything taken is written, at most timeoutMilli; true
    // when it is.
    bool drain(uint64_t timeoutMilli);
    // True when nothing waits to be written. Safe in a signal handler.
    bool idle() const { return _unwritten.load(std::memory_order_acquire) == 0; }

private:
    // Consecutive text for one descriptor, written with as few calls as its
    // reader allows.
    struct Chunk {
        int fd;
        std::string text;
    };

    void run();
    void writeChunk(const Chunk& chunk);
    // Both with _mutex held.
    void take(int fd, std::string_view text);
    void takeDroppedNote();

    const size_t _ceiling;
    std::mutex _mutex;
    std::condition_variable _work;
    std::condition_variable _allWritten;
    std::vector<Chunk> _taken;
    // Bytes taken and not yet written, those being written included.
    std::atomic<size_t> _unwritten{0};
    bool _dropping = false;
    bool _takeEverything = false;
    bool _stopping = false;
    uint64_t _dropped = 0;
    int _droppedFd = -1;
    // Descriptors whose reader has gone (EPIPE); only the thread uses it.
    std::vector<int> _gone;
    std::thread _thread;
};

// The process's writers of standard output and standard error, one for both
// when they are the same file (so that their lines keep their order). Before
// they start, and where they could not, log text is written at once.
int StartLogWriters();
// Log text for STDOUT_FILENO or STDERR_FILENO.
void WriteLogText(int fd, std::string_view text);
// Every line from now on is taken, whatever the ceiling (the stop's lines).
void TakeEveryLogLine();
// The end of the process: everything taken is written, but no longer than
// timeoutMilli in all, whatever the readers do.
void FinishLogWriting(uint64_t timeoutMilli);
// Waits, at most timeoutMilli, until the writers have nothing left to write.
// Safe in a signal handler.
void AwaitLogWritersIdle(uint64_t timeoutMilli);

}  // namespace orv
