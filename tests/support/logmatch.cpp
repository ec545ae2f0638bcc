/*
 * Redirects this process's standard descriptors for tests and builds patterns of the service's log
 * lines. CaptureFd points a descriptor at an unlinked temporary file and reads it back with pread.
 * OutputCapture points stdout and stderr at pipes, and a pump thread per stream copies each chunk
 * to the original descriptor and into memory under the mutex, waking waiters. The free functions
 * count or pick out lines in such captured text.
 */
#include "logmatch.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>

#include "tempfiles.h"

namespace orvtest {

// Called before each switch of descriptors and each read, so buffered text lands on the side of
// the switch where it was written.
static void flushStdio() {
    std::cout.flush();
    std::cerr.flush();
    fflush(stdout);
    fflush(stderr);
}

CaptureFd::CaptureFd(int fd) : _fd(fd) {
    flushStdio();
    char pattern[] = "/tmp/orvtest-capture-XXXXXX";
    _file = mkstemp(pattern);
    // Without a file nothing is redirected, and text later returns "" because pread on -1 fails.
    if (_file < 0) return;
    // Unlinked at once: the file lives only while _file is open, so nothing is left behind.
    unlink(pattern);
    _saved = dup(fd);
    // Both descriptors share one file offset, so writes through fd keep appending while text reads
    // with pread at its own offsets.
    dup2(_file, fd);
}

CaptureFd::~CaptureFd() {
    flushStdio();
    if (_saved >= 0) {
        dup2(_saved, _fd);
        ::close(_saved);
    }
    if (_file >= 0) ::close(_file);
}

std::string CaptureFd::text() const {
    flushStdio();
    std::string text;
    char buffer[4096];
    off_t offset = 0;
    for (;;) {
        ssize_t n = pread(_file, buffer, sizeof(buffer), offset);
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
        offset += n;
    }
    return text;
}

std::string localTime(const char* format, time_t when) {
    struct tm local;
    localtime_r(&when, &local);
    char text[64];
    strftime(text, sizeof(text), format, &local);
    return text;
}

std::string escapeRe(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        // The NUL test is needed because strchr finds the terminator when searching for '\0'.
        if (c != '\0' && strchr(".[]{}()*+?^$|\\", c) != nullptr) escaped += '\\';
        escaped += c;
    }
    return escaped;
}

const char* const kStampRe = "[0-9]{2}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}";

std::string logLineRe(char level, const std::string& file, const std::string& function,
                      const std::string& messageRe, const std::string& lineRe, const std::string& stampRe) {
    // 'E' and 'W' get their own colour and a reset after the arrow; other levels get "0" and no
    // reset. Example: 'I', "a.cpp", "f", "hi" gives ESC\[0mI stamp \[a\.cpp:[0-9]+\] f\(\): >>>>
    // hi.
    std::string colour = level == 'E' ? "31" : level == 'W' ? "33" : "0";
    std::string reset = level == 'E' || level == 'W' ? "\x1b\\[0m" : "";
    return "\x1b\\[" + colour + "m" + level + " " + stampRe + " \\[" + escapeRe(file) + ":" + lineRe + "\\] " +
           escapeRe(function) + "\\(\\): >>>> " + reset + messageRe;
}

OutputCapture::OutputCapture() {
    start(_out, STDOUT_FILENO);
    start(_err, STDERR_FILENO);
}

OutputCapture::~OutputCapture() {
    stop(_out);
    stop(_err);
}

void OutputCapture::start(Stream& stream, int fd) {
    int ends[2];
    // Flushes C stdio so output buffered before the switch still goes to the original destination.
    fflush(fd == STDOUT_FILENO ? stdout : stderr);
    if (pipe2(ends, O_CLOEXEC) != 0) return;
    stream.fd = fd;
    // The saved copy is close-on-exec; closing the pipe's write end after dup2 leaves fd as its
    // only writer, which stop relies on to end the pump.
    stream.saved = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    dup2(ends[1], fd);
    ::close(ends[1]);
    // The Stream is taken by reference, so it must outlive the thread; stop joins it. Each chunk
    // is passed on to the original descriptor before it is kept.
    stream.pump = std::thread([this, &stream, in = ends[0]] {
        char buffer[65536];
        for (;;) {
            ssize_t n = ::read(in, buffer, sizeof(buffer));
            if (n <= 0) break;
            ssize_t ignored = ::write(stream.saved, buffer, static_cast<size_t>(n));
            (void)ignored;
            std::lock_guard<std::mutex> lock(_mutex);
            stream.text.append(buffer, static_cast<size_t>(n));
            _changed.notify_all();
        }
        ::close(in);
    });
}

void OutputCapture::stop(Stream& stream) {
    // saved stays -1 when start could not make its pipe, and then there is no pump to join.
    if (stream.saved < 0) return;
    fflush(stream.fd == STDOUT_FILENO ? stdout : stderr);
    // Puts the original back, which closes the pipe's last writer: the pump
    // passes on what is left and ends.
    dup2(stream.saved, stream.fd);
    if (stream.pump.joinable()) stream.pump.join();
    ::close(stream.saved);
    stream.saved = -1;
}

std::string OutputCapture::out() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _out.text;
}

std::string OutputCapture::err() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _err.text;
}

bool OutputCapture::waitFor(const Stream& stream, const std::string& text, Millis timeout, int count) const {
    std::unique_lock<std::mutex> lock(_mutex);
    // Each wake-up counts the occurrences in the whole text again.
    return _changed.wait_for(lock, timeout, [&] { return countIn(stream.text, text) >= count; });
}

bool OutputCapture::waitOut(const std::string& text, Millis timeout, int count) const {
    return waitFor(_out, text, timeout, count);
}

bool OutputCapture::waitErr(const std::string& text, Millis timeout, int count) const {
    return waitFor(_err, text, timeout, count);
}

int OutputCapture::countOut(const std::string& text) const { return countIn(out(), text); }

int OutputCapture::countErr(const std::string& text) const { return countIn(err(), text); }

int countLines(const std::string& output, std::initializer_list<std::string> parts) {
    int count = 0;
    std::istringstream lines(output);
    // A line counts when it holds every part; with no parts every line counts.
    for (std::string line; std::getline(lines, line);) {
        bool all = true;
        for (const auto& part : parts) all = all && line.find(part) != std::string::npos;
        if (all) ++count;
    }
    return count;
}

long long peerLinesLeftOut(const std::string& output) {
    static const std::string head = ">>>> \x1b[0mleft out ";
    static const std::string tail = " log lines of peers, over the budget of the process";
    long long total = 0;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find(head);
        if (at == std::string::npos || line.find(tail) == std::string::npos) continue;
        // Adds the number right after the head: a summary line saying left out 42 adds 42, and the
        // counts of all summary lines are summed.
        total += std::atoll(line.c_str() + at + head.size());
    }
    return total;
}

std::string sanitizerReport(const std::string& output) {
    // The marks are tried in this order, so the first mark in the list that occurs wins, even when
    // another occurs earlier in the output.
    for (const char* mark : {"ERROR: AddressSanitizer", "LeakSanitizer", "WARNING: ThreadSanitizer", "runtime error:"}) {
        size_t at = output.find(mark);
        if (at == std::string::npos) continue;
        size_t start = output.rfind('\n', at);
        start = start == std::string::npos ? 0 : start + 1;
        // The whole line holding the mark; with no newline after it the rest of the output is
        // taken.
        return output.substr(start, output.find('\n', at) - start);
    }
    return "";
}

}  // namespace orvtest
