#include "Orvanta.h"

#include <malloc.h>
#include <sys/epoll.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "AppSetting.h"
#include "ClientManager.h"
#include "CommonLog.h"
#include "KXRedisTool.h"
#include "KXRoom.h"
#include "MediaClientService.h"
#include "MediaH7Protocol.h"
#include "MediaInfoService.h"
#include "MediaWebSocketService.h"
#include "Rtp808Service.h"
#include "backtrace.h"

namespace orv {

namespace {

[[maybe_unused]] void testlog() { logd("TEST LOG  ----------------------------- "); }

// Ticks between two hand-backs of free heap memory (10 s).
const int kTrimTicks = 20;

// A burst of connections leaves the heap large after they have gone; the
// allocator keeps such memory unless asked, so a long-running process hands
// it back now and then.
void trimHeap() {
    static int ticks = 0;
    if (++ticks < kTrimTicks) return;
    ticks = 0;
    malloc_trim(0);
}

void maintenanceTick() {
    Rtp808Service::Instance()->CheckAllTimeout();
    MediaWebSocketService::Instance()->CheckAllTimeout();
    MediaClientService::Instance()->CheckAllTimeout();
    KXRoom::checkRooms();
    MediaH7Protocol::CheckProgress();
    KXRedisTool::RedisTool()->checkConnect();
    autoLogSubpackage();
    // Info connections time out only while bytes they sent wait too long: an
    // incomplete frame, or requests held until the peer reads its answers.
    MediaInfoService::Instance()->CheckAllTimeout();
    trimHeap();
}

void heartbeatTick() { MediaH7Protocol::Heartbeat(); }

// A listener that could not open its address (the error line before says
// why) names the settings that give that address.
void noteClosedListener(const BaseService& service, const std::string& settings) {
    if (service.Listening()) return;
    loge(service.Name() << " does not listen: check " << settings);
}

std::string portSetting(const char* key, int port) { return std::string(key) + " = " + std::to_string(port); }

}  // namespace

Orvanta::Orvanta(int websocketPort, int rtpPort, int infoPort, int appPort, int rtmpPort, int rtpPortSend,
                 const std::string& type)
    : _websocketPort(websocketPort),
      _rtpPort(rtpPort),
      _videoInfoPort(infoPort),
      _appPort(appPort),
      _rtmpPort(rtmpPort),
      _rtpPortSend(rtpPortSend),
      _type(type) {
    AppSetting::Instance()->rtpPortSend = rtpPortSend;
    _epollFd = epoll_create(100);
    ORVANTA_ERRNO_ASSERT(_epollFd != -1);
}

int Orvanta::start() {
    Log::setCurrentLevel(static_cast<LogLevel>(AppSetting::Instance()->logLevel));
    return init();
}

int Orvanta::init() {
    logd("Orvanta:web port=" << _websocketPort << ",info port=" << _videoInfoPort << ",rtp port=" << _rtpPort
                             << ",app port=" << _appPort << ".rtmp port=" << _rtmpPort);
    auto loop = uvw::Loop::getDefault();
    InitializeAutomationTask(*loop);

    const AppSetting& setting = *AppSetting::Instance();
    const ChildProcessKeys& keys = AppSetting::RowKeys(setting.typeIndex);
    MediaInfoService::SetupOnce(_videoInfoPort, loop);
    MediaInfoService::Instance()->Init();
    noteClosedListener(*MediaInfoService::Instance(), "base:info.bind = " + LogQuoted(setting.infoBind) + ", " +
                                                          portSetting(keys.infoPort, _videoInfoPort));
    Rtp808Service::SetupOnce(_type + "_RTP", _rtpPort, loop);
    Rtp808Service::Instance()->Init();
    noteClosedListener(*Rtp808Service::Instance(), portSetting(keys.rtpPort, _rtpPort));
    MediaWebSocketService::SetupOnce(_type + "_WEB", _websocketPort, loop);
    MediaWebSocketService::Instance()->Init();
    noteClosedListener(*MediaWebSocketService::Instance(), portSetting(keys.websocketPort, _websocketPort));
    MediaClientService::SetupOnce(_type + "_APP", _appPort, loop);
    MediaClientService::Instance()->Init();
    noteClosedListener(*MediaClientService::Instance(), portSetting(keys.appPort, _appPort));

    MediaH7Protocol::SetClientID(_type);
    ClientManager::SetupOnce(loop);
    KXRoom::setPlayback(_type == "Playback");
    KXRoom::setIsTalkback(_type == "Talkback");

    // A process whose ports are all taken (a second instance) serves nothing:
    // it ends as a failure instead of running dry as a success.
    if (BaseService::OpenListeners() == 0) {
        loge("No listener could open");
        endProcess(1);
    }
    loop->run();
    return -1;
}

int Orvanta::InitializeAutomationTask(uvw::Loop& loop) {
    logd("InitializeAutomationTask");

    auto maintenance = loop.resource<uvw::TimerHandle>();
    maintenance->on<uvw::ErrorEvent>([](const uvw::ErrorEvent& event, uvw::TimerHandle&) {
        loge("timeout timer error(" << event.name() << "):" << event.what());
    });
    maintenance->on<uvw::TimerEvent>([](const uvw::TimerEvent&, uvw::TimerHandle&) { maintenanceTick(); });
    maintenance->unreference();
    maintenance->start(5000, 500);

    auto heartbeat = loop.resource<uvw::TimerHandle>();
    heartbeat->on<uvw::ErrorEvent>([](const uvw::ErrorEvent& event, uvw::TimerHandle&) {
        loge("h7 heartbeat error(" << event.name() << "):" << event.what());
    });
    heartbeat->on<uvw::TimerEvent>([](const uvw::TimerEvent&, uvw::TimerHandle&) { heartbeatTick(); });
    heartbeat->unreference();
    heartbeat->start(0, 120000);

    KXRedisTool::RedisTool()->SetUVLoop(loop.raw());
    if (KXRedisTool::RedisTool()->connectRedis() != 0) {
        loge(KXRedisTool::RedisTool()->LinkName() << ": Failed to connect <redis>");
        return -1;
    }
    return 0;
}

}  // namespace orv
