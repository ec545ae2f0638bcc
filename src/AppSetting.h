// Process-wide settings, loaded once from the INI file named on the command line.
#pragma once

#include <optional>
#include <string>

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

class AppSetting {
public:
    static AppSetting* Instance();

    // 1 when the file was loaded, 0 when it cannot be read (members untouched).
    int Load(const std::string& path);

    // Writes an error line for every loaded value that cannot be right: a
    // command server address that is not a numeric IPv4 address, a port
    // outside 1-65535 or not written as a whole integer for an address that
    // is set, a read ceiling below
    // kMinReadBufferMax. Returns how many there are; the service does not
    // start with any.
    int CheckValues() const;

    std::string redisIp;
    int redisPort = 0;
    // base:redis.port as the file writes it; none when the key is absent.
    std::optional<std::string> redisPortText;
    std::string redisPassword;
    std::string h7Ip;
    int h7Port = 0;
    // base:h7.port as the file writes it; none when the key is absent.
    std::optional<std::string> h7PortText;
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

    // Smallest setting:buffer.read.max: two steps of the read buffer.
    static constexpr int kMinReadBufferMax = 16384;
    // Default of base:redis.password.
    static const char* const kDefaultRedisPassword;
    // Default of base:info.bind: every address.
    static constexpr const char* kDefaultInfoBind = "0.0.0.0";

private:
    static AppSetting* _instance;
};
