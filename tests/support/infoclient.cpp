#include "infoclient.h"

#include <chrono>
#include <thread>

#include "framing.h"

namespace orvtest {

std::string readFrameWithID(TcpClient& client, int msgID, Millis timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return "";
        std::string text = readFrame(client, left);
        if (text.empty()) return "";
        if (Json(text).msgID() == msgID) return text;
    }
}

bool InfoClient::connect(int port, Millis timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (_client.connect(port, Millis(200))) return true;
        std::this_thread::sleep_for(Millis(20));
    }
    return false;
}

bool InfoClient::command(const std::string& json) { return _client.send(frame(json)); }

bool InfoClient::readMore(Millis timeout) {
    std::string bytes = _client.recvSome(timeout);
    if (bytes.empty()) return false;
    _pending += bytes;
    while (_pending.size() >= 4) {
        uint32_t length = (static_cast<uint32_t>(static_cast<uint8_t>(_pending[0])) << 24) |
                          (static_cast<uint32_t>(static_cast<uint8_t>(_pending[1])) << 16) |
                          (static_cast<uint32_t>(static_cast<uint8_t>(_pending[2])) << 8) |
                          static_cast<uint32_t>(static_cast<uint8_t>(_pending[3]));
        if (_pending.size() - 4 < length) break;
        _messages.push_back(_pending.substr(4, length));
        _pending.erase(0, 4 + static_cast<size_t>(length));
    }
    return true;
}

std::string InfoClient::waitFor(const MessageMatch& match, Millis timeout, size_t from) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t checked = from;
    for (;;) {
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
