/*
 * Implements the stream loggers, the escaping of peer-supplied text, the rate limiting of
 * peer-caused lines, and the log file's creation, archiving and pruning. A logger collects pieces
 * in its thread-local stream and writes them as one line on logEndl. Peer text passes through
 * AppendShown, which walks it character by character with Utf8CharAt and escapes what a terminal
 * would act on. Line limits are token buckets counted in thousandths of a line. Each
 * PeerLineSource has its own LogLineLimiter, and every line it lets through must also pass the
 * single PeerLineBudget, whose left-out counts are summed up later. Old log files are renamed into
 * a directory named after the file and pruned by the time stamp in their names.
 */
#include "CommonLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <system_error>

#include "AppSetting.h"
#include "LogWriter.h"

namespace fs = std::filesystem;

namespace orv {

const EndLog logEndl{};

// Starts at LogDebug, so verbose lines are dropped until setCurrentLevel lowers it; one threshold
// serves every thread.
LogLevel Log::currentLevel = LogDebug;

// One per thread, so pieces streamed on different threads never mix in one buffer.
thread_local Log logVerboseConsole(LogConsole, LogVerbose);
thread_local Log logDebugConsole(LogConsole, LogDebug);
thread_local Log logConsole(LogConsole, LogInfo);
thread_local Log logWarnConsole(LogConsole, LogWarn);
thread_local Log logErrConsole(LogConsole, LogError);

static std::string _logfile;
static std::chrono::system_clock::time_point _logTimeStart;

Log::Log(LogType type, LogLevel level) : _type(type), _level(level) {}

void Log::setCurrentLevel(LogLevel level) { currentLevel = level; }

LogLevel Log::getCurrentLevel() { return currentLevel; }

// A disabled logger writes nothing, and its operator<< never filled its buffer.
Log& Log::operator<<(const EndLog&) {
    if (!enabled()) return *this;
    if (_type == LogConsole) _outStringStream << '\n';
    flush();
    return *this;
}

void Log::flush() {
    // Only the error-level logger goes to stderr. Clearing the stream's state after emptying it
    // lets a stream that failed take pieces again.
    if (_type == LogConsole) WriteLogText(_level == LogError ? STDERR_FILENO : STDOUT_FILENO, _outStringStream.str());
    _outStringStream.str(std::string());
    _outStringStream.clear();
}

std::string Log::filtersFileName(const std::string& path) const {
    if (!enabled()) return std::string();
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return path;
    return path.substr(slash + 1);
}

// The seconds come from strftime in local time and the milliseconds from tv_usec: 45678
// microseconds gives 45, written with three digits as 045.
static std::string formatNow(const char* dateFormat, const char* millisFormat) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    time_t seconds = tv.tv_sec;
    struct tm local;
    localtime_r(&seconds, &local);
    char date[30];
    strftime(date, sizeof(date), dateFormat, &local);
    char text[50];
    snprintf(text, sizeof(text), millisFormat, date, static_cast<long>(tv.tv_usec / 1000));
    return text;
}

std::string getTimeStr() { return formatNow("%C-%m-%d %T", "%s.%03ld"); }

std::string getTimeFileStr() { return formatNow("%y%m%d_%H%M%S", "%s_%03ld"); }

namespace {

// Code points that a terminal or a log viewer acts on instead of showing.
bool IsControlCodePoint(uint32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
           (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

// Only shortest forms pass. The leads C0, C1 and anything above F4 are refused outright, and the
// least value for each length rejects the remaining overlong forms, as do the checks for
// surrogates and for values past 0x10FFFF. For C3 A9, cp is 3, then (3 << 6) | 0x29 = 0xE9, which
// is at least 0x80, so 2 is returned.
size_t Utf8CharAt(std::string_view text, size_t at, uint32_t& cp) {
    const auto byte = [&text](size_t i) { return static_cast<uint8_t>(text[i]); };
    const uint8_t lead = byte(at);
    if (lead < 0x80) {
        cp = lead;
        return 1;
    }
    size_t length = 0;
    uint32_t least = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        least = 0x80;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        least = 0x800;
        cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        least = 0x10000;
        cp = lead & 0x07;
    } else {
        return 0;
    }
    // Since at is below the size, the subtraction cannot wrap; a character cut off by the end of
    // the text counts as malformed.
    if (text.size() - at < length) return 0;
    for (size_t i = 1; i < length; ++i) {
        const uint8_t next = byte(at + i);
        if ((next & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (next & 0x3F);
    }
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return length;
}

namespace {

void AppendEscaped(std::string& out, std::string_view bytes) {
    static const char kHex[] = "0123456789ABCDEF";
    for (char c : bytes) {
        const auto byte = static_cast<uint8_t>(c);
        out += "\\x";
        out += kHex[byte >> 4];
        out += kHex[byte & 0x0F];
    }
}

// What the escaper writes as \xHH besides control characters and bytes that
// are not well-formed UTF-8.
enum EscapedSigns { kNoSigns = 0, kBackslash = 1, kQuote = 2 };

bool IsEscapedSign(uint32_t cp, int signs) {
    return ((signs & kBackslash) && cp == '\\') || ((signs & kQuote) && cp == '"');
}

// Appends text to out as a log line shows it, stopping before the first
// character whose form would bring out past limit; returns the bytes of text
// taken.
size_t AppendShown(std::string& out, std::string_view text, size_t limit, int signs) {
    // A malformed byte is escaped alone and the walk resumes at the next byte. Each escaped byte
    // costs four output bytes, and the room left is limit minus what out already holds. With limit
    // 256 and 254 bytes held, a plain two-byte character still fits but an escaped byte does not,
    // so the walk stops there; with kLogTextWhole the room never runs out.
    size_t at = 0;
    while (at < text.size()) {
        uint32_t cp = 0;
        const size_t length = Utf8CharAt(text, at, cp);
        const bool escaped = length == 0 || IsControlCodePoint(cp) || IsEscapedSign(cp, signs);
        const size_t taken = length == 0 ? 1 : length;
        const size_t written = escaped ? 4 * taken : taken;
        if (written > limit - out.size()) break;
        if (escaped) {
            AppendEscaped(out, text.substr(at, taken));
        } else {
            out.append(text.data() + at, taken);
        }
        at += taken;
    }
    return at;
}

std::string CutNote(size_t fullLength) { return "...(cut from " + std::to_string(fullLength) + " bytes)"; }

}  // namespace

std::string LogText(std::string_view text, size_t limit) {
    std::string out;
    out.reserve(std::min(text.size(), limit == kLogTextWhole ? text.size() : limit) + 32);
    // The note goes past the limit, so a cut result exceeds limit by the note's length; the 32
    // extra reserved bytes are for it.
    if (AppendShown(out, text, limit, kBackslash) < text.size()) out += CutNote(text.size());
    return out;
}

std::string LogQuoted(std::string_view text, size_t limit) {
    std::string value;
    value.reserve(std::min(text.size(), limit == kLogTextWhole ? text.size() : limit) + 8);
    // The limit applies to the value inside the quotes; the quotes and the note come on top.
    const bool cut = AppendShown(value, text, limit, kBackslash | kQuote) < text.size();
    return "\"" + value + "\"" + (cut ? CutNote(text.size()) : std::string());
}

std::string LogLineText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    AppendShown(out, text, kLogTextWhole, kNoSigns);
    return out;
}

uint64_t SteadyMillis() {
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

// The allowance starts full, so a new limiter grants its whole burst at once.
LogLineLimiter::LogLineLimiter(int burstLines, int linesPerSecond)
    : _burstLines(burstLines),
      _linesPerSecond(linesPerSecond),
      _allowanceMilli(static_cast<uint64_t>(burstLines) * 1000) {}

void LogLineLimiter::refill(uint64_t nowMilli) {
    // The first call only sets the clocks and adds nothing, so the first note cannot come until
    // kNoteIntervalMilli after it.
    if (!_started) {
        _started = true;
        _refilledAt = nowMilli;
        _notedAt = nowMilli;
    }
    if (nowMilli <= _refilledAt) return;
    // Each millisecond adds linesPerSecond thousandths of a line: at 10 a second, 250 ms adds
    // 2500, two and a half lines. An elapsed time worth a full bucket or more refills it outright,
    // which also keeps the product from overflowing.
    const uint64_t full = static_cast<uint64_t>(_burstLines) * 1000;
    const uint64_t elapsed = nowMilli - _refilledAt;
    const uint64_t gained = elapsed >= full ? full : elapsed * static_cast<uint64_t>(_linesPerSecond);
    _allowanceMilli = std::min(full, _allowanceMilli + gained);
    _refilledAt = nowMilli;
}

bool LogLineLimiter::allow(uint64_t nowMilli, LogLevel level, uint64_t& leftOut, LogLevel& leftOutLevel,
                           uint64_t weight) {
    leftOut = 0;
    refill(nowMilli);
    // A line costs 1000 thousandths. A refused line is counted with the given weight, and no note
    // is handed out with a refusal.
    if (_allowanceMilli < 1000) {
        leaveOut(weight, level);
        return false;
    }
    _allowanceMilli -= 1000;
    // The note of earlier refusals is handed out only with a line that is let through.
    leftOut = takeDueLeftOut(nowMilli, leftOutLevel);
    return true;
}

void LogLineLimiter::leaveOut(uint64_t count, LogLevel level) {
    if (count == 0) return;
    _leftOut += count;
    if (level > _leftOutLevel) _leftOutLevel = level;
}

uint64_t LogLineLimiter::takeDueLeftOut(uint64_t nowMilli, LogLevel& level) {
    refill(nowMilli);
    // Due once a full interval has passed since the last note: noted at 5000, nothing at 5600, the
    // count at 6000.
    if (_leftOut == 0 || nowMilli < _notedAt + kNoteIntervalMilli) return 0;
    _notedAt = nowMilli;
    return takeLeftOut(level);
}

uint64_t LogLineLimiter::takeLeftOut(LogLevel& level) {
    const uint64_t count = _leftOut;
    level = _leftOutLevel;
    _leftOut = 0;
    // LogVerbose is the lowest level, so the next refusal sets the level afresh.
    _leftOutLevel = LogVerbose;
    return count;
}

std::string LeftOutNote(uint64_t count, const std::string& source) {
    return "left out " + std::to_string(count) + " log lines of " + source;
}

void WritePlainLine(LogLevel level, const std::string& message) {
    // Levels above LogWarn, and any other value, go out as errors.
    switch (level) {
        case LogVerbose: logv(message); break;
        case LogDebug: logd(message); break;
        case LogInfo: logi(message); break;
        case LogWarn: logw(message); break;
        default: loge(message); break;
    }
}

PeerLineBudget& PeerLineBudget::Process() {
    // Created on first use and shared by every source in the process.
    static PeerLineBudget budget;
    return budget;
}

namespace {

const char* const kBudgetSource = "peers, over the budget of the process";

}  // namespace

bool PeerLineBudget::allow(uint64_t nowMilli, LogLevel level, uint64_t weight) {
    uint64_t leftOut = 0;
    LogLevel leftOutLevel = LogVerbose;
    // The summary is written just before the line that the limiter lets through, and is not itself
    // charged to the budget.
    if (!_limiter.allow(nowMilli, level, leftOut, leftOutLevel, weight)) return false;
    if (leftOut > 0) WritePlainLine(leftOutLevel, LeftOutNote(leftOut, kBudgetSource));
    return true;
}

void PeerLineBudget::writeDueSummary(uint64_t nowMilli) {
    LogLevel level = LogVerbose;
    const uint64_t leftOut = _limiter.takeDueLeftOut(nowMilli, level);
    if (leftOut > 0) WritePlainLine(level, LeftOutNote(leftOut, kBudgetSource));
}

PeerLineSource::~PeerLineSource() {
    LogLevel level = LogVerbose;
    // What the source never noted passes to the process budget, which reports it in its own
    // summary at the level it had.
    PeerLineBudget::Process().leaveOut(_peerLineLimiter.takeLeftOut(level), level);
}

bool PeerLineSource::allowEnabledPeerLine(LogLevel level) {
    const uint64_t now = SteadyMillis();
    uint64_t leftOut = 0;
    LogLevel leftOutLevel = LogVerbose;
    // The source's own limit first: a source over it spends none of the
    // budget that the others share.
    if (!_peerLineLimiter.allow(now, level, leftOut, leftOutLevel)) return false;
    // The source's note comes before its line and is charged to the budget separately, in
    // writeLeftOutNote.
    if (leftOut > 0) writeLeftOutNote(leftOut, leftOutLevel);
    return PeerLineBudget::Process().allow(now, level);
}

void PeerLineSource::NoteLeftOutLines() {
    LogLevel level = LogVerbose;
    // Unlike allow, this takes the count regardless of the interval, so the final note is never
    // held back.
    const uint64_t leftOut = _peerLineLimiter.takeLeftOut(level);
    if (leftOut > 0) writeLeftOutNote(leftOut, level);
}

void PeerLineSource::writeLeftOutNote(uint64_t count, LogLevel level) {
    // A note the budget refuses leaves its count to the budget's summary.
    if (!PeerLineBudget::Process().allow(SteadyMillis(), level, count)) return;
    writePeerSourceLine(level, LeftOutNote(count, peerSourceName()));
}

bool createdirectories(const std::string& path) {
    // The buffer is zeroed and filled one byte at a time, so each prefix is a terminated string,
    // and the size check keeps the terminator inside. For a/b/c it makes a/ and a/b/ but not c.
    char prefix[512] = {0};
    if (path.size() >= sizeof(prefix)) return false;
    for (size_t i = 0; i < path.size(); ++i) {
        prefix[i] = path[i];
        if (path[i] != '/' && path[i] != '\\') continue;
        // An existing prefix is passed over; the umask further narrows mkdir's mode.
        if (access(prefix, F_OK) == 0) continue;
        if (mkdir(prefix, 0777) != 0) return false;
    }
    return true;
}

bool setLogfile(const std::string& name) {
    fs::path file = AppSetting::Instance()->logDir;
    std::error_code error;
    // The error code replaces exceptions, so a failure is logged and returned as false.
    fs::create_directories(file, error);
    if (error) {
        loge("create log directory failed: " << LogQuoted(file.string(), kLogTextWhole) << " "
                                               << error.message());
        return false;
    }
    file /= name + ".log";
    _logfile = file.string();
    // The previous file is moved away before the new one is created; if it cannot be checked, no
    // new file is made.
    if (!saveLogFile(file)) return false;
    openLogFile(_logfile);
    return true;
}

// An archive of the same second as an earlier one gets a counter so that
// neither is lost.
static fs::path freeArchiveName(const fs::path& dir, const std::string& base) {
    // Tries base.log, then base_1.log, base_2.log and so on until a name is free.
    fs::path target = dir / (base + ".log");
    std::error_code error;
    for (int n = 1; fs::exists(target, error); ++n) {
        target = dir / (base + "_" + std::to_string(n) + ".log");
    }
    return target;
}

bool saveLogFile(const fs::path& file) {
    std::error_code error;
    bool present = fs::exists(file, error);
    if (error) {
        loge("log file check failed: " << LogQuoted(file.string(), kLogTextWhole) << " " << error.message());
        return false;
    }
    // A missing or empty file has nothing worth keeping.
    if (!present) return true;
    uintmax_t size = fs::file_size(file, error);
    if (error) {
        loge("log file check failed: " << LogQuoted(file.string(), kLogTextWhole) << " " << error.message());
        return false;
    }
    if (size == 0) return true;

    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char stamp[30];
    strftime(stamp, sizeof(stamp), "%y%m%d_%H%M%S", &local);

    // The archive directory is the file's path without its extension: logs/app.log is archived
    // into logs/app/.
    fs::path archiveDir = file;
    archiveDir.replace_extension();
    fs::create_directories(archiveDir, error);
    if (error) {
        loge("create log directory failed: " << LogQuoted(archiveDir.string(), kLogTextWhole) << " "
                                               << error.message());
        return false;
    }
    // Archive names are the file's stem, an underscore and the local time stamp, the form that
    // clearLogfile parses back.
    fs::path target = freeArchiveName(archiveDir, file.stem().string() + "_" + stamp);
    int result = rename(file.c_str(), target.c_str());
    // A failed rename is only logged; the function still returns true and the file stays where it
    // was.
    if (result != 0) {
        loge("log rename error:" << result << "; " << LogQuoted(file.string(), kLogTextWhole) << " to "
                                   << LogQuoted(target.string(), kLogTextWhole));
    }
    return true;
}

int openLogFile(const std::string& file) {
    // The clock for checkLogTime starts here, even when the open fails.
    _logTimeStart = std::chrono::system_clock::now();
    // O_CREAT without O_TRUNC keeps a file still present as it is. The descriptor is closed at
    // once, since this only makes sure the file exists.
    int fd = open(file.c_str(), O_RDWR | O_CREAT, 0644);
    if (fd == -1) {
        loge("create log failed! " << LogQuoted(file, kLogTextWhole));
        return 1;
    }
    close(fd);
    return 0;
}

bool checkLogTime() {
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now() - _logTimeStart);
    // logMaxTime is in minutes: with 60, this is true once more than 3600 seconds have passed.
    return elapsed.count() > static_cast<long long>(AppSetting::Instance()->logMaxTime) * 60;
}

bool checkLogSize() {
    std::error_code error;
    // A file that cannot be examined is reported and counted as not over the limit.
    uintmax_t size = fs::file_size(_logfile, error);
    if (error) {
        loge(error.message());
        return false;
    }
    // logMaxSize is in millions of bytes: 10 means over 10,000,000.
    return size > static_cast<uintmax_t>(AppSetting::Instance()->logMaxSize) * 1000000u;
}

void clearLogfile(const fs::path& file) {
    fs::path archiveDir = file;
    archiveDir.replace_extension();
    std::error_code error;
    if (!fs::exists(archiveDir, error)) return;
    time_t now = time(nullptr);
    // logHoldTime is in hours: 24 keeps archives for a day.
    long long holdSeconds = static_cast<long long>(AppSetting::Instance()->logHoldTime) * 3600;
    for (const auto& entry : fs::directory_iterator(archiveDir, error)) {
        std::string stem = entry.path().stem().string();
        // The stamp is the 13 characters after the first underscore, in the form yymmdd_HHMMSS. A
        // name with no underscore, or whose text there does not parse, is passed over.
        size_t underscore = stem.find('_');
        if (underscore == std::string::npos) continue;
        std::string stamp = stem.substr(underscore + 1, 13);
        struct tm when = {};
        if (strptime(stamp.c_str(), "%y%m%d_%H%M%S", &when) == nullptr) continue;
        // A value of -1 lets mktime decide whether daylight saving time applied at that moment.
        when.tm_isdst = -1;
        time_t then = mktime(&when);
        if (static_cast<long long>(difftime(now, then)) > holdSeconds) {
            // A removal error lands in error and the loop goes on with the next entry.
            fs::remove(entry.path(), error);
        }
    }
}

// The summary of the lines that peers caused and the budget left out comes
// with the next line the budget lets through, or here, on the maintenance
// tick, when no such line comes.
void autoLogSubpackage() { PeerLineBudget::Process().writeDueSummary(SteadyMillis()); }

}  // namespace orv
