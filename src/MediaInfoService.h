// The info-port listener and the broadcaster of the monitoring reports.
#pragma once

#include <memory>
#include <string>

#include "BaseService.h"

namespace orv {

class Rtp808Protocol;

class MediaInfoService : public BaseService {
public:
    MediaInfoService(const std::string& name, int port, std::shared_ptr<uvw::Loop> loop);

    static MediaInfoService* Instance();
    static MediaInfoService* SetupOnce(int port, std::shared_ptr<uvw::Loop> loop);

    virtual void Init();
    using BaseService::Init;

    void sendFlowInfo(const StreamInfo& info);
    void sendUserStart(const StreamInfo& info);
    void sendUserEnd(const StreamInfo& info);
    void sendDeviceEnd(const StreamInfo& info);
    // Traffic of one terminal; -1 and nothing sent when it has no uuid.
    int sendFlowInfo(Rtp808Protocol* terminal, int endFlag);

    // The 13 members of a stream in the compact form, without braces; shared
    // by the 65601 report and the 63001 listing.
    static std::string StreamMembersJson(const StreamInfo& info);

    // Frames a JSON text with its 4-byte big-endian length and queues it,
    // not forced, on every info connection.
    void Broadcast(const std::string& json);

private:
    static MediaInfoService* _instance;
};

}  // namespace orv
