// The connection base on a private loop: write queue, read-buffer rule,
// inactivity clock, error recording, ids and stream dumps.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "AppSetting.h"
#include "BaseProtocol.h"
#include "ClientManager.h"
#include "orvtest.h"

namespace {

using orvtest::Millis;
using orvtest::RecordingConnection;

// Larger than what loopback socket buffers absorb, so that libuv keeps
// pending bytes while the peer does not read.
const size_t kSocketFiller = 32 * 1024 * 1024;

class BaseProtocolTest : public ::testing::Test {
protected:
    // Every test leaves its connections to this fixture: after the body, all handles are closed
    // and the loop is run until nothing is pending, and the test fails if that does not finish.
    void TearDown() override { EXPECT_TRUE(orvtest::closeAllAndDrain(*loop)); }

    // A connection opened through the outgoing manager, connected and reading;
    // `peer` is the other end.
    std::shared_ptr<RecordingConnection> connect() {
        // The creator makes the manager build a RecordingConnection, so the cast matches the
        // object the manager returns.
        auto connection = std::static_pointer_cast<RecordingConnection>(
            manager.ConnectServer("127.0.0.1", server.port(), "Test", RecordingConnection::creator()));
        // A single "connect" event means the client side has connected and started reading; only
        // after that does the server accept, so the accepted socket is this connection's peer.
        EXPECT_TRUE(orvtest::runUntil(*loop, [&] { return connection->count("connect") == 1; }));
        peer = server.accept();
        EXPECT_TRUE(peer.connected());
        return connection;
    }

    // Hands one large forced write to the socket that the peer does not read:
    // from now on libuv holds pending bytes and later writes stay queued.
    std::string fillSocket(RecordingConnection& connection) {
        // Returned to the caller so that tests can compare the first kSocketFiller bytes the peer
        // receives against it.
        std::string filler(kSocketFiller, 'F');
        iovec piece{filler.data(), filler.size()};
        // WriteWhole with a single piece takes the whole 32 MiB even though the socket cannot, and
        // returns its length.
        EXPECT_EQ(connection.WriteWhole(&piece, 1), static_cast<int>(filler.size()));
        auto handle = connection.shareClient();
        // A non-zero libuv write queue here is what later tests rely on: further writes cannot go
        // straight to the socket and stay in the connection's own queue.
        EXPECT_TRUE(handle && handle->writeQueueSize() > 0);
        return filler;
    }

    // Runs the loop while the peer reads, until it has n bytes.
    std::string peerReceives(size_t n) {
        std::string got;
        // Each pass drains whatever the peer socket holds. After 30 s the loop stops and the
        // partial string is returned, so callers compare its size or content.
        orvtest::runUntil(*loop, [&] {
            got += peer.recvAvailable();
            return got.size() >= n;
        }, Millis(30000));
        return got;
    }

    // Supplies the directory that the stream dump test builds its dump paths under.
    orvtest::ConnectionSettings settings;
    // Members are built in declaration order, so the loop exists before the manager is constructed
    // with it.
    std::shared_ptr<uvw::Loop> loop = uvw::Loop::create();
    orv::ClientManager manager{loop};
    orvtest::TcpServer server;
    orvtest::TcpClient peer;
};

// The non-forced limit is a backlog strictly below 1,024,000 bytes. For example 1,000,000 queued
// plus 23,999 gives 1,023,999 and passes, while plus 24,000 gives 1,024,000 and returns -3. Forced
// writes are only bounded by the ceiling of 4,095,996.
TEST_F(BaseProtocolTest, BacklogLimitRefusesOnlyNonForcedWritesPastIt) {
    auto connection = connect();
    fillSocket(*connection);
    std::vector<char> bytes(4000000, 'w');
    struct Case {
        int queued;
        int len;
        bool force;
        int result;
    };
    const Case cases[] = {
        {1000000, 23999, false, 23999},    // fills the backlog to exactly 1,023,999
        {1000000, 24000, false, -3},       // one byte too many
        {1000000, 24000, true, 24000},     // forced: never refused
        {1023999, 1, false, -3},           // full backlog
        {1023999, 3071997, true, 3071997}, // forced up to the ceiling of 4,095,996
        {0, 1023999, false, 1023999},
        // Past the limit, a write alone in the queue is taken up to the
        // largest read buffer (1,024,000 here); behind any other, refused.
        {0, 1024000, false, 1024000},
        {0, 1024001, false, -3},
        {1, 1024000, false, -3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.queued) + " queued, " + std::to_string(c.len) + (c.force ? " forced" : ""));
        // Empties the connection's queue between cases, so each case starts from its own queued
        // amount behind the same in-flight filler.
        connection->dropQueue();
        if (c.queued > 0) {
            // The first write sets up the queued amount; it must itself pass the non-forced rule,
            // which the largest value, 1,023,999, does.
            ASSERT_EQ(connection->Write(bytes.data(), c.queued, false), c.queued);
        }
        EXPECT_EQ(connection->Write(bytes.data(), c.len, c.force), c.result);
        // A refused write leaves the backlog at its earlier value; an accepted one adds its full
        // length, never a part.
        EXPECT_EQ(connection->backlog(), c.result < 0 ? c.queued : c.queued + c.len);
        // Only queued bytes count toward the backlog. The filler libuv still holds stays the
        // single in-flight buffer whatever the case.
        EXPECT_EQ(connection->inFlightBuffers(), 1u) << "the in-flight filler does not count";
    }

    // A gathered write is measured by its total.
    connection->dropQueue();
    ASSERT_EQ(connection->Write(bytes.data(), 1000000, false), 1000000);
    // Both arrays gather two pieces: 20,000 + 3,999 = 23,999 fits behind 1,000,000, while 20,000 +
    // 4,001 = 24,001 would bring the backlog to 1,024,001.
    iovec fits[2] = {{bytes.data(), 20000}, {bytes.data(), 3999}};
    iovec tooMuch[2] = {{bytes.data(), 20000}, {bytes.data(), 4001}};
    // The refused gathered write goes first, so that the accepted one after it is checked against
    // an unchanged backlog.
    EXPECT_EQ(connection->WriteV(tooMuch, 2, false), -3);
    EXPECT_EQ(connection->WriteV(fits, 2, false), 23999);
    EXPECT_EQ(connection->backlog(), 1023999);
}

// Forced writes have a hard ceiling. A write that would cross it is refused, marks the connection
// full and starts its close; from then on every write fails, forced or not.
TEST_F(BaseProtocolTest, ForcedWritePastTheCeilingClosesTheConnectionAndRefusesEveryLaterWrite) {
    auto connection = connect();
    fillSocket(*connection);
    std::vector<char> bytes(orv::BaseProtocol::kForcedBacklogCeiling, 'w');
    // 4,095,000 queued leaves 996 bytes below the 4,095,996 ceiling, so the next 997 bytes cross
    // it by one.
    ASSERT_EQ(connection->Write(bytes.data(), 4095000, true), 4095000);
    EXPECT_EQ(connection->Write(bytes.data(), 997, true), -3);
    EXPECT_EQ(connection->backlog(), 4095000) << "nothing of the refused write is queued";
    // The stream info message records why the connection went down; "(w)" marks the write side, as
    // "(r)" marks the read side further on.
    EXPECT_EQ(connection->GetStreamInfo().message, "Buffer full(w)!");
    EXPECT_EQ(connection->Write(bytes.data(), 1, false), -3);
    EXPECT_EQ(connection->Write(bytes.data(), 1, true), -3);
    EXPECT_TRUE(orvtest::runUntil(*loop, [&] { return connection->closed(); }));
}

// The clock of a peer that does not read runs only while bytes wait for it
// and it takes none; bytes its socket holds unacknowledged wait too.
TEST_F(BaseProtocolTest, WriteStalledOnlyWhileBytesWaitAndThePeerTakesNone) {
    // 200 ms is the stall limit that every WriteStalled call in this test is given.
    const uint64_t limit = 200;
    int small = 4096;
    // Set on the listening socket before connecting so the accepted peer socket gets a small
    // receive window and fills quickly.
    setsockopt(server.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    auto connection = connect();
    // The peer delays its acknowledgements (some 40 ms), as a distant one
    // does: the first check finds a byte that nobody has acknowledged yet,
    // on a connection a moment old.
    int delayed = 0;
    // TCP_QUICKACK set to 0 leaves the peer free to delay its acknowledgements.
    setsockopt(peer.fd(), IPPROTO_TCP, TCP_QUICKACK, &delayed, sizeof(delayed));
    ASSERT_EQ(connection->Write("x", 1, false), 1);
    // Checked at once after the write: the connection is younger than the limit, so even an
    // unacknowledged byte does not count as stalled.
    EXPECT_FALSE(connection->WriteStalled(limit)) << "the clock starts when the connection does";
    EXPECT_EQ(peerReceives(1), "x");
    // runUntil returning false means WriteStalled stayed false for twice the limit once the peer
    // had read the byte.
    EXPECT_FALSE(orvtest::runUntil(*loop, [&] { return connection->WriteStalled(limit); }, Millis(2 * limit)))
        << "nothing waits";

    // All of it in the socket's buffer, none in libuv's queue.
    std::string bytes(256 * 1024, 'u');
    // Forced, so the 256 KiB is accepted whatever the backlog; the loop then moves all of it into
    // kernel buffers.
    ASSERT_EQ(connection->Write(bytes.data(), static_cast<int>(bytes.size()), true), static_cast<int>(bytes.size()));
    ASSERT_TRUE(orvtest::runUntil(*loop, [&] {
        return connection->backlog() == 0 && connection->inFlightBuffers() == 0;
    }));
    // The peer's kernel may still take a little as it answers the probes of
    // its closed window; then nothing moves.
    EXPECT_TRUE(orvtest::runUntil(*loop, [&] { return connection->WriteStalled(limit); }, Millis(20000)));
    EXPECT_TRUE(connection->WriteStalled(limit)) << "stays stalled";

    // The peer finally reads; the bytes it takes count as progress and the stall ends within 5 s.
    EXPECT_FALSE(peer.recvSome(Millis(1000)).empty());
    EXPECT_TRUE(orvtest::runUntil(*loop, [&] { return !connection->WriteStalled(limit); }, Millis(5000)))
        << "a read is progress";
}

// A peer that reads too slowly to reopen its window, but answers, is alive.
TEST_F(BaseProtocolTest, WriteStalledNotWhileThePeerSendsThoughItTakesNothing) {
    // The same small receive window as the previous test, so the forced 256 KiB write stalls once
    // the peer's buffer is full.
    const uint64_t limit = 200;
    int small = 4096;
    setsockopt(server.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    auto connection = connect();
    std::string bytes(256 * 1024, 'u');
    ASSERT_EQ(connection->Write(bytes.data(), static_cast<int>(bytes.size()), true), static_cast<int>(bytes.size()));
    ASSERT_TRUE(orvtest::runUntil(*loop, [&] { return connection->WriteStalled(limit); }, Millis(20000)));

    // An answer every quarter of the limit, for three times the limit.
    for (size_t i = 1; i <= 12; ++i) {
        ASSERT_TRUE(peer.send("a"));
        ASSERT_TRUE(orvtest::runUntil(*loop, [&] { return connection->received.size() == i; }));
        // Each check waits only a quarter of the limit; the answer just received must keep
        // WriteStalled false for that span.
        EXPECT_FALSE(orvtest::runUntil(*loop, [&] { return connection->WriteStalled(limit); },
                                       Millis(limit / 4)))
            << "answer " << i;
    }
    // All twelve answers were delivered to the connection's read side, one byte each.
    EXPECT_EQ(connection->received, std::string(12, 'a'));
    EXPECT_TRUE(orvtest::runUntil(*loop, [&] { return connection->WriteStalled(limit); }, Millis(5000)))
        << "stalled again once the answers stop";
}

// Any negative length or piece count returns -1, forced or not, and leaves the queue, the backlog
// and the in-flight list empty.
TEST_F(BaseProtocolTest, NegativeLengthOrCountIsAnErrorAndQueuesNothing) {
    auto connection = connect();
    char byte = 'x';
    iovec piece{&byte, 1};
    EXPECT_EQ(connection->Write(&byte, -1, false), -1);
    EXPECT_EQ(connection->Write(&byte, -1, true), -1);
    // INT32_MIN is the extreme negative length; it must be refused like -1 and not wrap into a
    // large positive size.
    EXPECT_EQ(connection->Write(&byte, INT32_MIN, true), -1);
    EXPECT_EQ(connection->WriteV(&piece, -1, false), -1);
    EXPECT_EQ(connection->WriteV(&piece, -1, true), -1);
    EXPECT_EQ(connection->backlog(), 0);
    EXPECT_EQ(connection->queuedBuffers(), 0u);
    EXPECT_EQ(connection->inFlightBuffers(), 0u);

    // A valid write afterwards still reaches the peer, so the refused calls left the connection
    // usable.
    ASSERT_EQ(connection->Write("ok", 2, false), 2);
    EXPECT_EQ(peerReceives(2), "ok");
}

// With nothing pending in libuv, each write is handed to libuv at once and none waits in the
// connection's own queue.
TEST_F(BaseProtocolTest, WritesOnAnIdleSocketAreHandedOverAtOnceAndCompleteInOrder) {
    auto connection = connect();
    for (const char* text : {"one", "two", "three"}) {
        ASSERT_EQ(connection->Write(text, static_cast<int>(strlen(text)), false), static_cast<int>(strlen(text)));
    }
    EXPECT_EQ(connection->queuedBuffers(), 0u);
    EXPECT_EQ(connection->inFlightBuffers(), 3u);
    // 3 + 3 + 5 = 11 bytes are in flight across the three buffers.
    EXPECT_EQ(connection->inFlightBytes(), 11);

    EXPECT_EQ(peerReceives(11), "onetwothree");
    // Three "write" events, one per buffer; after them nothing is in flight and all 11 bytes are
    // counted as written.
    ASSERT_TRUE(orvtest::runUntil(*loop, [&] { return connection->count("write") == 3; }));
    EXPECT_EQ(connection->inFlightBuffers(), 0u);
    EXPECT_EQ(connection->inFlightBytes(), 0);
    EXPECT_EQ(connection->bytesWritten(), 11u);
}

// After a first completed write, a large WriteWhole is written directly to the socket as far as it
// takes it; the remainder waits, and a later write is sent only after it.
TEST_F(BaseProtocolTest, AWriteTheSocketTakesInPartQueuesTheRestAndLaterWritesFollowIt) {
    auto connection = connect();
    ASSERT_EQ(connection->Write("first", 5, false), 5);
    ASSERT_TRUE(orvtest::runUntil(*loop, [&] { return connection->count("write") == 1; }));
    EXPECT_EQ(peerReceives(5), "first");

    // Written straight to the socket as far as it takes it; the rest waits.
    std::string large(kSocketFiller, 'L');
    // A letter every 4096 bytes ('a' at offset 0, 'b' at 4096, cycling through 26) makes a
    // reordered or lost page show up in the comparison.
    for (size_t i = 0; i < large.size(); i += 4096) large[i] = static_cast<char>('a' + (i / 4096) % 26);
    iovec piece{large.data(), large.size()};
    ASSERT_EQ(connection->WriteWhole(&piece, 1), static_cast<int>(large.size()));
    // bytesWritten grew during the call itself, before the loop ran, so part of the data went to
    // the socket synchronously.
    EXPECT_GT(connection->bytesWritten(), 5u) << "part went out at once";
    EXPECT_LT(connection->bytesWritten(), 5u + large.size()) << "the socket did not take it all";
    // This small write must follow the rest of the large one and not pass it.
    ASSERT_EQ(connection->Write("tail", 4, false), 4);

    std::string got = peerReceives(large.size() + 4);
    EXPECT_TRUE(got == large + "tail");
    // 5 + 32 MiB + 4 is every byte of the three writes; the counter reaches it only after the last
    // completion.
    ASSERT_TRUE(orvtest::runUntil(*loop, [&] { return connection->bytesWritten() == 5 + large.size() + 4; }));
    EXPECT_EQ(connection->backlog(), 0);
    EXPECT_EQ(connection->inFlightBuffers(), 0u);
}

// Behind the in-flight filler, new writes wait in the connection's queue as separate buffers and
// go out in the order they were made.
TEST_F(BaseProtocolTest, WritesBehindPendingBytesWaitInTheQueueAndLeaveInOrder) {
    auto connection = connect();
    std::string filler = fillSocket(*connection);
    for (const char* text : {"A", "B", "C"}) ASSERT_EQ(connection->Write(text, 1, false), 1);
    // Three queued buffers of one byte each make a backlog of 3, with the filler as the only
    // in-flight buffer.
    EXPECT_EQ(connection->queuedBuffers(), 3u);
    EXPECT_EQ(connection->backlog(), 3);
    EXPECT_EQ(connection->inFlightBuffers(), 1u);

    std::string got = peerReceives(filler.size() + 3);
    ASSERT_EQ(got.size(), filler.size() + 3);
    EXPECT_EQ(got.compare(0, filler.size(), filler), 0);
    EXPECT_EQ(got.substr(filler.size()), "ABC");
    // Four completions: the filler and then the three queued buffers.
    ASSERT_TRUE(orvtest::runUntil(*loop, [&] { return connection->count("write") == 4; }));
    EXPECT_EQ(connection->bytesWritten(), filler.size() + 3);
    EXPECT_EQ(connection->backlog(), 0);
    EXPECT_EQ(connection->inFlightBuffers(), 0u);
}

// ClearWriteBuffer drops queued non-forced writes and keeps forced ones in order; the in-flight
// filler is not touched.
TEST_F(BaseProtocolTest, ClearWriteBufferDropsQueuedMediaKeepsForcedWritesAndLetsInFlightOnesComplete) {
    auto connection = connect();
    // Turned on before the filler so the send dump records every byte that actually goes out,
    // including the filler.
    connection->SaveData(true);
    std::string filler = fillSocket(*connection);
    ASSERT_EQ(connection->Write("dropped", 7, false), 7);
    ASSERT_EQ(connection->Write("kept1", 5, true), 5);
    ASSERT_EQ(connection->Write("gone", 4, false), 4);
    ASSERT_EQ(connection->Write("kept2", 5, true), 5);

    // The test expects false from ClearWriteBuffer in this state.
    EXPECT_FALSE(connection->ClearWriteBuffer());
    EXPECT_EQ(connection->queuedBuffers(), 2u);
    // "kept1" + "kept2" = 10 bytes remain; "dropped" and "gone", 11 bytes, are gone from the
    // backlog.
    EXPECT_EQ(connection->backlog(), 10);
    EXPECT_EQ(connection->inFlightBuffers(), 1u);

    // The forced writes follow the in-flight bytes, in their order.
    std::string got = peerReceives(filler.size() + 10);
    ASSERT_EQ(got.size(), filler.size() + 10);
    EXPECT_EQ(got.substr(filler.size()), "kept1kept2");
    // Three completions: the filler and the two kept writes; the dropped ones never complete.
    ASSERT_TRUE(orvtest::runUntil(*loop, [&] { return connection->count("write") == 3; }));
    EXPECT_EQ(connection->bytesWritten(), filler.size() + 10);
    // The send dump holds exactly filler + 10 bytes, so dropped writes are not written to the
    // dump.
    EXPECT_EQ(std::filesystem::file_size(connection->sendDumpPath()), filler.size() + 10);

    // The queue goes on working: the next write is the next thing the peer sees.
    ASSERT_EQ(connection->Write("next", 4, false), 4);
    EXPECT_EQ(peerReceives(4), "next");
}

// CloseAfterWrites keeps the write already handed to libuv and the forced writes, drops queued
// non-forced ones, appends its own text and then closes the socket.
TEST_F(BaseProtocolTest, CloseAfterWritesSendsTheWriteBegunAndTheForcedOnesThenClosesTheSocket) {
    auto connection = connect();
    // After the first completed write, writes go straight to the socket.
    ASSERT_EQ(connection->Write("first", 5, false), 5);
    ASSERT_TRUE(orvtest::runUntil(*loop, [&] { return connection->count("write") == 1; }));
    ASSERT_EQ(peerReceives(5), "first");
    // Larger than the socket takes at once: the rest waits in flight.
    AppSetting::Instance()->readbufferMax = static_cast<int>(kSocketFiller);
    std::string large(kSocketFiller, 'L');
    for (size_t i = 0; i < large.size(); i += 4096) large[i] = static_cast<char>('a' + (i / 4096) % 26);
    ASSERT_EQ(connection->Write(large.data(), static_cast<int>(large.size()), false), static_cast<int>(large.size()));
    // Restored to the default of 1,024,000 so later writes and tests see the usual limit.
    AppSetting::Instance()->readbufferMax = 1024000;
    ASSERT_GT(connection->bytesWritten(), 5u) << "begun";
    // "media" is non-forced and will be dropped by the close; "reply" is forced and will be sent.
    ASSERT_EQ(connection->Write("media", 5, false), 5);
    ASSERT_EQ(connection->Write("reply", 5, true), 5);

    // "END" is sent after the kept writes; the peer must see large, then "reply", then "END".
    connection->CloseAfterWrites("END");
    // The connection itself has closed at once.
    ASSERT_TRUE(orvtest::runUntil(*loop, [&] { return connection->closed(); }));
    std::string got;
    ASSERT_TRUE(orvtest::receiveUntilClosed(*loop, peer.fd(), got, Millis(30000)));
    // 5 bytes of "reply" plus 3 of "END" make the 8 bytes beyond the large write.
    EXPECT_EQ(got.size(), large.size() + 8);
    EXPECT_TRUE(got == large + "replyEND") << "the queued media is dropped, nothing else";
}

// A write completion with no buffer in flight changes no counter and does not set the
// start-of-data timestamp.
TEST_F(BaseProtocolTest, OnWriteWithNothingInFlightDoesNothing) {
    auto connection = connect();
    connection->OnWrite(uvw::WriteEvent{});
    EXPECT_EQ(connection->bytesWritten(), 0u);
    // "0" is the value while no write has completed; the real first completion below replaces it.
    EXPECT_EQ(connection->GetStreamInfo().timestampStartData, "0") << "not taken for the first completed write";

    ASSERT_EQ(connection->Write("x", 1, false), 1);
    EXPECT_EQ(peerReceives(1), "x");
    ASSERT_TRUE(orvtest::runUntil(*loop, [&] { return connection->bytesWritten() == 1; }));
    EXPECT_NE(connection->GetStreamInfo().timestampStartData, "0");
}

TEST_F(BaseProtocolTest, WriteVGathersThePiecesIntoOneSocketWrite) {
    auto connection = connect();
    char header[4] = {0, 0, 0, 5};
    std::string body = "hello";
    // The null, zero-length piece is skipped; the total is 4 + 0 + 5 = 9 bytes.
    iovec pieces[3] = {{header, 4}, {nullptr, 0}, {&body[0], body.size()}};
    ASSERT_EQ(connection->WriteV(pieces, 3, false), 9);
    // Changing the source after WriteV must not change what the peer receives, which shows the
    // data was copied at the call.
    body = "XXXXX";  // the write took a copy
    EXPECT_EQ(connection->inFlightBuffers(), 1u);

    EXPECT_EQ(peerReceives(9), std::string(header, 4) + "hello");
    ASSERT_TRUE(orvtest::runUntil(*loop, [&] { return connection->count("write") == 1; }));
    // Waits a little longer to show that one gathered write produces exactly one completion, not
    // one per piece.
    orvtest::runFor(*loop, Millis(5));
    EXPECT_EQ(connection->count("write"), 1);
}

// The read buffer grows in steps of 8192 when less than 8192 bytes are free, up to readbufferMax.
// The free tail is handed out as the buffer, and a buffer full at the ceiling hands out nothing.
TEST_F(BaseProtocolTest, ReadBufferRule) {
    struct Case {
        size_t size;
        int filled;
        int ceiling;
        size_t newSize;  // after the rule
        bool handedOut;
    };
    // Example: size 16384, filled 16000 and ceiling 20000 leave 384 free; one step would give
    // 24576, so the size stops at 20000 and 4000 bytes are handed out.
    const Case cases[] = {
        {0, 0, 1024000, 8192, true},               // the first allocation of a connection
        {8192, 0, 1024000, 8192, true},            // 8192 free: no growth
        {8192, 1, 1024000, 16384, true},           // 8191 free: one step
        {16384, 16384, 1024000, 24576, true},      // full
        {1015808, 1015808, 1024000, 1024000, true},  // the last step reaches the ceiling exactly
        {1024000, 1016000, 1024000, 1024000, true},  // at the ceiling, what is free is handed out
        {1024000, 1023999, 1024000, 1024000, true},  // down to the last byte
        {1024000, 1024000, 1024000, 1024000, false}, // full at the ceiling
        {16384, 16000, 20000, 20000, true},        // the last step stops at a ceiling between steps
        {20000, 19000, 20000, 20000, true},
        {20000, 20000, 20000, 20000, false},
        {0, 0, 8191, 8191, true},                  // a ceiling below one step: one short step
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes, " + std::to_string(c.filled) + " filled, ceiling " +
                     std::to_string(c.ceiling));
        // The rule reads its ceiling from the application settings, so each case sets it first.
        AppSetting::Instance()->readbufferMax = c.ceiling;
        std::vector<char> buffer(c.size);
        // Starts empty so a refusal can be told apart: it must leave base null and length zero.
        uv_buf_t buf = uv_buf_init(nullptr, 0);
        EXPECT_EQ(RecordingConnection::GrowReadBuffer(buffer, c.filled, &buf), c.handedOut);
        EXPECT_EQ(buffer.size(), c.newSize);
        if (c.handedOut) {
            // The handed-out buffer always begins right after the filled bytes and runs to the end
            // of the grown vector.
            EXPECT_EQ(buf.base, buffer.data() + c.filled);
            EXPECT_EQ(buf.len, c.newSize - static_cast<size_t>(c.filled));
        } else {
            EXPECT_EQ(buf.base, nullptr);
            EXPECT_EQ(buf.len, 0u);
        }
    }

    // With the default ceiling a buffer that is never emptied grows 125 times.
    AppSetting::Instance()->readbufferMax = 1024000;
    std::vector<char> buffer;
    uv_buf_t buf;
    // 1,024,000 / 8192 = 125 whole steps; the 126th call finds the buffer full at the ceiling and
    // returns false.
    int steps = 0;
    while (RecordingConnection::GrowReadBuffer(buffer, static_cast<int>(buffer.size()), &buf)) ++steps;
    EXPECT_EQ(steps, 125);
    EXPECT_EQ(buffer.size(), 1024000u);
    // Between steps, the last one is short.
    AppSetting::Instance()->readbufferMax = 20000;
    buffer.clear();
    steps = 0;
    while (RecordingConnection::GrowReadBuffer(buffer, static_cast<int>(buffer.size()), &buf)) ++steps;
    EXPECT_EQ(steps, 3);
    EXPECT_EQ(buffer.size(), 20000u);
}

// Bytes as they lie in a receive buffer: length-prefixed frames.
std::vector<char> framesBuffer(const std::vector<std::string>& bodies, const std::string& tail = "") {
    std::string bytes;
    for (const std::string& body : bodies) bytes += orvtest::frame(body);
    bytes += tail;
    return std::vector<char>(bytes.begin(), bytes.end());
}

// One ParseFrames pass takes every complete frame, shifts the leftover incomplete bytes to the
// front once, and returns the bytes consumed.
TEST(LengthPrefixedFrames, EveryCompleteFrameIsTakenAndTheRestMovesToTheFrontOnce) {
    const std::string large(1000000, 'L');
    // The tail is a header announcing 5 bytes followed by only "ab", an incomplete frame.
    std::vector<char> buffer = framesBuffer({large, "", "{}", ""}, std::string("\0\0\0\x05" "ab", 6));
    int filled = static_cast<int>(buffer.size());
    std::vector<std::string> taken;
    int consumed = RecordingConnection::ParseFrames(buffer, filled, [&](int& offset) {
        std::string body;
        if (RecordingConnection::TakeLengthPrefixedFrame(buffer, filled, offset, body) == 0) taken.push_back(body);
    });
    EXPECT_EQ(taken, (std::vector<std::string>{large, "", "{}", ""}));
    // Each frame costs 4 header bytes plus its body: 1,000,000 + 4, then 4, then 2 + 4, then 4.
    EXPECT_EQ(consumed, static_cast<int>(large.size()) + 4 + 4 + 6 + 4);
    // The incomplete frame waits at the front; the grown buffer went back to two steps.
    ASSERT_EQ(filled, 6);
    EXPECT_EQ(std::string(buffer.data(), 6), std::string("\0\0\0\x05" "ab", 6));
    // The buffer that grew past 1 MB is cut back to two steps after the consumed bytes are
    // removed.
    EXPECT_EQ(buffer.size(), 2u * RecordingConnection::kReadGrowStep);

    // Emptied, it keeps its two steps.
    std::memcpy(buffer.data() + filled, "cde", 3);
    filled += 3;
    RecordingConnection::ParseFrames(buffer, filled, [&](int& offset) {
        std::string body;
        if (RecordingConnection::TakeLengthPrefixedFrame(buffer, filled, offset, body) == 0) taken.push_back(body);
    });
    EXPECT_EQ(taken.back(), "abcde");
    EXPECT_EQ(filled, 0);
    // Once empty, the buffer keeps its two-step size and is not cut further.
    EXPECT_EQ(buffer.size(), 2u * RecordingConnection::kReadGrowStep);
}

TEST(LengthPrefixedFrames, ShortOrIncompleteFramesAreLeftWhereTheyAre) {
    struct Case {
        std::string bytes;
        int result;
    };
    // -1 means fewer than 4 bytes of header; -2 means the header is complete but the body is not
    // all there yet.
    const Case cases[] = {
        {"", -1},
        {std::string("\0\0\0", 3), -1},
        {std::string("\0\0\0\x02x", 5), -2},
        {std::string("\xff\xff\xff\xff", 4) + "x", -2},  // a length near 2^32 does not wrap
    };
    for (const Case& c : cases) {
        std::vector<char> buffer(c.bytes.begin(), c.bytes.end());
        buffer.resize(8192);
        int filled = static_cast<int>(c.bytes.size());
        int offset = 0;
        std::string body = "untouched";
        EXPECT_EQ(RecordingConnection::TakeLengthPrefixedFrame(buffer, filled, offset, body), c.result);
        EXPECT_EQ(offset, 0);
        EXPECT_EQ(body, "untouched");
        // With offset still 0 nothing is removed: filled and the 8192-byte size stay as they were.
        RecordingConnection::DropConsumed(buffer, filled, offset);
        EXPECT_EQ(filled, static_cast<int>(c.bytes.size()));
        EXPECT_EQ(buffer.size(), 8192u);
    }
}

// A peer sending more than the ceiling while the connection keeps its bytes unconsumed fills the
// read buffer; the connection then closes with "Buffer full(r)!" and no error event.
TEST_F(BaseProtocolTest, ReadBufferCeilingClosesTheConnection) {
    const std::string sent(20000, 'r');
    for (int ceiling : {16384, 4096}) {
        SCOPED_TRACE("ceiling " + std::to_string(ceiling));
        AppSetting::Instance()->readbufferMax = ceiling;
        auto connection = connect();
        // With consume off the received bytes stay in the read buffer, so it fills up to the
        // ceiling.
        connection->consume = false;
        ASSERT_TRUE(peer.send(sent));

        ASSERT_TRUE(orvtest::runUntil(*loop, [&] { return connection->closed(); }));
        EXPECT_EQ(connection->GetStreamInfo().message, "Buffer full(r)!");
        // The first allocation is one step, or the whole ceiling when that is smaller: 8192 for
        // 16384, 4096 for 4096.
        EXPECT_EQ(connection->allocSizes.front(), static_cast<size_t>(std::min(ceiling, 8192)));
        // Every byte below the ceiling was taken before the refusal.
        EXPECT_EQ(connection->received.size(), static_cast<size_t>(ceiling));
        EXPECT_EQ(connection->received, sent.substr(0, connection->received.size()));
        EXPECT_EQ(connection->count("error"), 0);
        EXPECT_TRUE(peer.waitClosed());
    }
}

// A connection times out only when the time since its last activity is strictly greater than the
// timeout. A negative value disables its own timeout, and an argument of -1 means the connection's
// own value is used.
TEST_F(BaseProtocolTest, TimeoutIsStrictlyLongerThanTheTimeoutValue) {
    auto connection = connect();
    EXPECT_EQ(connection->GetTimeoutValue(), 10000);
    orvtest::runFor(*loop, Millis(30));
    // Measured with the loop's clock, the same clock that lastActiveTime uses, so the cases can
    // sit exactly at the elapsed time.
    const int elapsed = static_cast<int>(loop->now() - connection->lastActiveTime());
    ASSERT_GE(elapsed, 30);

    struct Case {
        const char* name;
        int timeoutValue;
        int argument;
        bool timedOut;
    };
    // With 30 ms elapsed, for example, a timeout of 30 does not fire while 29 does; a given 0
    // fires even when the connection's own value is disabled.
    const Case cases[] = {
        {"default, own value", 10000, -1, false},
        {"own value equal to the time elapsed", elapsed, -1, false},
        {"given value equal to the time elapsed", 10000, elapsed, false},
        {"negative own value", -1, -1, false},
        {"very negative own value", INT32_MIN, -1, false},
        {"own value one below the time elapsed", elapsed - 1, -1, true},
        {"given value one below the time elapsed", 10000, elapsed - 1, true},
        {"given zero", -1, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        connection->SetTimeoutValue(c.timeoutValue);
        const std::string messageBefore = connection->GetStreamInfo().message;
        EXPECT_EQ(connection->CheckTimeout(c.argument), c.timedOut);
        // A timeout stores "Timeout other" as the message; a check that does not time out leaves
        // the message as it was.
        EXPECT_EQ(connection->GetStreamInfo().message, c.timedOut ? "Timeout other" : messageBefore);
    }
    // CheckTimeout only reports; it does not close the connection.
    EXPECT_FALSE(connection->closed()) << "the test only reports; the sweep closes";
}

// Received traffic and UpdateConnectionFlag(0) leave lastActiveTime unchanged; only
// UpdateConnectionFlag(1) resets it to the loop's current time.
TEST_F(BaseProtocolTest, OnlyTheConnectionFlagRefreshesTheInactivityClock) {
    auto connection = connect();
    connection->SetTimeoutValue(20);
    orvtest::runFor(*loop, Millis(30));
    // The value the clock has held since the connection was built; later steps compare against it.
    const uvw::Loop::Time constructed = connection->lastActiveTime();
    EXPECT_TRUE(connection->CheckTimeout(-1));

    ASSERT_TRUE(peer.send("traffic"));
    ASSERT_TRUE(orvtest::runUntil(*loop, [&] { return connection->received == "traffic"; }));
    EXPECT_EQ(connection->lastActiveTime(), constructed);
    EXPECT_TRUE(connection->CheckTimeout(-1)) << "bytes received do not refresh the clock";

    connection->UpdateConnectionFlag(0);
    EXPECT_TRUE(connection->CheckTimeout(-1));

    // Resets the clock to loop->now(), so 20 ms must pass again before CheckTimeout reports true.
    connection->UpdateConnectionFlag(1);
    EXPECT_EQ(connection->lastActiveTime(), loop->now());
    EXPECT_FALSE(connection->CheckTimeout(-1));

    orvtest::runFor(*loop, Millis(30));
    EXPECT_TRUE(connection->CheckTimeout(-1));
}

// Errors store their text as the stream info message, except connection reset, given as 104 or
// -104, which leaves the earlier message in place.
TEST_F(BaseProtocolTest, ErrorsRecordTheirTextExceptConnectionReset) {
    // Built directly on an unconnected TCP handle; only the event handlers are exercised here.
    auto connection = std::make_shared<RecordingConnection>(loop, loop->resource<uvw::TCPHandle>(), "Test");
    connection->OnEnd();
    ASSERT_EQ(connection->GetStreamInfo().message, "connect end!");
    for (int reset : {-104, 104}) {
        connection->OnError(uvw::ErrorEvent(reset));
        EXPECT_EQ(connection->GetStreamInfo().message, "connect end!") << reset;
    }
    // The stored text joins the code, its name and its description: "connect error:-111
    // ECONNREFUSED connection refused".
    connection->OnError(uvw::ErrorEvent(UV_ECONNREFUSED));
    EXPECT_EQ(connection->GetStreamInfo().message, "connect error:-111 ECONNREFUSED connection refused");
}

// Each connection built takes the next id, and the stream info's targetID is that id in decimal.
TEST_F(BaseProtocolTest, ConnectionsBuiltInTurnGetAscendingIds) {
    auto first = std::make_shared<RecordingConnection>(loop, loop->resource<uvw::TCPHandle>(), "Test");
    auto second = std::make_shared<RecordingConnection>(loop, loop->resource<uvw::TCPHandle>(), "Test");
    EXPECT_EQ(second->ID(), first->ID() + 1);
    EXPECT_EQ(first->GetStreamInfo().targetID, std::to_string(first->ID()));
    EXPECT_EQ(second->GetStreamInfo().targetID, std::to_string(second->ID()));
}

// Peer text is logged with control and non-ASCII bytes written as uppercase \xHH escapes. Peer
// lines pass only through a per-connection limiter, and on close a single line reports how many
// were left out.
TEST_F(BaseProtocolTest, PeerTextIsEscapedAndPeerLinesAreLimitedWithTheRestNotedAtTheEnd) {
    const orv::LogLevel saved = orv::Log::getCurrentLevel();
    // Debug level so the alogd line is printed; the earlier level is restored at the end of the
    // test.
    orv::Log::setCurrentLevel(orv::LogDebug);
    orvtest::OutputCapture output;
    auto connection = std::make_shared<RecordingConnection>(loop, loop->resource<uvw::TCPHandle>(), "Test");
    connection->alogd("peer:a\r\n\x1b[2J", "x.cpp", 7, "OnData");
    connection->aloge("peer:\xff", "x.cpp", 8, "OnData");
    // Debug lines go to standard output and error lines to standard error, each after ">>>> "
    // following the function name.
    EXPECT_TRUE(output.waitOut("OnData(): >>>> peer:a\\x0D\\x0A\\x1B[2J\n"));
    EXPECT_TRUE(output.waitErr("OnData(): >>>> peer:\\xFF\n"));

    int passed = 0;
    for (int i = 0; i < 1000; ++i) {
        if (!connection->AllowPeerLine(orv::logErrConsole)) continue;
        connection->aloge("request " + std::to_string(i), "x.cpp", 9, "OnData");
        ++passed;
    }
    // Lines below the threshold neither pass nor count.
    EXPECT_FALSE(connection->AllowPeerLine(orv::logVerboseConsole));
    // The burst, and a line more for every 100 ms that the loop took.
    EXPECT_GE(passed, orv::LogLineLimiter::kBurstLines);
    // kBurstLines pass at once, plus one more per 100 ms of loop time; up to 5 extra allow for a
    // slow run.
    EXPECT_LE(passed, orv::LogLineLimiter::kBurstLines + 5);
    // The note comes when the connection closes, in the connection's own form.
    connection->OnClose();
    connection.reset();
    const std::string note = "left out " + std::to_string(1000 - passed) + " log lines of this connection\n";
    EXPECT_TRUE(output.waitErr(note));
    EXPECT_EQ(output.countErr(">>>> request "), passed);
    orv::Log::setCurrentLevel(saved);
}

// Dumps are created in setting:stream.dir, which is created when it does not exist. Turning dumps
// on again while on keeps the open files, and turning them off and on appends to the same files,
// so bytes exchanged while off are missing.
TEST_F(BaseProtocolTest, StreamDumpsOpenOnceAndAppendAfterOffAndOn) {
    namespace fs = std::filesystem;
    // setting:stream.dir with and without its trailing slash, in a directory
    // that does not exist yet.
    for (const std::string leaf : {"with/", "without"}) {
        SCOPED_TRACE(leaf);
        const std::string dir = settings.dir() + "/dumps-" + leaf;
        AppSetting::Instance()->streamDir = dir;
        auto connection = connect();
        EXPECT_TRUE(fs::is_directory(dir));

        // One exchange: the peer sends `in`, the connection writes `out`, and the loop runs until
        // both sides have seen their bytes.
        auto exchange = [&](const std::string& in, const std::string& out) {
            ASSERT_TRUE(peer.send(in));
            const std::string received = connection->received + in;
            const uint64_t written = connection->bytesWritten() + out.size();
            ASSERT_EQ(connection->Write(out.data(), static_cast<int>(out.size()), false),
                      static_cast<int>(out.size()));
            ASSERT_TRUE(orvtest::runUntil(*loop, [&] {
                return connection->received == received && connection->bytesWritten() == written;
            }));
            EXPECT_EQ(peer.recvExact(out.size()), out);
        };
        connection->SaveData(true);
        // A second call while already on opens no new files; the directory check below finds
        // exactly two.
        connection->SaveData(true);  // already on: the open files stay as they are
        exchange("in1,", "out1,");
        // The "lost," exchange that follows is sent and received normally but does not reach
        // either dump.
        connection->SaveData(false);
        exchange("lost,", "lost,");
        connection->SaveData(true);
        exchange("in2", "out2");

        const std::string id = std::to_string(connection->ID());
        const fs::path recvPath(connection->recvDumpPath());
        const fs::path sendPath(connection->sendDumpPath());
        // Compared after canonical so the trailing slash in the setting does not matter.
        EXPECT_EQ(fs::canonical(recvPath.parent_path()), fs::canonical(dir));
        // Dump file names begin with recv_ or send_, then the connection id, then an underscore.
        EXPECT_EQ(recvPath.filename().string().rfind("recv_" + id + "_", 0), 0u);
        EXPECT_EQ(sendPath.filename().string().rfind("send_" + id + "_", 0), 0u);
        EXPECT_EQ(orvtest::readFile(recvPath), "in1,in2");
        EXPECT_EQ(orvtest::readFile(sendPath), "out1,out2");
        // One recv file and one send file only: turning dumps off and on reused them.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
        connection->Close();
        ASSERT_TRUE(orvtest::runUntil(*loop, [&] { return connection->closed(); }));
    }
}

}  // namespace
