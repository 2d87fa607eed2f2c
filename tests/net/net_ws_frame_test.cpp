// The WebSocket frame header: each length form both ways, and what is known while bytes are
// still missing.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "net/net_ws_frame.h"

TEST(NetWsFrame, EncodesAndDecodesEachLengthForm) {
    static const uint8_t kKey[4] = {1, 2, 3, 4};
    struct row {
        uint64_t length;
        bool masked;
        std::vector<uint8_t> header;
    };
    const row rows[] = {
        {0, false, {0x82, 0x00}},
        {125, true, {0x82, 0xFD, 1, 2, 3, 4}},
        {126, false, {0x82, 0x7E, 0x00, 0x7E}},
        {65535, true, {0x82, 0xFE, 0xFF, 0xFF, 1, 2, 3, 4}},
        {65536, false, {0x82, 0x7F, 0, 0, 0, 0, 0, 1, 0, 0}},
    };
    for (const row &r : rows) {
        uint8_t out[14];
        const size_t size = ov_net_ws_header_encode(out, 2, r.length, r.masked ? kKey : nullptr);
        ASSERT_EQ(size, r.header.size()) << r.length;
        EXPECT_EQ(std::memcmp(out, r.header.data(), size), 0) << r.length;
        EXPECT_EQ(ov_net_ws_header_size(r.length, r.masked), size);
        ov_net_ws_header decoded;
        ASSERT_EQ(ov_net_ws_header_decode(out, size, &decoded), OV_NET_WS_HEADER);
        EXPECT_TRUE(decoded.fin && decoded.minimal && !decoded.reserved);
        EXPECT_EQ(decoded.opcode, 2);
        EXPECT_EQ(decoded.masked, r.masked);
        EXPECT_EQ(decoded.length, r.length);
        EXPECT_EQ(decoded.size, size);
    }
}

TEST(NetWsFrame, ReportsWhatIsKnownBeforeTheWholeHeaderArrives) {
    ov_net_ws_header decoded;
    const uint8_t one[] = {0x81};
    EXPECT_EQ(ov_net_ws_header_decode(one, sizeof one, &decoded), OV_NET_WS_NEED_MORE);
    // A reserved bit and the missing mask are known from two bytes of a 64-bit length.
    const uint8_t partial[] = {0xC1, 0x7F, 0x00};
    ASSERT_EQ(ov_net_ws_header_decode(partial, sizeof partial, &decoded), OV_NET_WS_PARTIAL);
    EXPECT_TRUE(decoded.reserved);
    EXPECT_FALSE(decoded.masked);
    EXPECT_EQ(decoded.length_code, 127);
    // Longer forms than needed, and a 64-bit length with its top bit, are not the shortest.
    const uint8_t padded[] = {0x82, 0x7E, 0x00, 0x05};
    ASSERT_EQ(ov_net_ws_header_decode(padded, sizeof padded, &decoded), OV_NET_WS_HEADER);
    EXPECT_FALSE(decoded.minimal);
    EXPECT_EQ(decoded.length, 5u);
    const uint8_t huge[] = {0x82, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(ov_net_ws_header_decode(huge, sizeof huge, &decoded), OV_NET_WS_HEADER);
    EXPECT_FALSE(decoded.minimal);
    // The key's four bytes belong to the header's size even before they arrive.
    const uint8_t keyless[] = {0x81, 0x85};
    ASSERT_EQ(ov_net_ws_header_decode(keyless, sizeof keyless, &decoded), OV_NET_WS_HEADER);
    EXPECT_EQ(decoded.size, 6u);
}

TEST(NetWsFrame, MaskingTwiceGivesThePayloadBack) {
    static const uint8_t kKey[4] = {0xA1, 0xB2, 0xC3, 0xD4};
    const uint8_t text[] = "a payload longer than one key";
    uint8_t masked[sizeof text];
    ov_net_ws_mask(masked, text, sizeof text, kKey);
    EXPECT_EQ(masked[4], text[4] ^ 0xA1);
    ov_net_ws_mask(masked, masked, sizeof text, kKey);
    EXPECT_EQ(std::memcmp(masked, text, sizeof text), 0);
}
