// One connection on the info port: framed JSON commands in, answers and reports out.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <cjson/cJSON.h>

#include "BaseProtocol.h"

namespace orv {

enum ECommandID {
    ECOMMANDID_LOGLEVEL = 61001,
    ECOMMANDID_SAVESTREAM = 61002,
    ECOMMANDID_CLOSEROOM = 61003,
    ECOMMANDID_SELECTSTREAM = 62001,
    ECOMMANDID_FLOWINFO1 = 65601,
};

class MediaInfoProtocol : public BaseProtocol {
public:
    MediaInfoProtocol(std::shared_ptr<uvw::Loop> loop, std::shared_ptr<uvw::TCPHandle> tcp,
                      const std::string& serviceName);
    ~MediaInfoProtocol() override;

    void OnData(char* data, int len) override;
    void OnAlloc(uv_buf_t* buf, int suggested) override;
    // True only while an incomplete frame has been held longer than the time-out.
    bool CheckTimeout(int ms) override;

    // Reports come through here; one refused for a full backlog closes the
    // connection ("Buffer full(w)!").
    int Write(const char* data, int len, bool force) override;
    void SendMessage(const std::string& json);

    // The 63001 answer listing the given streams.
    static void parseStreamInfoJson(const std::vector<StreamInfo>& list, std::string& out);

private:
    int parseQORACommand(int& offset);
    int executeQORACommand(const char* text);
    int commandSetLogLevel(cJSON* body);
    int commandSaveStreamData(cJSON* body);
    int commandSelectStream(cJSON* body);
    bool nothingWaitingToBeWritten();

    std::pair<std::vector<char>, int> _readParam{std::vector<char>(), 0};
};

}  // namespace orv
