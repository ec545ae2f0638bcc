// The info-port listener and the broadcaster of the monitoring reports.
#pragma once

#include <memory>
#include <string>

#include "BaseService.h"

namespace orv {

class MediaInfoProtocol;
class Rtp808Protocol;

class MediaInfoService : public BaseService {
public:
    // Reports wait to be handed to the info connections until the loop's
    // next turn, or until this many bytes of them wait.
    static const size_t kReportBatchBytes = 64 * 1024;
    // What all info connections together may hold of reports for peers that
    // read slower than they come; past it, those that lag are closed.
    static const int64_t kQueuedReportsCeiling = 64 * 1024 * 1024;

    MediaInfoService(const std::string& name, int port, std::shared_ptr<uvw::Loop> loop);
    ~MediaInfoService() override;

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
    // not forced, on every info connection: all reports of a loop turn leave
    // together, one write per connection.
    void Broadcast(const std::string& json);
    // Hands the reports waiting so far to one connection, so that what it is
    // sent next follows them.
    void HandReportsTo(MediaInfoProtocol& connection);
    // Hands the reports waiting so far to every connection.
    void FlushReports();
    void Shutdown();

private:
    void scheduleFlush();

    static MediaInfoService* _instance;
    // Framed reports not yet handed to every connection; `_reportsStart` is
    // where they begin in the stream of all reports, which each connection
    // takes from where it joined.
    std::string _reports;
    uint64_t _reportsStart = 0;
    std::shared_ptr<uvw::IdleHandle> _flushTurn;
};

}  // namespace orv
