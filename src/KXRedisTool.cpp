#include "KXRedisTool.h"

#include <hiredis/adapters/libuv.h>

#include <cstring>

#include "AppSetting.h"
#include "CommonLog.h"

std::pair<std::string, int> redisParam{"", 0};

namespace orv {

namespace {

// Covers the TCP connect with AUTH and SELECT, and every later command.
const long long kTimeoutMs = 5000;

std::shared_ptr<KXRedisTool> redisToolInstance = std::make_shared<KXRedisTool>();

void* toPrivdata(uint32_t id) { return reinterpret_cast<void*>(static_cast<uintptr_t>(id)); }

uint32_t fromPrivdata(void* privdata) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(privdata)); }

long long millisSince(KXRedisTool::Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(KXRedisTool::Clock::now() - start).count();
}

// What AUTH and SELECT accept: a reply with text that is not an error, and
// "OK" when it is a string.
bool isGoodReply(const redisReply* reply) {
    if (reply->type == REDIS_REPLY_ERROR || reply->str == nullptr) return false;
    return reply->type != REDIS_REPLY_STRING || strcmp(reply->str, "OK") == 0;
}

// Releases a context whose event hooks are set but whose adapter data is
// missing: the library would otherwise hand the null data to the cleanup hook.
void freeUnattached(redisAsyncContext* ac) {
    if (ac->ev.data == nullptr) memset(&ac->ev, 0, sizeof(ac->ev));
    redisAsyncFree(ac);
}

}  // namespace

uint32_t KXRedisTool::TaskData::NOW_ID = 1;

KXRedisTool::TaskData::TaskData(const std::string& key, TaskType type, std::weak_ptr<ITaskClient> client)
    : _requestTime(Clock::now()), _key(key), _type(type), _client(std::move(client)), _id(NOW_ID++) {}

KXRedisTool::TaskData::TaskData(const std::string& key, TaskType type)
    : TaskData(key, type, std::weak_ptr<ITaskClient>()) {}

KXRedisTool::KXRedisTool() = default;

KXRedisTool::~KXRedisTool() {
    if (_ac == nullptr) return;
    redisAsyncContext* ac = _ac;
    _ac = nullptr;
    ac->data = nullptr;
    redisAsyncFree(ac);
}

std::shared_ptr<KXRedisTool> KXRedisTool::RedisTool() { return redisToolInstance; }

int KXRedisTool::connectRedis() {
    const std::string& host = redisParam.first;
    int port = redisParam.second;
    logd("connectRedis,par1=" << host << ",par2=" << port);
    if (_loop == nullptr) {
        loge("uv loop uninitialized");
        return -1;
    }
    if (_ac != nullptr) dropLink();

    redisAsyncContext* ac = redisAsyncConnect(host.c_str(), port);
    if (ac == nullptr || ac->err) {
        cleanTask();
        if (ac == nullptr) {
            loge("redisAsyncConnect: no context");
            return -1;
        }
        loge(ac->c.errstr);
        redisAsyncFree(ac);
        return -1;
    }
    if (ac->c.timeout != nullptr) {
        logd("connectRedis, " << ac->c.timeout->tv_sec << "." << ac->c.timeout->tv_usec);
    }
    if (redisLibuvAttach(ac, _loop) != REDIS_OK) {
        loge("redisLibuvAttach failed");
        freeUnattached(ac);
        return -1;
    }
    ac->data = this;
    _ac = ac;
    _initTime = Clock::now();
    _invalid = Connecting;
    redisAsyncSetConnectCallback(ac, connectCallback);
    redisAsyncSetDisconnectCallback(ac, disconnectCallback);
    return 0;
}

void KXRedisTool::checkConnect() {
    handleStoppedPoll();
    switch (_invalid) {
        case Down:
            logd("Reconnection redis");
            connectRedis();
            return;
        case Connecting:
            if (millisSince(_initTime) <= kTimeoutMs) return;
            loge("Time out redis connection!");
            dropLink();
            return;
        case Ready:
            if (!hasExpiredTask()) return;
            loge("Time out redis task!");
            dropLink();
            return;
        default:
            return;
    }
}

int KXRedisTool::getValueAsync(const std::string& key, time_t, std::weak_ptr<ITaskClient> client) {
    if (_invalid != Ready) {
        loge("getValueAsync, _invalid=" << _invalid);
        return -1;
    }
    logd("getValueAsync, _invalid=" << _invalid);
    void* privdata = addTask(std::make_shared<TaskData>(key, TaskType_Client, std::move(client)));
    if (redisAsyncCommand(_ac, commandCallback, privdata, "HGETALL %s", key.c_str()) != REDIS_OK) {
        // The disconnect notice cancels the task.
        redisAsyncDisconnect(_ac);
        return -1;
    }
    return 0;
}

void KXRedisTool::cleanTask() {
    // Requesters may call back into this object; they see an empty list.
    std::map<uint32_t, std::shared_ptr<TaskData>> cancelled;
    cancelled.swap(taskList);
    for (const auto& entry : cancelled) {
        if (auto client = entry.second->_client.lock()) client->onTaskResult("", nullptr);
    }
}

KXRedisTool* KXRedisTool::ownerOf(const redisAsyncContext* ac) {
    auto* self = static_cast<KXRedisTool*>(ac->data);
    if (self == nullptr || self->_ac != ac) return nullptr;
    return self;
}

void KXRedisTool::connectCallback(const redisAsyncContext* ac, int status) {
    KXRedisTool* self = ownerOf(ac);
    if (self == nullptr) return;
    if (status != REDIS_OK) {
        loge("connect redis error:" << ac->c.errstr << ",status=" << status);
        self->onConnectFailed();
        return;
    }
    self->onConnect();
}

void KXRedisTool::disconnectCallback(const redisAsyncContext* ac, int) {
    KXRedisTool* self = ownerOf(ac);
    if (self == nullptr) return;
    loge("disconnect");
    self->onDisconnect();
}

void KXRedisTool::commandCallback(redisAsyncContext* ac, void* reply, void* privdata) {
    KXRedisTool* self = ownerOf(ac);
    if (self == nullptr) return;
    int step = self->onReply(static_cast<redisReply*>(reply), fromPrivdata(privdata));
    if (step == TaskType_Select) logd("commandCallback Select");
    if (step == TaskType_Verify) logd("commandCallback Verify");
}

void KXRedisTool::onConnectFailed() {
    // The library frees the context when the callback returns.
    _ac = nullptr;
    _invalid = Down;
}

void KXRedisTool::onConnect() {
    // The library still works on the context after this callback, so a
    // refused command must not disconnect here: the connection time-out
    // drops the link instead.
    const std::string& password = AppSetting::Instance()->redisPassword;
    void* auth = addTask(std::make_shared<TaskData>("", TaskType_Verify));
    if (redisAsyncCommand(_ac, commandCallback, auth, "AUTH %s", password.c_str()) != REDIS_OK) return;
    void* select = addTask(std::make_shared<TaskData>("", TaskType_Select));
    redisAsyncCommand(_ac, commandCallback, select, "SELECT 5");
}

void KXRedisTool::onDisconnect() {
    // The library frees the context when the callback returns.
    _ac = nullptr;
    _invalid = Down;
    cleanTask();
}

int KXRedisTool::onReply(redisReply* reply, uint32_t id) {
    // A null reply means the library is tearing the link down; its
    // disconnect notice follows and cancels every task.
    if (reply == nullptr) return -1;
    auto found = taskList.find(id);
    if (found == taskList.end()) return -1;
    std::shared_ptr<TaskData> task = found->second;
    taskList.erase(found);

    if (task->_type == TaskType_Client) {
        if (auto client = task->_client.lock()) client->onTaskResult(task->_key, reply);
        return -1;
    }
    if (!isGoodReply(reply)) {
        redisAsyncDisconnect(_ac);
        return -1;
    }
    if (task->_type == TaskType_Select) _invalid = Ready;
    return task->_type;
}

void* KXRedisTool::addTask(std::shared_ptr<TaskData> task) {
    uint32_t id = task->id();
    taskList[id] = std::move(task);
    return toPrivdata(id);
}

bool KXRedisTool::hasExpiredTask() const {
    for (const auto& entry : taskList) {
        if (millisSince(entry.second->_requestTime) > kTimeoutMs) return true;
    }
    return false;
}

// libuv stops a poll handle when its socket reports an error, and the
// adapter drops that report: a refused connect or a reset link would go
// unnoticed. Handling the events the library waits for lets it meet the
// error itself and report it through its callbacks.
void KXRedisTool::handleStoppedPoll() {
    if (_ac == nullptr) return;
    auto* poll = static_cast<redisLibuvEvents*>(_ac->ev.data);
    if (poll == nullptr || poll->events == 0) return;
    if (uv_is_active(reinterpret_cast<uv_handle_t*>(&poll->handle))) return;
    int events = poll->events;
    // Once the context is gone its adapter data lives on until the handle
    // has closed, with the context cleared.
    if (events & UV_WRITABLE) redisAsyncHandleWrite(poll->context);
    if ((events & UV_READABLE) && poll->context != nullptr) redisAsyncHandleRead(poll->context);
}

// Frees the current context at once, closing its socket: waiting for the
// replies of a silent server would keep both alive. Callbacks that the
// library makes while freeing find a context that is no longer current.
void KXRedisTool::dropLink() {
    redisAsyncContext* ac = _ac;
    _ac = nullptr;
    _invalid = Down;
    cleanTask();
    if (ac != nullptr) redisAsyncFree(ac);
}

}  // namespace orv
