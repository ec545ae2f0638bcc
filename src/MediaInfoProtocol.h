// One connection on the info port: framed JSON commands in, answers and reports out.
#pragma once

#include <cstdint>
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

// Commands are worked off a bounded amount per loop turn: one listing, or up
// to kFramesPerTurn frames. While complete frames wait for a later turn the
// connection reads nothing more, so the peer's requests wait in the kernel.
class MediaInfoProtocol : public BaseProtocol {
public:
    static const int kFramesPerTurn = 64;

    MediaInfoProtocol(std::shared_ptr<uvw::Loop> loop, std::shared_ptr<uvw::TCPHandle> tcp,
                      const std::string& serviceName);
    ~MediaInfoProtocol() override;

    void OnData(char* data, int len) override;
    void OnAlloc(uv_buf_t* buf, int suggested) override;
    // A listing held until the answers before it went out goes on from here.
    void OnWrite(const uvw::WriteEvent& event) override;
    // Pending commands are dropped: none runs once the connection is closing.
    void Close() override;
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

    // The 63001 answer listing the given streams.
    static void parseStreamInfoJson(const std::vector<StreamInfo>& list, std::string& out);

private:
    // One turn of work from _frameStart on; what is left goes on in a later
    // turn, or when the bytes queued before a listing went out.
    void workTurn();
    void takeFrame(int& offset);
    // Takes the frame at offset: 0 or the command's result, -1 fewer than 4
    // bytes, -2 an incomplete frame, -3 a listing left for when nothing is
    // queued; offset moves past a frame taken.
    int parseQORACommand(int& offset);
    // Runs a parsed command; `parsed` and `problem` are ParseJsonCommand's.
    int executeQORACommand(int parsed, const JsonCommand& command, const char* problem);
    int commandSetLogLevel(cJSON* body);
    int commandSaveStreamData(cJSON* body);
    int commandSelectStream(cJSON* body);
    bool nothingWaitingToBeWritten();
    bool completeFrameHeld() const;
    void scheduleTurn();
    // The reports waiting in the info service go before an answer.
    void takeWaitingReports();
    void pauseReading();
    void resumeReading();

    std::pair<std::vector<char>, int> _readParam{std::vector<char>(), 0};
    // Frames before this offset of the receive buffer are done; the rest
    // moves to the front once no complete frame is left.
    int _frameStart = 0;
    // What the current turn may still take.
    int _framesLeft = 0;
    bool _listingLeft = false;
    // A listing waits until nothing else is queued on this connection, so
    // that its answer is never refused.
    bool _waitingForWrites = false;
    bool _readingPaused = false;
    // Runs the next turn; created on first need.
    std::shared_ptr<uvw::IdleHandle> _nextTurn;
    uint64_t _reportsTaken = UINT64_MAX;
};

}  // namespace orv
