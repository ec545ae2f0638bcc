// The Redis link: one authenticated connection on the event loop, switched to
// database 5, supervised from the maintenance timer, with asynchronous hash
// lookups for requesters.
#pragma once

#include <hiredis/async.h>
#include <uv.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "RedisReplyLimits.h"

// Redis server address and port; main fills it from the settings before the
// service starts.
extern std::pair<std::string, int> redisParam;

namespace orv {

class KXRedisTool {
public:
    using Clock = std::chrono::steady_clock;

    enum TaskType { TaskType_Verify = 0, TaskType_Select = 1, TaskType_Client = 2 };

    // Looks a host name up off the loop. When it returns 0, done runs once on
    // the loop with 0 and a numeric address, or with a libuv error code;
    // otherwise it returns that error code and done never runs.
    using ResolveDone = std::function<void(int status, const std::string& address)>;
    using Resolver = std::function<int(uv_loop_t* loop, const std::string& host, ResolveDone done)>;

    // A requester of lookups. It gets its key and the reply when the server
    // answers (the reply belongs to the library and lives only during the
    // call), or an empty key and a null reply when the lookup is cancelled.
    class ITaskClient {
    public:
        virtual ~ITaskClient() = default;
        virtual void onTaskResult(const std::string& key, redisReply* reply) = 0;
    };

    // One command sent and not yet answered.
    class TaskData {
    public:
        TaskData(const std::string& key, TaskType type, std::weak_ptr<ITaskClient> client);
        TaskData(const std::string& key, TaskType type);
        uint32_t id() const { return _id; }

        Clock::time_point _requestTime;
        std::string _key;
        TaskType _type;
        std::weak_ptr<ITaskClient> _client;

    private:
        uint32_t _id;
        static uint32_t NOW_ID;
    };

    KXRedisTool();
    // Drops a live connection without notifying requesters. Must not run
    // inside a callback of the library.
    ~KXRedisTool();
    KXRedisTool(const KXRedisTool&) = delete;
    KXRedisTool& operator=(const KXRedisTool&) = delete;

    static std::shared_ptr<KXRedisTool> RedisTool();

    void SetUVLoop(uv_loop_t* loop) { _loop = loop; }
    // Replaces the lookup of host names on libuv's thread pool; an empty
    // resolver restores it.
    void SetResolver(Resolver resolver);
    // 0 when an attempt was started, -1 when it failed at once. A host name
    // is looked up first; the 5 s of an attempt cover the lookup too.
    // With no Redis address the link stays off: nothing is opened, then or
    // later, and 0 is returned.
    int connectRedis();
    // Reconnects when down, drops an attempt or a command older than 5 s.
    void checkConnect();
    // "redis <address>:<port>", which every error line of the link starts with.
    std::string LinkName() const;
    // HGETALL of key for client; 0 sent, -1 not sent. currentTime is unused.
    int getValueAsync(const std::string& key, time_t currentTime, std::weak_ptr<ITaskClient> client);
    // Cancels every pending task.
    void cleanTask();

    static void connectCallback(const redisAsyncContext* ac, int status);
    static void disconnectCallback(const redisAsyncContext* ac, int status);
    static void commandCallback(redisAsyncContext* ac, void* reply, void* privdata);
    // After every read of the link: drops it when a reply grows past its ceiling.
    static void readCallback(redisAsyncContext* ac);

private:
    // Off: no Redis address is set.
    enum State { Ready = 0, Down = 1, Connecting = 2, Off = 3 };

    static KXRedisTool* ownerOf(const redisAsyncContext* ac);
    int startLookup(const std::string& host);
    void onLookup(uint32_t number, int status, const std::string& address);
    // Opens the link to a numeric address, or to the empty one.
    int connectTo(const std::string& address);
    void onConnectFailed();
    void onConnect();
    void onDisconnect();
    // The handshake step (TaskType_Verify or TaskType_Select) that a good
    // reply completed, -1 for any other reply.
    int onReply(redisReply* reply, uint32_t id);
    void* addTask(std::shared_ptr<TaskData> task);
    bool hasExpiredTask() const;
    // Why the library's disconnect notice came: a ceiling's refusal, the
    // library's error text (end of stream included), or our own request.
    std::string disconnectReason(const redisAsyncContext* ac, int status) const;
    void dropLink();

    Clock::time_point _initTime;
    int _invalid = Down;
    uv_loop_t* _loop = nullptr;
    redisAsyncContext* _ac = nullptr;
    std::map<uint32_t, std::shared_ptr<TaskData>> taskList;
    RedisReplyLimits _limits;
    // Why the current link was asked to disconnect, for its notice.
    std::string _closeReason;
    Resolver _resolver;
    // Lookups hold it weakly, so that the answer of one that ends after this
    // object is gone is dropped.
    std::shared_ptr<KXRedisTool*> _alive = std::make_shared<KXRedisTool*>(this);
    // Number of the last lookup started, the one the current attempt waits
    // for (0: none), and how many have not ended yet, stale ones included.
    uint32_t _lookupNumber = 0;
    uint32_t _awaitedLookup = 0;
    int _lookupsRunning = 0;
};

}  // namespace orv
