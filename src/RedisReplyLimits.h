// Ceilings on what a Redis server can make the client hold or do. Installed
// on a context's reader, it refuses a reply that no command waits for, an
// array of more than kMaxElements, a status or error line longer than
// kMaxLineBytes, and a reply that would hold more than kMaxReplyBytes: its
// bytes as the server encodes them plus, for every element, the memory of
// the object built for it. The refused reader fails and the library drops
// the link. A reply whose bytes are still arriving is measured after each
// read by AcceptBuffered(), which also refuses a line still unfinished past
// kMaxLineBytes: the reader scans such a line again from its start on every
// read.
#pragma once

#include <hiredis/async.h>

#include <cstddef>
#include <string>

namespace orv {

class RedisReplyLimits {
public:
    static constexpr size_t kMaxReplyBytes = 1 << 20;
    static constexpr long long kMaxElements = 65536;
    // Text of a status, error or integer line, or of the length line of a
    // bulk string or an array, between its type byte and its CRLF.
    static constexpr size_t kMaxLineBytes = 64 << 10;
    // What one element holds beyond its bytes as sent: its reply object (48
    // bytes, 64 with the allocator's header and rounding) and the
    // allocator's overhead on the copy of its text (at most 32 bytes).
    static constexpr size_t kObjectBytes = 96;
    // An array's table of element pointers, per element.
    static constexpr size_t kSlotBytes = sizeof(void*);

    // Makes the context's reader build its replies through this object,
    // which must outlive the context. Clears the refusal.
    void Install(redisAsyncContext* ac);
    // False when the reply being read is past kMaxReplyBytes with the bytes
    // of it already buffered, or its unfinished line past kMaxLineBytes.
    bool AcceptBuffered();
    // Why the last reply was refused; empty when none was.
    const std::string& Refusal() const { return _refusal; }

private:
    static void* createString(const redisReadTask* task, char* text, size_t length);
    static void* createArray(const redisReadTask* task, int elements);
    static void* createInteger(const redisReadTask* task, long long value);
    static void* createNil(const redisReadTask* task);
    // Counts bytes more for the reply that task belongs to; false when the
    // reply is refused.
    bool admit(const redisReadTask* task, size_t bytes);
    bool refuse(std::string reason);

    redisAsyncContext* _ac = nullptr;
    // The reader's own functions, which build the reply objects.
    redisReplyObjectFunctions* _build = nullptr;
    // What the reader has built of the current reply, as admit() counts it.
    size_t _replyBytes = 0;
    std::string _refusal;
};

}  // namespace orv
