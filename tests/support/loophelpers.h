// In-process tests on a private event loop (uvw::Loop::create()): running it
// until a condition holds, draining it, and a connection that records its events.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BaseProtocol.h"
#include "millis.h"
#include "uvw.hpp"

namespace orvtest {

// Runs the loop until done() holds, checking after every loop iteration and at
// least every millisecond; false when the time ran out first.
bool runUntil(uvw::Loop& loop, const std::function<bool()>& done, Millis timeout = Millis(5000));

// Runs the loop until a real timer of the given length has fired, so that the
// loop clock has moved on by at least that much.
void runFor(uvw::Loop& loop, Millis duration);

// Runs the loop while a socket's peer end reads what arrives into got, until
// the socket is closed; false when it was still open after the time.
bool receiveUntilClosed(uvw::Loop& loop, int fd, std::string& got, Millis timeout = Millis(5000));

// Closes every handle still open on the loop and runs it dry, so that every
// handle, request and user data is released. True when nothing is left.
bool closeAllAndDrain(uvw::Loop& loop);

// The TCP_NODELAY option of a connection's socket: 1 or 0, -1 when it
// cannot be read.
int tcpNoDelay(orv::BaseProtocol& connection);

// A connection that reads into its own buffer by the read-buffer rule, keeps
// what it receives and records the events it sees ("connect", "data", "end",
// "error", "write", "close"), with an optional hook called on each one.
class RecordingConnection : public orv::BaseProtocol {
public:
    using Hook = std::function<void(RecordingConnection&, const std::string& event)>;

    RecordingConnection(std::shared_ptr<uvw::Loop> loop, std::shared_ptr<uvw::TCPHandle> tcp,
                        const std::string& serviceName, Hook hook = nullptr);

    // A creator for services and the outgoing manager that makes these.
    static std::function<orv::BaseProtocol*(std::shared_ptr<uvw::Loop>, std::shared_ptr<uvw::TCPHandle>,
                                            const std::string&)>
    creator(Hook hook = nullptr);

    void OnData(char* data, int len) override;
    void OnAlloc(uv_buf_t* buf, int suggested) override;
    void OnClose() override;
    void OnConnection() override;
    void OnWrite(const uvw::WriteEvent& event) override;
    void OnError(const uvw::ErrorEvent& event) override;
    void OnEnd() override;

    int count(const std::string& event) const;
    bool closed() const { return count("close") > 0; }

    std::vector<std::string> events;
    std::vector<int> errorCodes;
    // Every byte received, in order.
    std::string received;
    // Capacity of the read buffer at each allocation, after the rule ran.
    std::vector<size_t> allocSizes;
    // False: received bytes stay in the read buffer, so that it fills up.
    bool consume = true;

    // The write queue as the base keeps it.
    int64_t backlog() const { return _writeBufferSize; }
    // Empties the queue, forced writes included.
    void dropQueue() {
        _listWriteBuffer.clear();
        _writeBufferSize = 0;
    }
    size_t queuedBuffers() const { return _listWriteBuffer.size(); }
    size_t inFlightBuffers() const { return _listWritedBuffer.size(); }
    int64_t inFlightBytes() const { return _writedBufferSize; }
    uint64_t bytesWritten() const { return _writeBytesAll; }
    uvw::Loop::Time lastActiveTime() const { return _lastActiveTime; }
    const std::string& recvDumpPath() const { return _saveFilePathRecv; }
    const std::string& sendDumpPath() const { return _saveFilePathSend; }
    using orv::BaseProtocol::DropConsumed;
    using orv::BaseProtocol::GrowReadBuffer;
    using orv::BaseProtocol::ParseFrames;
    using orv::BaseProtocol::TakeLengthPrefixedFrame;
    using orv::BaseProtocol::WriteStalled;
    using orv::BaseProtocol::WriteWhole;

private:
    void record(const std::string& event);

    Hook _hook;
    std::vector<char> _readBuffer;
    int _filled = 0;
};

}  // namespace orvtest
