#include "AppSetting.h"

#include <sys/stat.h>

#include <strings.h>

#include <cstdio>

extern "C" {
#include <iniparser.h>
}

AppSetting* AppSetting::_instance = new AppSetting();

const char* const AppSetting::kDefaultRedisPassword = "KtRvp_Store@5H9!";

AppSetting* AppSetting::Instance() { return _instance; }

namespace {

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
    redisPort = iniparser_getint(dict, "base:redis.port", -1);
    redisPassword = getText(dict, kPasswordKey, kDefaultRedisPassword);
    h7Ip = getText(dict, "base:h7.ip", "");
    h7Port = iniparser_getint(dict, "base:h7.port", -1);
    h7timeout = iniparser_getint(dict, "base:h7.timeout", 5);
    rtpIpSend = getText(dict, "base:rtp.ip", "");
    infoBind = getText(dict, "base:info.bind", kDefaultInfoBind);
    if (infoBind.empty()) infoBind = kDefaultInfoBind;
    for (int row = 0; row < 3; ++row) {
        ChildProcessState& state = childProcessState[row];
        state.rtpPort = iniparser_getint(dict, kRows[row].rtp, -1);
        state.websocketPort = iniparser_getint(dict, kRows[row].web, -1);
        state.infoPort = iniparser_getint(dict, kRows[row].info, -1);
        state.appPort = iniparser_getint(dict, kRows[row].app, -1);
        state.rtmpPort = iniparser_getint(dict, kRows[row].rtmp, 1935);
        state.rtpPortSend = iniparser_getint(dict, kRows[row].send, -1);
    }
    holdTalkWeb = iniparser_getboolean(dict, "setting:savetalk.enable", -1) != 0;
    holdTalkWebPath = getText(dict, "setting:savetalk.path", "/tmp/kxtalk/");
    logLevel = iniparser_getint(dict, "setting:log.level", 0);
    logMaxTime = iniparser_getint(dict, "setting:log.maxtime", 60);
    logMaxSize = iniparser_getint(dict, "setting:log.maxsize", 100);
    logDir = getText(dict, "setting:log.dir", "log");
    logHoldTime = iniparser_getint(dict, "setting:log.holdtime", 168);
    streamDir = getText(dict, "setting:stream.dir", "/tmp/kx/data/");
    readbufferMax = iniparser_getint(dict, "setting:buffer.read.max", 1024000);
    playVersion = iniparser_getint(dict, "setting:play.version", 1);
    for (int row = 0; row < 3; ++row) childProcessState[row].name = kRows[row].name;

    iniparser_freedict(dict);
    return 1;
}
