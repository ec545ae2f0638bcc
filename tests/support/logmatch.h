// Captured standard output and error, and patterns of the service's log lines.
#pragma once

#include <condition_variable>
#include <ctime>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>

#include "millis.h"

namespace orvtest {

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

// Lines of a captured stream that contain every one of the parts.
int countLines(const std::string& output, std::initializer_list<std::string> parts);

// The lines that the budget of the lines peers cause left out, as its
// summary lines in a captured stream count them.
long long peerLinesLeftOut(const std::string& output);

// The first line of a sanitizer report (AddressSanitizer, LeakSanitizer,
// UndefinedBehaviorSanitizer) in a captured stream, empty when there is none.
std::string sanitizerReport(const std::string& output);

}  // namespace orvtest
