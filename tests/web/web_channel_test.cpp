// The browser channel over real loopback connections: the upgrade checks, the frames the host
// refuses, message limits, the bridge's own messages and the hand-over to the message handler.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "web/support/web_client.h"
#include "web/web_host_internal.h"

namespace {

using ::testing::StartsWith;
using web_test::echo_handler;
using web_test::get_request;
using web_test::host_driver;
using web_test::raw_client;
using web_test::test_host;

// Each test gets its own host, built by start(). Changes to `config` have to be made before that
// call, because the host is created from it there.
class WebChannel : public ::testing::Test {
protected:
    ov_web_config config = web_test::quiet_config();
    std::unique_ptr<test_host> host;
    std::unique_ptr<host_driver> driver;

    void start(ov_web_message_handler handler = echo_handler, const char *name = "Test App") {
        host = std::make_unique<test_host>(&config, handler, nullptr, name);
        ASSERT_NE(host->host, nullptr);
        // Given a plain pointer to the host, the driver depends on the host outliving it.
        driver = std::make_unique<host_driver>(host->host);
    }
    // An upgraded client whose ready message was read.
    std::unique_ptr<raw_client> channel() {
        // Reading the ready message here means that the next frame a test reads answers something
        // the test itself sent.
        auto client = std::make_unique<raw_client>(host->port());
        EXPECT_TRUE(client->upgrade(host->token(), host->port()));
        uint8_t opcode = 0;
        std::string ready;
        EXPECT_TRUE(client->read_frame(&opcode, &ready));
        return client;
    }
    // Expects opcode 1, a text frame, so replies to control frames have to be read with read_frame
    // instead.
    std::string reply(raw_client &client) {
        uint8_t opcode = 0;
        std::string payload;
        EXPECT_TRUE(client.read_frame(&opcode, &payload));
        EXPECT_EQ(opcode, 1);
        return payload;
    }
    // The driver goes first because it still uses the host it was given; the opposite order would
    // leave it with a dangling pointer.
    void TearDown() override {
        driver.reset();
        host.reset();
    }
};

// Each case spoils one thing in an otherwise good request: version 8, a 15-character key where a
// valid one has 24, no Origin, the wrong port, a foreign host, and an upper-case scheme. The last
// shows that the origin is compared case-sensitively. Whichever check fails, the answer is the
// same 403 text.
TEST_F(WebChannel, RefusedUpgrades) {
    start();
    const uint16_t port = host->port();
    const std::string path = host->prefix() + "__zarno/ws";
    const std::string good_origin = "Origin: http://127.0.0.1:" + std::to_string(port) + "\r\n";
    const std::string upgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\n";
    const std::string key = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    const std::string version = "Sec-WebSocket-Version: 13\r\n";
    const std::string cases[] = {
        upgrade + key + "Sec-WebSocket-Version: 8\r\n" + good_origin,
        upgrade + "Sec-WebSocket-Key: 123456789012345\r\n" + version + good_origin,
        upgrade + key + version,
        upgrade + key + version + "Origin: http://127.0.0.1:" + std::to_string(port + 1) + "\r\n",
        upgrade + key + version + "Origin: http://evil.example\r\n",
        upgrade + key + version + "Origin: HTTP://127.0.0.1:" + std::to_string(port) + "\r\n",
    };
    for (const std::string &headers : cases) {
        // A refused connection is closed by the host, which is what ends read_all, so each case
        // needs a new client.
        raw_client client(port);
        ASSERT_TRUE(client.send(get_request(path, port, headers)));
        std::string response = client.read_all();
        EXPECT_THAT(response, StartsWith("HTTP/1.1 403 Forbidden\r\n")) << headers;
        EXPECT_THAT(response, ::testing::EndsWith("\r\n\r\nWebSocket origin rejected\n"));
    }
    // The host drops its clients on its own time after the response, so the count is polled for up
    // to 1000 times 10 ms, or 10 seconds, before it is checked.
    for (int i = 0; i < 1000 && ov_web_host_client_count(host->host) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(ov_web_host_client_count(host->host), 0u);
}

// Also covers the accepted variants: a localhost origin, the __orvel path with a query string
// after it, and "WebSocket" in mixed case.
TEST_F(WebChannel, AcceptKeyOfTheRfcExampleAndQuotedReadyMessage) {
    start(echo_handler, "Q\"uote\x01");
    raw_client client(host->port());
    const std::string origin = "Origin: http://localhost:" + std::to_string(host->port()) + "\r\n";
    ASSERT_TRUE(client.send(get_request(host->prefix() + "__orvel/ws?x", host->port(),
                                        "Upgrade: WebSocket\r\nConnection: Upgrade\r\n"
                                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                        "Sec-WebSocket-Version: 13\r\n" +
                                            origin)));
    // Takes in the response head, leaving the ready frame that follows it on the connection for
    // read_frame.
    EXPECT_EQ(client.read_head(),
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nCache-Control: no-store\r\n\r\n");
    uint8_t opcode = 0;
    std::string ready;
    ASSERT_TRUE(client.read_frame(&opcode, &ready));
    EXPECT_EQ(opcode, 1);
    EXPECT_EQ(ready, "{\"type\":\"ready\",\"bridge\":\"1.0\",\"application\":\"Q\\\"uote\\u0001\"}");
}

// The first cases break framing rules, the later ones the text rules. A control frame may carry
// 125 bytes, so a 126-byte ping is one too long. The bytes c0 af are a two-byte form of '/', ed a0
// 80 encodes the surrogate U+D800, f4 90 80 80 encodes U+110000, and e2 82 lacks its third byte.
// The NUL case passes its length 3 explicitly, or the string would stop after "a".
TEST_F(WebChannel, RefusedFramesCloseWithoutCloseFrame) {
    start();
    struct frame_case {
        const char *name;
        uint8_t opcode;
        std::string payload;
        bool fin;
        bool mask;
        uint8_t rsv;
    } cases[] = {
        {"unmasked", 1, "hi", true, false, 0},
        {"fragmented", 1, "hi", false, true, 0},
        {"binary", 2, "hi", true, true, 0},
        {"continuation", 0, "hi", true, true, 0},
        {"extension bit", 1, "hi", true, true, 0x40},
        {"long ping", 9, std::string(126, 'p'), true, true, 0},
        {"overlong encoding", 1, "\xc0\xaf", true, true, 0},
        {"surrogate", 1, "\xed\xa0\x80", true, true, 0},
        {"above U+10FFFF", 1, "\xf4\x90\x80\x80", true, true, 0},
        {"cut sequence", 1, "\xe2\x82", true, true, 0},
        {"NUL byte", 1, std::string("a\0b", 3), true, true, 0},
    };
    for (const frame_case &c : cases) {
        // The host closes the channel on a refused frame, so a new one is opened for each case.
        auto client = channel();
        ASSERT_TRUE(client->send_frame(c.opcode, c.payload, c.fin, c.mask, c.rsv)) << c.name;
        EXPECT_TRUE(client->closed_silently()) << c.name;
    }
}

TEST_F(WebChannel, MessageLimitIsExact) {
    // Set before start(). The limit covers what the page sends, not replies: 300 bytes are
    // accepted and answered with 305, while 301 bytes close the channel.
    config.max_message_bytes = 300;
    start();
    auto client = channel();
    ASSERT_TRUE(client->send_frame(1, std::string(300, 'm')));
    EXPECT_EQ(reply(*client), "echo:" + std::string(300, 'm'));
    ASSERT_TRUE(client->send_frame(1, std::string(301, 'm')));
    EXPECT_TRUE(client->closed_silently());
}

TEST_F(WebChannel, ControlFramesAndSeveralFramesInOneRead) {
    start();
    auto client = channel();
    ASSERT_TRUE(client->send_frame(9, "ping!"));
    uint8_t opcode = 0;
    std::string payload;
    ASSERT_TRUE(client->read_frame(&opcode, &payload));
    EXPECT_EQ(opcode, 10);
    EXPECT_EQ(payload, "ping!");
    // Three frames sent as one block must be taken apart by the host. The pong in the middle gets
    // no answer, so the next two replies belong to "one" and "two", in that order.
    ASSERT_TRUE(client->send(raw_client::frame(1, "one") + raw_client::frame(10, "") +
                             raw_client::frame(1, "two")));
    EXPECT_EQ(reply(*client), "echo:one");
    EXPECT_EQ(reply(*client), "echo:two");
    // A long message with a 16-bit length, and replies with 16- and 64-bit lengths.
    ASSERT_TRUE(client->send_frame(1, std::string(70000, 'z')));
    // The 70000 bytes plus the 5 of "echo:". This is above 65535, so the reply needs the 64-bit
    // length form.
    EXPECT_EQ(reply(*client).size(), 70005u);
    // The two bytes are close code 1000 in network order (3 * 256 + 232). The host sends the same
    // code back in its own close frame and then ends the connection.
    ASSERT_TRUE(client->send_frame(8, "\x03\xe8"));
    ASSERT_TRUE(client->read_frame(&opcode, &payload));
    EXPECT_EQ(opcode, 8);
    EXPECT_EQ(payload, "\x03\xe8");
    EXPECT_TRUE(client->closed_silently());
}

TEST_F(WebChannel, ShutdownIsAcknowledgedAfterEarlierReplies) {
    start();
    auto client = channel();
    // Sent as one block so that "after" follows the shutdown request directly. Replies keep the
    // order of the messages, and "after" is still answered behind the acknowledgement before the
    // connection closes and the host stops.
    ASSERT_TRUE(client->send(raw_client::frame(1, "first") +
                             raw_client::frame(1, "{\"type\":\"shutdown\"}") +
                             raw_client::frame(1, "after")));
    EXPECT_EQ(reply(*client), "echo:first");
    EXPECT_EQ(reply(*client), "{\"type\":\"shutdown-ack\"}");
    EXPECT_EQ(reply(*client), "echo:after");
    EXPECT_TRUE(driver->wait_stopped(2000));
    EXPECT_EQ(driver->last_status(), OV_WEB_STOPPED);
    EXPECT_FALSE(ov_web_host_is_running(host->host));
}

TEST_F(WebChannel, WithoutHandlerEveryMessageGetsTheFixedError) {
    // With a null handler the host answers by itself. The second round of the loop shows that this
    // error leaves the channel open.
    start(nullptr);
    auto client = channel();
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(client->send_frame(1, "hello"));
        EXPECT_EQ(reply(*client),
                  "{\"type\":\"error\",\"message\":\"No Zarno bridge routine is configured\"}");
    }
}

TEST_F(WebChannel, FailingHandlerClosesOnlyItsChannel) {
    start();
    auto failing = channel();
    auto other = channel();
    ASSERT_TRUE(failing->send_frame(1, "fail"));
    EXPECT_TRUE(failing->closed_silently());
    ASSERT_TRUE(other->send_frame(1, "still here"));
    EXPECT_EQ(reply(*other), "echo:still here");
}

// Stands in for echo_handler to return bytes that are not valid UTF-8. The reply goes out in a
// malloc'ed buffer that the handler does not free, and its length leaves out the terminating NUL.
uint32_t invalid_utf8_handler(void *, const char *, uint64_t, char **reply, uint64_t *reply_length,
                              ov_web_error *) {
    // The literal is split because a hex escape takes in every hex digit that follows: "\xffb"
    // would be read as one oversized escape.
    static const char kBytes[] = "a\xff" "b\xe2\x82" "c\xc3\xa9";
    *reply = static_cast<char *>(std::malloc(sizeof kBytes));
    std::memcpy(*reply, kBytes, sizeof kBytes);
    *reply_length = sizeof kBytes - 1;
    return OV_WEB_OK;
}

TEST_F(WebChannel, InvalidUtf8InRepliesBecomesReplacementCharacters) {
    start(invalid_utf8_handler);
    auto client = channel();
    ASSERT_TRUE(client->send_frame(1, "x"));
    // Each bad byte is replaced by U+FFFD (ef bf bd) on its own: ff gives one, the cut sequence e2
    // 82 gives two. The valid c3 a9 passes unchanged.
    EXPECT_EQ(reply(*client), "a\xef\xbf\xbd" "b\xef\xbf\xbd\xef\xbf\xbd" "c\xc3\xa9");
}

TEST_F(WebChannel, ClientThatNeverReadsDoesNotStallAnother) {
    start();
    // A tiny receive window: the host's reply to the large message cannot leave until the send
    // time-out gives up on this client.
    raw_client stuck(host->port(), nullptr, 4096);
    // Nothing is read from this client after the upgrade, not even the ready message, so whatever
    // the host sends piles up.
    ASSERT_TRUE(stuck.upgrade(host->token(), host->port()));
    // More replies than the socket buffers between the two can hold; the writes end when the
    // host gives up on this client and closes it.
    std::jthread writer([&stuck] {
        // Twelve echoes of a million bytes make about 12 MB, unless a failed send ends the loop
        // early. The jthread joins when the test ends, and being declared after `stuck` it does so
        // before that client is destroyed.
        const std::string message(1000000, 'b');
        for (int i = 0; i < 12 && stuck.send_frame(1, message); ++i) {
        }
    });
    // Gives the writer time to get the host caught up in replies to the stuck client before the
    // second one connects.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Bounded, not immediate: the host may be inside the send time-out of a reply to the
    // stuck client when the other one's bytes arrive.
    constexpr int kBound = 30000;
    raw_client other(host->port());
    ASSERT_TRUE(other.upgrade(host->token(), host->port(), kBound));
    uint8_t opcode = 0;
    std::string payload;
    ASSERT_TRUE(other.read_frame(&opcode, &payload, kBound));  // ready
    ASSERT_TRUE(other.send_frame(1, "quick"));
    ASSERT_TRUE(other.read_frame(&opcode, &payload, kBound));
    EXPECT_EQ(payload, "echo:quick");
}

}  // namespace
