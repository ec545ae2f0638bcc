// Drives an app player connection as its listener does, on a real loop: the
// input arrives in reads (sizes from its first byte, the mode from its
// second), each handed in through OnAlloc and OnData; then the connection is
// closed and the loop run dry, so that any room it joined lets it go. Its
// socket is one end of a socket pair, so replies are really written.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "AppSetting.h"
#include "BaseService.h"
#include "KXRoom.h"
#include "MediaClientProtocol.h"
#include "quiet.h"

namespace {

std::shared_ptr<uvw::Loop> g_loop;

const char* const kModes[] = {"RealStream", "Talkback", "Playback"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    silenceOutput();
    AppSetting* setting = AppSetting::Instance();
    char dir[] = "/tmp/orv_app_fuzz_XXXXXX";
    setting->streamDir = std::string(mkdtemp(dir) ? dir : "/tmp") + "/";
    setting->readbufferMax = 1024000;
    setting->holdTalkWeb = false;
    g_loop = uvw::Loop::create();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t readSize = 1 + data[0] * 8;
    const std::string mode = kModes[data[1] % 3];
    data += 2;
    size -= 2;
    orv::KXRoom::setPlayback(mode == "Playback");
    orv::KXRoom::setIsTalkback(mode == "Talkback");

    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) abort();
    auto handle = g_loop->resource<uvw::TCPHandle>();
    if (uv_tcp_open(handle->raw(), pair[0]) != 0) abort();
    orv::WireConnectionHandle(*handle, [](const std::shared_ptr<orv::BaseProtocol>&) {});
    auto connection = std::make_shared<orv::MediaClientProtocol>(g_loop, handle, mode + "_APP");
    handle->data(connection);
    connection->OnConnection();

    for (size_t at = 0; at < size && !handle->closing(); at += readSize) {
        uv_buf_t buf{nullptr, 0};
        connection->OnAlloc(&buf, 65536);
        if (buf.base == nullptr) break;
        const size_t len = std::min({readSize, size - at, static_cast<size_t>(buf.len)});
        memcpy(buf.base, data + at, len);
        connection->OnRecvData(static_cast<int>(len));
        connection->OnData(buf.base, static_cast<int>(len));
    }
    connection->Close();
    connection.reset();
    handle.reset();
    g_loop->run();
    close(pair[1]);
    if (!orv::KXRoom::rooms().empty()) __builtin_trap();
    return 0;
}
