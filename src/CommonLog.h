// Stream-style logging: one thread-local logger per level, a process-wide
// threshold, the log line format, time strings, directory creation and the
// log file archived at start-up.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>

namespace orv {

enum LogType { LogConsole = 0 };

enum LogLevel : int { LogVerbose = 0, LogDebug = 1, LogInfo = 2, LogWarn = 3, LogError = 4 };

struct EndLog {};
extern const EndLog logEndl;

class Log {
public:
    Log(LogType type, LogLevel level);
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    static void setCurrentLevel(LogLevel level);
    static LogLevel getCurrentLevel();

    // True when lines of this logger pass the threshold.
    bool enabled() const { return _level >= currentLevel; }
    LogLevel level() const { return _level; }

    template <typename T>
    Log& operator<<(const T& piece) {
        if (enabled()) _outStringStream << piece;
        return *this;
    }
    Log& operator<<(const EndLog&);

    void flush();
    std::string filtersFileName(const std::string& path) const;

private:
    std::ostringstream _outStringStream;
    LogType _type;
    LogLevel _level;
    static LogLevel currentLevel;
};

extern thread_local Log logVerboseConsole;
extern thread_local Log logDebugConsole;
extern thread_local Log logConsole;
extern thread_local Log logWarnConsole;
extern thread_local Log logErrConsole;

std::string getTimeStr();
std::string getTimeFileStr();

// The most bytes of a peer's text that one log line shows.
constexpr size_t kLogTextLimit = 256;
// LogText without the cut.
constexpr size_t kLogTextWhole = SIZE_MAX;

// Text from a peer as a log line may show it: every byte that is a control
// character (C0, DEL, C1, the line and paragraph separators and the marks
// that reorder text), or that is not part of well-formed UTF-8, and every
// backslash, written as \xHH; everything else as it is. So a backslash in
// what it returns always starts one of its own escapes. Cut to at most
// `limit` bytes, without splitting a character or an escape, and then
// followed by "...(cut from N bytes)" with the text's full length.
std::string LogText(std::string_view text, size_t limit = kLogTextLimit);

// A value for a line that shows it in double quotes: '"', the text as
// LogText writes it but with '"' too as \x22, so that only the closing quote
// ends the value, and '"'; when cut, the note follows the closing quote,
// where the peer's text cannot reach.
std::string LogQuoted(std::string_view text, size_t limit = kLogTextLimit);

// For a whole message put together for a line, parts of which LogText or
// the JSON writer may have escaped already: control characters and bytes
// that are not well-formed UTF-8 written as \xHH, backslashes left alone,
// nothing cut. What LogText, LogQuoted or the JSON writer returned comes back
// from it unchanged (LogText itself would write each backslash again).
std::string LogLineText(std::string_view text);

// Milliseconds of a monotonic clock.
uint64_t SteadyMillis();

// Keeps down the lines that one source (a connection, a terminal's parser, a
// room) writes for what its peer sends, one per request, frame or packet: a
// first burst of kBurstLines, then kLinesPerSecond a second. The lines
// refused are counted and reported in one note at most once a second.
class LogLineLimiter {
public:
    static constexpr int kLinesPerSecond = 10;
    static constexpr int kBurstLines = 100;
    static constexpr uint64_t kNoteIntervalMilli = 1000;

    // Whether a line of `level` may be written at `nowMilli`. When it may,
    // and lines were refused since the last note, which is a second or more
    // ago, `leftOut` gets their count and `leftOutLevel` the highest level
    // among them: the caller writes that note before the line. Otherwise
    // `leftOut` is 0.
    bool allow(uint64_t nowMilli, LogLevel level, uint64_t& leftOut, LogLevel& leftOutLevel);
    // The lines refused and not yet noted, with their highest level; resets
    // the count. For the source's last note.
    uint64_t takeLeftOut(LogLevel& level);

private:
    bool _started = false;
    uint64_t _refilledAt = 0;
    // Lines that may still be written, in thousandths.
    uint64_t _allowanceMilli = static_cast<uint64_t>(kBurstLines) * 1000;
    uint64_t _notedAt = 0;
    uint64_t _leftOut = 0;
    LogLevel _leftOutLevel = LogVerbose;
};

// For lines of the plain form: true when a line of `logger` passes the
// threshold and `limiter` lets it through, after writing the note of the
// lines left out before it, if one is due.
bool AllowLimitedLine(LogLineLimiter& limiter, const Log& logger);
// Writes the note of the lines `limiter` left out, if any, in the plain form.
void NoteLeftOutLines(LogLineLimiter& limiter);

// Creates every directory named by a prefix of path that ends in '/' or '\\'.
// False when a mkdir fails or the path is 512 bytes or longer.
bool createdirectories(const std::string& path);

// Archives the previous non-empty log file <log dir>/<name>.log and creates
// an empty one. False when the log directory or archive directory cannot be
// created or the file cannot be examined: a fatal start-up error.
bool setLogfile(const std::string& name);
bool saveLogFile(const std::filesystem::path& file);
int openLogFile(const std::string& file);

bool checkLogTime();
bool checkLogSize();
void clearLogfile(const std::filesystem::path& file);
void autoLogSubpackage();

}  // namespace orv

#define ORV_LOG_LINE(logger, head, sep, ...)                                                     \
    do {                                                                                         \
        if ((logger).enabled()) {                                                                \
            (logger) << head << orv::getTimeStr() << " [" << (logger).filtersFileName(__FILE__)  \
                     << ":" << __LINE__ << "] " << __FUNCTION__ << sep << __VA_ARGS__            \
                     << orv::logEndl;                                                            \
        }                                                                                        \
    } while (0)

#define logv(...) ORV_LOG_LINE(orv::logVerboseConsole, "\x1b[0mV ", "(): >>>> ", __VA_ARGS__)
#define logd(...) ORV_LOG_LINE(orv::logDebugConsole, "\x1b[0mD ", "(): >>>> ", __VA_ARGS__)
#define logi(...) ORV_LOG_LINE(orv::logConsole, "\x1b[0mI ", "(): >>>> ", __VA_ARGS__)
#define logw(...) ORV_LOG_LINE(orv::logErrConsole, "\x1b[33mW ", "(): >>>> \x1b[0m", __VA_ARGS__)
#define loge(...) ORV_LOG_LINE(orv::logErrConsole, "\x1b[31mE ", "(): >>>> \x1b[0m", __VA_ARGS__)

#define ORVANTA_ERRNO_ASSERT(condition)                                            \
    do {                                                                           \
        if (!(condition)) {                                                        \
            int orv_saved_errno = errno;                                           \
            loge("ORVANTA_ERRNO_ASSERT: " << orv_saved_errno << " "                \
                                          << strerror(orv_saved_errno));           \
            abort();                                                               \
        }                                                                          \
    } while (0)

#define ORVANTA_ASSERT_RETURN(condition, value)                  \
    do {                                                         \
        if (!(condition)) {                                      \
            loge("ORVANTA_ASSERT_RETURN: " << (value));          \
            return (value);                                      \
        }                                                        \
    } while (0)
