// Frames without a network: the parser fed with bytes in a client's receive buffer, and the
// frames the writer puts on one end of a socket pair, read back and unmasked on the other.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "network/support/ws_client_support.h"

namespace {

using bytes = std::string;

// Builds a frame as a server sends it: `first` goes out untouched, so a row can set FIN, reserved
// bits and opcode freely, and the mask bit stays clear. The length takes the shortest form: 300
// bytes give 126, 0x01, 0x2C, and 65536 bytes give 127 followed by 00 00 00 00 00 01 00 00.
bytes frame(uint8_t first, const bytes &payload) {
    bytes out(1, static_cast<char>(first));
    if (payload.size() <= 125) {
        out += static_cast<char>(payload.size());
    } else if (payload.size() <= 65535) {
        out += static_cast<char>(126);
        out += static_cast<char>(payload.size() >> 8);
        out += static_cast<char>(payload.size() & 0xFF);
    } else {
        out += static_cast<char>(127);
        for (int i = 7; i >= 0; --i) {
            out += static_cast<char>((payload.size() >> (8 * i)) & 0xFF);
        }
    }
    return out + payload;
}

// The client here is created with an empty URL and is not connected. The tests drive a hand-made
// transport instead: feed() puts bytes straight into its receive buffer, while whatever the client
// writes goes to pair_[0] and is read back from pair_[1].
class WebSocketFrames : public zt::WebSocketClient {
protected:
    void SetUp() override {
        zt::WebSocketClient::SetUp();
        // A limit above 65535 leaves room for legal frames with the eight-byte length, and 70001
        // is then the first refused size.
        ws_ = client("", [](zarno_websocket_spec &s) { s.max_message_bytes = 70000; });
        c_ = record(ws_);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair_), 0);
        transport_.stream.socket = pair_[0];
    }
    void TearDown() override {
        // The transport is a plain member of the fixture, so the buffers that feed() filled are
        // released here by hand.
        zws_buffer_free(&transport_.receiveBuffer);
        zws_buffer_free(&transport_.fragmentBuffer);
        close(pair_[0]);
        close(pair_[1]);
        zt::WebSocketClient::TearDown();
    }

    // Feeds bytes and parses every whole frame; the last result and the error message.
    std::pair<int, std::string> feed(const bytes &in) {
        // The bytes are appended, so an unfinished frame from an earlier call is continued by the
        // next one. A test that wants a fresh start sets receiveBuffer.length to 0 first.
        EXPECT_TRUE(zws_buffer_append(&transport_.receiveBuffer,
                                      reinterpret_cast<const uint8_t *>(in.data()), in.size()));
        zarno_websocket_error error;
        zarno_websocket_error_init(&error);
        int result;
        // A result of 1 means a frame was taken and another may follow. The loop stops on 0 when
        // more bytes are needed, on 2 after a Close frame and on -1 for a refused frame.
        while ((result = zws_process_frame(c_, &transport_, &error)) == 1) {
        }
        // The text is copied before the error is freed, because the returned pair outlives it.
        std::string message = error.message != nullptr ? error.message : "";
        zarno_websocket_error_free(&error);
        return {result, message};
    }

    // One frame written by the client, read from the other end: opcode and unmasked payload.
    std::pair<int, bytes> written() {
        uint8_t head[14];
        EXPECT_EQ(read(pair_[1], head, 2), 2);
        EXPECT_EQ(head[0] & 0xF0, 0x80) << "FIN set, reserved bits clear";
        EXPECT_EQ(head[1] & 0x80, 0x80) << "masked";
        uint64_t length = head[1] & 0x7F;
        // The first two bytes decide how many more belong to the header: codes up to 125 are the
        // length itself, 126 announces two bytes and 127 eight.
        int extra = length == 126 ? 2 : (length == 127 ? 8 : 0);
        if (extra != 0) {
            EXPECT_EQ(read(pair_[1], head + 2, extra), extra);
            // The code 126 or 127 has to be cleared before the big-endian bytes are shifted in:
            // 0x01, 0x2C becomes 1 * 256 + 44 = 300.
            length = 0;
            for (int i = 0; i < extra; ++i) {
                length = (length << 8) | head[2 + i];
            }
        }
        uint8_t key[4];
        EXPECT_EQ(read(pair_[1], key, 4), 4);
        bytes payload(length, '\0');
        size_t got = 0;
        // A stream socket may hand over a large payload in pieces, so reading goes on until
        // `length` bytes are there. On an early end the rest of the payload is not filled from the
        // socket and the caller's comparison shows it.
        while (got < length) {
            const ssize_t n = read(pair_[1], payload.data() + got, length - got);
            if (n <= 0) {
                break;
            }
            got += static_cast<size_t>(n);
        }
        // Masking is an XOR with the four key bytes in turn, so the same step undoes it; byte 5
        // uses key[1].
        for (size_t i = 0; i < length; ++i) {
            payload[i] = static_cast<char>(payload[i] ^ key[i % 4]);
        }
        // Kept aside because the returned payload no longer tells which length form was on the
        // wire.
        last_length_code_ = head[1] & 0x7F;
        return {head[0] & 0x0F, payload};
    }

    ov_value ws_ = ov_value_null();
    zws_client *c_ = nullptr;
    zws_transport transport_{};
    int pair_[2] = {-1, -1};
    int last_length_code_ = 0;
};

TEST_F(WebSocketFrames, RefusedFrames) {
    // Literals that hold NUL bytes carry an explicit size, or they would end at the first NUL. The
    // short-form rows encode 125 (0x007D) and 65535 (0xFFFF) in a longer form than needed. The
    // over-limit row announces 0x11171 = 70001 and brings no payload, so the header alone must be
    // enough to refuse it.
    const struct {
        const char *name;
        bytes in;
        const char *message;
    } rows[] = {
        {"masked", bytes("\x81\x81\x00\x00\x00\x00x", 7), "invalid WebSocket frame received"},
        {"reserved_bit", bytes("\xC1\x01x", 3), "invalid WebSocket frame received"},
        {"short_form_126", bytes("\x81\x7E\x00\x7D", 4) + bytes(125, 'x'),
         "invalid WebSocket frame received"},
        {"short_form_127", bytes("\x82\x7F\x00\x00\x00\x00\x00\x00\xFF\xFF", 10),
         "invalid WebSocket frame received"},
        {"top_bit_127", bytes("\x82\x7F\x80\x00\x00\x00\x00\x01\x00\x00", 10),
         "invalid WebSocket frame received"},
        {"over_message_limit", bytes("\x82\x7F\x00\x00\x00\x00\x00\x01\x11\x71", 10),
         "invalid WebSocket frame received"},
        {"ping_126", frame(0x89, bytes(126, 'p')), "invalid WebSocket frame received"},
        {"ping_without_fin", frame(0x09, "p"), "invalid WebSocket frame received"},
        {"opcode_3", frame(0x83, "x"), "invalid WebSocket frame received"},
        {"opcode_11", frame(0x8B, ""), "invalid WebSocket frame received"},
        {"lone_continuation", frame(0x80, "x"), "invalid WebSocket frame received"},
        {"text_inside_fragments", frame(0x01, "a") + frame(0x81, "b"),
         "invalid WebSocket frame received"},
        {"close_one_byte", frame(0x88, "\x03"), "invalid WebSocket frame received"},
        {"close_bad_reason", frame(0x88, bytes("\x03\xE8\xC3", 3)),
         "invalid WebSocket frame received"},
        {"cut_sequence", frame(0x81, "ab\xC3"), "WebSocket text message is not valid UTF-8"},
        {"surrogate", frame(0x81, "\xED\xA0\x80"), "WebSocket text message is not valid UTF-8"},
        {"overlong_slash", frame(0x81, "\xC0\xAF"), "WebSocket text message is not valid UTF-8"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        transport_.receiveBuffer.length = 0;
        // The row text_inside_fragments leaves a fragmented message open. Without this reset the
        // next row would be judged as part of that message and not for its own fault.
        transport_.fragmentOpcode = 0;
        auto [result, message] = feed(r.in);
        EXPECT_EQ(result, -1);
        EXPECT_EQ(message, r.message);
    }
    // The same invalid bytes in a binary message are accepted.
    transport_.receiveBuffer.length = 0;
    transport_.fragmentOpcode = 0;
    EXPECT_EQ(feed(frame(0x82, "\xC0\xAF\xED\xA0\x80")).first, 0);
    // This is the first event read in the test, so it also shows that the refused rows left no
    // event in front of it.
    ov_value event = next_event(ws_, 0);
    EXPECT_EQ(map_text(event, "type"), "binary");
    EXPECT_EQ(map_integer(event, "size"), 5);
}

TEST_F(WebSocketFrames, IncompleteFramesWaitForMoreBytes) {
    // The frame is 304 bytes: a two-byte head, two length bytes and 300 of payload. The cuts end
    // after the first byte, inside the length, inside the payload and one byte short of the end.
    const bytes whole = frame(0x81, bytes(300, 'x'));
    for (size_t cut : {size_t{1}, size_t{3}, size_t{50}, whole.size() - 1}) {
        transport_.receiveBuffer.length = 0;
        EXPECT_EQ(feed(whole.substr(0, cut)).first, 0) << cut;
    }
    // The buffer is not cleared after the last cut, so this single byte completes the 303 already
    // there. One pending message shows that the partial feeds queued nothing.
    EXPECT_EQ(feed(whole.substr(whole.size() - 1)).first, 0);
    EXPECT_EQ(integer_member(ws_, "PendingMessages"), 1);
}

TEST_F(WebSocketFrames, FragmentsPingsAndTwoFramesInOneRead) {
    EXPECT_EQ(feed(frame(0x01, "alpha ") + frame(0x89, "mid") + frame(0x00, "beta ") +
                   frame(0x80, "gamma") + frame(0x8A, "po"))
                  .first,
              0);
    auto [opcode, payload] = written();
    EXPECT_EQ(opcode, 10);
    EXPECT_EQ(payload, "mid") << "a ping between fragments is answered with its payload";
    ov_value text = next_event(ws_, 0);
    EXPECT_EQ(map_text(text, "text"), "alpha beta gamma");
    ov_value pong = next_event(ws_, 0);
    EXPECT_EQ(map_text(pong, "type"), "pong");
    EXPECT_EQ(map_text(pong, "text"), "po");
    // The joined text and the pong are counted, the answered ping is not: 16 bytes of "alpha beta
    // gamma" plus 2 of "po" make 18.
    EXPECT_EQ(integer_member(ws_, "ReceivedMessages"), 2);
    EXPECT_EQ(integer_member(ws_, "ReceivedBytes"), 18);

    // Parts that together pass the message limit by one byte are refused.
    EXPECT_EQ(feed(frame(0x02, bytes(35000, 'a')) + frame(0x80, bytes(35001, 'b'))).first, -1);
    transport_.receiveBuffer.length = 0;
    // The refused message had already begun with its first part, so its opcode must go before new
    // frames are fed.
    transport_.fragmentOpcode = 0;
    // 125 bytes is the largest payload a control frame may have, the counterpart of the refused
    // ping_126 row.
    EXPECT_EQ(feed(frame(0x89, bytes(125, 'q'))).first, 0);
    EXPECT_EQ(written().second, bytes(125, 'q'));
}

TEST_F(WebSocketFrames, CloseFramesAreEchoedOnce) {
    // The first two payload bytes are the code in network order: 0x0FA0 is 4000.
    EXPECT_EQ(feed(frame(0x88, bytes("\x0F\xA0", 2) + "bye")).first, 2);
    auto [opcode, payload] = written();
    EXPECT_EQ(opcode, 8);
    EXPECT_EQ(payload, bytes("\x0F\xA0", 2) + "bye");
    ov_value closed = next_event(ws_, 0);
    EXPECT_EQ(map_integer(closed, "code"), 4000);
    EXPECT_EQ(map_text(closed, "reason"), "bye");
    EXPECT_EQ(ov_map_get_text(&closed, "clean")->as.logical, 1u);
    EXPECT_EQ(integer_member(ws_, "LastCloseCode"), 4000);

    // An empty Close after our own: code 1000, nothing written back.
    transport_.closeSent = 1;
    EXPECT_EQ(feed(frame(0x88, "")).first, 2);
    EXPECT_EQ(map_integer(next_event(ws_, 0), "code"), 1000);
    uint8_t probe;
    // The echo of the first Close was read in full by written(), so a byte found here could come
    // only from a second reply. MSG_DONTWAIT makes the empty socket return -1 at once instead of
    // blocking.
    EXPECT_EQ(recv(pair_[1], &probe, 1, MSG_DONTWAIT), -1);
}

TEST_F(WebSocketFrames, WrittenFramesUseTheShortestLengthForm) {
    // The lengths sit on both sides of each change of form: 125 and 126, then 65535 and 65536.
    for (size_t length : {size_t{0}, size_t{125}, size_t{126}, size_t{65535}, size_t{65536}}) {
        const bytes payload(length, 'z');
        // The frame is read on another thread because a large one may not fit in the socket's
        // buffer, and the write would then wait for a reader. The join also has to come before
        // last_length_code_ is read, since written() sets it on that thread.
        std::thread reader([&] {
            auto [opcode, got] = written();
            EXPECT_EQ(opcode, 2);
            EXPECT_EQ(got, payload);
        });
        EXPECT_TRUE(zws_send_frame(&transport_, 2, reinterpret_cast<const uint8_t *>(payload.data()),
                                   length, 5000, nullptr));
        reader.join();
        const int expected = length <= 125 ? static_cast<int>(length) : (length <= 65535 ? 126 : 127);
        EXPECT_EQ(last_length_code_, expected) << length;
    }
}

TEST_F(WebSocketFrames, HeaderLists) {
    EXPECT_TRUE(zws_header_contains_token("keep-alive, upgrade"));
    EXPECT_FALSE(zws_header_contains_token("keep-alive"));
    EXPECT_TRUE(zws_protocol_offered("chat, superchat", "superchat"));
    // Subprotocol names are compared with their case, so "Chat" does not match an offered "chat".
    // An empty choice passes when nothing was offered.
    EXPECT_FALSE(zws_protocol_offered("chat", "Chat"));
    EXPECT_FALSE(zws_protocol_offered("", "chat"));
    EXPECT_TRUE(zws_protocol_offered("", ""));
}

}  // namespace
