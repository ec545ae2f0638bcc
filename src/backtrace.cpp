#include "backtrace.h"

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unwind.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <memory>
#include <vector>

#include "AppSetting.h"
#include "CommonLog.h"
#include "LogWriter.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace orv {

namespace {

const int kMaxFrames = 50;

// How long the end of the process waits for its log lines to be written:
// with the leak check of sanitizer builds it still ends within a second.
const uint64_t kStopWriteMilli = 400;

_Unwind_Reason_Code unwindCallback(struct _Unwind_Context* context, void* arg) {
    BacktraceState* state = static_cast<BacktraceState*>(arg);
    uintptr_t pc = _Unwind_GetIP(context);
    if (pc == 0) return _URC_NO_REASON;
    if (state->current == state->end) return _URC_END_OF_STACK;
    *state->current++ = reinterpret_cast<void*>(pc);
    return _URC_NO_REASON;
}

// Signals a daemon meets in ordinary operation: a peer gone while writing,
// job control (stop, continue, terminal access) and urgent data on a socket.
bool isLoggedOnlySignal(int sig) {
    return sig == SIGPIPE || sig == SIGCONT || sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU ||
           sig == SIGURG;
}

bool isCrashSignal(int sig) {
    return sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL || sig == SIGABRT ||
           sig == SIGTRAP || sig == SIGSYS;
}

// --- async-signal-safe line writing for crash signals ---

long g_utcOffsetSeconds = 0;

// Bounds of a crash's end: the log writers first get time to write what was
// logged before it, then its own lines go straight to standard error.
const uint64_t kCrashAwaitWritersMilli = 400;
const int64_t kCrashLinesMilli = 900;

int64_t monotonicMilli() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

struct SafeLine {
    char text[1024];
    size_t used = 0;

    void add(const char* piece) {
        while (piece && *piece && used < sizeof(text) - 1) text[used++] = *piece++;
    }
    void addNumber(unsigned long long value, int width = 0, char fill = ' ', int base = 10) {
        char digits[32];
        int count = 0;
        do {
            digits[count++] = "0123456789abcdef"[value % base];
            value /= base;
        } while (value != 0 && count < 32);
        for (int i = count; i < width; ++i) addChar(fill);
        while (count > 0) addChar(digits[--count]);
    }
    void addChar(char c) {
        if (used < sizeof(text) - 1) text[used++] = c;
    }
    // Written in pieces that the descriptor takes without blocking once poll
    // says it has room (a pipe takes up to PIPE_BUF bytes whole), so that a
    // reader that takes nothing holds the crash up to deadlineMilli only.
    void writeTo(int fd, int64_t deadlineMilli) {
        addChar('\n');
        const size_t kPiece = 256;
        size_t done = 0;
        while (done < used) {
            const int64_t left = deadlineMilli - monotonicMilli();
            if (left <= 0) return;
            struct pollfd ready = {fd, POLLOUT, 0};
            const int polled = poll(&ready, 1, static_cast<int>(left));
            if (polled < 0 && errno == EINTR) continue;
            if (polled <= 0 || (ready.revents & (POLLERR | POLLNVAL))) return;
            const ssize_t n = write(fd, text + done, used - done < kPiece ? used - done : kPiece);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }
};

// Civil date from days since 1970-01-01 (proleptic Gregorian).
void civilFromDays(long long days, int& year, unsigned& month, unsigned& day) {
    days += 719468;
    long long era = (days >= 0 ? days : days - 146096) / 146097;
    unsigned doe = static_cast<unsigned>(days - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long y = static_cast<long long>(yoe) + era * 400;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    year = static_cast<int>(y + (month <= 2));
}

// The head of an error line: colour, level, "%C-%m-%d %T.mmm", source position.
void safeLineHead(SafeLine& line, int sourceLine, const char* function) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    long long local = static_cast<long long>(now.tv_sec) + g_utcOffsetSeconds;
    long long days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
    long long secondOfDay = local - days * 86400;
    int year;
    unsigned month, day;
    civilFromDays(days, year, month, day);
    line.add("\x1b[31mE ");
    line.addNumber(static_cast<unsigned long long>(year / 100), 2, '0');
    line.addChar('-');
    line.addNumber(month, 2, '0');
    line.addChar('-');
    line.addNumber(day, 2, '0');
    line.addChar(' ');
    line.addNumber(static_cast<unsigned long long>(secondOfDay / 3600), 2, '0');
    line.addChar(':');
    line.addNumber(static_cast<unsigned long long>(secondOfDay / 60 % 60), 2, '0');
    line.addChar(':');
    line.addNumber(static_cast<unsigned long long>(secondOfDay % 60), 2, '0');
    line.addChar('.');
    line.addNumber(static_cast<unsigned long long>(now.tv_nsec / 1000000), 3, '0');
    line.add(" [backtrace.cpp:");
    line.addNumber(static_cast<unsigned long long>(sourceLine));
    line.add("] ");
    line.add(function);
    line.add("(): >>>> \x1b[0m");
}

void crashHandler(int sig) {
    const int64_t deadline = monotonicMilli() + kCrashLinesMilli;
    AwaitLogWritersIdle(kCrashAwaitWritersMilli);
    SafeLine head;
    safeLineHead(head, __LINE__, "signalCallback");
    head.add("SignalCallback: ");
    head.add(sigdescr_np(sig));
    head.addChar(' ');
    head.addNumber(static_cast<unsigned long long>(sig));
    head.writeTo(STDERR_FILENO, deadline);

    void* frames[kMaxFrames];
    int count = captureBacktrace(frames, kMaxFrames);
    for (int i = 0; i < count; ++i) {
        Dl_info info;
        const char* object = "";
        const char* symbol = "";
        if (dladdr(frames[i], &info) != 0) {
            if (info.dli_fname) object = info.dli_fname;
            if (info.dli_sname) symbol = info.dli_sname;
        }
        SafeLine line;
        safeLineHead(line, __LINE__, "dumpBacktrace");
        line.add(" #");
        line.addNumber(static_cast<unsigned long long>(i), 2, ' ');
        line.add(": 0x");
        line.addNumber(reinterpret_cast<uintptr_t>(frames[i]), 0, ' ', 16);
        line.add("  ");
        line.add(object);
        line.add("  ");
        line.add(symbol);
        line.writeTo(STDERR_FILENO, deadline);
    }
    for (const auto& child : pidIndexMap()) kill(child.first, SIGTERM);
    _exit(1);
}

void loopSignalCallback(uv_signal_t* handle, int sig) {
    (void)handle;
    // The lines that end the process go out even past the log's ceiling.
    if (sig != SIGCHLD && !isLoggedOnlySignal(sig)) TakeEveryLogLine();
    signalCallback(sig);
}

// Signal watchers live for the whole process. They are never destroyed, not
// even by exit(): libuv's own handler walks them when a signal arrives during
// the exit.
std::vector<std::unique_ptr<uv_signal_t>>& signalWatchers() {
    static auto* watchers = new std::vector<std::unique_ptr<uv_signal_t>>();
    return *watchers;
}

}  // namespace

std::map<int, int>& pidIndexMap() {
    static std::map<int, int> map;
    return map;
}

int captureBacktrace(void** buffer, int max) {
    BacktraceState state{buffer, buffer + max};
    _Unwind_Backtrace(unwindCallback, &state);
    return static_cast<int>(state.current - buffer);
}

void dumpBacktrace(void** buffer, int count) {
    for (int i = 0; i < count; ++i) {
        Dl_info info;
        std::string object;
        std::string symbol;
        if (dladdr(buffer[i], &info) != 0) {
            if (info.dli_fname) object = info.dli_fname;
            if (info.dli_sname) symbol = info.dli_sname;
        }
        loge(" #" << std::setw(2) << i << ": " << buffer[i] << "  " << object << "  " << symbol);
    }
}

void signalCallback(int sig) {
    if (sig == SIGPIPE) {
        // Raised by a write to a peer that has gone: one for every such
        // write, so it shares the budget of the lines peers cause.
        LOGE_LIMITED("SignalCallback: " << strsignal(sig) << " " << sig);
        return;
    }
    loge("SignalCallback: " << strsignal(sig) << " " << sig);
    if (sig == SIGCHLD) {
        int pid;
        while ((pid = waitpid(-1, nullptr, WNOHANG)) > 0) {
            auto found = pidIndexMap().find(pid);
            if (found == pidIndexMap().end()) continue;
            ChildProcessState& row = AppSetting::Instance()->childProcessState[found->second];
            row.status = 0;
            loge("Child exit: " << (row.name ? row.name : "") << " " << pid);
            pidIndexMap().erase(found);
        }
        return;
    }
    if (isLoggedOnlySignal(sig)) return;
    void* frames[kMaxFrames];
    int count = captureBacktrace(frames, kMaxFrames);
    dumpBacktrace(frames, count);
    endProcess(1);
}

void endProcess(int status) {
    for (const auto& child : pidIndexMap()) kill(child.first, SIGTERM);
    FinishLogWriting(kStopWriteMilli);
#if defined(__SANITIZE_ADDRESS__)
    // The leak check that exit() would have run.
    __lsan_do_leak_check();
#endif
    _exit(status);
}

void installSignalHandlers(uv_loop_t* loop) {
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    g_utcOffsetSeconds = local.tm_gmtoff;

    for (int sig = 1; sig <= 31; ++sig) {
        if (sig == SIGWINCH || sig == SIGKILL || sig == SIGSTOP) continue;
        if (isCrashSignal(sig)) {
            signal(sig, crashHandler);
            continue;
        }
        auto watcher = std::make_unique<uv_signal_t>();
        if (uv_signal_init(loop, watcher.get()) != 0) continue;
        // Once initialised the handle belongs to the loop, started or not.
        uv_unref(reinterpret_cast<uv_handle_t*>(watcher.get()));
        uv_signal_start(watcher.get(), loopSignalCallback, sig);
        signalWatchers().push_back(std::move(watcher));
    }
}

}  // namespace orv
