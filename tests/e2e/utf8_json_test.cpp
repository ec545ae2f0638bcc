// Every JSON text the service writes is UTF-8 (RFC 8259, 8.1), through the
// binary: a play request whose values are not well-formed UTF-8 (which the
// JSON parser lets through) is refused on both player kinds, and none of its
// bytes reach the reports or the upstream server.
#include <gtest/gtest.h>

#include <string>

#include "orvapp.h"
#include "players.h"

namespace {

using orvtest::Millis;

constexpr int UserEnd = 51002, PlaybackStart = 37377;

class Utf8Json : public orvtest::PlayerServiceTest {};

TEST_F(Utf8Json, RequestValuesThatAreNotUtf8AreRefusedOnBothPlayerKinds) {
    start();
    auto fields = orvtest::playFields();
    fields["vehicleId"] = "V\xff\xfe" "1";
    fields["userID"] = "u\xc0\xaf";
    const std::string request = orvtest::playRequest(fields);
    const std::string refusal = "缺少播放必填参数";

    orvtest::TcpClient app;
    ASSERT_TRUE(app.connect(appPort));
    ASSERT_TRUE(app.send(orvtest::frame(request)));
    std::string received;
    EXPECT_TRUE(app.recvUntilClosed(received));
    EXPECT_EQ(received, orvtest::appReply(-1001, refusal));

    orvtest::WsClient web;
    ASSERT_TRUE(web.connect(webPort));
    ASSERT_FALSE(web.upgrade().empty());
    ASSERT_TRUE(web.sendText(request));
    EXPECT_EQ(web.waitReply(-1001), orvtest::replyJson(-1001, refusal));
    EXPECT_TRUE(web.tcp().waitClosed());

    // Every report up to both players' ends decodes, and no command went upstream.
    EXPECT_FALSE(info.waitFor(orvtest::isMessage(UserEnd, {{"targetType", "1"}})).empty());
    EXPECT_FALSE(info.waitFor(orvtest::isMessage(UserEnd, {{"targetType", "2"}})).empty());
    for (const std::string& report : info.received([](const std::string&) { return true; })) {
        EXPECT_TRUE(orvtest::decodesAsUtf8(report)) << report;
    }
    EXPECT_TRUE(upstream.received(PlaybackStart).empty());
}

}  // namespace
