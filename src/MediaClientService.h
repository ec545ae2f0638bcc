// The listener for the app players of the process's mode.
#pragma once

#include <memory>
#include <string>

#include "BaseService.h"

namespace orv {

class MediaClientService : public BaseService {
public:
    MediaClientService(const std::string& name, int port, std::shared_ptr<uvw::Loop> loop);

    static MediaClientService* Instance();
    static MediaClientService* SetupOnce(const std::string& name, int port, std::shared_ptr<uvw::Loop> loop);

    virtual void Init();
    using BaseService::Init;

private:
    static MediaClientService* _instance;
};

}  // namespace orv
