// A fake upstream command server for the service's command link: it accepts
// the link on a loopback port, keeps every message the service sends, and
// answers the commands the test chooses to answer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framing.h"
#include "millis.h"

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

    int port() const { return _port; }
    // Messages received so far, in arrival order, over every link.
    size_t count() const;
    // The first message from the from-th received on whose msgID (desc.msgID,
    // which heartbeats and commands both carry) is msgID; empty on time-out.
    std::string waitFor(int msgID, Millis timeout = Millis(5000), size_t from = 0);
    // Every message received so far with that msgID.
    std::vector<std::string> received(int msgID) const;
    // Every message with that msgID, once there are at least count of them
    // or the time has run out.
    std::vector<std::string> waitForCount(int msgID, size_t count, Millis timeout = Millis(5000));
    // Writes the answer {"data":{"msgHead":{"msgID":1},"msgBody":{"msgSNACK":msgSN,"result":result}}}
    // on the link that is up; false when none is.
    bool answer(int msgSN, int result);
    // Writes raw bytes on the link that is up.
    bool sendRaw(const std::string& bytes);
    // From now on answers every command at once with this result; with
    // std::nullopt (the default) commands wait for answer().
    void answerWith(std::optional<int> result);
    // Commands answered at once by answerWith so far.
    size_t answered() const;
    // From now on reads the link at about this many bytes a second, as an
    // upstream that is busy; 0 (the default) reads at full speed.
    void readAtMost(size_t bytesPerSecond);
    // Connections of the link accepted so far.
    size_t connections() const;

    // data.msgHead.msgSN of a command, -1 when it has none.
    static int msgSN(const std::string& json);
    // desc.msgID of a message, -1 when it has none.
    static int msgID(const std::string& json);

private:
    void run();
    void readFrom(int fd, std::string& pending, size_t most);
    bool sendLocked(const std::string& bytes);
    std::vector<std::string> matching(int msgID) const;

    int _listenFd = -1;
    int _port = 0;
    int _wakeFds[2] = {-1, -1};
    int _linkFd = -1;
    std::atomic<bool> _stop{false};
    mutable std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<std::string> _messages;
    std::optional<int> _autoAnswer;
    size_t _answered = 0;
    size_t _readRate = 0;
    size_t _connections = 0;
    std::thread _thread;
};

}  // namespace orvtest
