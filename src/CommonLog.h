// Stream-style logging: one thread-local logger per level, a process-wide
// threshold, the log line format, time strings, directory creation and the
// log file archived at start-up.
#pragma once

#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>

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
