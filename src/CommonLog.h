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

// The length of the well-formed UTF-8 character at text[at] (at below the
// text's size), with its code point; 0 when the bytes there are not one.
size_t Utf8CharAt(std::string_view text, size_t at, uint32_t& cp);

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

    LogLineLimiter() = default;
    LogLineLimiter(int burstLines, int linesPerSecond);

    // Whether a line of `level` may be written at `nowMilli`. When it may,
    // and lines were refused since the last note, which is a second or more
    // ago, `leftOut` gets their count and `leftOutLevel` the highest level
    // among them: the caller writes that note before the line. Otherwise
    // `leftOut` is 0. A refused line counts as `weight` lines left out: a
    // note counts the lines it would have reported.
    bool allow(uint64_t nowMilli, LogLevel level, uint64_t& leftOut, LogLevel& leftOutLevel, uint64_t weight = 1);
    // Counts `count` lines of `level` as left out.
    void leaveOut(uint64_t count, LogLevel level);
    // The lines refused and not yet noted, with their highest level, when a
    // note is due at `nowMilli`; resets the count. 0 when none is due.
    uint64_t takeDueLeftOut(uint64_t nowMilli, LogLevel& level);
    // The lines refused and not yet noted, with their highest level; resets
    // the count. For the source's last note.
    uint64_t takeLeftOut(LogLevel& level);

private:
    void refill(uint64_t nowMilli);

    int _burstLines = kBurstLines;
    int _linesPerSecond = kLinesPerSecond;
    bool _started = false;
    uint64_t _refilledAt = 0;
    // Lines that may still be written, in thousandths.
    uint64_t _allowanceMilli = static_cast<uint64_t>(kBurstLines) * 1000;
    uint64_t _notedAt = 0;
    uint64_t _leftOut = 0;
    LogLevel _leftOutLevel = LogVerbose;
};

// The one budget over every line that peers cause, for the whole process,
// after each source's own limit: the lines of what they send and of their
// connections that are refused or fail. Thousands of peers at once get no
// more log than one: a burst of kBurstLines, then kLinesPerSecond a second.
// The lines it leaves out are counted and summed up in one line at most
// once a second, at the highest level among them.
class PeerLineBudget {
public:
    static constexpr int kBurstLines = 500;
    static constexpr int kLinesPerSecond = 20;

    // The budget of the process.
    static PeerLineBudget& Process();

    // Whether a line of `level` may be written at `nowMilli`; a line refused
    // counts as `weight` lines left out. A due summary is written first.
    bool allow(uint64_t nowMilli, LogLevel level, uint64_t weight = 1);
    // Counts lines that a source left out and could not note.
    void leaveOut(uint64_t count, LogLevel level) { _limiter.leaveOut(count, level); }
    // Writes the summary of the lines left out, if one is due.
    void writeDueSummary(uint64_t nowMilli);

private:
    LogLineLimiter _limiter{kBurstLines, kLinesPerSecond};
};

// The note of `count` lines left out; `source` names whose they were.
std::string LeftOutNote(uint64_t count, const std::string& source);
// Writes `message` in the plain line form at `level`.
void WritePlainLine(LogLevel level, const std::string& message);

// A line that a peer's action causes and no source of its own limits: true
// when it passes the threshold and the process budget.
inline bool AllowPeerLine(const Log& logger) {
    return logger.enabled() && PeerLineBudget::Process().allow(SteadyMillis(), logger.level());
}

// Something whose peer can make it write a line per request, frame or
// packet: a connection, a room, a terminal's packet parser. Its lines pass
// its own LogLineLimiter, then the process budget; what its limit leaves out
// it notes in its own line form, naming itself, once a second at most and
// when it ends.
class PeerLineSource {
public:
    // True when a line of `logger` passes the threshold, this source's limit
    // and the process budget, after the note of the lines left out before
    // it, if one is due. The threshold is tested inline: below it, the usual
    // case for a line per frame, no call is made.
    bool AllowPeerLine(const Log& logger) { return logger.enabled() && allowEnabledPeerLine(logger.level()); }

protected:
    PeerLineSource() = default;
    // A copy starts with a limit of its own: what the original left out is
    // the original's to note.
    PeerLineSource(const PeerLineSource&) {}
    PeerLineSource& operator=(const PeerLineSource&) { return *this; }
    // Lines left out and never noted are counted by the process budget.
    ~PeerLineSource();

    // The last note, when the source ends; called by the source itself, while
    // its own line form still stands.
    void NoteLeftOutLines();
    // Writes `message` as a line of this source at `level`.
    virtual void writePeerSourceLine(LogLevel level, const std::string& message) = 0;
    // The source as its note names it ("this connection", ...).
    virtual std::string peerSourceName() const = 0;

private:
    bool allowEnabledPeerLine(LogLevel level);
    void writeLeftOutNote(uint64_t count, LogLevel level);

    LogLineLimiter _peerLineLimiter;
};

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

// Lines that a peer's action causes: written when they pass the limit of
// the source they are written in (AllowPeerLine of the enclosing
// PeerLineSource, or of the process alone elsewhere) checked against the
// logger that writes them.
#define ORV_LIMITED_LINE(allow, logger, statement) \
    do {                                            \
        if (allow(logger)) {                        \
            statement;                              \
        }                                           \
    } while (0)

#define LOGD_LIMITED(...) ORV_LIMITED_LINE(AllowPeerLine, orv::logDebugConsole, logd(__VA_ARGS__))
#define LOGW_LIMITED(...) ORV_LIMITED_LINE(AllowPeerLine, orv::logErrConsole, logw(__VA_ARGS__))
#define LOGE_LIMITED(...) ORV_LIMITED_LINE(AllowPeerLine, orv::logErrConsole, loge(__VA_ARGS__))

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
