// The guarantees of the event-loop wrapper, on a private loop over loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "orvtest.h"
#include "uvw.hpp"

namespace {

using orvtest::Millis;

// Each test gets a fresh loop. TearDown closes every handle still open and drains the loop, and it
// fails the test if that does not finish, so a test that leaves a handle behind fails.
class UvwTest : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_TRUE(orvtest::closeAllAndDrain(*loop)); }

    // A wrapper handle connected to the loopback server; nothing read yet.
    std::shared_ptr<uvw::TCPHandle> connectTo(orvtest::TcpServer& server) {
        auto tcp = loop->resource<uvw::TCPHandle>();
        bool connected = false;
        // A once listener: it removes itself after the connect, so later connects on the same
        // handle are not counted.
        tcp->once<uvw::ConnectEvent>([&connected](uvw::ConnectEvent&, uvw::TCPHandle&) { connected = true; });
        tcp->connect("127.0.0.1", server.port());
        // EXPECT rather than ASSERT, so the handle is returned even after a timeout, and TearDown
        // still closes it.
        EXPECT_TRUE(orvtest::runUntil(*loop, [&] { return connected; }));
        return tcp;
    }

    // Records the code of every ErrorEvent of the handle.
    static void recordErrors(uvw::TCPHandle& tcp, std::vector<int>& codes) {
        // Adds a listener that stays for the life of the handle. The vector is captured by
        // reference, so it must outlive every event the handle can still emit, including those
        // during the final drain.
        tcp.on<uvw::ErrorEvent>([&codes](uvw::ErrorEvent& event, uvw::TCPHandle&) { codes.push_back(event.code()); });
    }

    std::shared_ptr<uvw::Loop> loop = uvw::Loop::create();
};

TEST_F(UvwTest, HandleKeepsItselfAliveUntilItsCloseCallback) {
    // Only weak references are kept, yet the handles stay alive. Each handle holds a reference to
    // itself until its close completes.
    std::weak_ptr<uvw::TCPHandle> tcp = loop->resource<uvw::TCPHandle>();
    std::weak_ptr<uvw::TimerHandle> timer = loop->resource<uvw::TimerHandle>();
    ASSERT_FALSE(tcp.expired());
    ASSERT_FALSE(timer.expired());

    tcp.lock()->close();
    timer.lock()->close();
    // close only starts closing. The self reference is dropped in the close callback, which libuv
    // runs on the next loop turn.
    EXPECT_FALSE(tcp.expired());
    EXPECT_FALSE(timer.expired());

    loop->run();
    EXPECT_TRUE(tcp.expired());
    EXPECT_TRUE(timer.expired());
}

TEST_F(UvwTest, CloseEventComesFromTheLoopOnceAndUserDataOutlivesItsListeners) {
    auto tcp = loop->resource<uvw::TCPHandle>();
    auto userData = std::make_shared<std::string>("connection");
    std::weak_ptr<std::string> weakData = userData;
    // The handle now holds the only strong reference to the string once userData is reset.
    tcp->data(userData);
    userData.reset();

    std::vector<std::string> seen;
    for (const char* name : {"first", "second"}) {
        // Both listeners read the data through the handle and check the weak reference. ":data"
        // proves the data is still held while the CloseEvent is delivered.
        tcp->on<uvw::CloseEvent>([&seen, &weakData, name](uvw::CloseEvent&, uvw::TCPHandle& handle) {
            auto data = handle.data<std::string>();
            seen.push_back(std::string(name) + (data && !weakData.expired() ? ":data" : ":none"));
        });
    }

    tcp->close();
    EXPECT_TRUE(tcp->closing());
    tcp->close();  // libuv aborts on a second uv_close; the wrapper must not issue one
    // No listener runs inside close: the CloseEvent is delivered only from the loop.
    EXPECT_TRUE(seen.empty());
    EXPECT_FALSE(weakData.expired());

    loop->run();
    // Listeners run in the order they were added, each exactly once despite the second close.
    EXPECT_EQ(seen, (std::vector<std::string>{"first:data", "second:data"}));
    // The data is released after the listeners have run, not before.
    EXPECT_TRUE(weakData.expired());

    tcp->close();  // already closed: nothing happens
    loop->run();
    EXPECT_EQ(seen.size(), 2u);
}

TEST_F(UvwTest, CompletedWriteIsReportedAndPendingWriteIsDroppedQuietlyWhenTheHandleCloses) {
    orvtest::TcpServer server;
    auto tcp = connectTo(server);
    orvtest::TcpClient peer = server.accept();
    ASSERT_TRUE(peer.connected());

    std::vector<std::string> events;
    tcp->on<uvw::WriteEvent>([&events](uvw::WriteEvent&, uvw::TCPHandle&) { events.push_back("write"); });
    tcp->on<uvw::ErrorEvent>([&events](uvw::ErrorEvent& e, uvw::TCPHandle&) { events.push_back(e.name()); });
    tcp->on<uvw::CloseEvent>([&events](uvw::CloseEvent&, uvw::TCPHandle&) { events.push_back("close"); });

    // The bytes must stay valid until the callbacks: the write does not copy.
    std::string small = "hello";
    // 32 MiB is far more than the socket buffers can take while the peer reads nothing, so this
    // write stays queued.
    std::vector<char> large(32 * 1024 * 1024, 'L');
    tcp->write(small.data(), static_cast<unsigned int>(small.size()));
    tcp->write(large.data(), static_cast<unsigned int>(large.size()));
    ASSERT_GT(tcp->writeQueueSize(), 0u) << "the peer does not read, so the large write must stay pending";

    // Dropping every reference: the pending requests keep the handle alive.
    tcp->close();
    // After reset the test holds no reference. The handle and its pending write must survive until
    // the loop finishes the close.
    tcp.reset();
    loop->run();

    // The completed small write is reported. The large one, cancelled by the close, produces no
    // ErrorEvent, only the close.
    EXPECT_EQ(events, (std::vector<std::string>{"write", "close"}));
    // The peer still receives the bytes of the completed write.
    EXPECT_EQ(peer.recvExact(small.size()), small);
}

TEST_F(UvwTest, RefusedConnectArrivesLaterAsErrorAndCancelledConnectIsSilent) {
    // A port that was free and has no listener, so connects to it are refused.
    int closedPort = orvtest::freePort();
    std::vector<int> refusedCodes;
    std::weak_ptr<uvw::TCPHandle> refused;
    {
        auto tcp = loop->resource<uvw::TCPHandle>();
        recordErrors(*tcp, refusedCodes);
        // A second ErrorEvent listener closes the handle on the error. That close is what lets the
        // weak reference expire after the run.
        tcp->on<uvw::ErrorEvent>([](uvw::ErrorEvent&, uvw::TCPHandle& handle) { handle.close(); });
        tcp->connect("127.0.0.1", closedPort);
        refused = tcp;
    }
    // The connect call itself reports nothing. The refusal can only arrive while the loop runs.
    EXPECT_TRUE(refusedCodes.empty()) << "a refused connect is reported from the loop";

    std::vector<int> cancelledCodes;
    int cancelledCloses = 0;
    {
        auto tcp = loop->resource<uvw::TCPHandle>();
        recordErrors(*tcp, cancelledCodes);
        tcp->on<uvw::CloseEvent>([&cancelledCloses](uvw::CloseEvent&, uvw::TCPHandle&) { ++cancelledCloses; });
        tcp->connect("127.0.0.1", closedPort);
        // Closing while the connect is pending cancels it. The cancellation must produce no
        // ErrorEvent, only one CloseEvent.
        tcp->close();
    }

    loop->run();
    EXPECT_EQ(refusedCodes, std::vector<int>{UV_ECONNREFUSED});
    EXPECT_TRUE(refused.expired());
    EXPECT_TRUE(cancelledCodes.empty());
    EXPECT_EQ(cancelledCloses, 1);
}

TEST_F(UvwTest, SynchronousLibuvFailuresArriveAsErrorEventsDuringTheCall) {
    orvtest::TcpServer busy;
    int closedPort = orvtest::freePort();
    // act receives the loop and the vector that its handle's ErrorEvent listener fills. code is
    // the single error expected during the act call.
    struct Case {
        const char* name;
        std::function<void(uvw::Loop&, std::vector<int>&)> act;
        int code;
    };
    const Case cases[] = {
        {"write before connect",
         [](uvw::Loop& loop, std::vector<int>& codes) {
             auto tcp = loop.resource<uvw::TCPHandle>();
             recordErrors(*tcp, codes);
             char byte = 'x';
             tcp->write(&byte, 1);
         },
         UV_EBADF},
        {"read before connect",
         [](uvw::Loop& loop, std::vector<int>& codes) {
             auto tcp = loop.resource<uvw::TCPHandle>();
             recordErrors(*tcp, codes);
             tcp->read();
         },
         UV_ENOTCONN},
        {"second connect while the first is pending",
         [closedPort](uvw::Loop& loop, std::vector<int>& codes) {
             auto tcp = loop.resource<uvw::TCPHandle>();
             tcp->connect("127.0.0.1", closedPort);
             // Registered after the first connect, so only the failure of the second call is
             // recorded. The first connect is cancelled silently when the drain closes the handle.
             recordErrors(*tcp, codes);
             tcp->connect("127.0.0.1", closedPort);
         },
         UV_EALREADY},
        {"listen on a port in use",
         [&busy](uvw::Loop& loop, std::vector<int>& codes) {
             auto tcp = loop.resource<uvw::TCPHandle>();
             recordErrors(*tcp, codes);
             tcp->bind("127.0.0.1", busy.port());
             tcp->listen(128);
         },
         UV_EADDRINUSE},
        {"accept with nothing pending",
         [](uvw::Loop& loop, std::vector<int>& codes) {
             auto server = loop.resource<uvw::TCPHandle>();
             // Port 0 lets the system pick a free port, so the listen succeeds.
             server->bind("127.0.0.1", 0);
             server->listen(128);
             recordErrors(*server, codes);
             auto client = loop.resource<uvw::TCPHandle>();
             // No client has connected, so libuv has nothing to accept and fails at once with
             // UV_EAGAIN.
             server->accept(*client);
         },
         UV_EAGAIN},
        {"bind to a text that is no IPv4 address",
         [](uvw::Loop& loop, std::vector<int>& codes) {
             auto tcp = loop.resource<uvw::TCPHandle>();
             recordErrors(*tcp, codes);
             tcp->bind("not-an-address", 1);
         },
         UV_EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> codes;
        // The error must be recorded by the time act returns, before any loop turn.
        c.act(*loop, codes);
        EXPECT_EQ(codes, std::vector<int>{c.code});
        // Closes this case's handles, including extra ones like the accept client, so the next
        // case starts on an empty loop.
        EXPECT_TRUE(orvtest::closeAllAndDrain(*loop));
        EXPECT_EQ(codes, std::vector<int>{c.code}) << "nothing more when the handle closes";
    }
}

TEST_F(UvwTest, ConnectionSuppliedReadMemoryIsNeverFreedByTheWrapper) {
    // With the peer ending by FIN and by RST: data, end of stream and errors
    // must all leave the connection's memory alone (ASan reports a free).
    for (bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "end of stream");
        orvtest::TcpServer server;
        auto tcp = connectTo(server);
        orvtest::TcpClient peer = server.accept();
        // From here on, read memory comes from the AllocEvent listener rather than from the
        // wrapper.
        tcp->userAlloc(true);

        std::vector<char> memory(64);
        std::string received;
        bool ended = false;
        int wrongPointers = 0;
        tcp->on<uvw::AllocEvent>([&memory](uvw::AllocEvent& event, uvw::TCPHandle&) {
            *event.buf = uv_buf_init(memory.data(), static_cast<unsigned int>(memory.size()));
        });
        tcp->on<uvw::DataEvent>([&](uvw::DataEvent& event, uvw::TCPHandle&) {
            // Counts any DataEvent whose pointer is not the supplied memory, or whose deleter
            // would free it.
            if (event.data.get() != memory.data() || event.data.get_deleter().owning) ++wrongPointers;
            received.append(event.data.get(), event.length);
        });
        tcp->on<uvw::EndEvent>([&ended](uvw::EndEvent&, uvw::TCPHandle&) { ended = true; });
        // A reset peer may end the stream with an error instead of an EndEvent; either counts as
        // the end.
        tcp->on<uvw::ErrorEvent>([&ended](uvw::ErrorEvent&, uvw::TCPHandle&) { ended = true; });
        tcp->read();

        ASSERT_TRUE(peer.send("hello"));
        ASSERT_TRUE(orvtest::runUntil(*loop, [&] { return received == "hello"; }));
        reset ? peer.reset() : peer.close();
        ASSERT_TRUE(orvtest::runUntil(*loop, [&] { return ended; }));
        EXPECT_EQ(wrongPointers, 0);
        // Closing happens inside the loop iteration, while memory is still alive. memory is
        // destroyed when the iteration ends, so any later read into it would hit freed storage.
        EXPECT_TRUE(orvtest::closeAllAndDrain(*loop));
    }
}

TEST_F(UvwTest, CloseOrStopFromAnAllocEventTakesEffectAfterThatRead) {
    // libuv calls its read callback right after the allocation, whatever
    // the listener did: the wrapper must not close or stop the handle in between.
    struct Case {
        const char* name;
        bool supply;
        bool close;
        const char* received;
    };
    // received is what one read delivers after the listener's close or stop. Memory is supplied
    // only in the "supply" cases, so only those cases receive "first".
    const Case cases[] = {
        {"refuse and close", false, true, ""},
        {"supply and close", true, true, "first"},
        {"refuse and stop", false, false, ""},
        {"supply and stop", true, false, "first"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        orvtest::TcpServer server;
        auto tcp = connectTo(server);
        orvtest::TcpClient peer = server.accept();
        tcp->userAlloc(true);

        std::vector<char> memory(64);
        int allocEvents = 0;
        int closes = 0;
        std::string received;
        tcp->on<uvw::AllocEvent>([&](uvw::AllocEvent& event, uvw::TCPHandle& handle) {
            ++allocEvents;
            if (c.supply) *event.buf = uv_buf_init(memory.data(), static_cast<unsigned int>(memory.size()));
            // Runs before libuv's read callback for the same read. The read must still complete
            // before the close or stop takes effect.
            c.close ? handle.close() : handle.stop();
        });
        tcp->on<uvw::DataEvent>([&received](uvw::DataEvent& event, uvw::TCPHandle&) {
            received.append(event.data.get(), event.length);
        });
        tcp->on<uvw::CloseEvent>([&closes](uvw::CloseEvent&, uvw::TCPHandle&) { ++closes; });
        tcp->read();
        ASSERT_TRUE(peer.send("first"));
        ASSERT_TRUE(orvtest::runUntil(*loop, [&] { return allocEvents > 0; }));

        // A stopped handle asks for no memory however much more arrives.
        if (!c.close) {
            // Only the stop cases send more. A closed handle could not read it anyway, and a
            // stopped one must not ask for memory for it.
            ASSERT_TRUE(peer.send("second"));
        }
        orvtest::runFor(*loop, Millis(20));
        // One allocation in all four cases: the close or stop takes effect right after the first
        // read.
        EXPECT_EQ(allocEvents, 1);
        EXPECT_EQ(received, c.received);
        EXPECT_EQ(closes, c.close ? 1 : 0);
        EXPECT_TRUE(orvtest::closeAllAndDrain(*loop));
    }
}

TEST_F(UvwTest, WrapperAllocatedReadMemoryBelongsToTheDataEvent) {
    orvtest::TcpServer server;
    auto tcp = connectTo(server);
    orvtest::TcpClient peer = server.accept();

    int allocEvents = 0;
    int owning = 0;
    std::string received;
    bool ended = false;
    // Without userAlloc the wrapper allocates by itself, so this listener must never run.
    tcp->on<uvw::AllocEvent>([&allocEvents](uvw::AllocEvent&, uvw::TCPHandle&) { ++allocEvents; });
    tcp->on<uvw::DataEvent>([&](uvw::DataEvent& event, uvw::TCPHandle&) {
        // Each DataEvent carries a buffer with an owning deleter, so freeing it is left to the
        // event.
        owning += event.data.get_deleter().owning ? 1 : 0;
        received.append(event.data.get(), event.length);
    });
    tcp->on<uvw::EndEvent>([&ended](uvw::EndEvent&, uvw::TCPHandle&) { ended = true; });
    tcp->read();

    ASSERT_TRUE(peer.send("abc"));
    ASSERT_TRUE(orvtest::runUntil(*loop, [&] { return received == "abc"; }));
    peer.close();
    ASSERT_TRUE(orvtest::runUntil(*loop, [&] { return ended; }));
    EXPECT_EQ(allocEvents, 0);
    EXPECT_GE(owning, 1);  // LeakSanitizer checks that every buffer was freed
}

TEST_F(UvwTest, ListenersMayBeAddedAndRemovedWhileAnEventIsDelivered) {
    auto timer = loop->resource<uvw::TimerHandle>();
    std::vector<std::string> calls;
    // Holds the connection of the "removed" listener, so the first listener can erase it.
    uvw::TimerHandle::Connection<uvw::TimerEvent> removed;
    // Shared so that the listener can capture it and erase its own connection while it runs. The
    // test's copy is released at the end.
    auto self = std::make_shared<uvw::TimerHandle::Connection<uvw::TimerEvent>>();

    timer->on<uvw::TimerEvent>([&](uvw::TimerEvent&, uvw::TimerHandle& handle) {
        calls.push_back("first");
        // On the second tick the first listener only records its call, so "added" is added just
        // once.
        if (calls.size() > 1) return;
        handle.erase(removed);
        handle.on<uvw::TimerEvent>([&calls](uvw::TimerEvent&, uvw::TimerHandle& h) {
            calls.push_back("added");
            h.close();
        });
    });
    removed = timer->on<uvw::TimerEvent>([&calls](uvw::TimerEvent&, uvw::TimerHandle&) { calls.push_back("removed"); });
    *self = timer->on<uvw::TimerEvent>([&calls, self](uvw::TimerEvent&, uvw::TimerHandle& handle) {
        calls.push_back("self");
        handle.erase(*self);
    });
    timer->once<uvw::TimerEvent>([&calls](uvw::TimerEvent&, uvw::TimerHandle&) { calls.push_back("once"); });
    // Fires after 1 ms and then every 1 ms, until the "added" listener closes the handle.
    timer->start(1, 1);
    // The running timer keeps itself alive without the test's reference. The run ends only when
    // "added" closes it.
    timer.reset();
    loop->run();

    // Tick 1: "removed" is skipped, "added" waits for the next event.
    // Tick 2: only the survivors, then the handle closes.
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "self", "once", "first", "added"}));
    self.reset();
}

TEST_F(UvwTest, RefusedReadBufferStopsReadingInsteadOfSpinning) {
    orvtest::TcpServer server;
    auto tcp = connectTo(server);
    orvtest::TcpClient peer = server.accept();
    tcp->userAlloc(true);

    std::vector<char> memory(64);
    bool supply = false;
    int allocEvents = 0;
    std::vector<std::string> events;
    std::string received;
    // While supply is false, the listener leaves the buffer empty. A read with no memory supplied
    // must stop reading rather than report an error or close the handle.
    tcp->on<uvw::AllocEvent>([&](uvw::AllocEvent& event, uvw::TCPHandle&) {
        ++allocEvents;
        if (supply) *event.buf = uv_buf_init(memory.data(), static_cast<unsigned int>(memory.size()));
    });
    tcp->on<uvw::DataEvent>([&received](uvw::DataEvent& event, uvw::TCPHandle&) {
        received.append(event.data.get(), event.length);
    });
    tcp->on<uvw::ErrorEvent>([&events](uvw::ErrorEvent& e, uvw::TCPHandle&) { events.push_back(e.name()); });
    tcp->on<uvw::EndEvent>([&events](uvw::EndEvent&, uvw::TCPHandle&) { events.push_back("end"); });
    tcp->read();
    ASSERT_TRUE(peer.send("waiting"));

    ASSERT_TRUE(orvtest::runUntil(*loop, [&] { return allocEvents > 0; }));
    // The socket stays readable; a wrapper that kept reading would ask again
    // on every loop iteration.
    orvtest::runFor(*loop, Millis(50));
    // A single allocation over 50 ms shows that reading stopped after the refused buffer.
    EXPECT_EQ(allocEvents, 1);
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(received.empty());
    EXPECT_FALSE(tcp->closing());

    // Reading resumes when asked to, and the waiting bytes are still there.
    supply = true;
    // Restarts reading. The bytes that were not read are still in the socket and arrive into the
    // supplied memory.
    tcp->read();
    ASSERT_TRUE(orvtest::runUntil(*loop, [&] { return received == "waiting"; }));
    EXPECT_TRUE(events.empty());
}

TEST_F(UvwTest, IdleEventComesOncePerIterationWithoutBlockingTheLoopUntilStopped) {
    auto idle = loop->resource<uvw::IdleHandle>();
    auto timer = loop->resource<uvw::TimerHandle>();
    std::vector<std::string> calls;
    int idleEvents = 0;
    idle->on<uvw::IdleEvent>([&](uvw::IdleEvent&, uvw::IdleHandle& handle) {
        calls.push_back("idle");
        // Stops the idle handle from inside its third event. After that the only active handle is
        // the timer due in 60 s.
        if (++idleEvents == 3) handle.stop();
    });
    // A timer far off: a loop that blocked in its poll would wait for it.
    timer->on<uvw::TimerEvent>([&calls](uvw::TimerEvent&, uvw::TimerHandle&) { calls.push_back("timer"); });
    timer->start(60000, 0);
    idle->start();
    auto began = std::chrono::steady_clock::now();
    // Each runOnce runs one idle event and returns. With an active idle handle, libuv does not
    // block in its poll waiting for the timer.
    for (int i = 0; i < 3; ++i) loop->runOnce();

    EXPECT_EQ(calls, (std::vector<std::string>{"idle", "idle", "idle"}));
    // Well under the timer's 60 s: none of the three turns waited for it.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
    EXPECT_FALSE(idle->active());
    idle->close();
    timer->close();
    // Runs until both closes finish, so TearDown finds nothing open.
    loop->run();
}

}  // namespace
