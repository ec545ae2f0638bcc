// The listener for the terminals of the process's mode.
#pragma once

#include <memory>
#include <string>

#include "BaseService.h"
#include "Rtp808Protocol.h"

namespace orv {

class Rtp808Service : public BaseService {
public:
    Rtp808Service(const std::string& name, int port, std::shared_ptr<uvw::Loop> loop);

    static Rtp808Service* Instance();
    static Rtp808Service* SetupOnce(const std::string& name, int port, std::shared_ptr<uvw::Loop> loop);

    void OnListen(std::shared_ptr<BaseProtocol> connection) override;
    virtual void Init();
    using BaseService::Init;

    // The first terminal whose URL equals url exactly.
    std::shared_ptr<Rtp808Protocol> GetRtpServiceByUrl(const std::string& url);

private:
    static Rtp808Service* _instance;
};

}  // namespace orv
