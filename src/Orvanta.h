// The top-level service object: builds every listening service, the
// outgoing-connection manager, the two loop timers and the Redis link on the
// default event loop, then runs the loop.
#pragma once

#include <string>

#include "ORVPublic.h"
#include "uvw.hpp"

namespace orv {

class Orvanta : public NoCopy {
public:
    Orvanta(int websocketPort, int rtpPort, int infoPort, int appPort, int rtmpPort, int rtpPortSend,
            const std::string& type);

    int start();
    int init();
    int InitializeAutomationTask(uvw::Loop& loop);

private:
    int _websocketPort;
    int _rtpPort;
    int _videoInfoPort;
    int _appPort;
    int _rtmpPort;
    int _rtpPortSend;
    std::string _type;
    int _epollFd;
};

}  // namespace orv
