// Frames on an open connection, from a raw client: each protocol fault with its close code,
// fragments, empty and limit-sized messages, pings and pongs, the closing handshake from both
// sides, the timers that end a connection, and the byte budgets under a reader that stops.
#include <sys/socket.h>

#include "network/ws_server/ws_fixture.h"

namespace {

using zt::integer;
using zt::text;

// A close payload starts with a big-endian 16-bit code. The bytes go through uint8_t first because
// plain char may be signed: 0x03 0xE8 gives 3 << 8 | 232 = 1000, while a negative 0xE8 would spoil
// the high byte. A payload under two bytes gives 0, a code that none of these tests expects.
uint16_t close_code(const zt::ws_frame &frame) {
    return frame.payload.size() >= 2
               ? static_cast<uint16_t>((static_cast<uint8_t>(frame.payload[0]) << 8) |
                                       static_cast<uint8_t>(frame.payload[1]))
               : 0;
}

TEST_F(WsServerTest, ProtocolFaultsCloseWithTheirCodes) {
    // The 1024-byte message limit is what the last two rows of the table overstep, each by a
    // single byte.
    ASSERT_TRUE(start({{"MaxMessageBytes", integer(1024)},
                       {"MaxConnectionBytes", integer(16384)}})
                    .ok);
    const std::string big(1025, 'a');
    struct row {
        const char *what;
        std::string bytes;
        uint16_t code;
        const char *reason;
    };
    // In the first byte, 0x80 is the final-fragment bit, 0x40 a reserved bit and the low four bits
    // the opcode: 0x81 is a whole text, 0x01 a text left open, 0x80 alone a last continuation,
    // 0x09 a ping without its final bit. 126 and 127 force a longer length field than the payload
    // needs. The last row sends 1000 + 25 = 1025 bytes, so the limit has to hold for the joined
    // message, not for each fragment.
    const std::vector<row> rows = {
        {"continuation without a message", zt::ws_client_frame(0x80, "x"), 1002, "invalid frame"},
        {"16-bit length holding 100", zt::ws_client_frame(0x81, std::string(100, 'a'), true, 126),
         1002, "invalid frame"},
        {"64-bit length below 65536", zt::ws_client_frame(0x81, "abc", true, 127), 1002,
         "invalid frame"},
        {"unmasked", zt::ws_client_frame(0x81, "hi", false), 1002, "invalid frame"},
        {"reserved bit", zt::ws_client_frame(0xC1, "hi"), 1002, "invalid frame"},
        {"unknown opcode", zt::ws_client_frame(0x83, "hi"), 1002, "invalid frame"},
        {"ping of 126 bytes", zt::ws_client_frame(0x89, std::string(126, 'p')), 1002,
         "invalid frame"},
        {"fragmented ping", zt::ws_client_frame(0x09, "p"), 1002, "invalid frame"},
        {"close code 1005", zt::ws_client_frame(0x88, zt::ws_close_payload(1005, "")), 1002,
         "invalid frame"},
        {"close payload of 1 byte", zt::ws_client_frame(0x88, "\x03"), 1002, "invalid frame"},
        {"text while a message is open",
         zt::ws_client_frame(0x01, "a") + zt::ws_client_frame(0x81, "b"), 1002, "invalid frame"},
        {"overlong encoding", zt::ws_client_frame(0x81, "\xC0\xAF"), 1007, "invalid UTF-8"},
        {"surrogate", zt::ws_client_frame(0x81, "\xED\xA0\x80"), 1007, "invalid UTF-8"},
        {"text cut across fragments",
         zt::ws_client_frame(0x01, "\xE2\x82") + zt::ws_client_frame(0x80, "x"), 1007,
         "invalid UTF-8"},
        {"close reason not UTF-8", zt::ws_client_frame(0x88, zt::ws_close_payload(1000, "\xFF")),
         1007, "invalid UTF-8"},
        {"one byte over the limit", zt::ws_client_frame(0x81, big), 1009, "message too large"},
        {"fragments over the limit",
         zt::ws_client_frame(0x02, std::string(1000, 'a')) +
             zt::ws_client_frame(0x80, std::string(25, 'a')),
         1009, "message too large"},
    };
    // A fault ends its connection, so each row opens a new one on the same server, which has to go
    // on serving after the faults before it.
    for (const row &r : rows) {
        zt::raw_client client(port());
        int64_t id = 0;
        open_raw(client, &id);
        client.send(r.bytes);
        zt::ws_frame frame;
        // This is the first frame after the upgrade, so the close must come without any other
        // frame ahead of it. It asserts because the checks below read the frame's payload.
        ASSERT_TRUE(client.read_frame(&frame, 3000)) << r.what;
        EXPECT_EQ(frame.opcode, 8) << r.what;
        EXPECT_EQ(close_code(frame), r.code) << r.what;
        // The reason text follows the two code bytes, hence the offset of 2.
        EXPECT_EQ(frame.payload.substr(2), r.reason) << r.what;
        // The client sends no closing answer of its own, so the server has to end the TCP
        // connection by itself.
        EXPECT_TRUE(client.closed_within(3000)) << r.what;
        const ov_value *error = next_of("error");
        ASSERT_NE(error, nullptr) << r.what;
        // The application learns the same code and reason that went out on the wire.
        EXPECT_EQ(member_integer(error, "Code"), r.code) << r.what;
        EXPECT_EQ(member_text(error, "Reason"), r.reason) << r.what;
        // The closed event must come directly after the error, since next() takes whatever event
        // is first in line.
        const ov_value *closed = next();
        EXPECT_EQ(member_text(closed, "Event"), "closed") << r.what;
        // A fault is not a clean end, not even in the rows where the faulty frame was itself a
        // close.
        EXPECT_FALSE(member_logical(closed, "Clean")) << r.what;
    }
    // The malformed-request test in the handshake tests expects the same figure after 27 refused
    // connections and under other limits. What is counted here therefore must not grow with
    // connections that have ended; a buffer still charged after its connection closed would raise
    // it.
    EXPECT_EQ(info_integer("BufferedBytes"), 54376);
}

TEST_F(WsServerTest, MessagesArriveWholeAndGoOutAsOneFrame) {
    ASSERT_TRUE(start({}).ok);
    zt::raw_client client(port());
    int64_t id = 0;
    open_raw(client, &id);
    // 65536 is the smallest payload that needs the 64-bit length field, as 16 bits end at 65535,
    // so this message tests that form as well as the size limit.
    const std::string limit(65536, 'L');
    // Everything goes out in one send, so the server has to find the frame borders itself. The
    // ping sits between two fragments, which the protocol allows for control frames, and must
    // neither end nor enter the open message. The two-byte string gets an explicit length because
    // a literal starting with NUL would otherwise become empty.
    client.send(zt::ws_client_frame(0x01, "one ") + zt::ws_client_frame(0x00, "two ") +
                zt::ws_client_frame(0x89, "0123456789") + zt::ws_client_frame(0x80, "three") +
                zt::ws_client_frame(0x81, "") + zt::ws_client_frame(0x82, std::string("\x00\xFF", 2)) +
                zt::ws_client_frame(0x81, limit));
    // The pong carries the ping's payload back. It is the only frame the client has coming at this
    // point, as the messages themselves are answered by events and not by frames.
    zt::ws_frame pong;
    ASSERT_TRUE(client.read_frame(&pong, 3000));
    EXPECT_EQ(pong.opcode, 10);
    EXPECT_EQ(pong.payload, "0123456789");

    const ov_value *joined = next_of("text");
    ASSERT_NE(joined, nullptr);
    EXPECT_EQ(member_text(joined, "Data"), "one two three");
    // Size covers all fragments: 4 + 4 + 5 = 13 bytes, without the ten bytes of the ping.
    EXPECT_EQ(member_integer(joined, "Size"), 13);
    // An empty message is still a message and gets its own event.
    const ov_value *empty = next();
    EXPECT_EQ(member_text(empty, "Data"), "");
    EXPECT_EQ(member_integer(empty, "Size"), 0);
    const ov_value *binary = next();
    EXPECT_EQ(member_text(binary, "Event"), "binary");
    // Binary data arrives as an array with one integer per byte. The bytes count as unsigned, so
    // 0xFF must be 255 and not -1.
    const ov_value *bytes = ov_map_get_text(binary, "Data");
    ASSERT_NE(bytes, nullptr);
    ASSERT_EQ(ov_array_count(bytes), 2u);
    EXPECT_EQ(ov_array_at(bytes, 1)->as.integer, 255);
    EXPECT_EQ(member_integer(next(), "Size"), 65536);

    ov_value array = ov_value_array();
    // The values run from 0 to 255 over and over, so a payload that was shifted or cut would not
    // match at the index checked below.
    for (int i = 0; i < 65536; ++i) {
        ASSERT_TRUE(ov_array_append(&array, integer(i & 0xFF)));
    }
    // The type of the argument picks the frame: an array of integers goes out as binary (opcode
    // 2), WSSENDTEXT as text (opcode 1).
    ASSERT_TRUE(on("WSSEND", {integer(id), array}).ok);
    ASSERT_TRUE(on("WSSENDTEXT", {integer(id), text("h\xC3\xA9")}).ok);
    zt::ws_frame frame;
    ASSERT_TRUE(client.read_frame(&frame, 3000));
    EXPECT_EQ(frame.opcode, 2);
    EXPECT_TRUE(frame.fin);
    ASSERT_EQ(frame.payload.size(), 65536u);
    // 257 & 0xFF is 1, so this byte lies in the second run of values, past the first 256.
    EXPECT_EQ(static_cast<uint8_t>(frame.payload[257]), 1);
    ASSERT_TRUE(client.read_frame(&frame, 3000));
    EXPECT_EQ(frame.opcode, 1);
    EXPECT_EQ(frame.payload, "h\xC3\xA9");
    // Messages are counted, not frames: the three fragments count once, then come the empty, the
    // binary and the limit-sized message. The ping is left out.
    EXPECT_EQ(info_integer("ReceivedMessages"), 4);
    // The client has already read both frames and the count is still 2, so it is a running total
    // and not the current depth of the queue. The pong is not part of it.
    EXPECT_EQ(info_integer("QueuedMessages"), 2);
    // The text has two characters but three bytes, and bytes are what is counted. Frame headers
    // are not included.
    EXPECT_EQ(info_integer("QueuedBytes"), 65536 + 3);

    // The peer closes: its code and reason are echoed and the close is clean.
    client.send(zt::ws_client_frame(0x88, zt::ws_close_payload(1000, "bye")));
    ASSERT_TRUE(client.read_frame(&frame, 3000));
    EXPECT_EQ(frame.opcode, 8);
    EXPECT_EQ(frame.payload, zt::ws_close_payload(1000, "bye"));
    // With code 1000 from the peer no error event comes first; closed is the very next event.
    const ov_value *closed = next();
    EXPECT_EQ(member_text(closed, "Event"), "closed");
    EXPECT_EQ(member_integer(closed, "Code"), 1000);
    EXPECT_EQ(member_text(closed, "Reason"), "bye");
    EXPECT_TRUE(member_logical(closed, "Clean"));
    // Once the closed event is out, the id no longer names a connection and a query for it fails.
    EXPECT_EQ(on("WSINFO", {integer(id)}).message, "Connection is no longer available.");
}

TEST_F(WsServerTest, ApplicationCloseWaitsForThePeersAnswer) {
    ASSERT_TRUE(start({}).ok);
    zt::raw_client client(port());
    int64_t id = 0;
    open_raw(client, &id);
    // A control frame holds at most 125 bytes of payload, and the code takes two, so 123 bytes is
    // the longest reason that fits.
    ASSERT_TRUE(on("WSCLOSE", {integer(id), integer(4000), text(std::string(123, 'r'))}).ok);
    // The second close succeeds but changes nothing: the frame read below still carries 4000, not
    // 1000.
    EXPECT_TRUE(on("WSCLOSE", {integer(id), integer(1000)}).ok);  // already closing
    // From the moment the close is requested, new messages are refused, even though the peer has
    // not answered yet.
    EXPECT_EQ(on("WSSENDTEXT", {integer(id), text("late")}).code, "ZSV6005");
    zt::ws_frame frame;
    ASSERT_TRUE(client.read_frame(&frame, 3000));
    EXPECT_EQ(close_code(frame), 4000);
    EXPECT_EQ(frame.payload.size(), 125u);
    // The peer's answer completes the closing handshake, which is what makes the closed event
    // below a clean one.
    client.send(zt::ws_client_frame(0x88, zt::ws_close_payload(4000, "")));
    // An error event and a clean close do not exclude each other: code 4000 is reported as an
    // error although both sides finished the handshake. The peer's close with 1000 in the test
    // above brings no such event.
    const ov_value *error = next_of("error");
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(member_integer(error, "Code"), 4000);
    const ov_value *closed = next();
    EXPECT_EQ(member_text(closed, "Event"), "closed");
    EXPECT_TRUE(member_logical(closed, "Clean"));
}

TEST_F(WsServerTest, TimersEndConnections) {
    // The first ping is due after 150 ms and its pong 200 ms later, so an unanswered ping ends the
    // connection at about 350 ms. An authorisation of 250 ms runs out before that, and the idle
    // time of 100 seconds is far from both, so each row meets just its own timer.
    ASSERT_TRUE(start({{"PingIntervalMs", integer(150)},
                       {"PingTimeoutMs", integer(200)},
                       {"IdleTimeoutMs", integer(100000)}})
                    .ok);
    struct row {
        const char *what;
        int64_t lifetime_ms;
        uint16_t code;
        const char *reason;
        bool error_event;
    };
    // A client that never answers pings; an authorisation that runs out.
    const std::vector<row> rows = {
        {"pong timeout", 60000, 1001, "pong timeout", false},
        {"expiry", 250, 1008, "authorization expired", true},
    };
    for (const row &r : rows) {
        zt::raw_client client(port());
        // The upgrade is done by hand here because each row has to choose its own lifetime in
        // WSAUTHORIZE.
        client.send(zt::ws_upgrade_request());
        const ov_value *request = next_of("request");
        ASSERT_NE(request, nullptr);
        const int64_t id = member_integer(request, "ConnectionId");
        ASSERT_TRUE(
            on("WSAUTHORIZE", {integer(id), text("t"), integer(in_ms(r.lifetime_ms))}).ok);
        // The 101 head has to be read off the socket first, so that the reads below start at a
        // frame.
        ASSERT_NE(client.read_head(3000), "");
        zt::ws_frame frame;
        // Pings may arrive before the close in either row. They are skipped and deliberately left
        // unanswered.
        do {
            ASSERT_TRUE(client.read_frame(&frame, 3000)) << r.what;
        } while (frame.opcode == 9);
        EXPECT_EQ(close_code(frame), r.code) << r.what;
        EXPECT_EQ(frame.payload.substr(2), r.reason) << r.what;
        // A pong timeout is looked up in its closed event and an expiry in its error event. The
        // client never answers the close frame, so the server has to finish alone, and the wait is
        // longer than the one for frames.
        const ov_value *event = next_of(r.error_event ? "error" : "closed", 5000);
        ASSERT_NE(event, nullptr) << r.what;
        EXPECT_EQ(member_text(event, "Reason"), r.reason);
    }
    // With pings turned off, idle time is the only one of these three timers left to end the
    // connection, and the first frame the client reads has to be the close.
    ASSERT_TRUE(start({{"PingIntervalMs", integer(0)}, {"IdleTimeoutMs", integer(200)}}).ok);
    zt::raw_client idle(port());
    int64_t id = 0;
    open_raw(idle, &id);
    zt::ws_frame frame;
    ASSERT_TRUE(idle.read_frame(&frame, 3000));
    EXPECT_EQ(close_code(frame), 1001);
    EXPECT_EQ(frame.payload.substr(2), "idle timeout");
}

// The peer answers the ping at once, but the server reads nothing while the event queue is
// full: the pong waits in the socket past its deadline, and so do the peer's bytes past the
// idle time, and the connection stays open, since the slowness is the server's (here its
// application's), not the peer's.
TEST_F(WsServerTest, PongTheServerHasNotYetReadIsNotLate) {
    // One message fills the event queue. The pong falls due about 150 + 100 = 250 ms after opening
    // and the idle time ends at 400 ms.
    ASSERT_TRUE(start({{"MaxEvents", integer(1)},
                       {"PingIntervalMs", integer(150)},
                       {"PingTimeoutMs", integer(100)},
                       {"IdleTimeoutMs", integer(400)}})
                    .ok);
    zt::raw_client client(port());
    int64_t id = 0;
    open_raw(client, &id);
    client.send(zt::ws_client_frame(0x81, "fills the queue"));
    zt::ws_frame ping;
    ASSERT_TRUE(client.read_frame(&ping, 3000));
    ASSERT_EQ(ping.opcode, 9);
    // The pong echoes the ping's payload and shares one send with a second message, so both wait
    // in the socket behind the full queue.
    client.send(zt::ws_client_frame(0x8A, ping.payload) + zt::ws_client_frame(0x81, "after"));
    zt::ws_frame none;
    // Counted from the ping at about 150 ms, 500 ms of silence reach past both the pong's deadline
    // and the idle time. A close sent for either would show up here as a frame.
    EXPECT_FALSE(client.read_frame(&none, 500)) << "opcode " << int(none.opcode) << ": "
                                                 << none.payload;
    // Taking the first event makes room, and only then can the server read on to the pong and the
    // second message.
    EXPECT_EQ(member_text(next(), "Data"), "fills the queue");
    EXPECT_EQ(member_text(next(), "Data"), "after");
    zt::ws_result info = on("WSINFO", {integer(id)}, true);
    EXPECT_EQ(member_text(&info.value, "State"), "open");
    ov_value_release(&info.value);
}

TEST_F(WsServerTest, RevokeClosesEveryConnectionOfTheIdentity) {
    ASSERT_TRUE(start({}).ok);
    zt::raw_client first(port());
    zt::raw_client second(port());
    zt::raw_client other(port());
    int64_t ids[3] = {};
    open_raw(first, &ids[0], "shared");
    open_raw(second, &ids[1], "shared");
    open_raw(other, &ids[2], "someone");
    zt::ws_result revoked = on("WSREVOKE", {text("shared")}, true);
    ASSERT_TRUE(revoked.ok);
    // The result is the number of connections that were closed, here the two that share the
    // identity.
    EXPECT_EQ(revoked.value.as.integer, 2);
    for (zt::raw_client *client : {&first, &second}) {
        zt::ws_frame frame;
        ASSERT_TRUE(client->read_frame(&frame, 3000));
        EXPECT_EQ(close_code(frame), 1008);
        EXPECT_EQ(frame.payload.substr(2), "authorization revoked");
        // Both peers answer the close, so their closing handshakes can finish and the closed
        // events below can follow.
        client->send(zt::ws_client_frame(0x88, zt::ws_close_payload(1008, "")));
    }
    // The order in which the two connections report is left open, but each error must be followed
    // directly by a closed event.
    for (int i = 0; i < 2; ++i) {
        const ov_value *error = next_of("error");
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(member_text(error, "Reason"), "authorization revoked");
        EXPECT_EQ(member_text(next(), "Event"), "closed");
    }
    // The connection with the other identity must still take messages after the revocation has run
    // its course.
    EXPECT_TRUE(on("WSSENDTEXT", {integer(ids[2]), text("still here")}).ok);
}

TEST_F(WsServerTest, FullEventQueueHoldsMessagesBackInOrder) {
    ASSERT_TRUE(start({{"MaxEvents", integer(1)}}).ok);
    zt::raw_client client(port());
    int64_t id = 0;
    open_raw(client, &id);
    std::string burst;
    for (int i = 0; i < 6; ++i) {
        burst += zt::ws_client_frame(0x81, "m" + std::to_string(i));
    }
    client.send(burst);
    // The pause gives the server time to take the first message and meet the full queue; without
    // it the counter below could be read too early.
    ov_platform_sleep_ms(100);
    EXPECT_GT(info_integer("PressureCount"), 0);
    // Each next() frees the single place in the queue for the message after it. Comparing the text
    // of all six shows that none is lost, repeated or overtaken.
    for (int i = 0; i < 6; ++i) {
        const ov_value *event = next();
        EXPECT_EQ(member_text(event, "Data"), "m" + std::to_string(i));
    }
}

TEST_F(WsServerTest, ReaderThatStopsFillsTheBudgetNotTheMemory) {
    // The budgets lie well above what the kernel's buffers on both ends of a loopback
    // connection can take (a few MiB): with a smaller budget the server could hand its whole
    // queue to the kernel between the refusal and WSINFO, and the queue would look empty.
    // A client that never reads never answers a ping either, and says nothing: neither the ping
    // nor the idle time-out may end it while a loaded machine fills the budget slowly.
    ASSERT_TRUE(start({{"MaxConnections", integer(2)},
                       {"MaxConnectionBytes", integer(32000000)},
                       {"MaxBufferedBytes", integer(40000000)},
                       {"MaxEvents", integer(4096)},
                       {"PingIntervalMs", integer(0)},
                       {"IdleTimeoutMs", integer(3600000)}})
                    .ok);
    zt::raw_client client(port());
    int64_t id = 0;
    open_raw(client, &id);
    const std::string chunk(16000, 'x');
    int refused = 0;
    // The loop has room for 8000 * 16000 = 128,000,000 bytes, four times the connection's budget,
    // which about 2000 chunks fill. Running to the end without a refusal therefore means that the
    // budget does not hold.
    for (int i = 0; i < 8000 && refused == 0; ++i) {
        zt::ws_result sent = on("WSSENDTEXT", {integer(id), text(chunk)});
        // A full budget fails this one call and no more: the connection stays, which is why WSINFO
        // can still be asked about it below.
        if (!sent.ok) {
            EXPECT_EQ(sent.code, "ZSV6007");
            EXPECT_EQ(sent.message, "Server buffer budget is full; retry after peer/event progress.");
            ++refused;
        }
        if (i % 16 == 0) {
            ov_platform_sleep_ms(1);
        }
    }
    EXPECT_EQ(refused, 1);
    // The peak is held against the budget of the whole server, and the connection's own share
    // below against the smaller 32,000,000.
    EXPECT_LE(info_integer("PeakBufferedBytes"), 40000000);
    EXPECT_GT(info_integer("PressureCount"), 0);
    zt::ws_result info = on("WSINFO", {integer(id)}, true);
    EXPECT_LE(member_integer(&info.value, "BufferedBytes"), 32000000);
    EXPECT_GT(member_integer(&info.value, "QueuedSendBytes"), 0);
    ov_value_release(&info.value);
}

// A peer that stops reading gets some of a burst: a close written behind the burst, and a
// revocation, which drops what is still queued at once, both end after the linger, and every
// message is either on the wire, whole, or counted in DroppedMessages.
TEST_F(WsServerTest, MessagesNeverWrittenAreCounted) {
    constexpr int kMessages = 12;
    const std::string big(1 << 20, 'w');
    for (const char *ending : {"WSCLOSE", "WSREVOKE"}) {
        SCOPED_TRACE(ending);
        // The budgets leave room for the whole burst: twelve messages of 1 MiB stay under the 16
        // MiB of the connection, so each send below must succeed and a missing message cannot be
        // blamed on a refusal.
        ASSERT_TRUE(start({{"MaxMessageBytes", integer(1 << 20)},
                           {"MaxConnectionBytes", integer(16 << 20)},
                           {"MaxBufferedBytes", integer(32 << 20)}})
                        .ok);
        zt::raw_client client(port());
        // A fixed receive buffer keeps the kernel from taking the whole burst.
        const int small = 65536;
        ASSERT_EQ(setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
        int64_t id = 0;
        open_raw(client, &id, "reader");
        for (int i = 0; i < kMessages; ++i) {
            ASSERT_TRUE(on("WSSENDTEXT", {integer(id), text(big)}).ok) << i;
        }
        // WSCLOSE names the connection by its id, WSREVOKE by the identity given when it was
        // opened.
        if (std::string(ending) == "WSCLOSE") {
            ASSERT_TRUE(on("WSCLOSE", {integer(id), integer(1000), text("bye")}).ok);
        } else {
            ASSERT_TRUE(on("WSREVOKE", {text("reader")}).ok);
        }
        // The client reads nothing until this event has come, so it cannot have answered the
        // close, and the end is not a clean one.
        const ov_value *closed = next_of("closed", 5000);
        ASSERT_NE(closed, nullptr);
        EXPECT_FALSE(member_logical(closed, "Clean"));
        // The count is taken after the closed event, when nothing more can be written to this
        // connection.
        const int64_t dropped = info_integer("DroppedMessages");
        EXPECT_GT(dropped, 0);
        int whole = 0;
        zt::ws_frame frame;
        // What the kernel had already taken can still be read after the end. The loop stops at a
        // close frame or when no further whole frame comes.
        while (client.read_frame(&frame, 3000) && frame.opcode == 1) {
            ASSERT_EQ(frame.payload.size(), big.size());
            ++whole;
        }
        // Each message has to be on exactly one side: with 3 whole frames on the wire, 9 must be
        // counted as dropped. One that was cut off midway belongs to the dropped ones, or the sum
        // would fall short of 12.
        EXPECT_EQ(whole + dropped, kMessages) << whole << " whole on the wire";
    }
}

TEST_F(WsServerTest, ClosingTheServerTellsOpenClients) {
    ASSERT_TRUE(start({}).ok);
    zt::raw_client client(port());
    int64_t id = 0;
    open_raw(client, &id);
    // Without an id, WSCLOSE stops the server itself rather than one connection.
    ASSERT_TRUE(on("WSCLOSE", {}).ok);
    zt::ws_frame frame;
    ASSERT_TRUE(client.read_frame(&frame, 3000));
    EXPECT_EQ(close_code(frame), 1001);
    EXPECT_EQ(frame.payload.substr(2), "server stopped");
    // The client sends no closing answer, and the server must end the connection all the same.
    EXPECT_TRUE(client.closed_within(3000));
}

}  // namespace
