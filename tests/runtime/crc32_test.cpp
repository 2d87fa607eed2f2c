// CRC-32 (ISO-HDLC): known check values, and the same result however the
// bytes are split, which covers the eight-byte steps and the byte tail.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "runtime/crc32.h"

namespace {

// Each size is passed explicitly, so the 32 zero bytes are summed as data and not taken as an
// empty string.
TEST(Crc32, KnownValues) {
    struct {
        std::string text;
        uint32_t crc;
    } cases[] = {
        {"", 0x00000000u},
        {"a", 0xE8B7BE43u},
        {"123456789", 0xCBF43926u},
        {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
        {std::string(32, '\0'), 0x190A55ADu},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ov_crc32(c.text.data(), c.text.size()), c.crc) << c.text;
    }
    // A null pointer gives 0 even with a length of 10, while the update form hands back the
    // running value.
    EXPECT_EQ(ov_crc32(nullptr, 10), 0u);
    EXPECT_EQ(ov_crc32_update(0x1234u, nullptr, 0), 0x1234u);
}

TEST(Crc32, PiecesGiveTheWholeValue) {
    std::string data;
    for (int i = 0; i < 1000; ++i) {
        // 131 is odd, so every 256 steps give each byte value once.
        data.push_back(static_cast<char>((i * 131 + 7) & 0xFF));
    }
    const uint32_t whole = ov_crc32(data.data(), data.size());
    for (size_t split : {0, 1, 7, 8, 9, 63, 500, 999, 1000}) {
        uint32_t crc = ov_crc32_update(0, data.data(), split);
        crc = ov_crc32_update(crc, data.data() + split, data.size() - split);
        EXPECT_EQ(crc, whole) << split;
    }
    uint32_t bytewise = 0;
    // Single bytes leave no room for an eight-byte step, so this sets the tail path alone against
    // the whole-buffer result.
    for (char c : data) {
        bytewise = ov_crc32_update(bytewise, &c, 1);
    }
    EXPECT_EQ(bytewise, whole);
}

}  // namespace
