#include "RedisReplyLimits.h"

#include "CommonLog.h"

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

}  // namespace

void RedisReplyLimits::Install(redisAsyncContext* ac) {
    static redisReplyObjectFunctions checked = {createString, createArray, createInteger, createNil,
                                                freeReplyObject};
    redisReader* reader = ac->c.reader;
    _ac = ac;
    _build = reader->fn;
    _replyBytes = 0;
    reader->fn = &checked;
    reader->privdata = this;
}

bool RedisReplyLimits::AcceptBuffered() const {
    const redisReader* reader = _ac->c.reader;
    // The reader holds the root of a reply from its first object until the
    // reply is complete; it has taken the type byte of the item it waits on;
    // what it has not parsed yet is the rest of the reply.
    size_t built = reader->reply != nullptr ? _replyBytes : 0;
    size_t typeByte = reader->ridx >= 0 && reader->rstack[reader->ridx].type >= 0 ? 1 : 0;
    if (built + typeByte + (reader->len - reader->pos) <= kMaxReplyBytes) return true;
    logTooLarge();
    return false;
}

void RedisReplyLimits::logTooLarge() { loge("Redis reply over " << kMaxReplyBytes << " bytes!"); }

bool RedisReplyLimits::admit(const redisReadTask* task, size_t bytes) {
    if (task->parent == nullptr) {
        if (_ac->replies.head == nullptr) {
            loge("Unexpected redis reply!");
            return false;
        }
        _replyBytes = 0;
    }
    _replyBytes += bytes;
    if (_replyBytes <= kMaxReplyBytes) return true;
    logTooLarge();
    return false;
}

void* RedisReplyLimits::createString(const redisReadTask* task, char* text, size_t length) {
    RedisReplyLimits* self = limitsOf(task);
    // A bulk string carries its length on a line of its own.
    size_t bytes = task->type == REDIS_REPLY_STRING ? lineBytes(decimalDigits(length)) + length + 2 : lineBytes(length);
    if (!self->admit(task, bytes)) return nullptr;
    return self->_build->createString(task, text, length);
}

void* RedisReplyLimits::createArray(const redisReadTask* task, int elements) {
    RedisReplyLimits* self = limitsOf(task);
    if (elements > kMaxElements) {
        loge("Redis reply over " << kMaxElements << " elements!");
        return nullptr;
    }
    if (!self->admit(task, lineBytes(decimalDigits(elements)))) return nullptr;
    return self->_build->createArray(task, elements);
}

void* RedisReplyLimits::createInteger(const redisReadTask* task, long long value) {
    RedisReplyLimits* self = limitsOf(task);
    if (!self->admit(task, lineBytes(decimalDigits(value)))) return nullptr;
    return self->_build->createInteger(task, value);
}

void* RedisReplyLimits::createNil(const redisReadTask* task) {
    RedisReplyLimits* self = limitsOf(task);
    // "$-1" or "*-1".
    if (!self->admit(task, lineBytes(2))) return nullptr;
    return self->_build->createNil(task);
}

}  // namespace orv
