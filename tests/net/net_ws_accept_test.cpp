// The accept value of a WebSocket upgrade: the sample of RFC 6455 and the bound on the key.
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
