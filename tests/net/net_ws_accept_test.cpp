// The accept value of a WebSocket upgrade (the sample of RFC 6455, the bound on the key) and the
// upgrade check both servers make.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "net/net_ws_accept.h"

TEST(NetWsAccept, AnswersTheKeyAndRefusesAnOverlongOne) {
    char accept[OV_NET_WS_ACCEPT_BYTES];
    ASSERT_TRUE(ov_net_ws_accept_key("dGhlIHNhbXBsZSBub25jZQ==", 24, accept));
    EXPECT_STREQ(accept, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    const std::string longest(256, 'k');
    EXPECT_TRUE(ov_net_ws_accept_key(longest.data(), longest.size(), accept));
    EXPECT_FALSE(ov_net_ws_accept_key(longest.data(), longest.size() + 1, accept));
}

// Both servers' rules through the one check: the WebSocket server takes only the canonical
// Base64 of 16 bytes, the browser channel any key of 16 to 128 bytes; both need version 13.
TEST(NetWsAccept, UpgradeCheckKeepsEachServersKeyRule) {
    const std::string sample = "dGhlIHNhbXBsZSBub25jZQ==";
    const struct {
        const char *what;
        const char *version;
        std::string key;
        bool nonce, length;  // accepted under OV_NET_WS_KEY_NONCE, OV_NET_WS_KEY_LENGTH
    } rows[] = {
        {"the sample key", "13", sample, true, true},
        {"unused low bits set", "13", "dGhlIHNhbXBsZSBub25jZR==", false, true},
        {"24 characters, no padding", "13", "dGhlIHNhbXBsZSBub25jZQAA", false, true},
        {"16 bytes of text", "13", std::string(16, 'k'), false, true},
        {"128 bytes", "13", std::string(128, 'k'), false, true},
        {"15 bytes", "13", std::string(15, 'k'), false, false},
        {"129 bytes", "13", std::string(129, 'k'), false, false},
        {"version 8", "8", sample, false, false},
        {"version 13 and more", "135", sample, false, false},
        {"no version", nullptr, sample, false, false},
    };
    for (const auto &r : rows) {
        const size_t version_length = r.version != nullptr ? std::strlen(r.version) : 0;
        char accept[OV_NET_WS_ACCEPT_BYTES] = "";
        EXPECT_EQ(ov_net_ws_upgrade_check(r.version, version_length, r.key.data(), r.key.size(),
                                          OV_NET_WS_KEY_NONCE, accept),
                  r.nonce)
            << r.what;
        EXPECT_EQ(ov_net_ws_upgrade_check(r.version, version_length, r.key.data(), r.key.size(),
                                          OV_NET_WS_KEY_LENGTH, accept),
                  r.length)
            << r.what;
        if (r.key == sample && r.length) {
            EXPECT_STREQ(accept, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
        }
    }
    char accept[OV_NET_WS_ACCEPT_BYTES];
    EXPECT_FALSE(ov_net_ws_upgrade_check("13", 2, nullptr, 0, OV_NET_WS_KEY_LENGTH, accept));
}
