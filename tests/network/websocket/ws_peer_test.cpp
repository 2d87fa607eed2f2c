// The client against the node ws server (tests/network/peers/ws_peer.mjs) on loopback: every
// sending and receiving method, subprotocols, the upgrade's fields and query, the close
// handshake, drops and reconnection, pings, the queue bounds, flow control and wss.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "network/support/ws_client_support.h"

namespace {

using zt::text_arg;
using zt::ws_outcome;

// The peer is a member, and the test framework builds a new fixture for each test, so no server
// state such as the tallies carries over from one test to the next.
class WebSocketPeer : public zt::WebSocketClient {
protected:
    void SetUp() override {
        zt::WebSocketClient::SetUp();
        ASSERT_TRUE(peer_.ready()) << "node with the ws package is needed (scripts/install-deps.sh)";
    }
    // Creates a client for the path, lets `adjust` change its settings, and connects. `adjust` is
    // a plain function pointer, so a lambda passed here cannot capture. A failed Connect is
    // recorded with EXPECT, since ASSERT cannot be used in a function that returns a value; the
    // test then goes on with an unconnected client.
    ov_value connected(const std::string &path, void (*adjust)(zarno_websocket_spec &) = nullptr) {
        ov_value ws = client(peer_.url(path), [&](zarno_websocket_spec &s) {
            if (adjust != nullptr) {
                adjust(s);
            }
        });
        ws_outcome opened = call(ws, "Connect");
        EXPECT_TRUE(opened.ok) << opened.message;
        return ws;
    }
    // Waits until the member reads `value`, for at most five seconds.
    bool member_reaches(ov_value ws, const char *name, int64_t value) {
        // The counters change on the client's worker, so the value is polled 500 times at 10 ms.
        // The comparison is for equality: a counter that jumps past `value` between two polls
        // makes this run out the full time and return false.
        for (int i = 0; i < 500; ++i) {
            if (integer_member(ws, name) == value) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Waits until the Snapshot entry reads at least `value`, for at most five seconds.
    bool snapshot_reaches(ov_value ws, const char *key, int64_t value) {
        for (int i = 0; i < 500; ++i) {
            // Here "at least" is enough, because the awaited count may grow further between two
            // polls.
            if (map_integer(call(ws, "Snapshot").value, key) >= value) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    zt::ws_node_peer peer_;
};

TEST_F(WebSocketPeer, SendsAndReceivesEveryKind) {
    ov_value ws = connected("/echo", [](zarno_websocket_spec &s) { s.subprotocols = "chat, super"; });
    EXPECT_EQ(text_member(ws, "State"), "open");
    EXPECT_EQ(text_member(ws, "Protocol"), "chat");
    EXPECT_TRUE(call(ws, "Connect").ok) << "Connect on an open client changes nothing";
    ov_value event = next_event(ws);
    EXPECT_EQ(map_text(event, "type"), "connected");
    EXPECT_EQ(map_text(event, "protocol"), "chat");

    ov_value bytes = ov_value_array();
    // The two ends of the byte range and a value in the middle; 255 would come back negative if
    // bytes were treated as signed.
    for (int b : {0, 127, 255}) {
        ASSERT_TRUE(ov_array_append(&bytes, ov_value_integer(b)));
    }
    EXPECT_TRUE(call(ws, "SendBinary", {bytes}).ok);
    EXPECT_TRUE(call(ws, "SendText", {text_arg("héllo")}).ok);
    ov_value object = ov_value_map();
    ASSERT_TRUE(ov_map_set_text(&object, "n", ov_value_integer(5)));
    EXPECT_TRUE(call(ws, "SendJSON", {object}).ok);
    // Valid as a text message but not as JSON, which is what the second ReceiveJSON below needs to
    // fail on.
    EXPECT_TRUE(call(ws, "SendText", {text_arg("not json")}).ok);
    EXPECT_TRUE(call(ws, "Ping", {text_arg("p1")}).ok);

    // ReceiveText skips the binary echo, which stays queued.
    ws_outcome text = call(ws, "ReceiveText", {ov_value_integer(5000)});
    EXPECT_EQ(text_of(text.value), "héllo");
    ws_outcome json = call(ws, "ReceiveJSON", {ov_value_integer(5000)});
    ASSERT_EQ(json.value.kind, OV_VALUE_MAP);
    EXPECT_EQ(map_integer(json.value, "n"), 5);
    // The failed parse still takes the message from the queue, so the later ReceiveText gets
    // "ping:p1" and not this text again.
    ws_outcome bad = call(ws, "ReceiveJSON", {ov_value_integer(5000)});
    EXPECT_EQ(bad.code, "ZWS5005");
    EXPECT_EQ(bad.message.rfind("WebSocket text message is not valid JSON: ", 0), 0u) << bad.message;
    // The binary echo was first to arrive and is read only now, after three texts have been taken
    // from behind it.
    ov_value binary = call(ws, "Receive").value;
    EXPECT_EQ(map_text(binary, "type"), "binary");
    ov_value *data = ov_map_get_text(&binary, "data");
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(ov_array_count(data), 3u);
    EXPECT_EQ(ov_array_at(data, 2)->as.integer, 255);
    ov_value pong = event_of(ws, "pong");
    EXPECT_EQ(map_text(pong, "text"), "p1");
    // The server also reports a received ping as a text, so one Ping yields two events here: the
    // pong and this message.
    EXPECT_EQ(text_of(call(ws, "ReceiveText", {ov_value_integer(5000)}).value), "ping:p1");
    // One binary message, two texts, one JSON text and the ping: pings count as sent messages too.
    EXPECT_EQ(integer_member(ws, "SentMessages"), 5);
    EXPECT_EQ(call(ws, "Receive").value.kind, OV_VALUE_NULL) << "time-out 0 on an empty queue";
    EXPECT_EQ(call(ws, "Wait", {ov_value_integer(20)}).value.as.logical, 0u);

    EXPECT_TRUE(call(ws, "SendText", {text_arg("a")}).ok);
    EXPECT_TRUE(call(ws, "SendText", {text_arg("b")}).ok);
    // Drain returns what is queued at that moment, so both echoes must be in before it is called,
    // or the count of 2 would depend on timing.
    ASSERT_TRUE(member_reaches(ws, "PendingMessages", 2));
    EXPECT_EQ(call(ws, "Wait", {ov_value_integer(5000)}).value.as.logical, 1u);
    // An explicit limit of 0 takes nothing and leaves both messages for the next call, which has
    // no limit argument and returns them together.
    ov_value none = call(ws, "Drain", {ov_value_integer(0)}).value;
    EXPECT_EQ(ov_array_count(&none), 0u);
    ov_value both = call(ws, "Drain").value;
    EXPECT_EQ(ov_array_count(&both), 2u);
    EXPECT_TRUE(call(ws, "Close").ok);
    EXPECT_EQ(text_member(ws, "State"), "closed");
    EXPECT_EQ(call(ws, "SendText", {text_arg("late")}).message, "WebSocket 'ws' is not connected");
}

TEST_F(WebSocketPeer, UpgradeCarriesFieldsQueryAndCredentialsOnce) {
    // The client is created without connecting, because the token, header and query parameter have
    // to be set before the upgrade request goes out.
    ov_value ws = client(peer_.url("/record?x=1"));
    EXPECT_TRUE(call(ws, "SetBearerToken", {text_arg("t0k")}).ok);
    EXPECT_TRUE(call(ws, "SetHeader", {text_arg("X-Trace"), text_arg("a\tb")}).ok);
    EXPECT_TRUE(call(ws, "SetQueryParameter", {text_arg("na me"), text_arg("v&1")}).ok);
    ASSERT_TRUE(call(ws, "Connect").ok);
    ws_outcome first = call(ws, "ReceiveJSON", {ov_value_integer(5000)});
    ASSERT_EQ(first.value.kind, OV_VALUE_MAP) << first.message;
    // The query already in the URL is kept and the new pair is joined with "&". Name and value are
    // percent-encoded: the space becomes %20 and the "&" inside the value %26, so it cannot be
    // taken for a separator.
    EXPECT_EQ(map_text(first.value, "target"), "/record?x=1&na%20me=v%261");
    ov_value *headers = ov_map_get_text(&first.value, "headers");
    ASSERT_NE(headers, nullptr);
    int authorizations = 0;
    std::string trace;
    // The server returns the headers as one flat array of name, value, name, value. Repeated
    // fields therefore stay visible, which an object keyed by name would hide, and the loop steps
    // by two and stops before a name without a value.
    for (uint64_t i = 0; i + 1 < ov_array_count(headers); i += 2) {
        const std::string name = text_of(*ov_array_at(headers, i));
        // The name is matched in any case so that a second Authorization field in another spelling
        // would be counted as well. X-Trace below is matched exactly, which also checks that its
        // spelling reaches the server unchanged.
        if (ov_ascii_iequal(name.c_str(), "authorization")) {
            ++authorizations;
            EXPECT_EQ(text_of(*ov_array_at(headers, i + 1)), "Bearer t0k");
        }
        if (name == "X-Trace") {
            trace = text_of(*ov_array_at(headers, i + 1));
        }
    }
    EXPECT_EQ(authorizations, 1);
    EXPECT_EQ(trace, "a\tb");
    EXPECT_TRUE(call(ws, "Close").ok);
}

TEST_F(WebSocketPeer, CloseHandshakeAndCodes) {
    ov_value ws = connected("/echo");
    EXPECT_TRUE(call(ws, "Close", {ov_value_integer(4000), text_arg("done")}).ok);
    ov_value closed = event_of(ws, "closed");
    EXPECT_EQ(map_integer(closed, "code"), 4000);
    EXPECT_EQ(map_text(closed, "reason"), "done");
    EXPECT_EQ(ov_map_get_text(&closed, "clean")->as.logical, 1u);

    // The same facts are read in two ways for a close begun by the server: from the closed event,
    // and from the members that keep the last code and reason after the event has been taken.
    ov_value by_server = client(peer_.url("/close?code=4001&reason=bye"));
    EXPECT_TRUE(call(by_server, "Connect").ok);
    ov_value server_closed = event_of(by_server, "closed");
    EXPECT_EQ(map_integer(server_closed, "code"), 4001);
    EXPECT_EQ(map_text(server_closed, "reason"), "bye");
    EXPECT_EQ(integer_member(by_server, "LastCloseCode"), 4001);
    EXPECT_EQ(text_member(by_server, "LastCloseReason"), "bye");

    ov_value refused = client(peer_.url("/reject"));
    ws_outcome upgrade = call(refused, "Connect");
    EXPECT_EQ(upgrade.code, "ZWS5003");
    EXPECT_EQ(upgrade.message, "WebSocket upgrade returned HTTP status 403");
    EXPECT_EQ(text_member(refused, "State"), "faulted");
}

// Once a script has read the closed event of a connection the server ended, by a Close frame or
// by dropping TCP, the client is not open: it sends nothing, Connect makes a new connection and
// Close just finishes. The worker tears the connection down a moment after the event, so each
// check runs right after the event and several times over.
TEST_F(WebSocketPeer, AfterTheClosedEventTheClientIsNoLongerOpen) {
    // With `on=end` the server holds the connection until the text "end" arrives, so each round
    // can finish its checks on the open connection first. 1006 is the code reported when TCP ends
    // without a Close frame.
    const struct {
        const char *path;
        int64_t code;
    } ends[] = {{"/close?code=4001&reason=bye%20now&on=end", 4001}, {"/drop?on=end", 1006}};
    for (const auto &end : ends) {
        // One client serves all six rounds, so from the second round on Connect starts from the
        // state that the previous ending left behind.
        ov_value ws = client(peer_.url(end.path));
        for (int round = 0; round < 6; ++round) {
            const std::string where = std::string(end.path) + " round " + std::to_string(round);
            ws_outcome opened = call(ws, "Connect");
            ASSERT_TRUE(opened.ok) << where << ": " << opened.message;
            // Connect also succeeds on a client that is still open and then changes nothing, so
            // its result alone proves little. A new connected event shows that a connection was
            // really made.
            ASSERT_EQ(event_of(ws, "connected").kind, OV_VALUE_MAP) << where << ": a new connection";
            ASSERT_TRUE(call(ws, "SendText", {text_arg("end")}).ok) << where;
            ov_value closed = event_of(ws, "closed");
            ASSERT_EQ(map_integer(closed, "code"), end.code) << where;
            EXPECT_EQ(text_member(ws, "State"), "closed") << where;
            EXPECT_EQ(member(ws, "IsConnected").value.as.logical, 0u) << where;
            ws_outcome late = call(ws, "SendText", {text_arg("late")});
            EXPECT_EQ(late.code, "ZWS5006") << where;
            EXPECT_EQ(late.message, "WebSocket 'ws' is not connected") << where;
            EXPECT_EQ(call(ws, "Ping").code, "ZWS5006") << where;
            // Odd rounds call Close after the server's ending and even rounds go straight on to
            // Connect, so both ways out of the closed state are taken three times.
            if (round % 2 == 1) {
                EXPECT_TRUE(call(ws, "Close").ok) << where;
                EXPECT_EQ(text_member(ws, "State"), "closed") << where;
            }
        }
        // One "end" per round. The refused "late" texts and pings must not be counted.
        EXPECT_EQ(integer_member(ws, "SentMessages"), 6);
    }
}

// Five texts and a Close, twenty times over: the server has every text, in order, before the
// Close frame, and nothing is counted as dropped.
TEST_F(WebSocketPeer, CloseWritesTheQueuedMessagesFirst) {
    constexpr int kRounds = 20;
    for (int round = 0; round < kRounds; ++round) {
        const std::string where = "round " + std::to_string(round);
        // Each round has its own key, so the server keeps the texts of the rounds apart and a loss
        // can be traced to its round.
        ov_value ws = client(peer_.url("/tally?key=r" + std::to_string(round)));
        ASSERT_TRUE(call(ws, "Connect").ok) << where;
        for (int i = 0; i < 5; ++i) {
            ASSERT_TRUE(call(ws, "SendText", {text_arg("m" + std::to_string(i))}).ok) << where;
        }
        ASSERT_TRUE(call(ws, "Close").ok) << where;
        ov_value closed = event_of(ws, "closed");
        EXPECT_EQ(map_integer(closed, "code"), 1000) << where;
        EXPECT_EQ(ov_map_get_text(&closed, "clean")->as.logical, 1u) << where;
        // The three counters together account for all messages: five sent, none waiting and none
        // dropped. The report read below then confirms the same from the server's side.
        EXPECT_EQ(integer_member(ws, "SentMessages"), 5) << where;
        EXPECT_EQ(integer_member(ws, "PendingSends"), 0) << where;
        EXPECT_EQ(integer_member(ws, "DroppedMessages"), 0) << where;
    }
    // The tallies are fetched over a new connection after all rounds have closed, so what is
    // compared is what the server received, not what the client believes it sent.
    ov_value report = connected("/report");
    ws_outcome tallies = call(report, "ReceiveJSON", {ov_value_integer(5000)});
    ASSERT_EQ(tallies.value.kind, OV_VALUE_MAP) << tallies.message;
    int delivered = 0;
    for (int round = 0; round < kRounds; ++round) {
        const std::string key = "r" + std::to_string(round);
        const ov_value *texts = ov_map_get_text(&tallies.value, key.c_str());
        ASSERT_NE(texts, nullptr) << "round " << round;
        // Joining the texts into one string lets a single comparison catch a missing, repeated or
        // reordered message.
        std::string heard;
        for (uint64_t i = 0; i < ov_array_count(texts); ++i) {
            heard += text_of(*ov_array_at(texts, i)) + " ";
        }
        EXPECT_EQ(heard, "m0 m1 m2 m3 m4 ") << "round " << round;
        delivered += heard == "m0 m1 m2 m3 m4 " ? 1 : 0;
    }
    EXPECT_EQ(delivered, kRounds);
}

// A server that sends one message and closes at once, fifty times over: Connect reports the
// connection that opened, and the script reads its whole story.
TEST_F(WebSocketPeer, ConnectReportsAConnectionTheServerEndedAtOnce) {
    constexpr int kRounds = 50;
    // The server says "hello" and closes with 4000 without waiting for anything, so the ending can
    // arrive while Connect is still returning. The repeated rounds give that race many chances to
    // show.
    ov_value ws = client(peer_.url("/close?code=4000&reason=done&say=hello"));
    int opened = 0;
    for (int round = 0; round < kRounds; ++round) {
        ws_outcome connect = call(ws, "Connect");
        EXPECT_TRUE(connect.ok) << "round " << round << ": " << connect.code << " "
                                << connect.message;
        opened += connect.ok ? 1 : 0;
        std::string story;
        // Three events are read per round, as many as the expected story has. An extra event would
        // stay queued and appear at the start of the next round's story.
        for (int i = 0; i < 3; ++i) {
            ov_value event = next_event(ws);
            story += map_text(event, "type");
            if (map_text(event, "type") == "text") {
                story += " " + map_text(event, "text");
            } else if (map_text(event, "type") == "closed") {
                story += " " + std::to_string(map_integer(event, "code")) + " " +
                         map_text(event, "reason");
            }
            story += "; ";
        }
        EXPECT_EQ(story, "connected; text hello; closed 4000 done; ") << "round " << round;
        EXPECT_EQ(text_member(ws, "State"), "closed") << "round " << round;
    }
    EXPECT_EQ(opened, kRounds);
}

TEST_F(WebSocketPeer, DropsReconnectAtTheBaseDelay) {
    ov_value ws = connected("/droplater", [](zarno_websocket_spec &s) {
        s.reconnect = 1;
        s.reconnect_delay_ms = 20;
    });
    // The first loss is read before the loop; the reconnecting events that follow come from this
    // drop and from the later ones, since the server drops the new connections too.
    ov_value lost = event_of(ws, "closed");
    EXPECT_EQ(map_integer(lost, "code"), 1006);
    EXPECT_EQ(ov_map_get_text(&lost, "clean")->as.logical, 0u);
    for (int i = 0; i < 3; ++i) {
        ov_value again = event_of(ws, "reconnecting");
        ASSERT_EQ(again.kind, OV_VALUE_MAP);
        // The attempt number starts again at 1 once a connection has opened, so the delay stays at
        // the base of 20 ms instead of growing to 40 and 60.
        EXPECT_EQ(map_integer(again, "attempt"), 1) << "each connection opened before it dropped";
        EXPECT_EQ(map_integer(again, "delayMs"), 20);
    }
    EXPECT_TRUE(call(ws, "Close").ok);
    EXPECT_EQ(text_member(ws, "State"), "closed");
}

TEST_F(WebSocketPeer, RefusedAttemptsGrowTheDelayUntilTheLimit) {
    // Nothing is expected to listen on this port, so each attempt is refused quickly and the test
    // depends on no server.
    const uint16_t port = zt::free_port();
    ov_value ws = client("ws://127.0.0.1:" + std::to_string(port) + "/", [](zarno_websocket_spec &s) {
        s.reconnect = 1;
        s.reconnect_delay_ms = 5;
        s.max_reconnect_attempts = 3;
    });
    ws_outcome connect = call(ws, "Connect");
    EXPECT_EQ(connect.code, "ZWS5003");
    EXPECT_EQ(connect.message.rfind("cannot connect to WebSocket at 127.0.0.1:", 0), 0u)
        << connect.message;
    EXPECT_EQ(text_member(ws, "State"), "faulted");
    EXPECT_EQ(text_member(ws, "LastError"), connect.message);
    std::vector<int64_t> delays;
    int errors = 0;
    // Connect returns after the last attempt has failed, so the events are already queued and a
    // time-out of 0 is enough. The loop ends at the first result that is not a map, which is the
    // empty queue.
    for (ov_value e = next_event(ws, 0); e.kind == OV_VALUE_MAP; e = next_event(ws, 0)) {
        if (map_text(e, "type") == "reconnecting") {
            delays.push_back(map_integer(e, "delayMs"));
        } else if (map_text(e, "type") == "error") {
            ++errors;
        }
    }
    // The delay is the base times the attempt number: 5, 10 and 15 ms.
    EXPECT_EQ(delays, (std::vector<int64_t>{5, 10, 15}));
    // The first attempt and three retries fail with an error event each, while ReconnectCount
    // below covers the retries alone.
    EXPECT_EQ(errors, 4);
    EXPECT_EQ(integer_member(ws, "ReconnectCount"), 3);

    ov_value once = client("ws://127.0.0.1:" + std::to_string(port) + "/");
    EXPECT_FALSE(call(once, "Connect").ok);
    EXPECT_EQ(integer_member(once, "PendingMessages"), 1) << "one error event";
}

TEST(WebSocketReconnectDelay, GrowsToEightTimesAndCaps) {
    // The rows fit base * min(attempt, 8), held to 60000 ms. Attempt 9 at a base of 1000 stays at
    // 8000; attempt 50 at a base of 20000 would give 160000 and is cut to 60000. A base of 0 gives
    // no delay at any attempt.
    const struct {
        uint32_t base, attempt;
        uint64_t delay;
    } rows[] = {{1000, 1, 1000}, {1000, 2, 2000}, {1000, 8, 8000},  {1000, 9, 8000},
                {20000, 2, 40000}, {20000, 3, 60000}, {20000, 50, 60000}, {0, 4, 0}};
    for (const auto &r : rows) {
        EXPECT_EQ(zws_reconnect_delay(r.base, r.attempt), r.delay) << r.base << " " << r.attempt;
    }
}

TEST_F(WebSocketPeer, PingsBothWaysAndFragments) {
    ov_value ws = connected("/serverping", [](zarno_websocket_spec &s) { s.ping_interval_ms = 50; });
    // The client's pings (every 50 ms) may reach the server before its pong to the server's ping
    // does, on a loaded machine that runs the client's reader late: the pong's report comes
    // after any number of ping reports.
    std::string pong;
    std::string ping;
    // The bound of 100 messages keeps the loop finite if pings go on arriving and the pong report
    // does not.
    for (int i = 0; i < 100 && pong.empty(); ++i) {
        const std::string got = text_of(call(ws, "ReceiveText", {ov_value_integer(5000)}).value);
        if (got == "<none>") {
            break;  // nothing came in time
        }
        (got.rfind("pong:", 0) == 0 ? pong : ping) = got;
    }
    // If the pong report was the first message, no ping has been seen yet, so one more text is
    // awaited.
    if (ping.empty()) {
        ping = text_of(call(ws, "ReceiveText", {ov_value_integer(5000)}).value);
    }
    EXPECT_EQ(pong, "pong:hello");
    ASSERT_EQ(ping.rfind("ping:", 0), 0u) << ping;
    // The ping payload is the sending time. The bound lies in the year 2020, so a small counter or
    // a clock that starts at boot would fall short of it.
    EXPECT_GT(std::stoull(ping.substr(5)), 1600000000000ull) << "wall-clock milliseconds";
    EXPECT_TRUE(call(ws, "Close").ok);

    ov_value fragments = connected("/fragments");
    EXPECT_EQ(text_of(call(fragments, "ReceiveText", {ov_value_integer(5000)}).value),
              "alpha beta gamma");
}

TEST_F(WebSocketPeer, FullEventQueueDropsTheOldest) {
    // Four events arrive, connected, m0, m1 and m2, for two places, so the two oldest go and m1 is
    // the first one left.
    ov_value ws = connected("/burst?n=3", [](zarno_websocket_spec &s) { s.queue_limit = 2; });
    // ReceivedMessages also counts the messages that are dropped later, so it reaches 3 although
    // the queue holds no more than 2.
    ASSERT_TRUE(member_reaches(ws, "ReceivedMessages", 3));
    EXPECT_EQ(integer_member(ws, "DroppedMessages"), 2) << "the connected event and m0";
    EXPECT_EQ(text_of(call(ws, "ReceiveText").value), "m1");
    EXPECT_EQ(text_of(call(ws, "ReceiveText").value), "m2");
    // The queue is empty by now; clearing it again must still succeed.
    EXPECT_TRUE(call(ws, "ClearMessages").ok);
}

TEST_F(WebSocketPeer, TextsKeepNulOnlyUnderFlowControl) {
    ov_value plain = connected("/nul");
    ov_value event = event_of(plain, "text");
    // Without flow control the text ends at its first NUL, while `size` still gives the 3 bytes
    // that were received.
    EXPECT_EQ(map_text(event, "text"), "a");
    EXPECT_EQ(map_integer(event, "size"), 3);
    EXPECT_EQ(text_member(plain, "LastMessage"), "a");

    ov_value flow = client(peer_.url("/nul"));
    zarno_websocket_error error;
    zarno_websocket_error_init(&error);
    // Flow control is switched on before Connect, so it applies from the first message. The error
    // is freed on success as well as on failure, ahead of the ASSERT that may leave the test.
    const bool flowing = zarno_websocket_set_flow_control(&flow, 1 << 27, 1 << 25, false, &error);
    zarno_websocket_error_free(&error);
    ASSERT_TRUE(flowing);
    ASSERT_TRUE(call(flow, "Connect").ok);
    ov_value whole = event_of(flow, "text");
    EXPECT_EQ(map_text(whole, "text"), std::string("a\0b", 3));
    EXPECT_EQ(text_member(flow, "LastMessage"), std::string("a\0b", 3));
    // The way out is checked too: the server's echo returns all three bytes, so the NUL survived
    // both sending and receiving.
    EXPECT_TRUE(call(flow, "SendText", {text_arg(std::string("x\0y", 3))}).ok);
    EXPECT_EQ(map_text(event_of(flow, "text"), "text"), std::string("x\0y", 3));
}

TEST_F(WebSocketPeer, LossyAndReliableFlowControl) {
    auto flow_client = [&](bool reliable) {
        ov_value ws = client(peer_.url("/burst?n=200"), [](zarno_websocket_spec &s) {
            s.max_message_bytes = 1000;
            s.queue_limit = 100;
        });
        // With a queue limit of 100 and messages of up to 1000 bytes this comes to 12800 + 8000 +
        // 524288 = 545088. The budget passed below is 1001 more, one byte above the largest
        // allowed message.
        const uint64_t reserve = 100 * 128 + 1000 * 8 + 524288;
        zarno_websocket_error error;
        zarno_websocket_error_init(&error);
        EXPECT_TRUE(zarno_websocket_set_flow_control(&ws, reserve + 1001, 4096, reliable, &error));
        zarno_websocket_error_free(&error);
        EXPECT_TRUE(call(ws, "Connect").ok);
        return ws;
    };
    // 1001 bytes of budget hold some 250 events of four bytes each, the queue 100 events.
    ov_value lossy = flow_client(false);
    ASSERT_TRUE(member_reaches(lossy, "ReceivedMessages", 200));
    // The connected event and 200 texts make 201 events for 100 places, so 101 are dropped and
    // m100 is the oldest one left.
    EXPECT_EQ(integer_member(lossy, "DroppedMessages"), 101) << "the connected event and m0..m99";
    EXPECT_EQ(text_of(call(lossy, "ReceiveText").value), "m100");

    ov_value reliable = flow_client(true);
    // A wait must have happened before reading starts. Otherwise a fast reader could keep the
    // queue from filling, and the 200 texts would say nothing about holding back the worker.
    EXPECT_TRUE(snapshot_reaches(reliable, "pressureWaits", 1));
    std::vector<std::string> texts;
    while (texts.size() < 200) {
        ov_value text = call(reliable, "ReceiveText", {ov_value_integer(5000)}).value;
        if (text.kind == OV_VALUE_NULL) {
            break;
        }
        texts.push_back(text_of(text));
    }
    // The loop also ends when a text does not come in time, so the size has to be certain before
    // texts[199] is read.
    ASSERT_EQ(texts.size(), 200u);
    EXPECT_EQ(texts[199], "m199");
    EXPECT_EQ(integer_member(reliable, "DroppedMessages"), 0);
    EXPECT_TRUE(call(reliable, "Close").ok);

    // A worker held by a full queue writes nothing; what is queued when the close starts is
    // dropped and counted, and the close still completes over the unread burst.
    ov_value held = flow_client(true);
    // The sends below must find the worker already held, or it might write some of them and the
    // count of three pending sends would vary.
    ASSERT_TRUE(snapshot_reaches(held, "pressureWaits", 1));
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(call(held, "SendText", {text_arg("q")}).ok);
    }
    EXPECT_EQ(integer_member(held, "PendingSends"), 3);
    EXPECT_TRUE(call(held, "Close").ok);
    EXPECT_EQ(integer_member(held, "PendingSends"), 0);
    EXPECT_EQ(integer_member(held, "SentMessages"), 0);
    // These are the three "q" texts. The burst itself adds nothing, since the reliable mode holds
    // the worker back instead of discarding events.
    EXPECT_EQ(integer_member(held, "DroppedMessages"), 3);
    EXPECT_EQ(text_member(held, "State"), "closed");
    EXPECT_EQ(call(held, "SendText", {text_arg("late")}).code, "ZWS5006");
}

TEST_F(WebSocketPeer, FinalizerEndsAnOpenOrReconnectingWorker) {
    ov_value open = connected("/echo");
    ov_value reconnecting = connected("/droplater", [](zarno_websocket_spec &s) {
        s.reconnect = 1;
        // The delay of a minute keeps the worker in its wait between connections while it is
        // released. If the finalizer sat out the delay instead of interrupting it, the test would
        // take that long.
        s.reconnect_delay_ms = 60000;
    });
    ASSERT_EQ(map_text(event_of(reconnecting, "closed"), "type"), "closed");
    // The state has already moved on when the closed event is read, before the reconnecting event
    // has been taken.
    EXPECT_EQ(text_member(reconnecting, "State"), "reconnecting");
    ASSERT_EQ(map_text(event_of(reconnecting, "reconnecting"), "type"), "reconnecting");
    // The references to release are the ones the fixture holds in values_, found by comparing
    // nodes. `open` and `reconnecting` are plain copies of those values, so after this loop they
    // must not be used; inside it their node pointers are compared and not followed.
    for (ov_value &value : values_) {
        if (value.as.node == open.as.node || value.as.node == reconnecting.as.node) {
            ov_value_release(&value);  // the finalizers stop and join both workers now
        }
    }
}

// Has no peer member of its own, because the test needs three servers with different certificates.
class WebSocketTls : public zt::WebSocketClient {
protected:
    void SetUp() override {
        zt::WebSocketClient::SetUp();
        ASSERT_TRUE(zt::certificates().ok);
    }
};

TEST_F(WebSocketTls, VerificationAndClientCertificates) {
    const zt::test_certificates &certs = zt::certificates();
    zt::ws_node_peer server({"--cert", certs.leaf, "--key", certs.leaf_key});
    // Differs from the first server in --client-ca: it asks for a client certificate issued by the
    // test CA.
    zt::ws_node_peer mutual({"--cert", certs.leaf, "--key", certs.leaf_key, "--client-ca", certs.ca});
    zt::ws_node_peer self({"--cert", certs.self, "--key", certs.self_key});
    ASSERT_TRUE(server.ready() && mutual.ready() && self.ready());
    struct row {
        const char *name;
        const zt::ws_node_peer *peer;
        const char *host;
        // Held as std::string, so the pointers taken with c_str() below stay valid as long as the
        // table does.
        std::string ca, server_name, cert, key;
        bool verify;
        const char *code;    // "" when Connect succeeds
        const char *prefix;  // of the message
    };
    const row rows[] = {
        {"ca_file", &server, "localhost", certs.ca, "", "", "", true, "", ""},
        {"ip_literal", &server, "127.0.0.1", certs.ca, "", "", "", true, "", ""},
        {"default_paths", &server, "localhost", "", "", "", "", true, "ZWS5003",
         "WebSocket TLS certificate verification failed: "},
        {"wrong_name", &server, "127.0.0.1", certs.ca, "other.test", "", "", true, "ZWS5003",
         "WebSocket TLS certificate verification failed: "},
        {"unverified_self_signed", &self, "127.0.0.1", "", "", "", "", false, "", ""},
        {"client_certificate", &mutual, "localhost", certs.ca, "", certs.client, certs.client_key,
         true, "", ""},
        {"missing_client_certificate", &mutual, "localhost", certs.ca, "", "", "", true, "ZWS5003",
         ""},
        {"certificate_without_key", &mutual, "localhost", certs.ca, "", certs.client, "", true,
         "ZWS5003", "clientCertificate and clientKey must be supplied together"},
        {"mismatched_pair", &mutual, "localhost", certs.ca, "", certs.client, certs.leaf_key, true,
         "ZWS5003", "WebSocket TLS setup failed for localhost:"},
        {"encrypted_key", &mutual, "localhost", certs.ca, "", certs.client,
         certs.client_key_encrypted, true, "ZWS5003", "WebSocket TLS setup failed for localhost:"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ov_value ws = client(r.peer->url("/echo", true, r.host), [&](zarno_websocket_spec &s) {
            s.tls_client = {r.verify, r.ca.c_str(), r.server_name.c_str(), r.cert.c_str(),
                            r.key.c_str()};
            // No row measures the time-out: loading the system's CA store under the thread
            // sanitizer on a loaded machine took longer than 3 s.
            s.connect_timeout_ms = 60000;
        });
        ws_outcome connect = call(ws, "Connect");
        EXPECT_EQ(connect.code, r.code) << connect.message;
        // rfind with position 0 tests whether the message starts with the prefix, so an empty
        // prefix matches any message.
        EXPECT_EQ(connect.message.rfind(r.prefix, 0), 0u) << connect.message;
        // Where the handshake is expected to succeed, an echo shows that data passes both ways
        // over the encrypted connection and not merely that it opened.
        if (connect.ok) {
            EXPECT_TRUE(call(ws, "SendText", {text_arg("secure")}).ok);
            EXPECT_EQ(text_of(call(ws, "ReceiveText", {ov_value_integer(5000)}).value), "secure");
            EXPECT_TRUE(call(ws, "Close").ok);
        }
    }
}

}  // namespace
