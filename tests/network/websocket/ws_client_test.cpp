// The WEBSOCKET value without a connection: creation, URL parsing, member reads, the method
// table's argument rules, headers, query parameters, the frozen configuration and the
// refusals of flow control.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "network/support/ws_client_support.h"

namespace {

using zt::text_arg;
using zt::ws_outcome;

// Exercises a WEBSOCKET value through its public calls while reading and setting the client record
// behind it, so no server is needed. Tests create a client through the fixture, call methods or
// read members by name, and compare the outcome's message, code or value. Where a rule depends on
// the connection state or on a counter, the test writes that field of the record directly instead
// of connecting. Such a forced state is put back to closed before the test ends. Error records are
// initialised before use and freed by the test, or handed to ws_taken().
class WebSocketValue : public zt::WebSocketClient {};

// Starts each row from a valid specification and spoils or stretches one setting, so the refusal
// can be traced to it.
TEST_F(WebSocketValue, CreationTable) {
    struct row {
        const char *name;
        const char *url;
        // A plain function pointer is enough, because the lambdas in the table capture nothing.
        void (*adjust)(zarno_websocket_spec &);
        const char *code;  // "" when created
        const char *message;
    };
    // An empty URL is allowed and a null one is not: a client may be created first and given its
    // URL later, unless it is asked to connect at once. Both numeric limits are inclusive, with
    // 268435456 bytes and 100000 queued entries accepted and one more refused. A line break in the
    // subprotocols is refused because the list is meant for a request header.
    const row rows[] = {
        {"no_id", "", [](zarno_websocket_spec &s) { s.id = nullptr; }, "ZWS5001",
         "valid WebSocket specification is required"},
        {"empty_id", "", [](zarno_websocket_spec &s) { s.id = ""; }, "ZWS5001",
         "valid WebSocket specification is required"},
        {"short_record", "", [](zarno_websocket_spec &s) { s.size -= 1; }, "ZWS5001",
         "valid WebSocket specification is required"},
        {"no_url", nullptr, [](zarno_websocket_spec &) {}, "ZWS5001",
         "valid WebSocket specification is required"},
        {"message_0", "", [](zarno_websocket_spec &s) { s.max_message_bytes = 0; }, "ZWS5001",
         "valid WebSocket specification is required"},
        {"message_over", "", [](zarno_websocket_spec &s) { s.max_message_bytes = 268435457; },
         "ZWS5001", "valid WebSocket specification is required"},
        {"message_max", "", [](zarno_websocket_spec &s) { s.max_message_bytes = 268435456; }, "",
         ""},
        {"queue_0", "", [](zarno_websocket_spec &s) { s.queue_limit = 0; }, "ZWS5001",
         "valid WebSocket specification is required"},
        {"queue_over", "", [](zarno_websocket_spec &s) { s.queue_limit = 100001; }, "ZWS5001",
         "valid WebSocket specification is required"},
        {"queue_max", "", [](zarno_websocket_spec &s) { s.queue_limit = 100000; }, "", ""},
        {"subprotocol_crlf", "",
         [](zarno_websocket_spec &s) { s.subprotocols = "chat\r\nX-Evil: 1"; }, "ZWS5001",
         "valid WebSocket specification is required"},
        {"auto_without_url", "", [](zarno_websocket_spec &s) { s.auto_connect = 1; }, "ZWS5002",
         "autoConnect requires a WebSocket URL"},
        {"bad_url", "http://x", [](zarno_websocket_spec &) {}, "ZWS5002",
         "WebSocket URL 'http://x' must begin with ws:// or wss://"},
        {"url_and_auto", "ws://h/", [](zarno_websocket_spec &s) { s.auto_connect = 1; }, "", ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        zarno_websocket_spec spec;
        zarno_websocket_spec_init(&spec);
        spec.id = "ws";
        spec.url = r.url;
        // Runs after the id and URL are set, so a row can take either of them away again.
        r.adjust(spec);
        zarno_websocket_error error;
        zarno_websocket_error_init(&error);
        ov_value value = zarno_websocket_create(context_, &spec, &error);
        keep(value);
        // A refused creation returns the null value, and its kind is the success signal here.
        ws_outcome made = zt::ws_taken(value.kind != OV_VALUE_NULL, &error, value);
        EXPECT_EQ(made.code, r.code);
        EXPECT_EQ(made.message, r.message);
        // An empty expected code stands for success, so this ties the value's kind to the error
        // record.
        EXPECT_EQ(made.ok, r.code[0] == '\0');
    }
    zarno_websocket_spec fresh;
    zarno_websocket_spec_init(&fresh);
    zarno_websocket_error error;
    zarno_websocket_error_init(&error);
    ov_value none = zarno_websocket_create(context_, &fresh, &error);
    EXPECT_EQ(none.kind, OV_VALUE_NULL) << "a specification straight from init has no id";
    zarno_websocket_error_free(&error);
}

// Covers what a new client holds before anyone configures it, and how its members are read.
TEST_F(WebSocketValue, CreatedClientReadsItsDefaults) {
    ov_value ws = client("", [](zarno_websocket_spec &s) {
        // A timeout or delay of 0 in the specification asks for the default, which the checks
        // below show as 10000 and 1000 ms.
        s.connect_timeout_ms = 0;
        s.reconnect_delay_ms = 0;
    });
    zws_client *c = record(ws);
    // Stops here if there is no record, because the next lines read through the pointer.
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->connectTimeout, 10000u);
    EXPECT_EQ(c->ioTimeout, 30000u);
    EXPECT_EQ(c->reconnectDelay, 1000u);
    EXPECT_EQ(text_member(ws, "state"), "closed");
    // Member names match without regard to case: "ID", "isrunning" and "state" all find their
    // property.
    EXPECT_EQ(text_member(ws, "ID"), "ws");
    EXPECT_EQ(member(ws, "isrunning").value.as.logical, 0u);
    ws_outcome unknown = member(ws, "Nope");
    EXPECT_EQ(unknown.message, "WEBSOCKET has no property 'Nope'");
    // This is 2 to the power 63, one more than a signed 64-bit integer can hold. The member is
    // therefore returned as a NUMBER and not wrapped to a negative integer.
    c->reconnectCount = 9223372036854775808ull;
    ws_outcome big = member(ws, "ReconnectCount");
    EXPECT_EQ(big.value.kind, OV_VALUE_NUMBER);
    // Puts the counter back so that the invented value does not outlast this check.
    c->reconnectCount = 0;
    // The client was created with an empty URL, so Connect is refused before any network work.
    ws_outcome connect = call(ws, "Connect");
    EXPECT_EQ(connect.message, "WebSocket 'ws' has no URL");
    EXPECT_EQ(connect.code, "ZWS5002");
}

// Tests the WebSocket URL parser on its own. It has rules of its own and is stricter than the HTTP
// one in places: the scheme has to be lower case and a fragment is refused.
TEST_F(WebSocketValue, UrlTable) {
    struct row {
        const char *url;
        // This pointer also selects the branch in the loop below.
        const char *host;  // nullptr: refused with `message`
        const char *host_header;
        unsigned port;
        const char *target;
        const char *message;
    };
    const row rows[] = {
        {"ws://example.com", "example.com", "example.com", 80, "/", ""},
        {"wss://example.com:443?x=1", "example.com", "example.com", 443, "/?x=1", ""},
        {"ws://[::1]:9000/p", "::1", "[::1]:9000", 9000, "/p", ""},
        {"ws://a:b:81/", "a:b", "a:b:81", 81, "/", ""},
        {"wss://h:80/a?b", "h", "h:80", 80, "/a?b", ""},
        {"ws://h:", nullptr, nullptr, 0, nullptr, "WebSocket URL 'ws://h:' is invalid"},
        {"ws://h:0", nullptr, nullptr, 0, nullptr, "WebSocket URL 'ws://h:0' is invalid"},
        {"ws://h:65536", nullptr, nullptr, 0, nullptr, "WebSocket URL 'ws://h:65536' is invalid"},
        {"ws://h:8a", nullptr, nullptr, 0, nullptr, "WebSocket URL 'ws://h:8a' is invalid"},
        {"ws://[]:1", nullptr, nullptr, 0, nullptr, "WebSocket URL 'ws://[]:1' is invalid"},
        {"ws://[::1]x", nullptr, nullptr, 0, nullptr, "WebSocket URL 'ws://[::1]x' is invalid"},
        {"ws://[::1", nullptr, nullptr, 0, nullptr, "WebSocket URL 'ws://[::1' is invalid"},
        {"ws://:80", nullptr, nullptr, 0, nullptr, "WebSocket URL 'ws://:80' is invalid"},
        {"ws://u@h", nullptr, nullptr, 0, nullptr, "WebSocket URL has an invalid authority"},
        {"ws:///x", nullptr, nullptr, 0, nullptr, "WebSocket URL has an invalid authority"},
        {"WS://h", nullptr, nullptr, 0, nullptr, "WebSocket URL 'WS://h' must begin with ws:// or wss://"},
        {"http://h", nullptr, nullptr, 0, nullptr,
         "WebSocket URL 'http://h' must begin with ws:// or wss://"},
        {"ws://h/#f", nullptr, nullptr, 0, nullptr,
         "WebSocket URL must be a ws:// or wss:// URL without a fragment"},
        {"", nullptr, nullptr, 0, nullptr,
         "WebSocket URL must be a ws:// or wss:// URL without a fragment"},
        {"ws://h/a b", nullptr, nullptr, 0, nullptr, "WebSocket URL 'ws://h/a\\x20b' is invalid"},
        {"ws://h/\r\nX-Injected: 1", nullptr, nullptr, 0, nullptr,
         "WebSocket URL 'ws://h/\\x0D\\x0AX-Injected:\\x201' is invalid"},
        {"ws://h/\x7f", nullptr, nullptr, 0, nullptr, "WebSocket URL 'ws://h/\\x7F' is invalid"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.url);
        zws_url url;
        zarno_websocket_error error;
        zarno_websocket_error_init(&error);
        const bool ok = zws_url_parse(r.url, &url, &error);
        if (r.host != nullptr) {
            // The message is null after a success, so the failure text needs this guard.
            ASSERT_TRUE(ok) << (error.message != nullptr ? error.message : "");
            EXPECT_STREQ(url.host, r.host);
            EXPECT_STREQ(url.hostHeader, r.host_header);
            EXPECT_EQ(url.port, r.port);
            EXPECT_STREQ(url.target, r.target);
            EXPECT_EQ(url.secure, r.url[2] == 's');
            // The parsed strings belong to the caller. They are freed in this branch, where the
            // parse has filled them.
            zws_url_free(&url);
        } else {
            ASSERT_FALSE(ok);
            EXPECT_STREQ(error.message, r.message);
            EXPECT_EQ(error.status, 2u);
            EXPECT_STREQ(error.code, "ZWS5002");
        }
        zarno_websocket_error_free(&error);
    }
    // The slash is escaped because the encoder works on a single component, and the accented
    // letter becomes one escape for each of its two UTF-8 bytes.
    char *encoded = zws_url_encode("a b/~é");
    EXPECT_STREQ(encoded, "a%20b%2F~%C3%A9");
    std::free(encoded);
}

// Sends each bad call to the same client, so a refusal must also leave it usable for the next row.
TEST_F(WebSocketValue, MethodArgumentsAndNames) {
    ov_value ws = client();
    struct row {
        const char *method;
        // The arguments are held by value, and the loop moves them into the call.
        std::vector<ov_value> args;
        const char *message;
    };
    std::vector<row> rows;
    // An argument error names the method as the table spells it, so "setheader" is reported as
    // 'SetHeader'. An unknown method is quoted as it was written.
    rows.push_back({"SetUrl", {ov_value_integer(1)}, "WEBSOCKET method 'SetUrl' received incompatible arguments"});
    rows.push_back({"setheader", {text_arg("a")}, "WEBSOCKET method 'SetHeader' received incompatible arguments"});
    rows.push_back({"SetReconnect", {ov_value_logical(1), ov_value_integer(-1)},
                    "WEBSOCKET method 'SetReconnect' received incompatible arguments"});
    rows.push_back({"ClearHeaders", {ov_value_integer(1)},
                    "WEBSOCKET method 'ClearHeaders' received incompatible arguments"});
    rows.push_back({"Frobnicate", {}, "WEBSOCKET has no method 'Frobnicate'"});
    rows.push_back({"SetSubprotocols", {text_arg("a\nb")},
                    "WEBSOCKET method 'SetSubprotocols' received incompatible arguments"});
    // Basic authentication joins user and password with a colon, so a colon in the user name would
    // move the split.
    rows.push_back({"SetBasicAuth", {text_arg("a:b"), text_arg("p")},
                    "WEBSOCKET method 'SetBasicAuth' received incompatible arguments"});
    rows.push_back({"SetBasicAuth", {text_arg("a"), text_arg("p\x01")},
                    "WEBSOCKET method 'SetBasicAuth' received incompatible arguments"});
    // The handshake writes this header itself, and a second one from the script would conflict
    // with it.
    rows.push_back({"SetHeader", {text_arg("Sec-WebSocket-Protocol"), text_arg("x")},
                    "invalid or reserved WebSocket header 'Sec-WebSocket-Protocol'"});
    rows.push_back({"SetHeader", {text_arg("host"), text_arg("x")},
                    "invalid or reserved WebSocket header 'host'"});
    rows.push_back({"SetHeader", {text_arg("A B"), text_arg("x")},
                    "invalid or reserved WebSocket header 'A B'"});
    rows.push_back({"SetHeader", {text_arg("X-A"), text_arg("x\r\n")},
                    "invalid or reserved WebSocket header 'X-A'"});
    // The explicit length of 3 keeps the zero byte and what follows it. Without it the string
    // would end at "x" and the value would be accepted.
    rows.push_back({"SetHeader", {text_arg("X-A"), text_arg(std::string("x\0y", 3))},
                    "invalid or reserved WebSocket header 'X-A'"});
    rows.push_back({"SetQueryParameter", {text_arg(""), text_arg("v")},
                    "cannot complete WEBSOCKET method 'SetQueryParameter'"});
    // Code 1005 is reserved by the WebSocket protocol for reporting that no code was received, so
    // it must not be sent.
    rows.push_back({"Close", {ov_value_integer(1005)}, "invalid WebSocket close code 1005"});
    rows.push_back({"Close", {ov_value_integer(2000)}, "invalid WebSocket close code 2000"});
    // A control frame carries at most 125 bytes and the close code takes 2 of them, which leaves
    // 123 for the reason.
    rows.push_back({"Close", {ov_value_integer(1000), text_arg(std::string(124, 'r'))},
                    "WebSocket close reason must be valid UTF-8 and at most 123 bytes"});
    rows.push_back({"Close", {ov_value_integer(1000), text_arg("\xC0\xAF")},
                    "WebSocket close reason must be valid UTF-8 and at most 123 bytes"});
    rows.push_back({"SendText", {text_arg("x")}, "WebSocket 'ws' is not connected"});
    // Arguments are checked before the connection state: 126 bytes fail as an argument even though
    // the client is closed. The next row has 125 bytes, passes that check and is then refused as
    // not connected.
    rows.push_back({"Ping", {text_arg(std::string(126, 'p'))},
                    "WEBSOCKET method 'Ping' received incompatible arguments"});
    rows.push_back({"Ping", {text_arg(std::string(125, 'p'))}, "WebSocket 'ws' is not connected"});
    // The reference is not const because the arguments are moved out, so each row can be used
    // once.
    for (row &r : rows) {
        SCOPED_TRACE(r.message);
        ws_outcome result = call(ws, r.method, std::move(r.args));
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.message, r.message);
    }
    // Closing a closed client, and the codes that are allowed, succeed.
    EXPECT_TRUE(call(ws, "Close", {ov_value_integer(3000)}).ok);
    // A reason of exactly 123 bytes is the longest allowed.
    EXPECT_TRUE(call(ws, "Close", {ov_value_integer(1000), text_arg(std::string(123, 'r'))}).ok);
}

TEST_F(WebSocketValue, BinaryBytesAreChecked) {
    ov_value ws = client();
    record(ws)->state = ZWS_OPEN;  // queueing needs an open state; no worker runs
    // One value just above the byte range, one just below it and one of the wrong type.
    for (ov_value bad : {ov_value_integer(256), ov_value_integer(-1), ov_value_string("x")}) {
        ov_value bytes = ov_value_array();
        // A valid byte comes first, so a check that looked only at the first element would miss
        // the bad one.
        ASSERT_TRUE(ov_array_append(&bytes, ov_value_integer(1)));
        ASSERT_TRUE(ov_array_append(&bytes, bad));
        ws_outcome result = call(ws, "SendBinary", {bytes});
        EXPECT_EQ(result.message, "binary WebSocket data must be an ARRAY of integers 0..255");
    }
    // An empty array is a valid message of zero bytes.
    EXPECT_TRUE(call(ws, "SendBinary", {ov_value_array()}).ok);
    // The count is 1, so the empty message was queued and none of the three refused arrays left
    // anything behind.
    EXPECT_EQ(integer_member(ws, "PendingSends"), 1);
    // Undoes the forced state, since this client never had a connection to close.
    record(ws)->state = ZWS_CLOSED;
}

// Follows headers and parameters from the method calls into the record, and from there into the
// exact bytes of the upgrade request.
TEST_F(WebSocketValue, HeadersAndQueryParameters) {
    ov_value ws = client();
    zws_client *c = record(ws);
    EXPECT_TRUE(call(ws, "SetHeader", {text_arg("X-Trace"), text_arg("1")}).ok);
    // Header names match without regard to case. The value is replaced, but the spelling from the
    // first call stays.
    EXPECT_TRUE(call(ws, "SETHEADER", {text_arg("x-trace"), text_arg("2")}).ok);
    ASSERT_EQ(c->headers.count, 1u);
    EXPECT_STREQ(c->headers.items[0].name, "X-Trace");
    EXPECT_STREQ(c->headers.items[0].value, "2");
    EXPECT_EQ(call(ws, "RemoveHeader", {text_arg("X-TRACE")}).value.as.logical, 1u);
    // The return value tells whether something was removed, so a second removal gives 0 and is not
    // an error.
    EXPECT_EQ(call(ws, "RemoveHeader", {text_arg("X-TRACE")}).value.as.logical, 0u);

    // Every way of setting Authorization replaces the one header.
    EXPECT_TRUE(call(ws, "SetBearerToken", {text_arg("tok")}).ok);
    EXPECT_TRUE(call(ws, "SetBasicAuth", {text_arg("user"), text_arg("pa ss")}).ok);
    ASSERT_EQ(c->headers.count, 1u);
    // This is the Base64 form of "user:pa ss". The space needs no escaping because the whole pair
    // is encoded.
    EXPECT_STREQ(c->headers.items[0].value, "Basic dXNlcjpwYSBzcw==");
    EXPECT_TRUE(call(ws, "SetHeader", {text_arg("authorization"), text_arg("Custom x")}).ok);
    ASSERT_EQ(c->headers.count, 1u);
    EXPECT_STREQ(c->headers.items[0].name, "Authorization");
    EXPECT_STREQ(c->headers.items[0].value, "Custom x");
    // The value comes first and the header name second, the reverse of SetHeader.
    EXPECT_TRUE(call(ws, "SetApiKey", {text_arg("k1"), text_arg("X-Key")}).ok);
    EXPECT_TRUE(call(ws, "SetFeedToken", {text_arg("f1")}).ok);
    EXPECT_TRUE(call(ws, "SetCookie", {text_arg("a=b")}).ok);
    ASSERT_EQ(c->headers.count, 4u);
    // Headers keep the order in which they were added, and the request below depends on it.
    EXPECT_STREQ(c->headers.items[1].name, "X-Key");
    EXPECT_STREQ(c->headers.items[2].name, "x-feed-token");
    EXPECT_STREQ(c->headers.items[3].name, "Cookie");

    // Configuration calls chain: they give the receiver back.
    ws_outcome chained = call(ws, "SetQueryParameter", {text_arg("a b"), text_arg("1")});
    // Both values refer to the same node, so this is the receiver itself and not a copy of it.
    EXPECT_EQ(chained.value.as.node, ws.as.node);
    // Adding a name that is already there replaces its value: "1" becomes "2&" and no second "a b"
    // appears.
    EXPECT_TRUE(call(ws, "AddQueryParameter", {text_arg("a b"), text_arg("2&")}).ok);
    EXPECT_TRUE(call(ws, "AddQueryParameter", {text_arg("c"), text_arg("")}).ok);
    ASSERT_EQ(c->queryParameters.count, 2u);
    zws_url url;
    // The URL is parsed separately, so the request is built without the client having one. A null
    // error pointer is accepted here.
    ASSERT_TRUE(zws_url_parse("ws://h:81/p?x=1", &url, nullptr));
    uint64_t length = 0;
    // The URL already has a query, so the parameters are appended with "&", and names and values
    // are percent-encoded: "a b" and "2&" become "a%20b=2%26". The key is passed in, which makes
    // the output predictable.
    char *head = zws_build_upgrade_request(c, &url, "KEY", &length, nullptr);
    ASSERT_NE(head, nullptr);
    // Uses the returned length rather than stopping at a zero byte, so the length is checked along
    // with the text.
    EXPECT_EQ(std::string(head, length),
              "GET /p?x=1&a%20b=2%26&c= HTTP/1.1\r\nHost: h:81\r\nUpgrade: websocket\r\n"
              "Connection: Upgrade\r\nSec-WebSocket-Key: KEY\r\nSec-WebSocket-Version: 13\r\n"
              "Authorization: Custom x\r\nX-Key: k1\r\nx-feed-token: f1\r\nCookie: a=b\r\n\r\n");
    std::free(head);
    zws_url_free(&url);
    EXPECT_EQ(call(ws, "RemoveQueryParameter", {text_arg("c")}).value.as.logical, 1u);
    EXPECT_TRUE(call(ws, "ClearQueryParameters").ok);
    EXPECT_TRUE(call(ws, "ClearHeaders").ok);
    // Adding the two counts lets one comparison show that both lists are empty.
    EXPECT_EQ(c->headers.count + c->queryParameters.count, 0u);
}

// Settings that shape the handshake are locked in the four active states, while the reconnect
// policy may still change.
TEST_F(WebSocketValue, ConfigurationIsFrozenWhileActive) {
    ov_value ws = client("ws://127.0.0.1:1/");
    for (int32_t state : {ZWS_CONNECTING, ZWS_OPEN, ZWS_CLOSING, ZWS_RECONNECTING}) {
        // The state is written directly, so the lock is tested without any connection attempt.
        record(ws)->state = state;
        SCOPED_TRACE(state);
        ws_outcome set = call(ws, "SetUrl", {text_arg("ws://other/")});
        EXPECT_EQ(set.message, "WebSocket connection settings cannot be changed while it is active");
        EXPECT_EQ(call(ws, "SetHeader", {text_arg("X"), text_arg("1")}).code, "ZWS5002");
        // Connect with a URL would change the setting too, so it is refused in the same way.
        EXPECT_EQ(call(ws, "Connect", {text_arg("ws://other/")}).code, "ZWS5002");
        EXPECT_TRUE(call(ws, "SetReconnect", {ov_value_logical(1), ov_value_integer(0)}).ok);
    }
    // A faulted client counts as inactive, and its URL can be changed or, as here, cleared.
    record(ws)->state = ZWS_FAULTED;
    EXPECT_TRUE(call(ws, "SetUrl", {text_arg("")}).ok);
    EXPECT_EQ(text_member(ws, "Url"), "");
    record(ws)->state = ZWS_CLOSED;
    // A delay of 0 given to SetReconnect is stored as 0, unlike a 0 in the specification, which is
    // replaced by the default.
    EXPECT_EQ(record(ws)->reconnectDelay, 0u);
    EXPECT_EQ(member(ws, "Reconnect").value.as.logical, 1u);
}

// Checks first when flow control can be switched on, and then the tighter limits that apply once
// it is.
TEST_F(WebSocketValue, FlowControlLimits) {
    // The value is taken by copy so that its address can be passed on, which also allows a
    // temporary client as the argument.
    auto flow = [&](ov_value ws, uint64_t receive, uint64_t send) {
        zarno_websocket_error error;
        zarno_websocket_error_init(&error);
        const bool ok = zarno_websocket_set_flow_control(&ws, receive, send, true, &error);
        return zt::ws_taken(ok, &error, ov_value_null());
    };
    // Small limits keep the byte budgets below easy to work out by hand.
    auto small = [](zarno_websocket_spec &s) {
        s.max_message_bytes = 1000;
        s.queue_limit = 10;
    };
    // With these limits the reserve is 1280 + 8000 + 524288 = 533568 bytes.
    const uint64_t reserve = 10 * 128 + 1000 * 8 + 524288;
    // The smallest receive budget is the reserve, one full message and one byte more: 534569
    // bytes.
    const uint64_t receive = reserve + 1000 + 1;
    // The smallest send budget is room for two full messages plus 64 bytes: 2064.
    const uint64_t send = 2 * 1000 + 64;
    // One byte under the minimum is refused. Each attempt gets a new client, so no earlier attempt
    // can influence it.
    EXPECT_FALSE(flow(client("", small), receive - 1, send).ok);
    EXPECT_FALSE(flow(client("", small), receive, send - 1).ok);
    EXPECT_FALSE(flow(client("", small), 268435457, send).ok);
    ws_outcome refused = flow(client("", small), receive, 268435457);
    EXPECT_EQ(refused.message,
              "flow control requires a new client, bounded headers and sufficient working/queue "
              "byte budgets");
    ov_value started = client("", small);
    // Marks the client as having been started, which alone makes it too late for flow control even
    // with sufficient budgets.
    record(started)->started = 1;
    EXPECT_FALSE(flow(started, receive, send).ok);
    ov_value many = client("", small);
    // Adding 33 headers works without flow control, but it is one more than flow control allows,
    // so switching it on afterwards is refused.
    for (int i = 0; i < 33; ++i) {
        ASSERT_TRUE(call(many, "SetHeader", {text_arg("X-" + std::to_string(i)), text_arg("v")}).ok);
    }
    EXPECT_FALSE(flow(many, receive, send).ok);
    ov_value not_a_client = ov_value_integer(3);
    zarno_websocket_error untouched;
    zarno_websocket_error_init(&untouched);
    EXPECT_FALSE(zarno_websocket_set_flow_control(&not_a_client, receive, send, true, &untouched));
    // For a value that is not a client the call returns false without filling the error record, so
    // the return value has to be checked and not just the status.
    EXPECT_EQ(untouched.status, 0u);

    ov_value ws = client("", small);
    ASSERT_TRUE(flow(ws, receive, send).ok);
    // Exactly 32 headers fit, and the next new name is refused.
    for (int i = 0; i < 32; ++i) {
        ASSERT_TRUE(call(ws, "SetHeader", {text_arg("X-" + std::to_string(i)), text_arg("v")}).ok);
    }
    EXPECT_EQ(call(ws, "SetHeader", {text_arg("X-33"), text_arg("v")}).message,
              "flow-controlled WebSocket header limit exceeded");
    // "X-0" exists already, so the header count would not grow. The 2049-byte value is what breaks
    // the limit.
    EXPECT_EQ(call(ws, "SetHeader", {text_arg("X-0"), text_arg(std::string(2049, 'v'))}).message,
              "flow-controlled WebSocket header limit exceeded");
    EXPECT_TRUE(call(ws, "ClearHeaders").ok);
    // The stored value has "Bearer " in front, 7 bytes, so 2041 + 7 = 2048 just fits. A token of
    // 2042 bytes makes 2049.
    EXPECT_TRUE(call(ws, "SetBearerToken", {text_arg(std::string(2041, 't'))}).ok);
    EXPECT_EQ(call(ws, "SetBearerToken", {text_arg(std::string(2042, 't'))}).message,
              "flow-controlled WebSocket configuration exceeds its documented limit");
    EXPECT_EQ(call(ws, "SetUrl", {text_arg("ws://h/" + std::string(4090, 'p'))}).message,
              "flow-controlled WebSocket configuration exceeds its documented limit");
    ws_outcome snapshot = call(ws, "Snapshot");
    ASSERT_EQ(snapshot.value.kind, OV_VALUE_MAP);
    // The snapshot reports the reserve worked out above, which ties that formula to the client's
    // own accounting.
    EXPECT_EQ(map_integer(snapshot.value, "receiveReservedBytes"), static_cast<int64_t>(reserve));
    EXPECT_EQ(map_integer(snapshot.value, "sendBudgetBytes"), static_cast<int64_t>(send));
    // Fixes the number of keys, so adding or dropping a snapshot entry has to be matched here.
    EXPECT_EQ(ov_map_count(&snapshot.value), 16u);
}

}  // namespace
