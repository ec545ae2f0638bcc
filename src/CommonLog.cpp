#include "CommonLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <system_error>

#include "AppSetting.h"

namespace fs = std::filesystem;

namespace orv {

const EndLog logEndl{};

LogLevel Log::currentLevel = LogDebug;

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

Log& Log::operator<<(const EndLog&) {
    if (!enabled()) return *this;
    if (_type == LogConsole) _outStringStream << '\n';
    flush();
    return *this;
}

void Log::flush() {
    std::string line = _outStringStream.str();
    if (_type == LogConsole) {
        if (_level == LogError) {
            fwrite(line.data(), 1, line.size(), stderr);
        } else {
            fwrite(line.data(), 1, line.size(), stdout);
            fflush(stdout);
        }
    }
    _outStringStream.str(std::string());
    _outStringStream.clear();
}

std::string Log::filtersFileName(const std::string& path) const {
    if (!enabled()) return std::string();
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return path;
    return path.substr(slash + 1);
}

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

bool createdirectories(const std::string& path) {
    char prefix[512] = {0};
    if (path.size() >= sizeof(prefix)) return false;
    for (size_t i = 0; i < path.size(); ++i) {
        prefix[i] = path[i];
        if (path[i] != '/' && path[i] != '\\') continue;
        if (access(prefix, F_OK) == 0) continue;
        if (mkdir(prefix, 0777) != 0) return false;
    }
    return true;
}

bool setLogfile(const std::string& name) {
    fs::path file = AppSetting::Instance()->logDir;
    std::error_code error;
    fs::create_directories(file, error);
    if (error) {
        loge("create log directory failed: " << file << " " << error.message());
        return false;
    }
    file /= name + ".log";
    _logfile = file.string();
    if (!saveLogFile(file)) return false;
    openLogFile(_logfile);
    return true;
}

// An archive of the same second as an earlier one gets a counter so that
// neither is lost.
static fs::path freeArchiveName(const fs::path& dir, const std::string& base) {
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
        loge("log file check failed: " << file << " " << error.message());
        return false;
    }
    if (!present) return true;
    uintmax_t size = fs::file_size(file, error);
    if (error) {
        loge("log file check failed: " << file << " " << error.message());
        return false;
    }
    if (size == 0) return true;

    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char stamp[30];
    strftime(stamp, sizeof(stamp), "%y%m%d_%H%M%S", &local);

    fs::path archiveDir = file;
    archiveDir.replace_extension();
    fs::create_directories(archiveDir, error);
    if (error) {
        loge("create log directory failed: " << archiveDir << " " << error.message());
        return false;
    }
    fs::path target = freeArchiveName(archiveDir, file.stem().string() + "_" + stamp);
    int result = rename(file.c_str(), target.c_str());
    if (result != 0) {
        loge("log rename error:" << result << "; " << file << " to " << target);
    }
    return true;
}

int openLogFile(const std::string& file) {
    _logTimeStart = std::chrono::system_clock::now();
    int fd = open(file.c_str(), O_RDWR | O_CREAT, 0777);
    if (fd == -1) {
        loge("create log failed! " << file);
        return 1;
    }
    close(fd);
    return 0;
}

bool checkLogTime() {
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now() - _logTimeStart);
    return elapsed.count() > static_cast<long long>(AppSetting::Instance()->logMaxTime) * 60;
}

bool checkLogSize() {
    std::error_code error;
    uintmax_t size = fs::file_size(_logfile, error);
    if (error) {
        loge(error.message());
        return false;
    }
    return size > static_cast<uintmax_t>(AppSetting::Instance()->logMaxSize) * 1000000u;
}

void clearLogfile(const fs::path& file) {
    fs::path archiveDir = file;
    archiveDir.replace_extension();
    std::error_code error;
    if (!fs::exists(archiveDir, error)) return;
    time_t now = time(nullptr);
    long long holdSeconds = static_cast<long long>(AppSetting::Instance()->logHoldTime) * 3600;
    for (const auto& entry : fs::directory_iterator(archiveDir, error)) {
        std::string stem = entry.path().stem().string();
        size_t underscore = stem.find('_');
        if (underscore == std::string::npos) continue;
        std::string stamp = stem.substr(underscore + 1, 13);
        struct tm when = {};
        if (strptime(stamp.c_str(), "%y%m%d_%H%M%S", &when) == nullptr) continue;
        when.tm_isdst = -1;
        time_t then = mktime(&when);
        if (static_cast<long long>(difftime(now, then)) > holdSeconds) {
            fs::remove(entry.path(), error);
        }
    }
}

void autoLogSubpackage() {}

}  // namespace orv
