// Process-wide signal handling and crash backtraces.
//
// Crash signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS)
// are handled in the signal handler itself with async-signal-safe writes only,
// bounded in time, ending with _exit(1). Every other caught signal is delivered to the event
// loop and handled there by signalCallback.
#pragma once

#include <uv.h>

#include <map>

namespace orv {

struct BacktraceState {
    void** current;
    void** end;
};

int captureBacktrace(void** buffer, int max);
void dumpBacktrace(void** buffer, int count);

// Child process id -> mode row index; filled only by the child starter.
std::map<int, int>& pidIndexMap();

// Installs the handlers for signals 1 to 31 except SIGWINCH. Non-crash
// signals are watched on the given loop through unreferenced handles.
void installSignalHandlers(uv_loop_t* loop);

// Handling of one non-crash signal: logs it, reaps children on SIGCHLD,
// ignores SIGPIPE and the job-control signals (SIGCONT, SIGTSTP, SIGTTIN,
// SIGTTOU) and SIGURG, and otherwise writes a backtrace and exits with status 1.
void signalCallback(int sig);

// Ends the process with `status` at once: the log lines are written for at
// most 400 ms, whatever their readers do, and children are told to
// stop, but no exit handlers run. exit() would join libuv's
// thread-pool threads, and one blocked in a name lookup holds the process
// (and its ports) until the resolver gives up.
[[noreturn]] void endProcess(int status);

}  // namespace orv
