#include "KXRedisTool.h"
#include "RedisReplyLimits.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "AppSetting.h"
#include "CommonLog.h"
#include "orvtest.h"
#include "uvw.hpp"

using orv::KXRedisTool;
using orvtest::Millis;
using Clock = std::chrono::steady_clock;

namespace {

// The end of a log line, from the function name on when one is given.
std::string debugLine(const std::string& message, const std::string& function = "") {
    return function + "(): >>>> " + message + "\n";
}
// Error lines of the link name it with the address it is set to.
std::string errorLine(const std::string& message, const std::string& function = "") {
    const std::string link = "redis " + redisParam.first + ":" + std::to_string(redisParam.second) + ": ";
    return function + "(): >>>> \x1b[0m" + link + message + "\n";
}

void expectReceived(orvtest::TcpClient& peer, const std::string& expected) {
    EXPECT_EQ(peer.recvExact(expected.size()), expected);
}

std::string handshake(const std::string& password) {
    return orvtest::redisCommand({"AUTH", password}) + orvtest::redisCommand({"SELECT", "5"});
}

long long millisSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A private loop on a thread of its own that drives one client as the host
// does: connect at start, then checkConnect() every 500 ms. Work handed to
// call() runs on that thread; the client is destroyed there when stopped.
class LinkRunner {
public:
    // resolver: the client's lookup of host names, when not its own.
    LinkRunner(const std::string& host, int port, const std::string& password,
               KXRedisTool::Resolver resolver = nullptr)
        : _resolver(std::move(resolver)) {
        redisParam = {host, port};
        AppSetting::Instance()->redisPassword = password;
        _thread = std::thread([this] { run(); });
    }
    ~LinkRunner() { stop(); }

    void stop() {
        if (!_thread.joinable()) return;
        _stopping = true;
        _thread.join();
    }

    int ticks() const { return _ticks; }

    template <typename F>
    auto call(F work) -> decltype(work(std::declval<KXRedisTool&>())) {
        using Result = decltype(work(std::declval<KXRedisTool&>()));
        auto task = std::make_shared<std::packaged_task<Result()>>([this, work] { return work(*_tool); });
        auto result = task->get_future();
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _calls.push_back([task] { (*task)(); });
        }
        return result.get();
    }

    int lookup(const std::string& key, const std::shared_ptr<KXRedisTool::ITaskClient>& client) {
        std::weak_ptr<KXRedisTool::ITaskClient> weak = client;
        return call([key, weak](KXRedisTool& tool) { return tool.getValueAsync(key, 0, weak); });
    }

private:
    void run() {
        auto loop = uvw::Loop::create();
        _tool = std::make_shared<KXRedisTool>();
        _tool->SetUVLoop(loop->raw());
        if (_resolver) _tool->SetResolver(_resolver);
        _tool->connectRedis();

        auto tick = loop->resource<uvw::TimerHandle>();
        tick->on<uvw::TimerEvent>([this](const uvw::TimerEvent&, uvw::TimerHandle&) {
            _tool->checkConnect();
            ++_ticks;
        });
        tick->start(500, 500);

        auto control = loop->resource<uvw::TimerHandle>();
        control->on<uvw::TimerEvent>([this, tick](const uvw::TimerEvent&, uvw::TimerHandle& self) {
            runCalls();
            if (!_stopping) return;
            tick->close();
            self.close();
            _tool.reset();
        });
        control->start(0, 10);
        loop->run();
    }

    void runCalls() {
        std::vector<std::function<void()>> calls;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            calls.swap(_calls);
        }
        for (auto& call : calls) call();
    }

    KXRedisTool::Resolver _resolver;
    std::shared_ptr<KXRedisTool> _tool;
    std::atomic<bool> _stopping{false};
    std::atomic<int> _ticks{0};
    std::mutex _mutex;
    std::vector<std::function<void()>> _calls;
    std::thread _thread;
};

std::string describe(const redisReply* reply) {
    if (reply == nullptr) return "null";
    switch (reply->type) {
        case REDIS_REPLY_ARRAY: {
            std::string text = "[";
            for (size_t i = 0; i < reply->elements; ++i) text += (i ? "," : "") + describe(reply->element[i]);
            return text + "]";
        }
        case REDIS_REPLY_ERROR:
            return std::string("error:") + reply->str;
        case REDIS_REPLY_NIL:
            return "nil";
        case REDIS_REPLY_INTEGER:
            return std::to_string(reply->integer);
        default:
            return std::string(reply->str, reply->len);
    }
}

// Records every result as "key=reply".
class Requester : public KXRedisTool::ITaskClient {
public:
    void onTaskResult(const std::string& key, redisReply* reply) override {
        std::lock_guard<std::mutex> lock(_mutex);
        _results.push_back(key + "=" + describe(reply));
        _changed.notify_all();
    }

    std::vector<std::string> waitResults(size_t count, Millis timeout = Millis(5000)) {
        std::unique_lock<std::mutex> lock(_mutex);
        _changed.wait_for(lock, timeout, [&] { return _results.size() >= count; });
        return _results;
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<std::string> _results;
};

// A lookup of host names that answers only when the test says so.
class ScriptedResolver {
public:
    KXRedisTool::Resolver resolver() {
        return [this](uv_loop_t*, const std::string& host, KXRedisTool::ResolveDone done) {
            std::lock_guard<std::mutex> lock(_mutex);
            _hosts.push_back(host);
            _pending.push_back(std::move(done));
            _changed.notify_all();
            return 0;
        };
    }

    // The hosts asked for so far, once there are at least count of them.
    std::vector<std::string> waitLookups(size_t count, Millis timeout = Millis(5000)) {
        std::unique_lock<std::mutex> lock(_mutex);
        _changed.wait_for(lock, timeout, [&] { return _hosts.size() >= count; });
        return _hosts;
    }

    // Ends lookup `index` (from 0); to be run on the client's loop.
    void answer(size_t index, int status, const std::string& address) {
        KXRedisTool::ResolveDone done;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            done = std::move(_pending.at(index));
        }
        done(status, address);
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<std::string> _hosts;
    std::vector<KXRedisTool::ResolveDone> _pending;
};

// A fake Redis server: a loopback listener the test answers by hand.
class FakeRedisTest : public ::testing::Test {
protected:
    void SetUp() override {
        orv::Log::setCurrentLevel(orv::LogDebug);
        // The library writes with plain write(); the service survives SIGPIPE too.
        signal(SIGPIPE, SIG_IGN);
    }

    // Accepts the client's next connection and checks its opening commands.
    orvtest::TcpClient acceptHandshake(Millis timeout = Millis(5000)) {
        orvtest::TcpClient peer = server.accept(timeout);
        EXPECT_TRUE(peer.connected());
        expectReceived(peer, handshake(kPassword));
        return peer;
    }

    orvtest::TcpClient acceptReady() {
        const std::string ready = debugLine("commandCallback Select", "commandCallback");
        int readyBefore = output.countOut(ready);
        orvtest::TcpClient peer = acceptHandshake();
        peer.send("+OK\r\n+OK\r\n");
        EXPECT_TRUE(output.waitOut(ready, Millis(10000), readyBefore + 1));
        return peer;
    }

    // Has the client look key up for requester and the peer receive the command.
    void lookUpAt(LinkRunner& runner, orvtest::TcpClient& peer, const std::string& key,
                  const std::shared_ptr<Requester>& requester) {
        ASSERT_EQ(runner.lookup(key, requester), 0);
        expectReceived(peer, orvtest::redisCommand({"HGETALL", key}));
    }

    // A refused reply: the lookup gets null, the link goes with the refusal's
    // line, and the next link is accepted ready in its place.
    void expectRefusedAndReopened(orvtest::TcpClient& peer, const std::string& result, const std::string& refusal) {
        // A delivered reply is too long to print whole.
        EXPECT_TRUE(result == "=null") << result.substr(0, 40) << "...";
        EXPECT_TRUE(peer.waitClosed());
        EXPECT_TRUE(output.waitErr(errorLine(refusal)));
        peer = acceptReady();
    }

    const std::string kPassword = "p%s w%d x";
    orvtest::OutputCapture output;
    orvtest::TcpServer server;
};

TEST_F(FakeRedisTest, PipelinesAuthAndSelectAndOnlyTheSelectReplyMakesTheLinkReady) {
    LinkRunner runner("127.0.0.1", server.port(), kPassword);
    orvtest::TcpClient peer = server.accept();
    ASSERT_TRUE(peer.connected());
    // The password goes whole as one argument, '%' and blank included, and
    // SELECT follows without waiting for the AUTH reply.
    const std::string expected = "*2\r\n$4\r\nAUTH\r\n$9\r\np%s w%d x\r\n*2\r\n$6\r\nSELECT\r\n$1\r\n5\r\n";
    EXPECT_EQ(peer.recvExact(expected.size()), expected);
    EXPECT_EQ(peer.recvSome(Millis(200)), "");

    peer.send("+OK\r\n");
    ASSERT_TRUE(output.waitOut(debugLine("commandCallback Verify", "commandCallback")));
    auto requester = std::make_shared<Requester>();
    EXPECT_EQ(runner.lookup("k", requester), -1);
    EXPECT_TRUE(output.waitErr(errorLine("getValueAsync, _invalid=2")));

    peer.send("+OK\r\n");
    ASSERT_TRUE(output.waitOut(debugLine("commandCallback Select", "commandCallback")));
    EXPECT_EQ(runner.lookup("k", requester), 0);
    expectReceived(peer, orvtest::redisCommand({"HGETALL", "k"}));

    runner.stop();
    EXPECT_EQ(output.out().find(kPassword), std::string::npos);
    EXPECT_EQ(output.err().find(kPassword), std::string::npos);
}

// A server without a password refuses AUTH: an empty password sends none,
// and the reply to SELECT alone makes the link ready.
TEST_F(FakeRedisTest, EmptyPasswordSendsNoAuthAndSelectAloneMakesTheLinkReady) {
    LinkRunner runner("127.0.0.1", server.port(), "");
    orvtest::TcpClient peer = server.accept();
    ASSERT_TRUE(peer.connected());
    expectReceived(peer, orvtest::redisCommand({"SELECT", "5"}));
    EXPECT_EQ(peer.recvSome(Millis(200)), "");

    peer.send("+OK\r\n");
    ASSERT_TRUE(output.waitOut(debugLine("commandCallback Select", "commandCallback")));
    auto requester = std::make_shared<Requester>();
    EXPECT_EQ(runner.lookup("k", requester), 0);
    expectReceived(peer, orvtest::redisCommand({"HGETALL", "k"}));
    EXPECT_EQ(output.countOut("commandCallback Verify"), 0);
}

TEST_F(FakeRedisTest, LookupsGetTheirReplyAndACancellationWhenTheLinkDrops) {
    LinkRunner runner("127.0.0.1", server.port(), kPassword);
    orvtest::TcpClient peer = acceptReady();

    auto answered = std::make_shared<Requester>();
    lookUpAt(runner, peer, "car 1", answered);
    peer.send("*2\r\n$3\r\nsim\r\n$3\r\n012\r\n");
    EXPECT_EQ(answered->waitResults(1), std::vector<std::string>{"car 1=[sim,012]"});

    auto pending = std::make_shared<Requester>();
    auto gone = std::make_shared<Requester>();
    std::weak_ptr<Requester> goneWatch = gone;
    ASSERT_EQ(runner.lookup("k2", pending), 0);
    ASSERT_EQ(runner.lookup("k3", gone), 0);
    std::string lookups = orvtest::redisCommand({"HGETALL", "k2"}) + orvtest::redisCommand({"HGETALL", "k3"});
    expectReceived(peer, lookups);
    gone.reset();
    ASSERT_TRUE(goneWatch.expired());

    peer.close();
    ASSERT_TRUE(output.waitErr(errorLine("disconnect: Server closed the connection", "disconnectCallback")));
    EXPECT_EQ(pending->waitResults(1), std::vector<std::string>{"=null"});
    EXPECT_EQ(answered->waitResults(2, Millis(0)).size(), 1u);

    // Down now: the next tick opens a new link.
    acceptHandshake(Millis(2000));
}

// A link the library finds broken is noticed, its reason logged with the
// library's words, and reopened on a later tick.
TEST_F(FakeRedisTest, LostLinkLogsTheLibrarysReasonAndIsReopened) {
    struct Case {
        const char* name;
        std::function<void(orvtest::TcpClient&)> end;
        std::string reason;
    };
    const Case cases[] = {
        {"end of stream", [](orvtest::TcpClient& peer) { peer.close(); }, "Server closed the connection"},
        {"reset", [](orvtest::TcpClient& peer) { peer.reset(); }, "Connection reset by peer"},
        {"protocol error", [](orvtest::TcpClient& peer) { peer.send("?\r\n"); },
         "Protocol error, got \"?\" as reply type byte"},
    };
    LinkRunner runner("127.0.0.1", server.port(), kPassword);
    orvtest::TcpClient peer = acceptReady();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.end(peer);
        EXPECT_TRUE(output.waitErr(errorLine("disconnect: " + c.reason, "disconnectCallback"), Millis(2000)));
        peer = acceptReady();
    }
}

// AUTH and SELECT must each be answered "+OK". Any other answer to either
// drops the link at once, says what the server answered, and leaves the
// link down: a SELECT reply that follows a refused AUTH does not make it
// ready. A later tick tries again.
TEST_F(FakeRedisTest, HandshakeAnswerOtherThanOkDropsTheLinkAndSaysWhy) {
    struct Case {
        const char* name;
        std::string answers;
        std::string reason;
    };
    const Case cases[] = {
        {"wrong password", "-WRONGPASS invalid username-password pair or user is disabled.\r\n+OK\r\n",
         "AUTH answered error \"WRONGPASS invalid username-password pair or user is disabled.\""},
        {"other status to AUTH", "+NOPE\r\n+OK\r\n", "AUTH answered status \"NOPE\""},
        {"longer status to AUTH", "+OKAY\r\n+OK\r\n", "AUTH answered status \"OKAY\""},
        {"bulk OK with a NUL to AUTH", std::string("$3\r\nOK\0\r\n", 9) + "+OK\r\n", "AUTH answered bulk string \"OK\\x00\""},
        {"bulk OK to SELECT", "+OK\r\n$2\r\nOK\r\n", "SELECT answered bulk string \"OK\""},
        {"integer to SELECT", "+OK\r\n:1\r\n", "SELECT answered integer 1"},
        {"nil to SELECT", "+OK\r\n$-1\r\n", "SELECT answered nil"},
        {"array to SELECT", "+OK\r\n*1\r\n+OK\r\n", "SELECT answered array of 1 elements"},
        {"error to SELECT", "+OK\r\n-ERR DB index is out of range\r\n",
         "SELECT answered error \"ERR DB index is out of range\""},
        {"long status to SELECT", "+OK\r\n+" + std::string(1000, 'O') + "\r\n",
         "SELECT answered status \"" + std::string(256, 'O') + "\"...(cut from 1000 bytes)"},
    };
    LinkRunner runner("127.0.0.1", server.port(), kPassword);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int retries = output.countOut(debugLine("Reconnection redis"));
        orvtest::TcpClient peer = acceptHandshake();
        peer.send(c.answers);
        EXPECT_TRUE(peer.waitClosed(Millis(2000)));
        EXPECT_TRUE(output.waitErr(errorLine("disconnect: " + c.reason)));
        auto requester = std::make_shared<Requester>();
        EXPECT_EQ(runner.lookup("k", requester), -1);
        EXPECT_TRUE(output.waitOut(debugLine("Reconnection redis"), Millis(2000), retries + 1));
    }
    EXPECT_EQ(output.countOut("commandCallback Select"), 0);
}

// A silent server: the attempt is dropped once it is more than 5 s old, its
// socket closed at that moment, and only then does a new one start.
TEST_F(FakeRedisTest, SilentServerIsTimedOutAndItsSocketClosedAtOnce) {
    LinkRunner runner("127.0.0.1", server.port(), kPassword);
    orvtest::TcpClient first = acceptHandshake();
    auto accepted = Clock::now();
    while (!first.waitClosed(Millis(50))) {
        ASSERT_FALSE(server.accept(Millis(0)).connected()) << "a second connection while the first is open";
        ASSERT_LT(millisSince(accepted), 6500) << "the silent connection was never closed";
    }
    EXPECT_GE(millisSince(accepted), 4900);
    EXPECT_TRUE(output.waitErr(errorLine("Time out redis connection!")));
    EXPECT_EQ(output.countErr(errorLine("Time out redis connection!")), 1);

    orvtest::TcpClient second = acceptHandshake(Millis(2000));
}

TEST_F(FakeRedisTest, UnansweredLookupIsTimedOutCancelledAndItsSocketClosedAtOnce) {
    LinkRunner runner("127.0.0.1", server.port(), kPassword);
    orvtest::TcpClient first = acceptReady();
    auto requester = std::make_shared<Requester>();
    ASSERT_EQ(runner.lookup("k", requester), 0);
    auto sent = Clock::now();
    expectReceived(first, orvtest::redisCommand({"HGETALL", "k"}));

    EXPECT_TRUE(first.waitClosed(Millis(6500)));
    EXPECT_GE(millisSince(sent), 4900);
    EXPECT_TRUE(output.waitErr(errorLine("Time out redis task!")));
    EXPECT_EQ(output.countErr(errorLine("Time out redis task!")), 1);
    EXPECT_EQ(requester->waitResults(1), std::vector<std::string>{"=null"});

    orvtest::TcpClient second = acceptHandshake(Millis(2000));
}

TEST_F(FakeRedisTest, NothingListeningGivesTheErrorLineOnEveryTick) {
    LinkRunner runner("127.0.0.1", orvtest::freePort(), kPassword);
    auto start = Clock::now();
    while (runner.ticks() < 4 && millisSince(start) < 5000) std::this_thread::sleep_for(Millis(20));
    // The loop still serves other work.
    EXPECT_EQ(runner.call([](KXRedisTool&) { return 7; }), 7);
    runner.stop();

    int ticks = runner.ticks();
    ASSERT_GE(ticks, 4);
    EXPECT_TRUE(output.waitOut(debugLine("Reconnection redis"), Millis(2000), ticks));
    EXPECT_TRUE(output.waitErr("Connection refused", Millis(2000), ticks));
    EXPECT_GE(output.countErr(errorLine("connect redis error:Connection refused,status=-1", "connectCallback")),
              ticks);
    EXPECT_EQ(output.countOut(debugLine("Reconnection redis")), ticks);
    int refused = output.countErr("Connection refused");
    EXPECT_GE(refused, ticks);
    EXPECT_LE(refused, ticks + 1);
}

TEST_F(FakeRedisTest, ConnectFailsAtOnceWithoutLoop) {
    KXRedisTool tool;
    redisParam = {"127.0.0.1", server.port()};
    int errors = output.countErr("\x1b[31mE ");
    int retries = output.countOut(debugLine("Reconnection redis"));

    EXPECT_EQ(tool.connectRedis(), -1);
    EXPECT_TRUE(output.waitErr(errorLine("uv loop uninitialized"), Millis(2000)));
    // Still down: no lookups, and the next tick tries again.
    EXPECT_EQ(tool.getValueAsync("k", 0, {}), -1);
    tool.checkConnect();
    EXPECT_TRUE(output.waitOut(debugLine("Reconnection redis"), Millis(2000), retries + 1));
    EXPECT_TRUE(output.waitErr("\x1b[31mE ", Millis(2000), errors + 3));
    EXPECT_EQ(output.countErr("\x1b[31mE "), errors + 3);
    EXPECT_FALSE(server.accept(Millis(0)).connected());
}

// With no address set (the shipped settings) the link is never opened: one
// line at start says so, and the ticks after it try nothing and log nothing.
TEST_F(FakeRedisTest, NoAddressOpensNoLinkAndSaysSoOnce) {
    auto loop = uvw::Loop::create();
    KXRedisTool tool;
    tool.SetUVLoop(loop->raw());
    redisParam = {"", 6379};
    const std::string notOpened = debugLine("No Redis link is opened: base:redis.ip is empty", "connectRedis");
    int errors = output.countErr("\x1b[31mE ");
    int notes = output.countOut(notOpened);

    EXPECT_EQ(tool.connectRedis(), 0);
    for (int tick = 0; tick < 4; ++tick) {
        tool.checkConnect();
        loop->runNoWait();
    }
    EXPECT_TRUE(output.waitOut(notOpened, Millis(2000), notes + 1));
    EXPECT_FALSE(output.waitErr("\x1b[31mE ", Millis(300), errors + 1)) << output.err();
    EXPECT_EQ(output.countOut(notOpened), notes + 1);
    EXPECT_EQ(output.countOut("Reconnection redis"), 0);
    // Lookups are refused.
    EXPECT_EQ(tool.getValueAsync("k", 0, {}), -1);
}

// A lookup that never ends holds up neither the loop nor the link: the
// attempt is given up after its 5 s, the next tick looks the name up again,
// and the stale answer that comes at last is dropped.
TEST_F(FakeRedisTest, LookupThatNeverEndsIsGivenUpAndALaterOneConnects) {
    ScriptedResolver scripted;
    LinkRunner runner("redis.example", server.port(), kPassword, scripted.resolver());
    ASSERT_EQ(scripted.waitLookups(1), std::vector<std::string>{"redis.example"});
    auto started = Clock::now();

    // While it runs the link counts as connecting and the loop answers.
    auto requester = std::make_shared<Requester>();
    EXPECT_EQ(runner.lookup("k", requester), -1);
    EXPECT_TRUE(output.waitErr(errorLine("getValueAsync, _invalid=2")));
    long long slowest = 0;
    while (scripted.waitLookups(2, Millis(0)).size() < 2 && millisSince(started) < 7000) {
        auto asked = Clock::now();
        EXPECT_EQ(runner.call([](KXRedisTool&) { return 7; }), 7);
        slowest = std::max(slowest, millisSince(asked));
        std::this_thread::sleep_for(Millis(20));
    }
    EXPECT_LT(slowest, 500);
    ASSERT_EQ(scripted.waitLookups(2, Millis(0)).size(), 2u);
    EXPECT_GE(millisSince(started), 4900);
    EXPECT_TRUE(output.waitErr(errorLine("Time out redis connection!")));
    EXPECT_FALSE(server.accept(Millis(0)).connected());

    runner.call([&](KXRedisTool&) {
        scripted.answer(1, 0, "127.0.0.1");
        return 0;
    });
    orvtest::TcpClient peer = acceptHandshake();
    peer.send("+OK\r\n+OK\r\n");
    ASSERT_TRUE(output.waitOut(debugLine("commandCallback Select", "commandCallback")));

    runner.call([&](KXRedisTool&) {
        scripted.answer(0, 0, "127.0.0.1");
        return 0;
    });
    EXPECT_FALSE(server.accept(Millis(700)).connected());
    lookUpAt(runner, peer, "k", requester);
    EXPECT_EQ(scripted.waitLookups(3, Millis(0)).size(), 2u);
}

TEST_F(FakeRedisTest, FailedLookupIsLoggedAndTriedAgainOnTheNextTick) {
    ScriptedResolver scripted;
    LinkRunner runner("redis.example", server.port(), kPassword, scripted.resolver());
    ASSERT_EQ(scripted.waitLookups(1).size(), 1u);
    runner.call([&](KXRedisTool&) {
        scripted.answer(0, UV_EAI_NONAME, "");
        return 0;
    });
    EXPECT_TRUE(output.waitErr(errorLine(std::string("resolve redis error:") + uv_strerror(UV_EAI_NONAME))));
    ASSERT_EQ(scripted.waitLookups(2, Millis(2000)).size(), 2u);
    runner.call([&](KXRedisTool&) {
        scripted.answer(1, 0, "127.0.0.1");
        return 0;
    });
    acceptHandshake();
}

TEST_F(FakeRedisTest, NumericAddressIsNotLookedUpAndAHostNameIsLookedUpThroughLibuv) {
    {
        ScriptedResolver scripted;
        LinkRunner runner("127.0.0.1", server.port(), kPassword, scripted.resolver());
        acceptHandshake();
        EXPECT_TRUE(scripted.waitLookups(1, Millis(0)).empty());
    }
    // From the hosts file, which maps it to 127.0.0.1.
    LinkRunner runner("localhost", server.port(), kPassword);
    acceptHandshake();
    EXPECT_TRUE(output.waitOut(debugLine("connectRedis, localhost is 127.0.0.1")));
}

std::string repeated(const std::string& part, size_t count) {
    std::string text;
    text.reserve(part.size() * count);
    for (size_t i = 0; i < count; ++i) text += part;
    return text;
}

std::string bulk(size_t length) { return "$" + std::to_string(length) + "\r\n" + std::string(length, 'v') + "\r\n"; }

std::string integers(size_t count) { return "*" + std::to_string(count) + "\r\n" + repeated(":1\r\n", count); }

// The ceilings of a reply: 1 MiB, counting its bytes as the server encodes
// them and, per element, the memory of its object; 65,536 elements in any
// one array. A reply within them reaches its requester; one past them drops
// the link with an error line, cancels the lookup and is reconnected.
TEST_F(FakeRedisTest, RepliesPastTheCeilingsDropTheLink) {
    using Limits = orv::RedisReplyLimits;
    struct Case {
        const char* name;
        std::string reply;
        std::string refusal;  // empty: the reply is delivered
    };
    // A bulk string of 7 digits' length is sent in 12 bytes more than its
    // text, and holds one object.
    const size_t longestBulk = Limits::kMaxReplyBytes - Limits::kObjectBytes - 12;
    // An array of N integers ":1", N of 4 digits: "*N\r\n" with its object
    // and its N slots, then 4 bytes and one object per element.
    const size_t mostIntegers = (Limits::kMaxReplyBytes - 7 - Limits::kObjectBytes) /
                                (4 + Limits::kObjectBytes + Limits::kSlotBytes);
    ASSERT_EQ(std::to_string(longestBulk).size(), 7u);
    ASSERT_EQ(std::to_string(mostIntegers).size(), 4u);
    // 327,680 empty status elements: 983,080 bytes as sent, many times that
    // as objects.
    const std::string tinyElements = "*5\r\n" + repeated("*65536\r\n" + repeated("+\r\n", 65536), 5);
    const std::string overBytes = "disconnect: Redis reply over 1048576 bytes";
    const std::string overElements = "disconnect: Redis reply over 65536 elements";
    const Case cases[] = {
        {"bulk at the ceiling", bulk(longestBulk), ""},
        {"bulk past the ceiling", bulk(longestBulk + 1), overBytes},
        {"integers at the ceiling", integers(mostIntegers), ""},
        {"integers past the ceiling", integers(mostIntegers + 1), overBytes},
        {"array past the element ceiling", "*65537\r\n", overElements},
        {"nested array past the element ceiling", "*2\r\n:1\r\n*65537\r\n", overElements},
        {"many small strings", "*65536\r\n" + repeated("$11\r\nhello world\r\n", 65536), overBytes},
        {"tiny elements under 1 MiB as sent", tinyElements, overBytes},
    };
    LinkRunner runner("127.0.0.1", server.port(), kPassword);
    orvtest::TcpClient peer = acceptReady();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto requester = std::make_shared<Requester>();
        lookUpAt(runner, peer, "k", requester);
        ASSERT_TRUE(peer.send(c.reply));
        std::vector<std::string> results = requester->waitResults(1);
        ASSERT_EQ(results.size(), 1u);
        if (c.refusal.empty()) {
            EXPECT_NE(results[0], "=null");
            EXPECT_EQ(results[0].rfind("k=", 0), 0u);
            continue;
        }
        expectRefusedAndReopened(peer, results[0], c.refusal);
    }
}

// A reply still arriving is measured after each read: the link goes once
// what is buffered of it passes 1 MiB, long before its declared length.
TEST_F(FakeRedisTest, ReplyStillArrivingIsDroppedOncePastTheCeiling) {
    LinkRunner runner("127.0.0.1", server.port(), kPassword);
    orvtest::TcpClient peer = acceptReady();
    auto requester = std::make_shared<Requester>();
    lookUpAt(runner, peer, "k", requester);
    const std::string head = "$2000000000\r\n";
    ASSERT_TRUE(peer.send(head + std::string((1 << 20) - head.size(), 'v')));
    EXPECT_FALSE(peer.waitClosed(Millis(300)));
    ASSERT_TRUE(peer.send("v"));
    EXPECT_TRUE(peer.waitClosed());
    EXPECT_TRUE(output.waitErr(errorLine("disconnect: Redis reply over 1048576 bytes")));
    EXPECT_EQ(requester->waitResults(1), std::vector<std::string>{"=null"});
    acceptHandshake(Millis(2000));
}

TEST_F(FakeRedisTest, ReplyNobodyAskedForDropsTheLinkAndALaterTickReconnects) {
    LinkRunner runner("127.0.0.1", server.port(), kPassword);
    orvtest::TcpClient first = acceptReady();
    first.send("+OK\r\n");
    EXPECT_TRUE(first.waitClosed());
    EXPECT_TRUE(output.waitErr(errorLine("disconnect: Unexpected redis reply", "disconnectCallback")));
    acceptReady();
}

// The reader scans a line it has not seen the end of from its start on
// every read, so a line trickled in costs work that grows with its square:
// a status, error or integer line, or the length line of a bulk string or
// an array, may take 64 KiB, and the link goes once one is longer, whether
// its end has come or not.
TEST_F(FakeRedisTest, LinesLongerThan64KiBDropTheLink) {
    struct Case {
        const char* name;
        // Sent one after the other; the link stays open after all but the last.
        std::vector<std::string> parts;
        std::string refusal;  // empty: the reply is delivered
    };
    const std::string longest(orv::RedisReplyLimits::kMaxLineBytes, '1');
    const std::string tooLong = "disconnect: Redis line over 65536 bytes";
    const Case cases[] = {
        {"status line of 64 KiB, its CR and LF apart", {"+" + longest, "\r", "\n"}, ""},
        {"unfinished status line", {"+" + longest, "1"}, tooLong},
        {"unfinished error line", {"-" + longest, "1"}, tooLong},
        {"unfinished integer line", {":" + longest, "1"}, tooLong},
        {"unfinished bulk length line", {"$" + longest, "1"}, tooLong},
        {"unfinished array length line", {"*" + longest, "1"}, tooLong},
        {"whole status line", {"+" + longest + "1\r\n"}, tooLong},
        {"whole error line", {"-" + longest + "1\r\n"}, tooLong},
    };
    LinkRunner runner("127.0.0.1", server.port(), kPassword);
    orvtest::TcpClient peer = acceptReady();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto requester = std::make_shared<Requester>();
        lookUpAt(runner, peer, "k", requester);
        for (size_t i = 0; i + 1 < c.parts.size(); ++i) {
            ASSERT_TRUE(peer.send(c.parts[i]));
            ASSERT_FALSE(peer.waitClosed(Millis(300)));
        }
        ASSERT_TRUE(peer.send(c.parts.back()));
        std::vector<std::string> results = requester->waitResults(1);
        ASSERT_EQ(results.size(), 1u);
        if (c.refusal.empty()) {
            EXPECT_TRUE(results[0] == "k=" + longest) << results[0].substr(0, 40) << "...";
            continue;
        }
        expectRefusedAndReopened(peer, results[0], c.refusal);
    }
}

// A server without a password (the stock server of a distribution) refuses
// AUTH: with a password set the link never counts as ready, and each attempt
// logs the server's own words; with the password set empty the link is
// ready at the first attempt and stays.
TEST(RedisServerTest, ServerWithoutPasswordRefusesAuthAndIsReadyWithAnEmptyPassword) {
    orvtest::OutputCapture output;
    orv::Log::setCurrentLevel(orv::LogDebug);
    orvtest::TempDir dir;
    orvtest::RedisServer redis("", dir.path());
    ASSERT_TRUE(redis.running()) << "redis-server did not start";
    EXPECT_EQ(redis.query({"HSET", "vehicle 7", "sim", "013812345678"}, 5), ":1\r\n");

    {
        LinkRunner runner("127.0.0.1", redis.port(), "s3cret");
        const std::string refused = "(): >>>> \x1b[0mredis 127.0.0.1:" + std::to_string(redis.port()) +
                                    ": disconnect: AUTH answered error \"ERR ";
        ASSERT_TRUE(output.waitErr(refused, Millis(5000), 3));
    }
    EXPECT_NE(output.err().find("password"), std::string::npos) << output.err();
    EXPECT_EQ(output.countOut("commandCallback Select"), 0);
    EXPECT_EQ(output.err().find("s3cret"), std::string::npos);

    const int errors = output.countErr("\x1b[31mE ");
    LinkRunner runner("127.0.0.1", redis.port(), "");
    ASSERT_TRUE(output.waitOut(debugLine("commandCallback Select", "commandCallback")));
    auto requester = std::make_shared<Requester>();
    ASSERT_EQ(runner.lookup("vehicle 7", requester), 0);
    EXPECT_EQ(requester->waitResults(1), std::vector<std::string>{"vehicle 7=[sim,013812345678]"});
    // Two ticks later nothing was reopened.
    auto start = Clock::now();
    while (runner.ticks() < 2 && millisSince(start) < 5000) std::this_thread::sleep_for(Millis(20));
    runner.stop();
    EXPECT_GE(runner.ticks(), 2);
    EXPECT_EQ(output.countOut("commandCallback Select"), 1);
    EXPECT_EQ(output.countErr("\x1b[31mE "), errors) << output.err();
}

TEST(RedisServerTest, KeepsOneAuthenticatedConnectionOnDatabase5) {
    const std::string password = "s3cret %pass";
    orvtest::TempDir dir;
    orvtest::RedisServer redis(password, dir.path());
    ASSERT_TRUE(redis.running()) << "redis-server did not start";

    // Connections of the client under test, as "id=..." fields; the query's
    // own connection is left out.
    auto serviceClients = [&redis] {
        std::vector<std::string> clients;
        std::stringstream list(redis.query({"CLIENT", "LIST"}));
        std::string line;
        while (std::getline(list, line)) {
            if (line.rfind("id=", 0) != 0 || line.find(" cmd=client") != std::string::npos) continue;
            clients.push_back(line.substr(0, line.find(' ')) + (line.find(" db=5 ") != std::string::npos ? " db=5" : ""));
        }
        return clients;
    };

    LinkRunner runner("127.0.0.1", redis.port(), password);
    std::vector<std::string> first;
    for (auto start = Clock::now(); millisSince(start) < 5000; std::this_thread::sleep_for(Millis(50))) {
        first = serviceClients();
        if (first.size() == 1 && first[0].find("db=5") != std::string::npos) break;
    }
    ASSERT_EQ(first.size(), 1u);
    EXPECT_NE(first[0].find("db=5"), std::string::npos);

    // The time the link has to stay up is what is tested here.
    std::this_thread::sleep_for(std::chrono::seconds(10));
    EXPECT_EQ(serviceClients(), first);

    EXPECT_EQ(redis.query({"HSET", "vehicle 7", "sim", "013812345678"}, 5), ":1\r\n");
    auto requester = std::make_shared<Requester>();
    ASSERT_EQ(runner.lookup("vehicle 7", requester), 0);
    EXPECT_EQ(requester->waitResults(1), std::vector<std::string>{"vehicle 7=[sim,013812345678]"});
}

}  // namespace
