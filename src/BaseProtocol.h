// Base of every TCP connection: write queue, read-buffer rule, inactivity
// clock, stream dumps, the connection's StreamInfo and its reports, and the
// per-connection log lines.
#pragma once

#include <sys/uio.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <deque>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "BaseWriteBuffer.h"
#include "CommonLog.h"
#include "ORVPublic.h"
#include "uvw.hpp"

namespace orv {

class BaseProtocol : public std::enable_shared_from_this<BaseProtocol>, public PeerLineSource {
public:
    // Writes that are not forced are refused when the backlog would exceed this.
    static const int64_t kWriteBacklogLimit = 1023999;
    // Forced writes are refused, and the connection closed, when the backlog
    // would exceed this: a peer that asks and never reads.
    static const int64_t kForcedBacklogCeiling = 4 * kWriteBacklogLimit;
    // A connection closed by CloseAfterWrites keeps its socket at most this
    // long for its last bytes.
    static const uint64_t kClosingLingerMilli = 2000;
    // A read buffer grows by this step whenever at most kReadGrowStep - 1 bytes are free.
    static const int kReadGrowStep = 8192;
    // Receive buffers up to this size are kept as they are once emptied.
    static const int kKeptReadBuffer = 4 * kReadGrowStep;

    BaseProtocol(std::shared_ptr<uvw::Loop> loop, std::shared_ptr<uvw::TCPHandle> client,
                 const std::string& serviceName);
    virtual ~BaseProtocol();
    BaseProtocol(const BaseProtocol&) = delete;
    BaseProtocol& operator=(const BaseProtocol&) = delete;

    virtual void OnData(char* data, int len);
    virtual void OnAlloc(uv_buf_t* buf, int suggested);
    virtual void OnClose();
    virtual void OnConnection();
    virtual void OnWrite(const uvw::WriteEvent& event);
    virtual void OnError(const uvw::ErrorEvent& event);
    virtual void OnEnd();
    // An outgoing connect given up after `limitMilli` ms: records and logs it.
    void OnConnectTimeout(const std::string& ip, int port, uint64_t limitMilli);
    // Queues a copy: the number of bytes queued, -3 when the backlog is full,
    // -1 for a negative length. A write that is not forced and finds nothing
    // queued is taken up to the size of the largest read buffer, so that any
    // message a peer may send can be passed on whole to a peer that reads. A
    // forced write past kForcedBacklogCeiling closes the connection ("Buffer
    // full(w)!"); from then on every write gives -3.
    virtual int Write(const char* data, int len, bool force);
    virtual void OnReady();
    // Gathers the pieces into one queued copy and one socket write.
    virtual int WriteV(const iovec* list, int count, bool force);
    // A short control message that must not wait behind media: it goes out
    // right after the write in flight, ahead of every write not yet begun,
    // is never refused for a full backlog and survives ClearWriteBuffer. It
    // replaces an urgent write that still waits, so at most one waits.
    int WriteUrgent(const iovec* list, int count);
    virtual void Close();
    // Ends the connection as Close() does, at once, while its socket lives
    // on alone until the peer has what must still reach it: the rest of the
    // write in flight, the forced and urgent writes queued, then `last`.
    // Queued writes that are neither are dropped. The socket then closes
    // once the peer closes its side too, or after kClosingLingerMilli.
    void CloseAfterWrites(const std::string& last);
    // True once the connection has asked to close, or its handle is gone or
    // closing: its readers handle no further frame.
    bool CloseRequested();
    virtual void SetTimeoutValue(int ms);
    virtual int GetTimeoutValue();
    virtual void UpdateActiveTime();
    virtual bool CheckTimeout(int ms);
    virtual void alogd(const std::string& message, const std::string& file, int line, const std::string& function);
    virtual void aloge(const std::string& message, const std::string& file, int line, const std::string& function);
    virtual void alogv(const std::string& message, const std::string& file, int line, const std::string& function);

    std::shared_ptr<uvw::TCPHandle> shareClient();
    std::shared_ptr<uvw::Loop> shareLoop();
    void UpdateAddress(const uvw::Addr& peer, const uvw::Addr& local);
    void OnRecvData(int len);
    void UpdateConnectionFlag(int flag);
    // Starts the clock of WriteStalled afresh; called when an outgoing
    // connection has connected.
    void RestartProgressClock();
    // Drops the queued writes not yet handed to the socket, except forced
    // ones (replies), which stay in order.
    bool ClearWriteBuffer();
    void SaveData(bool enable);
    uint64_t ID() const { return _streamID; }
    const StreamInfo& GetStreamInfo() const { return _streamInfo; }

protected:
    // The read-buffer rule on a connection's own receive buffer of which
    // `filled` bytes at the front are in use: grows it by kReadGrowStep when
    // little is free, the last step stopping at setting:buffer.read.max, and
    // hands out the free tail in buf. So whatever fits below the ceiling is
    // taken however its bytes arrive. Returns false, with buf left empty,
    // only when the buffer is full at the ceiling.
    template <typename Byte>
    static bool GrowReadBuffer(std::vector<Byte>& buffer, int filled, uv_buf_t* buf);
    // GrowReadBuffer with the common refusal: error line, "Buffer full(r)!", Close().
    template <typename Byte>
    void AllocReadBuffer(std::vector<Byte>& buffer, int filled, uv_buf_t* buf) {
        if (!GrowReadBuffer(buffer, filled, buf)) refuseReadBuffer(filled);
    }
    // `held` bytes of an unfinished message fill the buffer at its ceiling.
    void refuseReadBuffer(int held);

    // Takes the frame of a 4-byte big-endian length and that many bytes that
    // starts at `offset` of a receive buffer holding `filled` bytes: 0 with the
    // body in `body` and `offset` moved past the frame, -1 when fewer than 4
    // bytes are there, -2 when the frame is incomplete.
    static int TakeLengthPrefixedFrame(const std::vector<char>& buffer, int filled, int& offset, std::string& body);
    // Walks the frames of a receive buffer where they lie: `cutOne(offset)`
    // handles the frame that starts at offset and moves offset past it, or
    // leaves offset as it is when no complete frame starts there (or the
    // reader stops). Returns where the frames taken end.
    template <typename CutOne>
    static int CutFrames(CutOne cutOne) {
        int offset = 0;
        for (;;) {
            int before = offset;
            cutOne(offset);
            if (offset <= before) return offset;
        }
    }
    // CutFrames, then DropConsumed of the bytes taken. Returns how many
    // bytes were taken.
    template <typename Byte, typename CutOne>
    static int ParseFrames(std::vector<Byte>& buffer, int& filled, CutOne cutOne) {
        int consumed = CutFrames(cutOne);
        DropConsumed(buffer, filled, consumed);
        return consumed;
    }
    // MoveRemainder within one buffer; nothing when `consumed` is 0.
    template <typename Byte>
    static void DropConsumed(std::vector<Byte>& buffer, int& filled, int consumed);
    // Moves the bytes of `from` behind its first `consumed` to the front of
    // `to` and sets `toFilled` to their count; `from` keeps its bytes. When
    // fewer than kReadGrowStep bytes move and `to` is larger than
    // kKeptReadBuffer, `to` is replaced by a buffer of two steps; otherwise it
    // keeps its size, enlarged when the bytes do not fit.
    template <typename Byte>
    static void MoveRemainder(std::vector<Byte>& from, int filled, int consumed, std::vector<Byte>& to, int& toFilled);

    // Closes a connection whose peer does not read what it is sent: error
    // line, "Buffer full(w)!", Close(); every later write is refused.
    void refuseWrites(int64_t pending);
    // A forced write without the ceiling, for one answer queued whole on a
    // connection with nothing else waiting.
    int WriteWhole(const iovec* list, int count);
    // True when bytes have waited for the peer for more than `limitMilli` ms
    // of loop time in which it neither took a byte of them nor sent one,
    // bytes its socket holds unacknowledged included. Called now and then:
    // the clock starts with the connection (RestartProgressClock) and
    // restarts whenever the peer took or sent bytes since the last call, or
    // nothing waits.
    bool WriteStalled(uint64_t limitMilli);

    int queueWrite(const iovec* list, int count, bool force, bool bounded);
    // Copies the pieces, less the first `skipped` bytes, into a new queued buffer.
    BaseWriteBuffer& queueCopy(const iovec* list, int count, size_t skipped, bool atFront);
    // Hands the head of the queue to the socket when it holds no bytes not
    // yet written: at most one buffer is begun and unfinished at a time.
    void handOverIfIdle();
    // What CloseAfterWrites still sends of the writes in flight and queued,
    // when the socket has `unwritten` bytes of them left; empties the queue.
    std::vector<char> takeLastWrites(size_t unwritten);
    // The bytes the peer has taken (acknowledged) so far, and those still
    // waiting for it: queued, in flight or unacknowledged. False when the
    // socket is gone.
    bool peerProgress(uint64_t& taken, int64_t& waiting);
    void writeOneBuffer();
    // Writes what the socket takes at once when nothing is queued or in
    // flight, without copying; the number of bytes written.
    size_t writeDirect(const iovec* list, int count);
    static const int kDirectWritePieces = 8;
    void sendUserStartReport();
    static int64_t ReadBufferMax();

    uint64_t _streamID;
    bool _saveData = false;
    std::string _saveFilePathRecv;
    std::string _saveFilePathSend;
    std::ofstream _fileRecv;
    std::ofstream _fileSend;
    bool _firstFrameSend = true;
    std::weak_ptr<uvw::Loop> _loop;
    std::weak_ptr<uvw::TCPHandle> _client;
    // Deques: elements keep their place while others are added or retired,
    // and a moved element keeps its bytes where they are, so a buffer handed
    // to the socket stays valid until its write completes.
    std::deque<BaseWriteBuffer> _listWriteBuffer;
    std::deque<BaseWriteBuffer> _listWritedBuffer;
    int64_t _writeBufferSize = 0;
    int64_t _writedBufferSize = 0;
    // Set by Close().
    bool _closeRequested = false;
    // Set once the connection was closed for not reading: writes are refused.
    bool _writesRefused = false;
    // WriteStalled: bytes the peer had taken and sent, and when, at its last progress.
    uint64_t _takenAtProgress = 0;
    uint64_t _receivedAtProgress = 0;
    uvw::Loop::Time _progressTime = 0;
    std::string _serviceName;
    std::string _clientIp = "0.0.0.0";
    int _clientPort = 0;
    std::string _thisIp = "0.0.0.0";
    int _thisPort = 0;
    uint64_t _writeBytesAll = 0;
    uint64_t _readBytesAll = 0;
    bool _lastDataUpdate = false;
    bool _lastDataUpdate2 = false;
    uvw::Loop::Time _lastActiveTime = 0;
    uvw::Loop::Time _lastDataTime = 0;
    uint64_t _timeoutMilli = 10000;
    StreamInfo _streamInfo;

    // The lines that the peer causes, in this connection's own form.
    void writePeerSourceLine(LogLevel level, const std::string& message) override;
    std::string peerSourceName() const override;

private:
    void writeConnectionLine(Log& logger, const char* head, const std::string& message, const std::string& file,
                             int line, const std::string& function);
};

template <typename Byte>
bool BaseProtocol::GrowReadBuffer(std::vector<Byte>& buffer, int filled, uv_buf_t* buf) {
    static_assert(sizeof(Byte) == 1, "read buffers hold bytes");
    const int64_t ceiling = ReadBufferMax();
    const int64_t size = static_cast<int64_t>(buffer.size());
    if (size - filled <= kReadGrowStep - 1) {
        const int64_t grown = std::min<int64_t>(size + kReadGrowStep, ceiling);
        if (grown > size) ResizeWithin(buffer, static_cast<size_t>(grown), static_cast<size_t>(ceiling));
    }
    if (static_cast<int64_t>(buffer.size()) <= filled) return false;
    buf->base = reinterpret_cast<char*>(buffer.data()) + filled;
    buf->len = buffer.size() - static_cast<size_t>(filled);
    return true;
}

template <typename Byte>
void BaseProtocol::DropConsumed(std::vector<Byte>& buffer, int& filled, int consumed) {
    if (consumed <= 0) return;
    MoveRemainder(buffer, filled, consumed, buffer, filled);
}

template <typename Byte>
void BaseProtocol::MoveRemainder(std::vector<Byte>& from, int filled, int consumed, std::vector<Byte>& to,
                                 int& toFilled) {
    static_assert(sizeof(Byte) == 1, "read buffers hold bytes");
    const int rest = filled - consumed;
    const size_t fitting = static_cast<size_t>(2 * kReadGrowStep);
    if (rest < kReadGrowStep && to.size() > static_cast<size_t>(kKeptReadBuffer)) {
        std::vector<Byte> smaller(fitting);
        if (rest > 0) memcpy(smaller.data(), from.data() + consumed, static_cast<size_t>(rest));
        to.swap(smaller);
    } else {
        if (to.size() < static_cast<size_t>(rest)) {
            ResizeWithin(to, static_cast<size_t>(rest), static_cast<size_t>(ReadBufferMax()));
        }
        if (rest > 0) memmove(to.data(), from.data() + consumed, static_cast<size_t>(rest));
    }
    toFilled = rest;
}

// Milliseconds since the Unix epoch, as decimal text.
std::string epochMillisText();

}  // namespace orv

// Per-connection log statements, for use inside members of a connection class.
#define ORV_ALOG(logger, method, ...)                                              \
    do {                                                                           \
        if ((logger).enabled()) {                                                  \
            std::ostringstream orv_alog_text;                                      \
            orv_alog_text << __VA_ARGS__;                                          \
            this->method(orv_alog_text.str(), __FILE__, __LINE__, __FUNCTION__);   \
        }                                                                          \
    } while (0)

#define ALOGD(...) ORV_ALOG(orv::logDebugConsole, alogd, __VA_ARGS__)
#define ALOGE(...) ORV_ALOG(orv::logErrConsole, aloge, __VA_ARGS__)
#define ALOGV(...) ORV_ALOG(orv::logVerboseConsole, alogv, __VA_ARGS__)

// The same for lines that the peer can cause once per request, frame or
// packet, and for those of a connection that is refused or fails: kept down
// by the connection's own limit and the process budget.
#define ALOGD_LIMITED(...) ORV_LIMITED_LINE(AllowPeerLine, orv::logDebugConsole, ALOGD(__VA_ARGS__))
#define ALOGE_LIMITED(...) ORV_LIMITED_LINE(AllowPeerLine, orv::logErrConsole, ALOGE(__VA_ARGS__))
