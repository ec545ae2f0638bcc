/*
 * Runs a loopback server on its own thread that holds one link connection at a time, splits what
 * it reads into length-prefixed frames and records each frame body under the mutex. The thread
 * polls the listening socket, a wake pipe the destructor writes to, and the link; a newly accepted
 * connection closes and replaces the previous one. Tests read the record through count, waitFor,
 * received and waitForCount, which wait on the condition variable that readFrom signals, and
 * answer commands by sequence number by hand or automatically through answerWith. readAtMost makes
 * the thread read the link in timed slices.
 */
#include "fakeupstream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <algorithm>
#include <chrono>

#include "requests.h"
#include "tcppeers.h"

namespace orvtest {

namespace {

// Parses the text afresh on each call and walks object, then inner when given, then key; a missing
// level, unparsable text or a value that is not a number all end in -1.
int intAt(const std::string& json, const char* object, const char* inner, const char* key) {
    cJSON* root = cJSON_Parse(json.c_str());
    const cJSON* node = cJSON_GetObjectItemCaseSensitive(root, object);
    if (inner != nullptr) node = cJSON_GetObjectItemCaseSensitive(node, inner);
    const cJSON* value = cJSON_GetObjectItemCaseSensitive(node, key);
    int result = cJSON_IsNumber(value) ? value->valueint : -1;
    cJSON_Delete(root);
    return result;
}

std::string answerFrame(int sn, int result) {
    return frame(upstreamAnswer(sn, std::to_string(result)));
}

}  // namespace

FakeUpstream::FakeUpstream() {
    _listenFd = listenLoopback(_port, 16);
    // If the pipe cannot be made both ends stay -1: the destructor then skips the wake write, and
    // the thread sees _stop only when its poll times out.
    if (pipe2(_wakeFds, O_CLOEXEC) != 0) _wakeFds[0] = _wakeFds[1] = -1;
    // Started last, so that the listening socket and the pipe exist before run polls them.
    _thread = std::thread([this] { run(); });
}

FakeUpstream::~FakeUpstream() {
    // The flag is set before the wake byte, so the woken poll finds it on its next loop check; the
    // join must come before closing the descriptors that run still polls.
    _stop = true;
    if (_wakeFds[1] >= 0) {
        [[maybe_unused]] ssize_t woken = write(_wakeFds[1], "x", 1);
    }
    _thread.join();
    for (int fd : {_listenFd, _linkFd, _wakeFds[0], _wakeFds[1]}) {
        if (fd >= 0) ::close(fd);
    }
}

void FakeUpstream::run() {
    using Clock = std::chrono::steady_clock;
    // A throttled link is read in slices, one every kSlice.
    const Millis kSlice(20);
    // Holds the bytes of an unfinished frame between reads; it is cleared when a new link replaces
    // the old one, since a partial frame of a closed connection can never complete.
    std::string pending;
    Clock::time_point nextRead = Clock::now();
    while (!_stop) {
        int link;
        size_t rate;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            // Copied under the lock so that the poll below runs without holding the mutex.
            link = _linkFd;
            rate = _readRate;
        }
        const Clock::time_point now = Clock::now();
        // With a rate set, the link is left out until nextRead, and the poll timeout is the time
        // left rounded up so the poll does not wake early: 7.2 ms left gives 8.
        const bool waiting = rate > 0 && now < nextRead;
        const int timeout = waiting ? static_cast<int>(std::chrono::ceil<Millis>(nextRead - now).count()) : 100;
        pollfd fds[3] = {{_listenFd, POLLIN, 0}, {_wakeFds[0], POLLIN, 0}, {link, POLLIN, 0}};
        // Polling two descriptors leaves the link out while there is none or a slice is pending; a
        // timeout or poll error just loops back to check _stop.
        if (poll(fds, link >= 0 && !waiting ? 3 : 2, timeout) <= 0) continue;
        // An accept takes this whole round: continue skips reading the link until the next poll.
        if (fds[0].revents & POLLIN) {
            // The link reconnects only after its previous connection ended:
            // the newest connection is the link.
            int fd = ::accept4(_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                std::lock_guard<std::mutex> lock(_mutex);
                if (_linkFd >= 0) ::close(_linkFd);
                _linkFd = fd;
                ++_connections;
                pending.clear();
            }
            continue;
        }
        // POLLHUP and POLLERR also go to readFrom, whose recv then returns 0 or fails and the link
        // is closed there.
        if (link < 0 || waiting || !(fds[2].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        // The bytes of one 20 ms slice, at least 1: a rate of 1000 bytes a second gives 1000 * 20
        // / 1000 = 20 bytes a read; a rate of 10 gives 0, raised to 1.
        const size_t slice = std::max<size_t>(1, rate * kSlice.count() / 1000);
        readFrom(link, pending, rate > 0 ? slice : 65536);
        // The next slice is timed from the end of this read, not from the previous slot.
        if (rate > 0) nextRead = Clock::now() + kSlice;
    }
}

// recv runs without the lock; the lock is taken only to update the link and the record.
void FakeUpstream::readFrom(int fd, std::string& pending, size_t most) {
    char buffer[65536];
    ssize_t got = ::recv(fd, buffer, std::min(most, sizeof(buffer)), 0);
    std::lock_guard<std::mutex> lock(_mutex);
    if (got <= 0) {
        // The descriptor is closed and forgotten only while it is still the current link.
        if (_linkFd == fd) {
            ::close(fd);
            _linkFd = -1;
        }
        return;
    }
    pending.append(buffer, static_cast<size_t>(got));
    // Every whole frame is recorded; with answerWith set, each one that carries a msgSN is
    // answered at once through sendLocked, since the mutex is already held.
    for (std::string body; takeFrame(pending, body);) {
        _messages.push_back(body);
        int sn = msgSN(body);
        if (!_autoAnswer || sn < 0) continue;
        sendLocked(answerFrame(sn, *_autoAnswer));
        ++_answered;
    }
    // One notification after all the frames of this read, not one per frame.
    _changed.notify_all();
}

size_t FakeUpstream::count() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _messages.size();
}

std::string FakeUpstream::waitFor(int id, Millis timeout, size_t from) {
    std::unique_lock<std::mutex> lock(_mutex);
    std::string found;
    // The predicate rescans from the from-th message on every wake-up; found stays empty when the
    // time runs out.
    _changed.wait_for(lock, timeout, [&] {
        for (size_t i = from; i < _messages.size(); ++i) {
            if (msgID(_messages[i]) == id) {
                found = _messages[i];
                return true;
            }
        }
        return false;
    });
    return found;
}

// Takes no lock: callers must already hold _mutex.
std::vector<std::string> FakeUpstream::matching(int id) const {
    std::vector<std::string> found;
    for (const auto& message : _messages) {
        if (msgID(message) == id) found.push_back(message);
    }
    return found;
}

std::vector<std::string> FakeUpstream::received(int id) const {
    std::lock_guard<std::mutex> lock(_mutex);
    return matching(id);
}

std::vector<std::string> FakeUpstream::waitForCount(int id, size_t count, Millis timeout) {
    std::unique_lock<std::mutex> lock(_mutex);
    // After a time-out the result is whatever matches by then, possibly fewer than count.
    _changed.wait_for(lock, timeout, [&] { return matching(id).size() >= count; });
    return matching(id);
}

bool FakeUpstream::answer(int sn, int result) { return sendRaw(answerFrame(sn, result)); }

void FakeUpstream::answerWith(std::optional<int> result) {
    std::lock_guard<std::mutex> lock(_mutex);
    _autoAnswer = result;
}

void FakeUpstream::readAtMost(size_t bytesPerSecond) {
    std::lock_guard<std::mutex> lock(_mutex);
    _readRate = bytesPerSecond;
}

size_t FakeUpstream::connections() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _connections;
}

size_t FakeUpstream::answered() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _answered;
}

bool FakeUpstream::sendRaw(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(_mutex);
    return sendLocked(bytes);
}

// False when there is no link or the send fails; the caller holds _mutex.
bool FakeUpstream::sendLocked(const std::string& bytes) {
    return _linkFd >= 0 && sendAll(_linkFd, bytes);
}

int FakeUpstream::msgSN(const std::string& json) { return intAt(json, "data", "msgHead", "msgSN"); }

int FakeUpstream::msgID(const std::string& json) { return intAt(json, "desc", nullptr, "msgID"); }

}  // namespace orvtest
