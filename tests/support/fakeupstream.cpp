#include "fakeupstream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <map>

namespace orvtest {

namespace {

const cJSON* member(const cJSON* object, std::initializer_list<const char*> path) {
    for (const char* key : path) object = cJSON_GetObjectItemCaseSensitive(object, key);
    return object;
}

int intMember(const std::string& json, std::initializer_list<const char*> path) {
    cJSON* root = cJSON_Parse(json.c_str());
    const cJSON* item = member(root, path);
    int value = cJSON_IsNumber(item) ? item->valueint : -1;
    cJSON_Delete(root);
    return value;
}

}  // namespace

FakeUpstream::FakeUpstream() {
    if (pipe2(_wakeFd, O_CLOEXEC) != 0) return;
    _thread = std::thread([this] { serve(); });
}

FakeUpstream::~FakeUpstream() {
    if (_thread.joinable()) {
        char stop = 1;
        (void)!::write(_wakeFd[1], &stop, 1);
        _thread.join();
    }
    for (int fd : _wakeFd) {
        if (fd >= 0) ::close(fd);
    }
}

void FakeUpstream::answerWith(std::optional<int> result) {
    std::lock_guard<std::mutex> lock(_mutex);
    _answer = result;
}

void FakeUpstream::serve() {
    // Open links and the bytes of each not yet cut into messages.
    std::map<int, std::string> links;
    for (;;) {
        std::vector<pollfd> fds = {{_wakeFd[0], POLLIN, 0}, {_listener.fd(), POLLIN, 0}};
        for (const auto& link : links) fds.push_back({link.first, POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[0].revents != 0) break;
        if (fds[1].revents & POLLIN) {
            int fd = accept4(_listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) links[fd];
        }
        for (size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            const int fd = fds[i].fd;
            char buffer[65536];
            ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0) {
                ::close(fd);
                links.erase(fd);
                continue;
            }
            std::string& pending = links[fd];
            pending.append(buffer, static_cast<size_t>(n));
            while (pending.size() >= 4) {
                const auto* head = reinterpret_cast<const uint8_t*>(pending.data());
                const size_t length = (size_t{head[0]} << 24) | (size_t{head[1]} << 16) | (size_t{head[2]} << 8) |
                                      size_t{head[3]};
                if (pending.size() < 4 + length) break;
                std::string json = pending.substr(4, length);
                pending.erase(0, 4 + length);
                handle(json, fd);
            }
        }
    }
    for (const auto& link : links) ::close(link.first);
}

void FakeUpstream::handle(const std::string& json, int fd) {
    std::optional<int> answer;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _messages.push_back(json);
        answer = _answer;
        _changed.notify_all();
    }
    const int msgSN = messageSN(json);
    if (!answer || msgSN < 0) return;
    std::string reply = frame("{\"data\":{\"msgHead\":{\"msgID\":1},\"msgBody\":{\"msgSNACK\":" + std::to_string(msgSN) +
                              ",\"result\":" + std::to_string(*answer) + "}}}");
    (void)!::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
}

int FakeUpstream::messageID(const std::string& json) {
    int id = intMember(json, {"data", "msgHead", "msgID"});
    return id >= 0 ? id : intMember(json, {"desc", "msgID"});
}

int FakeUpstream::messageSN(const std::string& json) { return intMember(json, {"data", "msgHead", "msgSN"}); }

std::string FakeUpstream::bodyField(const std::string& json, const std::string& key) {
    cJSON* root = cJSON_Parse(json.c_str());
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(member(root, {"data", "msgBody"}), key.c_str());
    std::string text = "<absent>";
    if (cJSON_IsString(item)) text = item->valuestring;
    if (cJSON_IsNumber(item)) text = std::to_string(item->valueint);
    cJSON_Delete(root);
    return text;
}

std::vector<std::string> FakeUpstream::messages() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _messages;
}

std::string FakeUpstream::waitFor(int msgID, std::chrono::milliseconds timeout, size_t from) {
    std::unique_lock<std::mutex> lock(_mutex);
    std::string found;
    _changed.wait_for(lock, timeout, [&] {
        for (size_t i = from; i < _messages.size(); ++i) {
            if (messageID(_messages[i]) != msgID) continue;
            found = _messages[i];
            return true;
        }
        return false;
    });
    return found;
}

int FakeUpstream::count(int msgID) const {
    std::lock_guard<std::mutex> lock(_mutex);
    int n = 0;
    for (const auto& message : _messages) n += messageID(message) == msgID ? 1 : 0;
    return n;
}

}  // namespace orvtest
