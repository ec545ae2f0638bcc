// Drives the player request protocol on a connection that has joined a room.
// The first byte picks the mode; the rest is a run of pieces, each a kind
// byte, a 16-bit length and that many bytes: a request text for onMessage, a
// packet for onRtpData, a terminal frame the room hands to its players, or a
// maintenance tick. Every piece sits in a heap block of exactly its size. The
// room's commands go to an upstream address that refuses the link. After the
// input the connection closes, and the room registry must be empty again.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "AppSetting.h"
#include "BaseService.h"
#include "ClientManager.h"
#include "IMediaClientConnection.h"
#include "KXRoom.h"
#include "MediaH7Protocol.h"
#include "quiet.h"

namespace {

// A transport that frames and sends nothing: replies and frames are counted,
// frames after the media filter, as a real transport would see them.
class FuzzPlayer : public orv::IMediaClientConnection {
public:
    using IMediaClientConnection::IMediaClientConnection;
    using IMediaClientConnection::sendMessage;

    int parse(int) override {
        _readParam.second = 0;
        return 0;
    }
    int recvHandShakeData() override { return 0; }
    int sendHandShakeData() override { return 0; }
    int writeData(char* data, int len) override {
        int filtered = preWriteData(data, len);
        if (filtered != 0) return filtered;
        sent += static_cast<size_t>(len);
        postWriteData(data, len);
        return len;
    }
    void sendMessage(const char* json, int len) override {
        if (json == nullptr || len < 0) __builtin_trap();
        sent += static_cast<size_t>(len);
    }

    size_t sent = 0;
};

const char* const kModes[] = {"RealStream", "Talkback", "Playback"};

std::shared_ptr<uvw::Loop>& loop() {
    static std::shared_ptr<uvw::Loop> instance = uvw::Loop::create();
    return instance;
}

std::string playRequest(bool playback) {
    std::string body =
        "\"vehicleId\":\"v\",\"simcardNumber\":\"12345678901\",\"channelNumber\":\"1\",\"sampleRate\":\"8000\","
        "\"channelCount\":\"1\",\"audioFormat\":\"G726-32K\",\"playType\":\"0\",\"dataType\":\"0\","
        "\"userID\":\"u\",\"deviceID\":\"d\",\"streamType\":\"0\"";
    if (playback) {
        body += ",\"remoteMode\":\"0\",\"startTime\":\"240101080000\",\"endTime\":\"240101090000\","
                "\"forwardOrRewind\":\"0\",\"storageType\":\"0\"";
    }
    return "{\"data\":{\"msgHead\":{\"msgID\":50001},\"msgBody\":{" + body + "}}}";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    silenceOutput();
    AppSetting* setting = AppSetting::Instance();
    setting->h7Ip = "127.0.0.1";
    setting->h7Port = 1;
    setting->h7timeout = 5;
    setting->rtpIpSend = "127.0.0.1";
    setting->readbufferMax = 1024000;
    setting->streamDir = "";
    setting->holdTalkWeb = false;
    orv::ClientManager::SetupOnce(loop());
    orv::MediaH7Protocol::SetClientID("Fuzz");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int mode = data[0] % 3;
    ++data;
    --size;
    orv::KXRoom::setIsTalkback(mode == 1);
    orv::KXRoom::setPlayback(mode == 2);

    auto handle = loop()->resource<uvw::TCPHandle>();
    orv::WireConnectionHandle(*handle, [](const std::shared_ptr<orv::BaseProtocol>&) {});
    auto player = std::make_shared<FuzzPlayer>(loop(), handle, std::string(kModes[mode]) + "_WEB");
    handle->data(player);
    player->onMessage(playRequest(mode == 2));
    if (player->getRoomKey().empty()) __builtin_trap();

    size_t at = 0;
    while (at + 3 <= size) {
        const uint8_t kind = data[at] % 4;
        const size_t len = std::min<size_t>((static_cast<size_t>(data[at + 1]) << 8) | data[at + 2], size - at - 3);
        at += 3;
        std::unique_ptr<uint8_t[]> piece(new uint8_t[len ? len : 1]);
        memcpy(piece.get(), data + at, len);
        at += len;
        if (kind == 0) {
            player->onMessage(std::string(reinterpret_cast<const char*>(piece.get()), len));
        } else if (kind == 1) {
            player->onRtpData(piece.get(), static_cast<int>(len));
        } else if (kind == 2) {
            if (auto room = orv::KXRoom::findRoomByUrl(player->getUrl())) {
                room->onDataTerminal(reinterpret_cast<char*>(piece.get()), static_cast<int>(len));
            }
        } else {
            orv::KXRoom::checkRooms();
        }
    }

    // The connection closes and the loop runs dry: the release leaves the
    // room, the refused upstream link goes with its queue.
    handle->close();
    handle.reset();
    player.reset();
    loop()->run();
    if (!orv::KXRoom::rooms().empty()) __builtin_trap();
    return 0;
}
