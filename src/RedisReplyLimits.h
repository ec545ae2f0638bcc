// Ceilings on what a Redis server can make the client hold. Installed on a
// context's reader, it refuses a reply that no command waits for, an array of
// more than kMaxElements, and a reply past kMaxReplyBytes as the server
// encodes it; the refused reader fails and the library drops the link. A
// reply whose bytes are still arriving is measured after each read by
// AcceptBuffered().
#pragma once

#include <hiredis/async.h>

#include <cstddef>

namespace orv {

class RedisReplyLimits {
public:
    static constexpr size_t kMaxReplyBytes = 1 << 20;
    static constexpr long long kMaxElements = 65536;

    // Makes the context's reader build its replies through this object,
    // which must outlive the context.
    void Install(redisAsyncContext* ac);
    // False, with an error line, when the reply being read is past
    // kMaxReplyBytes with the bytes of it already buffered.
    bool AcceptBuffered() const;

private:
    static void* createString(const redisReadTask* task, char* text, size_t length);
    static void* createArray(const redisReadTask* task, int elements);
    static void* createInteger(const redisReadTask* task, long long value);
    static void* createNil(const redisReadTask* task);
    static void logTooLarge();
    // Counts bytes more for the reply that task belongs to; false when the
    // reply is refused.
    bool admit(const redisReadTask* task, size_t bytes);

    redisAsyncContext* _ac = nullptr;
    // The reader's own functions, which build the reply objects.
    redisReplyObjectFunctions* _build = nullptr;
    // Encoded size of what the reader has built of the current reply.
    size_t _replyBytes = 0;
};

}  // namespace orv
