#include "AppSetting.h"

#include <sys/stat.h>

#include <strings.h>

#include <arpa/inet.h>

#include <climits>
#include <cstdlib>
#include <cstdio>

extern "C" {
#include <iniparser.h>
}

#include "CommonLog.h"

AppSetting* AppSetting::_instance = new AppSetting();

const char* const AppSetting::kDefaultRedisPassword = "KtRvp_Store@5H9!";

AppSetting* AppSetting::Instance() { return _instance; }

namespace {

// A settings value in an error line: quoted, escaped and cut as peer text is.
std::string quotedForLog(const std::string& value) { return orv::LogQuoted(value); }

const char* const kPasswordKey = "base:redis.password";

// The dictionary on standard error, one "[key]=[value]" line per entry and
// "[section]=UNDEF" per section, with the Redis password masked.
void dumpSettings(const dictionary* dict) {
    for (int i = 0; i < dict->size; ++i) {
        if (dict->key[i] == nullptr) continue;
        if (dict->val[i] == nullptr) {
            fprintf(stderr, "[%s]=UNDEF\n", dict->key[i]);
        } else if (strcasecmp(dict->key[i], kPasswordKey) == 0) {
            fprintf(stderr, "[%s]=[%s]\n", dict->key[i], "********");
        } else {
            fprintf(stderr, "[%s]=[%s]\n", dict->key[i], dict->val[i]);
        }
    }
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

// Text that the integer read takes whole, in the library's notation (decimal,
// 0x hexadecimal, 0 octal); the read stops quietly at the first other
// character, so "71 00" would be 71.
bool isWholeInteger(const std::string& text) {
    if (text.empty()) return false;
    char* end = nullptr;
    strtol(text.c_str(), &end, 0);
    return end != text.c_str() && *end == '\0';
}

// The text of a key as the file writes it; none when the key is absent.
std::optional<std::string> getWritten(const dictionary* dict, const char* key) {
    const char* value = iniparser_getstring(dict, key, nullptr);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

struct PortSetting {
    const char* addressKey;
    const std::string& address;
    const char* portKey;
    int port;
    const std::optional<std::string>& written;

    bool isRight() const { return isPort(port) && (!written || isWholeInteger(*written)); }
    // The value as the file writes it: a number as it stands, other text
    // quoted; the default's number when the key is absent.
    std::string shown() const {
        if (!written) return std::to_string(port);
        return isWholeInteger(*written) ? *written : quotedForLog(*written);
    }
};

struct RowKeys {
    const char* name;
    const char* rtp;
    const char* web;
    const char* info;
    const char* app;
    const char* rtmp;
    const char* send;
};

const RowKeys kRows[3] = {
    {"RealStream", "base:realstream.port.rtp", "base:realstream.port.web", "base:realstream.port.info",
     "base:realstream.port.app", "base:realstream.port.rtmp", "base:rtp.port.realtime"},
    {"Talkback", "base:talkback.port.rtp", "base:talkback.port.web", "base:talkback.port.info",
     "base:talkback.port.app", "base:talkback.port.rtmp", "base:rtp.port.talkback"},
    {"Playback", "base:playback.port.rtp", "base:playback.port.web", "base:playback.port.info",
     "base:playback.port.app", "base:playback.port.rtmp", "base:rtp.port.playback"},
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
    redisPortText = getWritten(dict, "base:redis.port");
    redisPassword = getText(dict, kPasswordKey, kDefaultRedisPassword);
    h7Ip = getText(dict, "base:h7.ip", "");
    h7Port = getInt(dict, "base:h7.port", -1);
    h7PortText = getWritten(dict, "base:h7.port");
    h7timeout = getInt(dict, "base:h7.timeout", 5);
    rtpIpSend = getText(dict, "base:rtp.ip", "");
    infoBind = getText(dict, "base:info.bind", kDefaultInfoBind);
    if (infoBind.empty()) infoBind = kDefaultInfoBind;
    for (int row = 0; row < 3; ++row) {
        ChildProcessState& state = childProcessState[row];
        state.rtpPort = getInt(dict, kRows[row].rtp, -1);
        state.websocketPort = getInt(dict, kRows[row].web, -1);
        state.infoPort = getInt(dict, kRows[row].info, -1);
        state.appPort = getInt(dict, kRows[row].app, -1);
        state.rtmpPort = getInt(dict, kRows[row].rtmp, 1935);
        state.rtpPortSend = getInt(dict, kRows[row].send, -1);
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
    for (int row = 0; row < 3; ++row) childProcessState[row].name = kRows[row].name;

    iniparser_freedict(dict);
    return 1;
}

int AppSetting::CheckValues() const {
    int problems = 0;
    if (!h7Ip.empty() && !isNumericIPv4(h7Ip)) {
        loge("Setting base:h7.ip = " << quotedForLog(h7Ip) << " is not a numeric IPv4 address");
        ++problems;
    }
    // The port of an address that is set must be one a connect can use.
    const PortSetting links[] = {{"base:h7.ip", h7Ip, "base:h7.port", h7Port, h7PortText},
                                 {"base:redis.ip", redisIp, "base:redis.port", redisPort, redisPortText}};
    for (const PortSetting& link : links) {
        if (link.address.empty() || link.isRight()) continue;
        loge("Setting " << link.portKey << " = " << link.shown() << " is not a port from 1 to 65535 ("
                        << link.addressKey << " = " << quotedForLog(link.address) << ")");
        ++problems;
    }
    if (readbufferMax < kMinReadBufferMax) {
        loge("Setting setting:buffer.read.max = " << readbufferMax << " is below " << kMinReadBufferMax);
        ++problems;
    }
    return problems;
}
