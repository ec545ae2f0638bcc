// A fake upstream command server on a free loopback port: it accepts the
// service's command link (also again after a reconnect), keeps every framed
// JSON message received, in order, and answers each command with a
// configurable result, or not at all.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvtest.h"

namespace orvtest {

class FakeUpstream {
public:
    static const int kHeartbeat = 3079;
    static const int kPlayRealTime = 37121;
    static const int kControlRealTime = 37122;
    static const int kPlayPlayback = 37377;
    static const int kControlPlayback = 37378;

    FakeUpstream();
    ~FakeUpstream();
    FakeUpstream(const FakeUpstream&) = delete;
    FakeUpstream& operator=(const FakeUpstream&) = delete;

    int port() const { return _listener.port(); }
    // Answer every command from now on with this result (0 by default), or
    // leave commands unanswered with std::nullopt.
    void answerWith(std::optional<int> result);

    // The message id of a received text: desc.msgID of a heartbeat,
    // data.msgHead.msgID of a command; -1 when it has none.
    static int messageID(const std::string& json);
    // data.msgHead.msgSN of a command, -1 when absent.
    static int messageSN(const std::string& json);
    // A member of data.msgBody as text (a string as it stands, a number in
    // decimal), "<absent>" when there is none.
    static std::string bodyField(const std::string& json, const std::string& key);

    // Every message received so far, in arrival order.
    std::vector<std::string> messages() const;
    // The first message with this id among those received from the from-th
    // on, waiting up to the time for it; empty on time-out.
    std::string waitFor(int msgID, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000),
                        size_t from = 0);
    // How many messages with this id have arrived.
    int count(int msgID) const;

private:
    void serve();
    void handle(const std::string& json, int fd);

    TcpServer _listener;
    int _wakeFd[2] = {-1, -1};
    mutable std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<std::string> _messages;
    std::optional<int> _answer = 0;
    std::thread _thread;
};

}  // namespace orvtest
