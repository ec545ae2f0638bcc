/*
 * Reads framed JSON from the info port. readFrameWithID skips frames on a bare client until one
 * has the msgID; InfoClient collects bytes in _pending, cuts whole frames into _messages and
 * searches them with a predicate. waitFor reads the socket only when the kept messages hold no
 * match, so an earlier match returns at once.
 */
#include "infoclient.h"

#include <chrono>
#include <thread>

#include "framing.h"

namespace orvtest {

std::string readFrameWithID(TcpClient& client, int msgID, Millis timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The time left is recomputed each round so that all the skipped frames share one
        // deadline.
        auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return "";
        std::string text = readFrame(client, left);
        // An empty read, from a time-out or a closed connection, ends the search with nothing.
        if (text.empty()) return "";
        if (Json(text).msgID() == msgID) return text;
    }
}

bool InfoClient::connect(int port, Millis timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // Each attempt gets 200 ms and failures pause 20 ms, so the last attempt can run past the
    // deadline by up to 200 ms.
    while (std::chrono::steady_clock::now() < deadline) {
        if (_client.connect(port, Millis(200))) return true;
        std::this_thread::sleep_for(Millis(20));
    }
    return false;
}

bool InfoClient::command(const std::string& json) { return _client.send(frame(json)); }

bool InfoClient::readMore(Millis timeout) {
    std::string bytes = _client.recvSome(timeout);
    // Nothing arrived in time; bytes of an unfinished frame stay in _pending for the next call.
    if (bytes.empty()) return false;
    _pending += bytes;
    for (std::string body; takeFrame(_pending, body);) _messages.push_back(body);
    return true;
}

std::string InfoClient::waitFor(const MessageMatch& match, Millis timeout, size_t from) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t checked = from;
    for (;;) {
        // checked keeps its place across reads, so each message is tested once per call.
        for (; checked < _messages.size(); ++checked) {
            if (match(_messages[checked])) return _messages[checked];
        }
        auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return "";
        // A closed connection reads nothing at once: do not spin on it.
        if (!readMore(left)) std::this_thread::sleep_for(Millis(5));
    }
}

std::vector<std::string> InfoClient::received(const MessageMatch& match) const {
    std::vector<std::string> found;
    for (const auto& message : _messages) {
        if (match(message)) found.push_back(message);
    }
    return found;
}

}  // namespace orvtest
