// One connection on the info port: framed JSON commands in, answers and reports out.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <cjson/cJSON.h>

#include "BaseProtocol.h"
#include "JsonText.h"

namespace orv {

enum ECommandID {
    ECOMMANDID_LOGLEVEL = 61001,
    ECOMMANDID_SAVESTREAM = 61002,
    ECOMMANDID_CLOSEROOM = 61003,
    ECOMMANDID_SELECTSTREAM = 62001,
    ECOMMANDID_FLOWINFO1 = 65601,
};

class MediaInfoProtocol;

// The commands of all info connections on one loop. Connections with a
// complete command take turns, one command each, within one budget of work
// per loop turn that they share: a command costs 1, plus 1 for every 256
// bytes of its text, plus 1 for every stream a listing writes (and for every
// 64 connections a dump switch looks through). A command that does not fit
// in what is left of a turn runs first in the next one.
class InfoWorkQueue {
public:
    static const int kWorkPerTurn = 4096;

    // The queue of this loop, shared by every info connection on it.
    static std::shared_ptr<InfoWorkQueue> ForLoop(const std::shared_ptr<uvw::Loop>& loop);
    explicit InfoWorkQueue(const std::shared_ptr<uvw::Loop>& loop);
    ~InfoWorkQueue();
    InfoWorkQueue(const InfoWorkQueue&) = delete;
    InfoWorkQueue& operator=(const InfoWorkQueue&) = delete;

    // Queues a connection that has a command waiting, once.
    void Add(const std::shared_ptr<MediaInfoProtocol>& connection);

private:
    void runTurn();

    uvw::Loop* _loopRaw;
    std::deque<std::weak_ptr<MediaInfoProtocol>> _waiting;
    std::shared_ptr<uvw::IdleHandle> _turn;
};

// A connection reads nothing more while a complete command of its own waits,
// so the peer's further requests wait in the kernel.
class MediaInfoProtocol : public BaseProtocol {
public:
    // A command whose text is longer is refused from its length header on,
    // before it is parsed, and the connection closed: the longest valid one
    // is well under 2 KB.
    static const uint32_t kMaxCommandBytes = 16 * 1024;

    MediaInfoProtocol(std::shared_ptr<uvw::Loop> loop, std::shared_ptr<uvw::TCPHandle> tcp,
                      const std::string& serviceName);
    ~MediaInfoProtocol() override;

    void OnData(char* data, int len) override;
    void OnAlloc(uv_buf_t* buf, int suggested) override;
    // A listing held until the answers before it went out goes on from here.
    void OnWrite(const uvw::WriteEvent& event) override;
    // True only while received bytes (an incomplete frame, or requests that
    // wait for the peer to read its answers) were held longer than the
    // time-out without a frame taken.
    bool CheckTimeout(int ms) override;

    // Reports come through here; one refused for a full backlog closes the
    // connection ("Buffer full(w)!").
    int Write(const char* data, int len, bool force) override;
    void SendMessage(const std::string& json);

    // Reports: this connection takes those from `position` in the stream of
    // all reports on; before it joins it takes none.
    void JoinReports(uint64_t position) { _reportsTaken = position; }
    // Queues the part of a batch of reports (starting at `batchStart` in the
    // stream) that this connection has not taken yet, in one write.
    void TakeReports(const std::string& batch, uint64_t batchStart);
    // The bytes it holds for its peer: queued and in flight.
    int64_t HeldBytes() const { return _writeBufferSize + _writedBufferSize; }
    // Closes it as a connection that does not read (see Write).
    void RefuseAsNonReader() { refuseNonReader(HeldBytes()); }

    // The 63001 answer listing the given streams.
    static void parseStreamInfoJson(const std::vector<StreamInfo>& list, std::string& out);

private:
    friend class InfoWorkQueue;

    // A command parsed and waiting for its turn.
    struct HeldCommand {
        bool held = false;
        std::string text;
        JsonCommand command;
        int parsed = -1;
        const char* problem = "";
        // The work of running it.
        int cost = 0;
    };

    // One visit of the work queue: parses the next command if none is held
    // and runs it when its cost fits in `left`, or whatever it costs when
    // `first` of the turn. Returns the work done; `ran` tells whether the
    // command ran.
    int workOne(int left, bool first, bool& ran);
    // A command held or a complete frame waits, and may run now.
    bool hasWork();
    void parseNext();
    // After bytes came or a command ran: refuses a frame over the ceiling,
    // queues the connection while commands wait, reads on once none does.
    void afterWork();
    // The frame at the front is longer than kMaxCommandBytes: error line, Close().
    bool refuseOversizedFrame();
    // Runs the held command, with its lines.
    void parseQORACommand();
    int executeQORACommand(int parsed, const JsonCommand& command, const char* problem);
    int commandSetLogLevel(cJSON* body);
    int commandSaveStreamData(cJSON* body);
    int commandSelectStream(cJSON* body);
    // Closes a connection that does not read what it is sent (refuseWrites),
    // with a reset.
    void refuseNonReader(int64_t pending);
    bool nothingWaitingToBeWritten();
    bool completeFrameHeld() const;
    // The reports waiting in the info service go before an answer.
    void takeWaitingReports();
    void pauseReading();
    void resumeReading();

    std::pair<std::vector<char>, int> _readParam{std::vector<char>(), 0};
    // Frames before this offset of the receive buffer are taken; the rest
    // moves to the front once no complete frame is left.
    int _frameStart = 0;
    HeldCommand _held;
    // A listing waits until nothing else is queued on this connection, so
    // that its answer is never refused.
    bool _waitingForWrites = false;
    bool _readingPaused = false;
    // In the work queue now.
    bool _queued = false;
    std::shared_ptr<InfoWorkQueue> _work;
    uint64_t _reportsTaken = UINT64_MAX;
};

}  // namespace orv
