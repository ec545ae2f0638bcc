// The connection of one terminal on the RTP port: reads straight into its own
// buffers, validates the JT/T 1078 packets where they lie and hands every
// complete frame to the room's data callback.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "BaseProtocol.h"
#include "Rtp808FrameParser.h"

namespace orv {

class Rtp808Protocol : public BaseProtocol {
public:
    using TerminalCallback = std::function<void(std::shared_ptr<Rtp808Protocol>)>;
    using FrameCallback = std::function<void(char*, int)>;
    using DataErrorCallback = std::function<void(const std::string&)>;
    using FrameBuffer = std::pair<std::vector<uint8_t>, int>;

    Rtp808Protocol(std::shared_ptr<uvw::Loop> loop, std::shared_ptr<uvw::TCPHandle> tcp, const std::string& type);
    ~Rtp808Protocol() override;

    void OnData(char* data, int len) override;
    void OnAlloc(uv_buf_t* buf, int suggested) override;
    void OnClose() override;
    void OnReady() override;
    void alogd(const std::string& message, const std::string& file, int line, const std::string& function) override;
    void aloge(const std::string& message, const std::string& file, int line, const std::string& function) override;
    void alogv(const std::string& message, const std::string& file, int line, const std::string& function) override;

    void SetOnConnection(TerminalCallback callback) { _onConnectionFunc = std::move(callback); }
    void SetOnDisconnection(TerminalCallback callback) { _onDisconnectionFunc = std::move(callback); }
    void SetOnReleaseCallback(TerminalCallback callback) { _onReleaseFunc = std::move(callback); }
    void SetOnDataCallback(FrameCallback callback) { _onDataCallback = std::move(callback); }
    void SetOnDataErrorCallback(DataErrorCallback callback) { _onDataErrorCallback = std::move(callback); }

    const std::string& getUrl() const { return _frameParser->url(); }
    const std::string& getSimNumber() const { return _frameParser->simNumber(); }
    int getChannel() const { return _frameParser->logicChannel(); }
    const std::string& getUuid() const { return _uuid; }
    const std::string& getType() const { return _type; }
    const std::string& getStartTime() const { return _startTime; }
    // Bytes received since the previous call.
    int64_t getCurrentFlow();

    // Hands the frame of the packets accepted since _frameStart to the data
    // callback once its last packet is in.
    void parseRtpBody();
    void updateTimestamp() {}
    int OnRlease();
    int OnFlowCallback();

private:
    FrameBuffer& current() { return _frameBuffer[_currentBuffer]; }
    // Grows the buffer for the next read; how many bytes the read is offered
    // (0: none, the buffer is full).
    static size_t growForRead(FrameBuffer& buffer);
    // Reads are offered only what leaves room below the ceiling for the
    // markers they may need, so that the packets in the buffer can always be
    // repaired and a frame that fits half the ceiling is always taken.
    static size_t readWithRoomForMarkers(int filled);
    // Examines the packets from _nextFramePos on, handing every frame they
    // complete to the data callback where it lies, until the parser gives
    // other than 0; that result.
    int cutFrames();
    // Moves the bytes behind the frames delivered (up to _frameStart) to the
    // front of the current buffer, or after an I-frame of the other one.
    void dropDeliveredFrames();
    std::shared_ptr<Rtp808Protocol> self();
    // Joins the room of this terminal's URL; the room's key, or empty when none matches.
    std::string attachToRoom();

    TerminalCallback _onConnectionFunc;
    TerminalCallback _onDisconnectionFunc;
    TerminalCallback _onReleaseFunc;
    FrameCallback _onDataCallback;
    DataErrorCallback _onDataErrorCallback;
    std::shared_ptr<Rtp808FrameParser> _frameParser;
    std::string _type;
    bool _isPlayback = false;
    bool _isTalk = false;
    bool _isFirstFrame = true;
    std::string _uuid;
    FrameBuffer _lastIFrame{std::vector<uint8_t>(), 0};
    FrameBuffer _frameBuffer[2] = {{std::vector<uint8_t>(), 0}, {std::vector<uint8_t>(), 0}};
    int _currentBuffer = 0;
    // Start of the frame being assembled in the current buffer; the frames
    // before it were delivered during this read.
    int _frameStart = 0;
    // End of the packets accepted so far in the current buffer.
    int _nextFramePos = 0;
    bool _iFrameDelivered = false;
    int64_t _flow = 0;
    int64_t _allFlow = 0;
    std::string _startTime;
    std::string _endTime;
};

// Writes a 7-byte AAC ADTS header into buffer.
void addADTSHead(uint8_t* buffer, int packageLength, int channels, int sampleRate, int aacprofile);

}  // namespace orv
