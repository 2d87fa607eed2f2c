// The WebSocket server's built-ins without a client: the option table and its budget rules,
// WSINFO of a fresh server, argument refusals with their codes, WSNEXT's waits, the owner-thread
// rule and closing the server.
#include <thread>

#include "network/ws_server/ws_fixture.h"

namespace {

using zt::integer;
using zt::text;

// Calls the server's built-ins directly and compares each refusal by code and message. start()
// builds a server from an options MAP and keeps it in server_, on() passes a copy of that value as
// the first argument, and call() passes only what it is given, which suits calls without a server.
// No client is ever let in, so a well-formed connection ID still ends in ZSV6005 and WSNEXT finds
// no event.
TEST_F(WsServerTest, DefaultServerReportsItsFixedChargeAddressAndPath) {
    ASSERT_TRUE(start({}).ok);
    EXPECT_GT(port(), 0);
    // Nothing has been buffered for a client yet, so the peak still equals the current charge.
    EXPECT_EQ(info_integer("BufferedBytes"), 54376);
    EXPECT_EQ(info_integer("PeakBufferedBytes"), 54376);
    EXPECT_EQ(info_integer("MaxBufferedBytes"), 8388608);
    EXPECT_EQ(info_integer("DroppedEvents"), 0);
    zt::ws_result info = on("WSINFO", {}, true);
    EXPECT_EQ(member_text(&info.value, "Address"), "127.0.0.1");
    EXPECT_EQ(member_text(&info.value, "Path"), "/relay");
    const char *order[] = {"Port", "Connections", "PendingEvents", "BufferedBytes"};
    // The order of the MAP's entries is part of the result; only the first four are pinned here.
    for (uint64_t i = 0; i < 4; ++i) {
        const ov_map_entry *entry = ov_map_entry_at(&info.value, i);
        EXPECT_EQ(std::string(ov_value_string_data(&entry->key)), order[i]);
    }
    ov_value_release(&info.value);
}

TEST_F(WsServerTest, OptionTableRefusesWhatItDoesNotDocument) {
    struct row {
        const char *what;
        std::vector<std::pair<std::string, ov_value>> options;
    };
    std::vector<row> refused;
    refused.push_back({"message too large for the connection budget",
                       {{"MaxMessageBytes", integer(524288)}}});
    // Shared among 64 slots, 65536 bytes would leave 1024 for each.
    refused.push_back({"slots past the server budget",
                       {{"MaxConnections", integer(64)}, {"MaxBufferedBytes", integer(65536)}}});
    // These are two different MAP keys, but option names match in any letter case, so they name
    // one option.
    refused.push_back({"Port twice", {{"Port", integer(0)}, {"PORT", integer(0)}}});
    refused.push_back({"unknown option", {{"Timeout", integer(5)}}});
    refused.push_back({"path without slash", {{"Path", text("relay")}}});
    refused.push_back({"path with space", {{"Path", text("/re lay")}}});
    refused.push_back({"path with query", {{"Path", text("/relay?x")}}});
    refused.push_back({"NUMBER for an INTEGER", {{"HandshakeTimeoutMs", ov_value_number(5000.0)}}});
    refused.push_back({"below range", {{"HandshakeTimeoutMs", integer(99)}}});
    refused.push_back({"above range", {{"MaxConnections", integer(65)}}});
    refused.push_back({"origin with CR", {{"Origin", text("http://a\r")}}});
    refused.push_back({"subprotocol not a token", {{"Subprotocol", text("a b")}}});
    // The explicit length keeps the NUL and the b; built from a plain literal, the text would end
    // after the a.
    refused.push_back({"text with NUL", {{"Origin", text(std::string("a\0b", 3))}}});
    for (row &r : refused) {
        // The row's values are handed over and released by the call, so a row can be used once.
        // All rows share one code and message, which is why each check prints r.what.
        zt::ws_result result = start(std::move(r.options));
        EXPECT_FALSE(result.ok) << r.what;
        EXPECT_EQ(result.code, "ZSV6002") << r.what;
        EXPECT_EQ(result.message,
                  "Unknown, duplicate, invalid or inconsistent WebSocket server option.");
    }
    // Keys match in any letter case, and a settled set that meets both rules is taken.
    zt::ws_result taken = start({{"maxmessagebytes", integer(1)},
                                 {"MAXCONNECTIONS", integer(1)},
                                 {"MaxConnectionBytes", integer(16384)},
                                 {"MaxBufferedBytes", integer(65536)},
                                 {"path", text("/x")}});
    ASSERT_TRUE(taken.ok) << taken.message;
    EXPECT_EQ(info_integer("BufferedBytes"), 1648 + 1640);

    ov_value many = ov_value_map();
    // One unknown key gives ZSV6002, as above, but 16 of them give ZSV6001: the size of the MAP is
    // judged before its names are looked up.
    for (int i = 0; i < 16; ++i) {
        ASSERT_TRUE(ov_map_set_text(&many, ("K" + std::to_string(i)).c_str(), integer(1)));
    }
    zt::ws_result bounded = call("WSSERVER", {many});
    EXPECT_EQ(bounded.code, "ZSV6001");
    EXPECT_EQ(bounded.message, "WSSERVER expects a bounded MAP of documented options.");
    EXPECT_EQ(call("WSSERVER", {ov_value_map(), ov_value_map()}).message,
              "WSSERVER expects one options MAP.");
}

TEST_F(WsServerTest, ArgumentsAreCheckedWithTheirCodes) {
    ASSERT_TRUE(start({}).ok);
    struct row {
        const char *name;
        std::vector<ov_value> rest;
        const char *code;
        const char *message;
    };
    // No connection exists, so IDs 1 and 7 are valid in form but never found. A row ending in
    // ZSV6005 thus shows that its arguments passed, and one ending in ZSV6001 that they are
    // checked before the connection is looked up.
    std::vector<row> rows;
    rows.push_back({"WSNEXT", {integer(60001)}, "ZSV6001",
                    "WSNEXT timeout must be an INTEGER from 0 through 60000."});
    rows.push_back({"WSINFO", {integer(0)}, "ZSV6001",
                    "WSINFO expects a server and optional connection ID."});
    rows.push_back({"WSINFO", {integer(7)}, "ZSV6005", "Connection is no longer available."});
    rows.push_back({"WSREVOKE", {text("")}, "ZSV6001", "WSREVOKE expects a nonempty identity."});
    rows.push_back({"WSSEND", {text("1")}, "ZSV6001",
                    "A positive INTEGER connection ID is required."});
    rows.push_back({"WSREJECT", {integer(1), integer(402)}, "ZSV6001",
                    "WSREJECT status must be 400, 401, 403, 404 or 429."});
    rows.push_back({"WSREJECT", {integer(1)}, "ZSV6005",
                    "Connection is unavailable for this operation."});
    rows.push_back({"WSAUTHORIZE", {integer(1), text(""), integer(1)}, "ZSV6001",
                    "WSAUTHORIZE expects connection, identity, expiry and optional subprotocol."});
    rows.push_back({"WSAUTHORIZE", {integer(1), text("a"), integer(5), text("a b")}, "ZSV6001",
                    "WSAUTHORIZE expects connection, identity, expiry and optional subprotocol."});
    rows.push_back({"WSAUTHORIZE", {integer(1), text("\xC0\xAF"), integer(5)}, "ZSV6001",
                    "WSAUTHORIZE expects connection, identity, expiry and optional subprotocol."});
    // One second in the past. Connection 1 does not exist either, so ZSV6006 shows that the expiry
    // is judged first.
    rows.push_back({"WSAUTHORIZE", {integer(1), text("a"), integer(in_ms(-1000))}, "ZSV6006",
                    "Authorization expiry is outside the permitted future lifetime."});
    rows.push_back({"WSSENDTEXT", {integer(1), integer(1)}, "ZSV6001",
                    "WSSENDTEXT expects a STRING."});
    // These bytes encode the surrogate U+D800, which UTF-8 does not allow.
    rows.push_back({"WSSENDTEXT", {integer(1), text("\xED\xA0\x80")}, "ZSV6001",
                    "Text must be valid UTF-8 within the message limit."});
    rows.push_back({"WSSENDTEXT", {integer(1), text("hi")}, "ZSV6005",
                    "Connection is unavailable for this operation."});
    // 1005 stands for a missing status and must not be sent in a frame; 2000, in the next row,
    // lies in the range kept for the protocol but has no meaning there.
    rows.push_back({"WSCLOSE", {integer(1), integer(1005)}, "ZSV6001",
                    "Invalid WebSocket close code or UTF-8 reason."});
    rows.push_back({"WSCLOSE", {integer(1), integer(2000)}, "ZSV6001",
                    "Invalid WebSocket close code or UTF-8 reason."});
    // A control frame holds at most 125 bytes and the code takes 2, which leaves 123 for the
    // reason. 124 is refused here, while 123 in the next row gets as far as the connection lookup.
    rows.push_back({"WSCLOSE", {integer(1), integer(4000), text(std::string(124, 'r'))},
                    "ZSV6001", "Invalid WebSocket close code or UTF-8 reason."});
    rows.push_back({"WSCLOSE", {integer(1), integer(4000), text(std::string(123, 'r'))},
                    "ZSV6005", "Connection is unavailable for this operation."});
    for (row &r : rows) {
        zt::ws_result result = on(r.name, std::move(r.rest));
        EXPECT_FALSE(result.ok) << r.name << " " << r.message;
        EXPECT_EQ(result.code, r.code) << r.name << " " << r.message;
        EXPECT_EQ(result.message, r.message) << r.name;
    }
    ov_value array = ov_value_array();
    // The mask keeps each element a valid byte (256 becomes 0), so only the count, one more than
    // 65536, can be the reason for the refusal.
    for (int i = 0; i < 65537; ++i) {
        ASSERT_TRUE(ov_array_append(&array, integer(i & 0xFF)));
    }
    EXPECT_EQ(on("WSSEND", {integer(1), array}).message,
              "WSSEND expects a bounded ARRAY of INTEGER bytes 0 through 255.");

    // Through call() no server is put in front, so the integer stands where the server belongs.
    EXPECT_EQ(call("WSNEXT", {integer(1)}).message, "Expected a WebSocket server resource.");
    EXPECT_EQ(call("WSCLOSE", {integer(1)}).message, "WSCLOSE expects a server resource.");
    EXPECT_EQ(call("WSNOPE", {integer(1)}).message,
              "Invalid WebSocket operation or execution context.");
    // Names match in any letter case but only as a whole: WSSERVERS merely begins with a
    // built-in's name.
    EXPECT_TRUE(zarno_ws_server_is_builtin("wsFlowControl"));
    EXPECT_FALSE(zarno_ws_server_is_builtin("WSSERVERS"));
    zarno_builtin_error pair{nullptr, nullptr};
    // Invoked directly because call() always supplies a result slot, and here it must be null.
    EXPECT_FALSE(zarno_ws_server_builtin_invoke(context_, "WSINFO", &server_, 1, nullptr, &pair));
    EXPECT_STREQ(pair.message, "Output slot required.");
}

TEST_F(WsServerTest, NextWaitsForItsTimeOutOnAnIdleServer) {
    ASSERT_TRUE(start({}).ok);
    zt::ws_result at_once = on("WSNEXT", {}, true);
    EXPECT_TRUE(at_once.ok);
    EXPECT_EQ(at_once.value.kind, OV_VALUE_NULL);
    const auto before = std::chrono::steady_clock::now();
    zt::ws_result waited = on("WSNEXT", {integer(200)}, true);
    const auto spent = std::chrono::steady_clock::now() - before;
    EXPECT_TRUE(waited.ok);
    EXPECT_EQ(waited.value.kind, OV_VALUE_NULL);
    // The bound allows 10 ms for an early wake-up. There is no upper bound, so a slow machine
    // cannot fail the test.
    EXPECT_GE(spent, std::chrono::milliseconds(190));
}

TEST_F(WsServerTest, ServerValueIsRefusedOnAnotherThreadAndAfterClose) {
    ASSERT_TRUE(start({}).ok);
    std::string code;
    // An ASSERT in here leaves only the lambda; code then stays empty and the check after the join
    // fails. The test's thread does nothing but wait in that join, so server_ and code need no
    // lock.
    std::thread other([&] {
        // A task's thread runs its own runtime; the server value reaches it only by mistake.
        ov_status status = OV_STATUS_OK;
        ov_runtime *runtime = ov_runtime_create(nullptr, &status);
        ASSERT_EQ(status, OV_STATUS_OK);
        ov_execution_context *foreign = ov_execution_context_create(runtime, &status);
        ASSERT_EQ(status, OV_STATUS_OK);
        ASSERT_EQ(ov_execution_context_enter(foreign), OV_STATUS_OK);
        ov_value result = ov_value_null();
        zarno_builtin_error pair{nullptr, nullptr};
        EXPECT_FALSE(zarno_ws_server_builtin_invoke(foreign, "WSINFO", &server_, 1, &result, &pair));
        code = pair.code != nullptr ? pair.code : "";
        EXPECT_EQ(ov_execution_context_leave(foreign), OV_STATUS_OK);
        ov_execution_context_destroy(foreign);
        EXPECT_EQ(ov_runtime_destroy(runtime), OV_STATUS_OK);
    });
    other.join();
    EXPECT_EQ(code, "ZSV6004");

    // The port is read first, because WSINFO is refused once the server is closed. The late client
    // then shows that nothing listens there any more.
    const uint16_t bound = port();
    EXPECT_TRUE(on("WSCLOSE", {}).ok);
    zt::ws_result after = on("WSINFO", {});
    EXPECT_EQ(after.code, "ZSV6004");
    EXPECT_EQ(after.message, "WebSocket server is closed or belongs to another runtime/thread.");
    zt::raw_client late(bound);
    EXPECT_FALSE(late.connected());
}

TEST_F(WsServerTest, FlowControlRefusesWhatIsNoFreshClient) {
    // The integer 1 is no client in any of these calls, yet 1023 bytes give ZSV6001 and 4096 give
    // ZSV6002: the sizes and the kind of the mode are checked before the client.
    zt::ws_result bad = call("WSFLOWCONTROL", {integer(1), integer(1023), integer(4096)});
    EXPECT_EQ(bad.code, "ZSV6001");
    EXPECT_EQ(bad.message,
              "WSFLOWCONTROL expects client, bounded receive/send bytes and optional LOGICAL "
              "reliable mode.");
    EXPECT_EQ(call("WSFLOWCONTROL", {integer(1), integer(4096), integer(4096), integer(1)}).code,
              "ZSV6001");
    zt::ws_result refused = call("WSFLOWCONTROL", {integer(1), integer(4096), integer(4096)});
    EXPECT_EQ(refused.code, "ZSV6002");
    EXPECT_EQ(refused.message,
              "Flow control requires a new disconnected client and budgets covering its maximum "
              "message.");
}

}  // namespace
