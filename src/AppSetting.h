// Process-wide settings, loaded once from the INI file named on the command line.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

struct ChildProcessState {
    const char* name;
    int rtpPort;
    int websocketPort;
    int infoPort;
    int appPort;
    int rtmpPort;
    int status;
    int rtpPortSend;
};

// The setting keys of one mode row.
struct ChildProcessKeys {
    const char* rtpPort;
    const char* websocketPort;
    const char* infoPort;
    const char* appPort;
    const char* rtmpPort;
    const char* rtpPortSend;
};

// One setting as an error line shows it.
struct SettingValue {
    std::string key;
    // As the file writes it; the default as a number when the key is absent.
    std::string text;
    bool absent = false;
    // Shown in quotes: text, not a number.
    bool quoted = true;
};

// A loaded value that cannot be right: "Setting <key> = <value> <fault>",
// followed by the setting that makes it matter, when there is one.
struct SettingProblem {
    SettingValue value;
    std::string fault;
    std::optional<SettingValue> because;
};

class AppSetting {
public:
    static AppSetting* Instance();

    // 1 when the file was loaded, 0 when it cannot be read (members untouched).
    int Load(const std::string& path);

    // Every loaded value that cannot be right, in the order of the file's
    // table; the service does not start with any. `row` is the mode row that
    // runs: only its ports are checked.
    std::vector<SettingProblem> CheckValues(int row) const;

    static const ChildProcessKeys& RowKeys(int row);

    std::string redisIp;
    int redisPort = 0;
    std::string redisPassword;
    std::string h7Ip;
    int h7Port = 0;
    int h7timeout = 0;
    std::string rtpIpSend;
    // IPv4 address the info listener binds (base:info.bind).
    std::string infoBind = kDefaultInfoBind;
    ChildProcessState childProcessState[3] = {};
    bool holdTalkWeb = false;
    std::string holdTalkWebPath;
    int logLevel = 0;
    int logMaxTime = 0;
    int logMaxSize = 0;
    int logHoldTime = 0;
    std::string logDir;
    std::string streamDir;
    int readbufferMax = 0;
    int playVersion = 1;
    int rtpPortSend = 0;
    int typeIndex = 0;
    // Every key of the file (lower case, "section:key") with its value as written.
    std::map<std::string, std::string> written;

    // Greatest setting:log.level: nothing is written.
    static constexpr int kMaxLogLevel = 5;
    // Smallest setting:buffer.read.max: two steps of the read buffer.
    static constexpr int kMinReadBufferMax = 16384;
    // Default of base:redis.password.
    static const char* const kDefaultRedisPassword;
    // Default of base:info.bind: every address.
    static constexpr const char* kDefaultInfoBind = "0.0.0.0";

private:
    static AppSetting* _instance;
};
