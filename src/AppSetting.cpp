#include "AppSetting.h"

#include <sys/stat.h>

#include <strings.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "CommonLog.h"
#include "LogWriter.h"

extern "C" {
#include <iniparser.h>
}

AppSetting* AppSetting::_instance = new AppSetting();

const char* const AppSetting::kDefaultRedisPassword = "KtRvp_Store@5H9!";

AppSetting* AppSetting::Instance() { return _instance; }

namespace {

const char* const kPasswordKey = "base:redis.password";

// The dictionary on standard error, one "[key]=[value]" line per entry and
// "[section]=UNDEF" per section, with the Redis password masked. The lines go
// through the log writer, so that a reader of standard error that has stopped
// cannot hold up the start, and as log lines show text, so that a value
// cannot break or drive a line.
void dumpSettings(const dictionary* dict) {
    for (int i = 0; i < dict->size; ++i) {
        if (dict->key[i] == nullptr) continue;
        const std::string key = "[" + orv::LogText(dict->key[i], orv::kLogTextWhole) + "]=";
        if (dict->val[i] == nullptr) {
            orv::WriteLogText(STDERR_FILENO, key + "UNDEF\n");
        } else if (strcasecmp(dict->key[i], kPasswordKey) == 0) {
            orv::WriteLogText(STDERR_FILENO, key + "[********]\n");
        } else {
            orv::WriteLogText(STDERR_FILENO, key + "[" + orv::LogText(dict->val[i], orv::kLogTextWhole) + "]\n");
        }
    }
}

// Every key with its value as the file writes it; sections have no value.
std::map<std::string, std::string> writtenValues(const dictionary* dict) {
    std::map<std::string, std::string> values;
    for (int i = 0; i < dict->size; ++i) {
        if (dict->key[i] == nullptr || dict->val[i] == nullptr) continue;
        values[dict->key[i]] = dict->val[i];
    }
    return values;
}

std::string getText(const dictionary* dict, const char* key, const char* fallback) {
    const char* value = iniparser_getstring(dict, key, fallback);
    return value ? value : "";
}

// An integer key; a value beyond the range of int is held at its bound
// rather than cut to its low bits.
int getInt(const dictionary* dict, const char* key, int fallback) {
    long value = iniparser_getlongint(dict, key, fallback);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

bool isNumericIPv4(const std::string& text) {
    in_addr address;
    return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

bool isPort(int value) { return value >= 1 && value <= 65535; }

// Text that the integer read takes whole, in decimal or 0x hexadecimal; the
// read stops quietly at the first other character, so "71 00" would be 71.
// A leading zero is refused too: the read takes it as octal, so "022021"
// would be 9233 where 22021 was meant. The read skips leading blanks, which
// a quoted value keeps, so the zero is looked for behind them.
bool isWholeInteger(const std::string& text) {
    if (text.empty()) return false;
    size_t digits = 0;
    while (digits < text.size() && isspace(static_cast<unsigned char>(text[digits]))) ++digits;
    if (digits < text.size() && (text[digits] == '-' || text[digits] == '+')) ++digits;
    const bool octal = text.size() > digits + 1 && text[digits] == '0' && text[digits + 1] != 'x' &&
                       text[digits + 1] != 'X';
    if (octal) return false;
    char* end = nullptr;
    strtol(text.c_str(), &end, 0);
    return end != text.c_str() && *end == '\0';
}

const char* const kPortFault = "is not a port from 1 to 65535";

const char* const kRowNames[3] = {"RealStream", "Talkback", "Playback"};

const ChildProcessKeys kRowKeys[3] = {
    {"base:realstream.port.rtp", "base:realstream.port.web", "base:realstream.port.info", "base:realstream.port.app",
     "base:realstream.port.rtmp", "base:rtp.port.realtime"},
    {"base:talkback.port.rtp", "base:talkback.port.web", "base:talkback.port.info", "base:talkback.port.app",
     "base:talkback.port.rtmp", "base:rtp.port.talkback"},
    {"base:playback.port.rtp", "base:playback.port.web", "base:playback.port.info", "base:playback.port.app",
     "base:playback.port.rtmp", "base:rtp.port.playback"},
};

// Collects the problems of integer settings: each must be written wholly as
// an integer (or be absent) and its value must fit.
class IntegerChecks {
public:
    IntegerChecks(const std::map<std::string, std::string>& written, std::vector<SettingProblem>& problems)
        : _written(written), _problems(problems) {}

    // Text that is not wholly an integer is shown quoted.
    SettingValue value(const char* key, int read) const {
        auto found = _written.find(key);
        if (found == _written.end()) return {key, std::to_string(read), true, false};
        return {key, found->second, false, !isWholeInteger(found->second)};
    }

    // Notes a problem unless the value is written wholly as an integer (or
    // absent) and fits.
    void check(const char* key, int read, bool fits, const char* fault,
               std::optional<SettingValue> because = std::nullopt) {
        SettingValue shown = value(key, read);
        if (!shown.quoted && fits) return;
        _problems.push_back({shown, fault, std::move(because)});
    }

private:
    const std::map<std::string, std::string>& _written;
    std::vector<SettingProblem>& _problems;
};

}  // namespace

int AppSetting::Load(const std::string& path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return 0;
    dictionary* dict = iniparser_load(path.c_str());
    if (dict == nullptr) return 0;
    dumpSettings(dict);

    redisIp = getText(dict, "base:redis.ip", "");
    redisPort = getInt(dict, "base:redis.port", -1);
    redisPassword = getText(dict, kPasswordKey, kDefaultRedisPassword);
    h7Ip = getText(dict, "base:h7.ip", "");
    h7Port = getInt(dict, "base:h7.port", -1);
    h7timeout = getInt(dict, "base:h7.timeout", 5);
    rtpIpSend = getText(dict, "base:rtp.ip", "");
    infoBind = getText(dict, "base:info.bind", kDefaultInfoBind);
    if (infoBind.empty()) infoBind = kDefaultInfoBind;
    for (int row = 0; row < 3; ++row) {
        ChildProcessState& state = childProcessState[row];
        const ChildProcessKeys& keys = kRowKeys[row];
        state.rtpPort = getInt(dict, keys.rtpPort, -1);
        state.websocketPort = getInt(dict, keys.websocketPort, -1);
        state.infoPort = getInt(dict, keys.infoPort, -1);
        state.appPort = getInt(dict, keys.appPort, -1);
        state.rtmpPort = getInt(dict, keys.rtmpPort, 1935);
        state.rtpPortSend = getInt(dict, keys.rtpPortSend, -1);
    }
    holdTalkWeb = iniparser_getboolean(dict, "setting:savetalk.enable", -1) != 0;
    holdTalkWebPath = getText(dict, "setting:savetalk.path", "/tmp/kxtalk/");
    logLevel = getInt(dict, "setting:log.level", 0);
    logMaxTime = getInt(dict, "setting:log.maxtime", 60);
    logMaxSize = getInt(dict, "setting:log.maxsize", 100);
    logDir = getText(dict, "setting:log.dir", "log");
    logHoldTime = getInt(dict, "setting:log.holdtime", 168);
    streamDir = getText(dict, "setting:stream.dir", "/tmp/kx/data/");
    readbufferMax = getInt(dict, "setting:buffer.read.max", 1024000);
    playVersion = getInt(dict, "setting:play.version", 1);
    for (int row = 0; row < 3; ++row) childProcessState[row].name = kRowNames[row];
    written = writtenValues(dict);

    iniparser_freedict(dict);
    return 1;
}

const ChildProcessKeys& AppSetting::RowKeys(int row) { return kRowKeys[row]; }

std::vector<SettingProblem> AppSetting::CheckValues(int row) const {
    std::vector<SettingProblem> problems;
    IntegerChecks integers(written, problems);
    // The port of an address that is set must be one a connect can use.
    if (!redisIp.empty()) {
        integers.check("base:redis.port", redisPort, isPort(redisPort), kPortFault,
                       SettingValue{"base:redis.ip", redisIp});
    }
    if (!h7Ip.empty() && !isNumericIPv4(h7Ip)) {
        problems.push_back({{"base:h7.ip", h7Ip}, "is not a numeric IPv4 address", std::nullopt});
    }
    if (!h7Ip.empty()) {
        integers.check("base:h7.port", h7Port, isPort(h7Port), kPortFault, SettingValue{"base:h7.ip", h7Ip});
    }
    integers.check("base:h7.timeout", h7timeout, h7timeout >= 0, "is not a whole number of seconds, 0 or more");
    // The ports of the row that runs: its listeners, and the one terminals are told.
    const ChildProcessKeys& keys = kRowKeys[row];
    const ChildProcessState& ports = childProcessState[row];
    const std::pair<const char*, int> rowPorts[] = {{keys.rtpPort, ports.rtpPort},
                                                    {keys.websocketPort, ports.websocketPort},
                                                    {keys.infoPort, ports.infoPort},
                                                    {keys.appPort, ports.appPort},
                                                    {keys.rtpPortSend, ports.rtpPortSend}};
    for (const auto& [key, port] : rowPorts) integers.check(key, port, isPort(port), kPortFault);
    integers.check("setting:log.level", logLevel, logLevel >= 0 && logLevel <= kMaxLogLevel,
                   "is not a whole number from 0 to 5");
    const bool ceilingIsText = integers.value("setting:buffer.read.max", readbufferMax).quoted;
    integers.check("setting:buffer.read.max", readbufferMax, readbufferMax >= kMinReadBufferMax,
                   ceilingIsText ? "is not a whole number of bytes" : "is below 16384");
    return problems;
}
