// Drives one web-player connection as the event loop does: the input is the
// byte stream of one player, arriving in reads whose size comes from its
// second byte; its first byte picks the service kind and whether a valid
// upgrade request and a valid play request go ahead of the fuzzed bytes, so
// that the frame reader and the joined paths are reached as often as the
// handshake. The connection writes into a socket pair nobody reads.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "AppSetting.h"
#include "BaseService.h"
#include "ClientManager.h"
#include "KXRoom.h"
#include "MediaWebSocketProtocol.h"
#include "quiet.h"

namespace {

std::shared_ptr<uvw::Loop> g_loop;
std::string g_dir;

const char* const kServices[] = {"RealStream_WEB", "Talkback_WEB", "Playback_WEB"};

const char kUpgrade[] =
    "GET /live HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

const char kPlay[] =
    "{\"data\":{\"msgHead\":{\"msgID\":50001},\"msgBody\":{\"vehicleId\":\"V\",\"simcardNumber\":\"12345678901\","
    "\"channelNumber\":\"1\",\"sampleRate\":\"8000\",\"channelCount\":\"1\",\"audioFormat\":\"G726-32K\","
    "\"playType\":\"0\",\"dataType\":\"0\",\"userID\":\"u\",\"deviceID\":\"D\",\"streamType\":\"0\"}}}";

// A masked text frame, in the 7-bit or the 16-bit length form.
std::string textFrame(const std::string& payload) {
    std::string frame = "\x81";
    if (payload.size() <= 125) {
        frame += static_cast<char>(0x80 | payload.size());
    } else {
        frame += static_cast<char>(0x80 | 126);
        frame += static_cast<char>(payload.size() >> 8);
        frame += static_cast<char>(payload.size() & 0xFF);
    }
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    frame.append(mask, 4);
    for (size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
    return frame;
}

void removeScratch() {
    std::error_code ignored;
    std::filesystem::remove_all(g_dir, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    silenceOutput();
    signal(SIGPIPE, SIG_IGN);
    char dir[] = "/tmp/orv-websocket-fuzz-XXXXXX";
    if (mkdtemp(dir) == nullptr) abort();
    g_dir = dir;
    atexit(removeScratch);
    AppSetting* setting = AppSetting::Instance();
    setting->streamDir = g_dir + "/data/";
    setting->holdTalkWebPath = g_dir + "/talk/";
    setting->holdTalkWeb = true;
    // A small ceiling, so that inputs reach the length limit and a full buffer.
    setting->readbufferMax = 65536;
    // Commands of new rooms go to a port that refuses them.
    setting->h7Ip = "127.0.0.1";
    setting->h7Port = 1;
    g_loop = uvw::Loop::create();
    orv::ClientManager::SetupOnce(g_loop);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint8_t mode = data[0];
    const size_t readSize = 1 + data[1] * 16;
    data += 2;
    size -= 2;

    const std::string service = kServices[(mode & 3) % 3];
    orv::KXRoom::setPlayback(service == "Playback_WEB");
    orv::KXRoom::setIsTalkback(service == "Talkback_WEB");
    std::string stream;
    if (mode & 4) stream += kUpgrade;
    if (mode & 8) stream += textFrame(kPlay);
    stream.append(reinterpret_cast<const char*>(data), size);

    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) abort();
    auto tcp = g_loop->resource<uvw::TCPHandle>();
    if (!tcp || uv_tcp_open(tcp->raw(), fds[0]) != 0) abort();
    orv::WireConnectionHandle(*tcp, [](const std::shared_ptr<orv::BaseProtocol>&) {});
    auto connection = std::make_shared<orv::MediaWebSocketProtocol>(g_loop, tcp, service);
    tcp->data(connection);

    for (size_t at = 0; at < stream.size() && !tcp->closing();) {
        uv_buf_t buf{nullptr, 0};
        connection->OnAlloc(&buf, 65536);
        if (buf.base == nullptr || buf.len == 0) break;
        const size_t n = std::min({readSize, stream.size() - at, static_cast<size_t>(buf.len)});
        memcpy(buf.base, stream.data() + at, n);
        connection->OnData(buf.base, static_cast<int>(n));
        at += n;
    }

    connection.reset();
    tcp->close();
    tcp.reset();
    // Close callbacks, the player's release from its room, refused command links.
    g_loop->run();
    close(fds[1]);
    return 0;
}
