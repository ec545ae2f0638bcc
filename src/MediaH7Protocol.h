// The link to the upstream command server: heartbeat, start and control
// commands for terminal streams, and the answers routed back to who asked.
// Messages go both ways as a 4-byte big-endian length followed by JSON.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <cjson/cJSON.h>

#include "BaseProtocol.h"

namespace orv {

// Receives the upstream answer to a command it sent.
class IMediaH7ProtocolAnswer {
public:
    virtual void onAnswer1078(int msgSN, int result) = 0;

protected:
    ~IMediaH7ProtocolAnswer() = default;
};

// One outgoing message of the link.
struct MessageInfo {
    int number = -1;  // message serial number; -1 for a heartbeat, which awaits no answer
    std::string messgae;
    std::weak_ptr<IMediaH7ProtocolAnswer> answer;
    bool roomStop = false;  // see MessageBaseSetting
};

// The target of a command; each room keeps one.
struct MessageBaseSetting {
    std::string simcard;
    std::string deviceID;
    std::string vehicleId;
    std::string channelNum;
    std::weak_ptr<IMediaH7ProtocolAnswer> answer;
    // A stop command, the room's own or a player's end request: the upstream
    // must hear it even when the room ends right after it, so it waits its
    // time-out like any other.
    bool roomStop = false;
};

class MediaH7Protocol : public BaseProtocol {
public:
    MediaH7Protocol(std::shared_ptr<uvw::Loop> loop, std::shared_ptr<uvw::TCPHandle> tcp, const std::string& name);
    ~MediaH7Protocol() override;

    // The client id of the heartbeat: "streaming_media_client_id-" + mode name.
    static void SetClientID(const std::string& id);
    // Sent at once when the link is connected, dropped otherwise or while
    // another waits unsent; opens the link when there is none.
    static void Heartbeat();

    // The command builders. Each returns the serial number written into its
    // message (1 for the first, one higher on every call of any builder),
    // whether the message went out, was queued for the connection or is lost.
    static int PlayRealTime(const MessageBaseSetting& baseSetting, const std::string& streamType,
                            const std::string& dataType);
    static int ControlRealTime(const MessageBaseSetting& baseSetting, const std::string& streamType,
                               const std::string& closeVideoType, const std::string& control);
    static int PlayPlayback(const MessageBaseSetting& baseSetting, const std::string& endTime,
                            const std::string& startTime, const std::string& forwardOrRewind,
                            const std::string& remoteMode, const std::string& streamType,
                            const std::string& storageType);
    static int ControlPlayback(const MessageBaseSetting& baseSetting, const std::string& dragPlaybackTime,
                               const std::string& forwardOrRewind, const std::string& remote);

    // Called by the host's maintenance tick: drops the queued commands that
    // no room waits for any more, and closes the link when commands have
    // waited for kStallLimitMilli in which the upstream neither took a byte
    // nor sent one. A link whose upstream reads or answers, however slowly,
    // is kept.
    static void CheckProgress();
    static constexpr uint64_t kStallLimitMilli = 10000;
    // A command that would bring the bytes waiting for the upstream (queued,
    // or not yet taken by it) above this is dropped and logged. A backstop
    // only: the queue holds the commands of the last base:h7.timeout seconds
    // whose rooms still wait, far less even in a burst (the start commands
    // of 15,000 rooms take about 8 MB with ordinary values, 25 MB with every
    // value 128 printable bytes).
    static constexpr int64_t kCommandBacklogCeiling = 64 * 1024 * 1024;
    // The link's socket send buffer (the kernel doubles it): commands wait
    // in the link's queue, where they can still be dropped, rather than in
    // the kernel. Much less, and a segment of a large MSS (loopback's) can
    // fill it alone and wait for the peer's delayed acknowledgement.
    static constexpr int kSendBufferBytes = 64 * 1024;

    static int GetMessageNum();
    static void SendMessage(const MessageInfo& info);
    static void SetupOnce();
    static std::shared_ptr<MediaH7Protocol> Instance();

    void OnData(char* data, int dataLen) override;
    void OnAlloc(uv_buf_t* buf, int suggested) override;
    void OnClose() override;
    void OnConnection() override;
    void OnWrite(const uvw::WriteEvent& event) override;

    // Sent messages still kept for answer matching.
    size_t SentCount() const { return _messagesSent.size(); }
    // Bytes of commands queued, or handed to the socket and not yet taken by it.
    int64_t WaitingBytes() const;

private:
    struct SentMessage {
        MessageInfo info;
        std::chrono::steady_clock::time_point sentAt;
    };
    struct SentOrder {
        int number;
        std::chrono::steady_clock::time_point sentAt;
    };

    struct QueuedMessage {
        MessageInfo info;
        std::chrono::steady_clock::time_point queuedAt;
    };

    // Queues a message for the socket; a heartbeat only on a live link, and
    // only when no other waits unsent.
    void queueMessage(const MessageInfo& info);
    bool heartbeatQueued() const;
    // Hands the queued messages to the socket, one at a time, while it takes
    // them at once: one that it does not take whole waits in flight, and the
    // rest wait here until its write completes.
    void pumpMessages();
    // Writes one message to the socket and keeps its number for the answer.
    void SendMessageInner(const MessageInfo& info);
    // True for a queued command whose room no longer waits for it: the room
    // is gone (except for its stop command), or the command is older than
    // the room's answer time-out.
    static bool unawaited(const QueuedMessage& queued, std::chrono::steady_clock::time_point now);
    // Drops every queued command that no room waits for.
    void dropUnawaited();
    // Error line of the commands dropped unsent since the last one.
    void reportDropped();
    // Logs the upstream that has stopped reading and gives the link up.
    void closeStalled();
    // Closes the link; the next message opens a new one at once rather than
    // being written into this one while it closes.
    void dropLink();
    void pruneSent();
    int parseQORACommand(int& offset);
    int executeQORACommand(const char* strJson);
    void OnAnswer(cJSON* dataNode);

    // Sent commands by number, for their answers; and their numbers in the
    // order sent, so that they are given up from the oldest end.
    std::unordered_map<int, SentMessage> _messagesSent;
    std::deque<SentOrder> _sentOrder;
    std::deque<QueuedMessage> _messagesSending;
    int64_t _sendingBytes = 0;  // their framed size
    size_t _droppedUnsent = 0;  // commands dropped unawaited, not yet logged
    bool _connected = false;
    std::pair<std::vector<char>, int> _readParam{std::vector<char>(), 0};
};

}  // namespace orv
