#pragma once

#include <vector>

namespace orv {

// One queued write of a connection: its bytes, written from the start.
struct BaseWriteBuffer {
    std::vector<char> data;
    // How many bytes of the write went to the socket before the rest was
    // queued here: the peer has the start of it, so the rest must follow.
    int dataOffset = 0;
    // Forced writes (replies, commands) survive ClearWriteBuffer.
    bool forced = false;
    // An urgent write (a pong) waits ahead of the writes not yet begun and
    // gives way to a newer one; it survives ClearWriteBuffer too.
    bool urgent = false;
};

}  // namespace orv
