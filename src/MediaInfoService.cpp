/*
 * Turns stream and terminal events into length-framed JSON reports and hands them to every info
 * connection on this service's port. Reports collect in `_reports` and are handed out once per
 * loop turn through an idle handle, or at once when 64 KB collect. `_reportsStart` and each
 * connection's join position place every connection in one shared stream of report bytes, so a
 * connection created mid-batch skips what came before it. While handing out a batch, FlushReports
 * keeps the total held for slow peers under kQueuedReportsCeiling by closing the connections that
 * lag most.
 */
#include "MediaInfoService.h"

#include <algorithm>
#include <initializer_list>
#include <utility>
#include <vector>

#include "AppSetting.h"
#include "CommonLog.h"
#include "JsonText.h"
#include "MediaInfoProtocol.h"
#include "Rtp808Protocol.h"

namespace orv {

// Set and replaced only through ReplaceServiceInstance in SetupOnce; Instance() returns it as it
// stands.
MediaInfoService* MediaInfoService::_instance = nullptr;

namespace {

using Members = std::initializer_list<std::pair<const char*, std::string>>;

// Members "key":value separated by commas; the spaced form of the flow
// report puts a blank after every colon and comma.
std::string joinMembers(Members members, const char* colon = ":", const char* comma = ",") {
    // Values are passed in as finished JSON text (quoted or bare), so only keys get quotes here.
    std::string text;
    for (const auto& pair : members) {
        if (!text.empty()) text += comma;
        text += std::string("\"") + pair.first + "\"" + colon + pair.second;
    }
    return text;
}

// `bodyMembers` comes from joinMembers and goes between the msgBody braces as it is.
std::string compactReport(int msgID, const std::string& bodyMembers) {
    return "{\"data\":{\"msgHead\":{\"msgID\":" + std::to_string(msgID) + "},\"msgBody\":{\t" + bodyMembers +
           "}}}";
}

}  // namespace

MediaInfoService::MediaInfoService(const std::string& name, int port, std::shared_ptr<uvw::Loop> loop)
    : BaseService(name, port, std::move(loop)) {}

MediaInfoService::~MediaInfoService() {
    if (_flushTurn) _flushTurn->close();
}

void MediaInfoService::Shutdown() {
    if (_flushTurn) _flushTurn->close();
    _flushTurn.reset();
    BaseService::Shutdown();
}

MediaInfoService* MediaInfoService::Instance() { return _instance; }

MediaInfoService* MediaInfoService::SetupOnce(int port, std::shared_ptr<uvw::Loop> loop) {
    return ReplaceServiceInstance(_instance, std::string("MediaInfoService"), port, std::move(loop));
}

void MediaInfoService::Init() {
    logd("connect mediainfo");
    // The info port has no authentication: base:info.bind keeps it on a trusted address.
    SetBindAddress(AppSetting::Instance()->infoBind);
    // The factory runs for each accepted connection and hands the new object to the base service.
    BaseService::Init([this](std::shared_ptr<uvw::Loop> loop, std::shared_ptr<uvw::TCPHandle> tcp,
                             const std::string& name) -> BaseProtocol* {
        auto* connection = new MediaInfoProtocol(std::move(loop), std::move(tcp), name);
        // Its first report is that of its own connection.
        connection->JoinReports(_reportsStart + _reports.size());
        return connection;
    });
}

std::string MediaInfoService::StreamMembersJson(const StreamInfo& info) {
    return joinMembers({{"targetID", JsonBare(info.targetID)},
                        {"targetType", JsonBare(info.targetType)},
                        {"ip", JsonQuoted(info.ip)},
                        {"port", JsonBare(info.port)},
                        {"state", JsonBare(info.state)},
                        {"timestampStart", JsonBare(info.timestampStart)},
                        {"timestampEnd", JsonBare(info.timestampEnd)},
                        {"message", JsonQuoted(info.message)},
                        {"sendBytes", JsonBare(info.sendBytes)},
                        {"recvBytes", JsonBare(info.recvBytes)},
                        {"simNumber", JsonQuoted(info.simNumber)},
                        {"channel", JsonBare(info.channel)},
                        {"uuid", JsonQuoted(info.uuid)}});
}

void MediaInfoService::Broadcast(const std::string& json) {
    // A connection that joins later starts behind this report anyway.
    if (_clients.empty()) return;
    char header[4];
    // Each report is its size as 4 big-endian bytes followed by the JSON, the framing the peers
    // read.
    WriteUint32BE(header, static_cast<uint32_t>(json.size()));
    _reports.append(header, sizeof(header));
    _reports += json;
    if (_reports.size() >= kReportBatchBytes) {
        // A batch that reaches kReportBatchBytes goes out now rather than waiting for the idle
        // turn.
        FlushReports();
        return;
    }
    scheduleFlush();
}

void MediaInfoService::HandReportsTo(MediaInfoProtocol& connection) {
    // `_reportsStart` is left alone, so the later FlushReports of the same batch hands this
    // connection only what it has not taken yet.
    connection.TakeReports(_reports, _reportsStart);
}

void MediaInfoService::FlushReports() {
    if (_reports.empty()) return;
    // A refused write closes its connection, which leaves the list only in
    // its later close event.
    auto snapshot = _clients;
    std::vector<MediaInfoProtocol*> connections;
    int64_t held = 0;
    for (auto& client : snapshot) {
        auto* connection = dynamic_cast<MediaInfoProtocol*>(client.get());
        if (!connection || connection->CloseRequested()) continue;
        connections.push_back(connection);
        held += connection->HeldBytes();
    }
    // The bytes that every connection would add if each took the whole batch.
    const int64_t batch = static_cast<int64_t>(_reports.size());
    // When this batch could pass the ceiling, those that lag the most go first.
    if (held + batch * static_cast<int64_t>(connections.size()) > kQueuedReportsCeiling) {
        // Most-held first means the laggers meet the check below while `held` is still at its
        // highest; stable_sort keeps ties in client order.
        std::stable_sort(connections.begin(), connections.end(),
                         [](MediaInfoProtocol* a, MediaInfoProtocol* b) { return a->HeldBytes() > b->HeldBytes(); });
    }
    for (MediaInfoProtocol* connection : connections) {
        const int64_t before = connection->HeldBytes();
        // Past the ceiling of them all, a connection that still holds
        // reports for its peer lags: it goes rather than hold more.
        if (before > 0 && held + batch > kQueuedReportsCeiling) {
            held -= before;
            connection->RefuseAsNonReader();
            continue;
        }
        connection->TakeReports(_reports, _reportsStart);
        // The growth actually queued, which can be less than the batch for a connection that had
        // taken part of it through HandReportsTo.
        held += connection->HeldBytes() - before;
    }
    // The next batch starts where this one ended, in the same byte stream the join positions refer
    // to.
    _reportsStart += _reports.size();
    _reports.clear();
}

void MediaInfoService::scheduleFlush() {
    if (!_flushTurn) {
        // The handle is made once, on the listener's loop, and reused for every later flush.
        if (_tcpserver) _flushTurn = _tcpserver->loop().resource<uvw::IdleHandle>();
        if (!_flushTurn) {
            // Without a server or a handle, reports are handed out at once instead of waiting for
            // a turn.
            FlushReports();
            return;
        }
        std::weak_ptr<BaseService*> alive = _alive;
        // The callback stops the handle, so it fires once per start. The weak pointer to `_alive`
        // keeps a destroyed service from being called.
        _flushTurn->on<uvw::IdleEvent>([alive](uvw::IdleEvent&, uvw::IdleHandle& idle) {
            idle.stop();
            auto service = alive.lock();
            if (service) static_cast<MediaInfoService*>(*service)->FlushReports();
        });
    }
    // Broadcasts within one turn start an idle handle that is already running, which libuv leaves
    // unchanged, so one flush serves them all.
    _flushTurn->start();
}

void MediaInfoService::sendFlowInfo(const StreamInfo& info) {
    Broadcast(compactReport(65601, StreamMembersJson(info)));
}

void MediaInfoService::sendUserStart(const StreamInfo& info) {
    std::string json = compactReport(51003, joinMembers({{"playType", JsonQuoted(info.playType)},
                                                         {"targetType", JsonQuoted(info.targetType)},
                                                         {"vehicleId", JsonQuoted(info.vehicleId)},
                                                         {"simcardNumber", JsonQuoted(info.simNumber)},
                                                         {"channelNumber", JsonQuoted(info.channel)},
                                                         {"startTime", JsonQuoted(info.timestampStartData)},
                                                         {"uuid", JsonQuoted(info.uuid)},
                                                         {"userID", JsonQuoted(info.userID)}}));
    logd(LogLineText(json));
    Broadcast(json);
}

// The members of the end reports; the player end (51002) also names the targetType.
static std::string endReportMembers(const StreamInfo& info, bool withTargetType) {
    // The member comes with its own comma, so leaving it out leaves no stray separator between
    // playType and vehicleId.
    std::string targetType = withTargetType ? joinMembers({{"targetType", JsonQuoted(info.targetType)}}) + "," : "";
    return joinMembers({{"playType", JsonQuoted(info.playType)}}) + "," + targetType +
           joinMembers({{"vehicleId", JsonQuoted(info.vehicleId)},
                        {"simcardNumber", JsonQuoted(info.simNumber)},
                        {"channelNumber", JsonQuoted(info.channel)},
                        {"sendBytes", JsonBare(info.sendBytes)},
                        {"recvBytes", JsonBare(info.recvBytes)},
                        {"startTime", JsonQuoted(info.timestampStartData)},
                        {"endTime", JsonQuoted(info.timestampEnd)},
                        {"uuid", JsonQuoted(info.uuid)},
                        {"userID", JsonQuoted(info.userID)}});
}

void MediaInfoService::sendUserEnd(const StreamInfo& info) {
    std::string json = compactReport(51002, endReportMembers(info, true));
    logd(LogLineText(json));
    Broadcast(json);
}

void MediaInfoService::sendDeviceEnd(const StreamInfo& info) {
    std::string json = compactReport(51001, endReportMembers(info, false));
    logd(LogLineText(json));
    Broadcast(json);
}

int MediaInfoService::sendFlowInfo(Rtp808Protocol* terminal, int endFlag) {
    if (terminal->getUuid().empty()) return -1;
    // RealStream is tested first, so a type containing both words reports 0; a type containing
    // neither reports 2.
    int kind = 2;
    if (IsContainsStr(terminal->getType(), "RealStream")) {
        kind = 0;
    } else if (IsContainsStr(terminal->getType(), "Talkback")) {
        kind = 1;
    }
    int64_t flow = terminal->getCurrentFlow();
    // The 65501 report uses the spaced form, ": " and ", ", and writes channel, type, use and
    // endFlag as bare numbers.
    std::string json = "{\"data\": {\"msgHead\": {\"msgID\": 65501}, \"msgBody\": {" +
                       joinMembers({{"mobile", JsonQuoted(terminal->getSimNumber())},
                                    {"channelNumber", std::to_string(terminal->getChannel())},
                                    {"type", std::to_string(kind)},
                                    {"use", std::to_string(flow)},
                                    {"vehicleId", JsonQuoted(terminal->getUuid())},
                                    {"endTime", JsonQuoted(getNowStr())},
                                    {"startTime", JsonQuoted(terminal->getStartTime())},
                                    {"endFlag", std::to_string(endFlag)}},
                                   ": ", ", ") +
                       "}}}";
    Broadcast(json);
    return 0;
}

}  // namespace orv
