#include "RedisReplyLimits.h"

#include <algorithm>
#include <cstring>

namespace orv {

namespace {

// Characters of value in decimal, sign included.
size_t decimalDigits(long long value) {
    size_t digits = value < 0 ? 2 : 1;
    for (unsigned long long rest = value < 0 ? 0ULL - static_cast<unsigned long long>(value) : value; rest >= 10;
         rest /= 10) {
        ++digits;
    }
    return digits;
}

// A type byte, the line's text and its CRLF.
size_t lineBytes(size_t textLength) { return 1 + textLength + 2; }

RedisReplyLimits* limitsOf(const redisReadTask* task) { return static_cast<RedisReplyLimits*>(task->privdata); }

// True when the pending bytes at text, which the reader could not parse yet,
// start with a line longer than kMaxLineBytes. Looks at no more than the
// first kMaxLineBytes + 2 of them.
bool startsWithLongLine(const char* text, size_t pending) {
    const size_t limit = RedisReplyLimits::kMaxLineBytes;
    if (pending <= limit) return false;
    if (memmem(text, std::min(pending, limit + 2), "\r\n", 2) != nullptr) return false;
    // A line of the longest length whose LF has not come yet.
    return !(pending == limit + 1 && text[limit] == '\r');
}

std::string overBytes() { return "Redis reply over " + std::to_string(RedisReplyLimits::kMaxReplyBytes) + " bytes"; }

}  // namespace

void RedisReplyLimits::Install(redisAsyncContext* ac) {
    static redisReplyObjectFunctions checked = {createString, createArray, createInteger, createNil,
                                                freeReplyObject};
    redisReader* reader = ac->c.reader;
    _ac = ac;
    _build = reader->fn;
    _replyBytes = 0;
    _refusal.clear();
    reader->fn = &checked;
    reader->privdata = this;
}

bool RedisReplyLimits::AcceptBuffered() {
    const redisReader* reader = _ac->c.reader;
    // The reader holds the root of a reply from its first object until the
    // reply is complete; it has taken the type byte of the item it waits on;
    // what it has not parsed yet is the rest of the reply.
    bool waitsOnItem = reader->ridx >= 0 && reader->rstack[reader->ridx].type >= 0;
    size_t pending = reader->len - reader->pos;
    if (waitsOnItem && startsWithLongLine(reader->buf + reader->pos, pending)) {
        return refuse("Redis line over " + std::to_string(kMaxLineBytes) + " bytes");
    }
    size_t built = reader->reply != nullptr ? _replyBytes : 0;
    if (built + (waitsOnItem ? 1 : 0) + pending <= kMaxReplyBytes) return true;
    return refuse(overBytes());
}

bool RedisReplyLimits::refuse(std::string reason) {
    _refusal = std::move(reason);
    return false;
}

bool RedisReplyLimits::admit(const redisReadTask* task, size_t bytes) {
    if (task->parent == nullptr) {
        if (_ac->replies.head == nullptr) return refuse("Unexpected redis reply");
        _replyBytes = 0;
    }
    _replyBytes += bytes;
    if (_replyBytes <= kMaxReplyBytes) return true;
    return refuse(overBytes());
}

void* RedisReplyLimits::createString(const redisReadTask* task, char* text, size_t length) {
    RedisReplyLimits* self = limitsOf(task);
    bool bulk = task->type == REDIS_REPLY_STRING;
    if (!bulk && length > kMaxLineBytes) {
        self->refuse("Redis line over " + std::to_string(kMaxLineBytes) + " bytes");
        return nullptr;
    }
    // A bulk string carries its length on a line of its own.
    size_t sent = bulk ? lineBytes(decimalDigits(static_cast<long long>(length))) + length + 2 : lineBytes(length);
    if (!self->admit(task, sent + kObjectBytes)) return nullptr;
    return self->_build->createString(task, text, length);
}

void* RedisReplyLimits::createArray(const redisReadTask* task, int elements) {
    RedisReplyLimits* self = limitsOf(task);
    if (elements > kMaxElements) {
        self->refuse("Redis reply over " + std::to_string(kMaxElements) + " elements");
        return nullptr;
    }
    size_t table = static_cast<size_t>(std::max(elements, 0)) * kSlotBytes;
    if (!self->admit(task, lineBytes(decimalDigits(elements)) + kObjectBytes + table)) return nullptr;
    return self->_build->createArray(task, elements);
}

void* RedisReplyLimits::createInteger(const redisReadTask* task, long long value) {
    RedisReplyLimits* self = limitsOf(task);
    if (!self->admit(task, lineBytes(decimalDigits(value)) + kObjectBytes)) return nullptr;
    return self->_build->createInteger(task, value);
}

void* RedisReplyLimits::createNil(const redisReadTask* task) {
    RedisReplyLimits* self = limitsOf(task);
    // "$-1" or "*-1".
    if (!self->admit(task, lineBytes(2) + kObjectBytes)) return nullptr;
    return self->_build->createNil(task);
}

}  // namespace orv
