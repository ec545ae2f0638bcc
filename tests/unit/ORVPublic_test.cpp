/*
 * Unit tests for the ORVPublic helpers: big-endian byte swaps, reads and writes, substring search,
 * removing a shared pointer by identity, hex dumps, StreamInfo defaults, the local-time stamp
 * string and bounded vector growth. Each test builds its own local data, so they share no state
 * and can run in any order.
 */
#include "ORVPublic.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "orvtest.h"

namespace {

TEST(ByteOrder, SwapReversesTheBytes) {
    EXPECT_EQ(orv::swapBigEndian(uint16_t{0x1234}), 0x3412);
    EXPECT_EQ(orv::swapBigEndian(uint32_t{0x12345678}), 0x78563412u);
    // -2 is 0xFFFFFFFE, so reversing its bytes gives FE FF FF FF, compared here as a signed value.
    EXPECT_EQ(orv::swapBigEndian(int32_t{-2}), int32_t(0xFEFFFFFFu));
    EXPECT_EQ(orv::swapBigEndian(uint64_t{0x0102030405060708}), uint64_t{0x0807060504030201});
}

TEST(ByteOrder, ReadsTakeBytesUnsignedMostSignificantFirst) {
    const char bytes[] = {'\x01', '\x02', '\xFF', '\xFE', '\x80'};
    // The bytes 01 02 FF give 1*65536 + 2*256 + 255 = 66303. This only holds if 0xFF is read as
    // 255 rather than sign-extended from a signed char.
    EXPECT_EQ(orv::ReadUint24BE(bytes), 66303u);
    EXPECT_EQ(orv::ReadUint16BE(bytes + 2), 65534);
    EXPECT_EQ(orv::ReadUint32BE(bytes + 1), 0x02FFFE80u);
    const char high[] = {'\x80', '\x00', '\x00', '\x01'};
    EXPECT_EQ(orv::ReadUint32BE(high), 0x80000001u);
}

TEST(ByteOrder, WritesStoreOnlyTheirOwnBytes) {
    char buffer[6];
    std::fill(std::begin(buffer), std::end(buffer), '\x55');
    // Only the low three bytes 34 56 78 are stored at offsets 1 to 3. The 0x12 is dropped, and the
    // 0x55 fill on either side shows nothing else was touched.
    orv::WriteUint24BE(buffer + 1, 0x12345678);
    EXPECT_EQ(std::string(buffer, 6), std::string("\x55\x34\x56\x78\x55\x55", 6));

    orv::WriteUint16BE(buffer, 0xFFFE);
    // Byte 2 still holds 0x56 from the previous write, proving the 16-bit write stopped after two
    // bytes.
    EXPECT_EQ(std::string(buffer, 3), std::string("\xFF\xFE\x56", 3));

    orv::WriteUint32BE(buffer + 1, 0x80000001u);
    // Offset 5 keeps its 0x55 fill, and the read back of the high-bit value shows the write and
    // read agree.
    EXPECT_EQ(std::string(buffer, 6), std::string("\xFF\x80\x00\x00\x01\x55", 6));
    EXPECT_EQ(orv::ReadUint32BE(buffer + 1), 0x80000001u);
}

TEST(IsContainsStr, IsASubstringSearch) {
    EXPECT_TRUE(orv::IsContainsStr(std::string("Playback") + "_WEB", "Playback"));
    EXPECT_TRUE(orv::IsContainsStr("/000012345678/1", "/000012345678/1"));
    // An empty needle matches any haystack, including an empty one.
    EXPECT_TRUE(orv::IsContainsStr("anything", ""));
    EXPECT_TRUE(orv::IsContainsStr("", ""));
    EXPECT_FALSE(orv::IsContainsStr("RealStream_WEB", "Playback"));
    EXPECT_FALSE(orv::IsContainsStr("Play", "Playback"));
}

TEST(VectorRemoveObject, RemovesTheFirstSameObjectAndKeepsTheOrder) {
    auto a = std::make_shared<int>(1);
    auto b = std::make_shared<int>(2);
    auto c = std::make_shared<int>(3);
    // b appears twice so the test can check that only its first occurrence is removed.
    std::vector<std::shared_ptr<int>> list = {a, b, c, b};

    orv::VectorRemoveObject(list, b);
    EXPECT_EQ(list, (std::vector<std::shared_ptr<int>>{a, c, b}));

    // An equal value in another object is not the same object.
    orv::VectorRemoveObject(list, std::make_shared<int>(1));
    EXPECT_EQ(list, (std::vector<std::shared_ptr<int>>{a, c, b}));

    orv::VectorRemoveObject(list, b);
    // No b is left for this call, so the list stays unchanged.
    orv::VectorRemoveObject(list, b);
    EXPECT_EQ(list, (std::vector<std::shared_ptr<int>>{a, c}));
}

TEST(PrintBuffer, DumpsTheBytesAsHexTextForALogLineAndPrintsNothing) {
    unsigned char bytes[20];
    // The values wrap at 256, so i = 16 gives 272 - 256 = 0x10 and i = 17 gives 289 - 256 = 0x21.
    for (unsigned i = 0; i < sizeof(bytes); ++i) bytes[i] = static_cast<unsigned char>(i * 17);
    orvtest::CaptureFd out(STDOUT_FILENO);
    // The dump is lowercase two-digit hex separated by single spaces, with no trailing space.
    EXPECT_EQ(orv::PrintBuffer(bytes, 20), "00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff 10 21 32 43");
    EXPECT_EQ(orv::PrintBuffer(bytes, 1), "00");
    EXPECT_EQ(orv::PrintBuffer(bytes, 0), "");
    // A null buffer yields an empty string even with a nonzero length.
    EXPECT_EQ(orv::PrintBuffer(nullptr, 4), "");
    EXPECT_EQ(out.text(), "");
}

TEST(StreamInfo, UntouchedRecordHasItsDefaults) {
    StreamInfo info;
    const std::pair<const std::string*, const char*> fields[] = {
        {&info.targetID, "0"},       {&info.targetType, "0"},    {&info.ip, "0"},
        {&info.port, "0"},           {&info.state, "-1"},        {&info.timestampStart, "0"},
        {&info.timestampEnd, "0"},   {&info.message, ""},        {&info.sendBytes, "0"},
        {&info.recvBytes, "0"},      {&info.simNumber, "0"},     {&info.channel, "0"},
        {&info.timestampStartData, "0"}, {&info.uuid, "0"},      {&info.playType, "0"},
        {&info.userID, "0"},         {&info.vehicleId, "0"},
    };
    // The index in the failure message identifies which field lost its default.
    for (size_t i = 0; i < std::size(fields); ++i) EXPECT_EQ(*fields[i].first, fields[i].second) << "field " << i;
}

TEST(GetNowStr, IsTwelveDigitsOfLocalTime) {
    // The time is read both before and after the call, so a second ticking over in between still
    // matches one of them.
    time_t before = time(nullptr);
    std::string now = orv::getNowStr();
    ASSERT_TRUE(std::regex_match(now, std::regex("[0-9]{12}"))) << now;
    EXPECT_TRUE(now == orvtest::localTime("%y%m%d%H%M%S", before) ||
                now == orvtest::localTime("%y%m%d%H%M%S", time(nullptr)))
        << now;
}

TEST(ResizeWithin, GrowsGeometricallyButNotPastTheCeiling) {
    // Growing by 8192 bytes at a time up to a ceiling of 1,024,000: a few
    // allocations, none beyond the ceiling, and the last one at it.
    std::vector<char> bytes;
    // 1,024,000 is 125 steps of 8192. Doubling from 8192 would reach 524,288 after seven
    // allocations and then stop at the ceiling on the eighth. Growing only to each requested size
    // would take 125.
    const size_t ceiling = 1024000;
    int allocations = 0;
    for (size_t size = 8192; size <= ceiling; size += 8192) {
        const char* before = bytes.data();
        orv::ResizeWithin(bytes, size, ceiling);
        // A changed data pointer counts as a reallocation, including the first one from the empty
        // vector.
        if (bytes.data() != before) ++allocations;
        ASSERT_EQ(bytes.size(), size);
        ASSERT_LE(bytes.capacity(), ceiling) << "at " << size;
    }
    EXPECT_LE(allocations, 9);
    EXPECT_EQ(bytes.capacity(), ceiling);
    // A size above the ceiling is allocated as it is.
    orv::ResizeWithin(bytes, ceiling + 1, ceiling);
    EXPECT_EQ(bytes.capacity(), ceiling + 1);
}

}  // namespace
