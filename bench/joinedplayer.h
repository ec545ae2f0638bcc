// A web player for in-process benchmarks: past the handshake and in a room
// without a play request, with its buffers in view.
#pragma once

#include <cstdint>

#include "MediaWebSocketProtocol.h"

namespace bench {

class JoinedWebPlayer : public orv::MediaWebSocketProtocol {
public:
    using MediaWebSocketProtocol::MediaWebSocketProtocol;
    // Binary frames from now on are packets from the player.
    void join() {
        _roomKey = "BENCH";
        _url = "/012345678901/1";
        _status = SEND_HANDSHAKE;
    }
    int filled() const { return _readParam.second; }
    int64_t backlog() const { return _writeBufferSize + _writedBufferSize; }
};

}  // namespace bench
