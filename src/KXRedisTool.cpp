#include "KXRedisTool.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <cstring>

#include "AppSetting.h"
#include "CommonLog.h"
#include "JsonText.h"
#include "RedisLibuvAdapter.h"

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

// What AUTH and SELECT accept: the status "+OK" and nothing else.
bool isOkStatus(const redisReply* reply) {
    return reply->type == REDIS_REPLY_STATUS && reply->str != nullptr && reply->len == 2 &&
           memcmp(reply->str, "OK", 2) == 0;
}

// A server's text for the log, quoted, escaped and cut like all peer text.
std::string loggedText(const char* text, size_t length) {
    if (text == nullptr) return "\"\"";
    return LogQuoted(std::string_view(text, length));
}

// A reply as the log names it, e.g. error "WRONGPASS ...".
std::string describeReply(const redisReply* reply) {
    switch (reply->type) {
        case REDIS_REPLY_STATUS:
            return "status " + loggedText(reply->str, reply->len);
        case REDIS_REPLY_ERROR:
            return "error " + loggedText(reply->str, reply->len);
        case REDIS_REPLY_STRING:
            return "bulk string " + loggedText(reply->str, reply->len);
        case REDIS_REPLY_INTEGER:
            return "integer " + std::to_string(reply->integer);
        case REDIS_REPLY_NIL:
            return "nil";
        case REDIS_REPLY_ARRAY:
            return "array of " + std::to_string(reply->elements) + " elements";
        default:
            return "reply of type " + std::to_string(reply->type);
    }
}

// Lookups that have not ended, stale ones included: as many as libuv's
// thread pool runs at once by default.
const int kMaxLookups = 4;

// What the library connects to without a lookup: a numeric address, or none.
bool needsLookup(const std::string& host) {
    in_addr address4{};
    in6_addr address6{};
    return !host.empty() && inet_pton(AF_INET, host.c_str(), &address4) != 1 &&
           inet_pton(AF_INET6, host.c_str(), &address6) != 1;
}

// The first IPv4 address found, else the first IPv6 one, as text.
std::string numericAddress(const addrinfo* found) {
    char text[INET6_ADDRSTRLEN] = {0};
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET) continue;
        uv_ip4_name(reinterpret_cast<const sockaddr_in*>(entry->ai_addr), text, sizeof(text));
        return text;
    }
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET6) continue;
        uv_ip6_name(reinterpret_cast<const sockaddr_in6*>(entry->ai_addr), text, sizeof(text));
        return text;
    }
    return "";
}

struct LookupRequest {
    uv_getaddrinfo_t req{};
    KXRedisTool::ResolveDone done;
};

void onLookedUp(uv_getaddrinfo_t* req, int status, addrinfo* found) {
    std::unique_ptr<LookupRequest> request(static_cast<LookupRequest*>(req->data));
    std::string address = status == 0 ? numericAddress(found) : "";
    uv_freeaddrinfo(found);
    if (status == 0 && address.empty()) status = UV_EAI_NONAME;
    request->done(status, address);
}

// getaddrinfo on libuv's thread pool.
int lookUpWithLibuv(uv_loop_t* loop, const std::string& host, KXRedisTool::ResolveDone done) {
    auto request = std::make_unique<LookupRequest>();
    request->done = std::move(done);
    request->req.data = request.get();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    int status = uv_getaddrinfo(loop, &request->req, onLookedUp, host.c_str(), nullptr, &hints);
    if (status != 0) return status;
    request.release();  // onLookedUp takes it back
    return 0;
}

}  // namespace

uint32_t KXRedisTool::TaskData::NOW_ID = 1;

KXRedisTool::TaskData::TaskData(const std::string& key, TaskType type, std::weak_ptr<ITaskClient> client)
    : _requestTime(Clock::now()), _key(key), _type(type), _client(std::move(client)), _id(NOW_ID++) {}

KXRedisTool::TaskData::TaskData(const std::string& key, TaskType type)
    : TaskData(key, type, std::weak_ptr<ITaskClient>()) {}

KXRedisTool::KXRedisTool() : _resolver(lookUpWithLibuv) {}

KXRedisTool::~KXRedisTool() {
    if (_ac == nullptr) return;
    redisAsyncContext* ac = _ac;
    _ac = nullptr;
    ac->data = nullptr;
    redisAsyncFree(ac);
}

std::shared_ptr<KXRedisTool> KXRedisTool::RedisTool() { return redisToolInstance; }

void KXRedisTool::SetResolver(Resolver resolver) {
    _resolver = resolver ? std::move(resolver) : Resolver(lookUpWithLibuv);
}

std::string KXRedisTool::LinkName() const {
    const std::string& host = redisParam.first;
    std::string address = host.find(':') == std::string::npos ? host : "[" + host + "]";
    return "redis " + LogText(address) + ":" + std::to_string(redisParam.second);
}

int KXRedisTool::connectRedis() {
    const std::string& host = redisParam.first;
    logd("connectRedis,par1=" << LogText(host) << ",par2=" << redisParam.second);
    if (host.empty()) {
        if (_invalid != Off) logi("No Redis link is opened: base:redis.ip is empty");
        _invalid = Off;
        return 0;
    }
    if (_loop == nullptr) {
        loge(LinkName() << ": uv loop uninitialized");
        return -1;
    }
    if (_ac != nullptr || _awaitedLookup != 0) dropLink();
    _initTime = Clock::now();
    if (needsLookup(host)) return startLookup(host);
    return connectTo(host);
}

int KXRedisTool::startLookup(const std::string& host) {
    if (_lookupsRunning >= kMaxLookups) {
        loge(LinkName() << ": Redis host lookups still running: " << _lookupsRunning);
        return -1;
    }
    // 0 stands for no lookup.
    if (++_lookupNumber == 0) ++_lookupNumber;
    uint32_t number = _lookupNumber;
    _awaitedLookup = number;
    _invalid = Connecting;
    ++_lookupsRunning;
    std::weak_ptr<KXRedisTool*> alive = _alive;
    int status = _resolver(_loop, host, [alive, number](int result, const std::string& address) {
        if (auto self = alive.lock()) (*self)->onLookup(number, result, address);
    });
    if (status == 0) return 0;
    --_lookupsRunning;
    _awaitedLookup = 0;
    _invalid = Down;
    loge(LinkName() << ": resolve redis error:" << uv_strerror(status));
    return -1;
}

void KXRedisTool::onLookup(uint32_t number, int status, const std::string& address) {
    --_lookupsRunning;
    // The attempt that started it was given up.
    if (number != _awaitedLookup) return;
    _awaitedLookup = 0;
    if (status != 0) {
        loge(LinkName() << ": resolve redis error:" << uv_strerror(status));
        _invalid = Down;
        return;
    }
    logd("connectRedis, " << LogText(redisParam.first) << " is " << address);
    connectTo(address);
}

int KXRedisTool::connectTo(const std::string& address) {
    redisAsyncContext* ac = redisAsyncConnect(address.c_str(), redisParam.second);
    if (ac == nullptr || ac->err) {
        _invalid = Down;
        cleanTask();
        if (ac == nullptr) {
            loge(LinkName() << ": redisAsyncConnect: no context");
            return -1;
        }
        loge(LinkName() << ": " << LogText(ac->c.errstr));
        redisAsyncFree(ac);
        return -1;
    }
    if (ac->c.timeout != nullptr) {
        logd("connectRedis, " << ac->c.timeout->tv_sec << "." << ac->c.timeout->tv_usec);
    }
    if (RedisLibuvAdapter::Attach(ac, _loop, readCallback) != REDIS_OK) {
        loge(LinkName() << ": Attaching redis to the loop failed");
        _invalid = Down;
        redisAsyncFree(ac);
        return -1;
    }
    _limits.Install(ac);
    ac->data = this;
    _ac = ac;
    _invalid = Connecting;
    redisAsyncSetConnectCallback(ac, connectCallback);
    redisAsyncSetDisconnectCallback(ac, disconnectCallback);
    return 0;
}

void KXRedisTool::checkConnect() {
    switch (_invalid) {
        case Down:
            logd("Reconnection redis");
            connectRedis();
            return;
        case Connecting:
            if (millisSince(_initTime) <= kTimeoutMs) return;
            loge(LinkName() << ": Time out redis connection!");
            dropLink();
            return;
        case Ready:
            if (!hasExpiredTask()) return;
            loge(LinkName() << ": Time out redis task!");
            dropLink();
            return;
        default:
            return;
    }
}

int KXRedisTool::getValueAsync(const std::string& key, time_t, std::weak_ptr<ITaskClient> client) {
    if (_invalid != Ready) {
        loge(LinkName() << ": getValueAsync, _invalid=" << _invalid);
        return -1;
    }
    logd("getValueAsync, _invalid=" << _invalid);
    void* privdata = addTask(std::make_shared<TaskData>(key, TaskType_Client, std::move(client)));
    if (redisAsyncCommand(_ac, commandCallback, privdata, "HGETALL %s", key.c_str()) != REDIS_OK) {
        // The disconnect notice cancels the task.
        _closeReason = "HGETALL could not be sent";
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
        loge(self->LinkName() << ": connect redis error:" << LogText(ac->c.errstr) << ",status=" << status);
        self->onConnectFailed();
        return;
    }
    self->onConnect();
}

void KXRedisTool::disconnectCallback(const redisAsyncContext* ac, int status) {
    KXRedisTool* self = ownerOf(ac);
    if (self == nullptr) return;
    loge(self->LinkName() << ": disconnect: " << self->disconnectReason(ac, status));
    self->onDisconnect();
}

void KXRedisTool::commandCallback(redisAsyncContext* ac, void* reply, void* privdata) {
    KXRedisTool* self = ownerOf(ac);
    if (self == nullptr) return;
    int step = self->onReply(static_cast<redisReply*>(reply), fromPrivdata(privdata));
    if (step == TaskType_Select) logd("commandCallback Select");
    if (step == TaskType_Verify) logd("commandCallback Verify");
}

void KXRedisTool::readCallback(redisAsyncContext* ac) {
    KXRedisTool* self = ownerOf(ac);
    if (self == nullptr || self->_limits.AcceptBuffered()) return;
    loge(self->LinkName() << ": disconnect: " << self->_limits.Refusal());
    self->dropLink();
}

std::string KXRedisTool::disconnectReason(const redisAsyncContext* ac, int status) const {
    // The reader fails with an error of its own when a ceiling refuses a reply.
    if (!_limits.Refusal().empty()) return _limits.Refusal();
    if (status == REDIS_OK) return _closeReason.empty() ? "closed" : _closeReason;
    if (ac->errstr != nullptr && ac->errstr[0] != '\0') return ac->errstr;
    return "error " + std::to_string(ac->err);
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
    // A server without a password refuses AUTH: with an empty password the
    // link is ready on SELECT alone.
    const std::string& password = AppSetting::Instance()->redisPassword;
    if (!password.empty()) {
        void* auth = addTask(std::make_shared<TaskData>("", TaskType_Verify));
        if (redisAsyncCommand(_ac, commandCallback, auth, "AUTH %s", password.c_str()) != REDIS_OK) {
            loge(LinkName() << ": AUTH could not be sent");
            return;
        }
    }
    void* select = addTask(std::make_shared<TaskData>("", TaskType_Select));
    if (redisAsyncCommand(_ac, commandCallback, select, "SELECT 5") != REDIS_OK) {
        loge(LinkName() << ": SELECT could not be sent");
    }
}

void KXRedisTool::onDisconnect() {
    // The library frees the context when the callback returns.
    _ac = nullptr;
    _closeReason.clear();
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
    if (!isOkStatus(reply)) {
        // The reply to SELECT, when AUTH failed, must not make the link
        // ready: the link goes at once, and that reply with it.
        loge(LinkName() << ": disconnect: " << (task->_type == TaskType_Verify ? "AUTH" : "SELECT")
                        << " answered " << describeReply(reply));
        dropLink();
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

// Frees the current context at once, closing its socket: waiting for the
// replies of a silent server would keep both alive. Callbacks that the
// library makes while freeing find a context that is no longer current, and
// a lookup still running is dropped when it ends.
void KXRedisTool::dropLink() {
    redisAsyncContext* ac = _ac;
    _ac = nullptr;
    _closeReason.clear();
    _awaitedLookup = 0;
    _invalid = Down;
    cleanTask();
    if (ac != nullptr) redisAsyncFree(ac);
}

}  // namespace orv
