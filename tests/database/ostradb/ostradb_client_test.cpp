// The OstraDB client against the loopback peer: defaults and limits, frames and their bounds,
// reconnecting after a broken frame, the mapping of server errors, database names and TLS.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <climits>
#include <filesystem>
#include <string>

#include "database/ostradb/ostradb_client.h"
#include "database/support/ostradb_peer.h"
#include "database/support/test_pki.h"
#include "runtime/support/entered_runtime.h"

namespace {

// Drives the client through its C interface against a local peer that records the requests it gets
// and can be told to send a scripted reply. Tests start from config, a small valid set of
// settings, and change the fields they are about. They then look at the error, at whether the
// connection is still open and at what reached the peer. A client stored in client_ is destroyed
// by TearDown, while one held in a local variable is destroyed by its own test. The TLS fixture
// adds certificates in a temporary folder.
class OstraClient : public EnteredRuntime {
protected:
    void SetUp() override {
        EnteredRuntime::SetUp();
        zarno_database_error_init(&error_);
    }
    void TearDown() override {
        zarno_ostradb_client_destroy(client_);
        zarno_database_error_free(&error_);
        EnteredRuntime::TearDown();
    }

    // The struct holds plain pointers, and the strings set here are literals, so they outlive a
    // client made from it. The quote in the password forces the login request to use JSON
    // escaping, and the 1024-byte maximum keeps the size tests small.
    zarno_ostradb_client_config config(uint16_t port) {
        zarno_ostradb_client_config c = {};
        c.host = "127.0.0.1";
        c.port = port;
        c.username = "app";
        c.password = "s3cret\"pw";
        c.max_message_bytes = 1024;
        c.query_timeout_ms = 2000;
        return c;
    }

    // One exchange; the response is released. False with error_ filled.
    bool request(const std::string &text) {
        ov_value result = ov_value_null();
        const bool ok = zarno_ostradb_client_request(client_, text.c_str(), &result, &error_);
        ov_value_release(&result);
        return ok;
    }

    std::string message() const { return error_.message != nullptr ? error_.message : ""; }

    zarno_database_error error_;
    zarno_ostradb_client *client_ = nullptr;
};

TEST_F(OstraClient, DefaultsAndLimits) {
    struct port_case {
        const char *endpoint;
        uint8_t tls;
        uint16_t port;
    };
    // Port 0 asks for the default, which depends on endpoint and TLS: 9191 and 9192 for server,
    // 9292 and 9293 for router. A null endpoint means server. "ROUTER" is matched without regard
    // to case, yet reported back as it was written.
    for (const port_case &c : {port_case{nullptr, 0, 9191}, port_case{"server", 1, 9192},
                               port_case{"router", 0, 9292}, port_case{"ROUTER", 1, 9293}}) {
        zarno_ostradb_client_config cfg = config(0);
        cfg.endpoint = c.endpoint;
        cfg.tls = c.tls;
        // Zero is accepted as a request for the default size, whereas 1023 is refused further
        // down.
        cfg.max_message_bytes = 0;
        zarno_ostradb_client *client = zarno_ostradb_client_create(&cfg, &error_);
        ASSERT_NE(client, nullptr) << message();
        EXPECT_EQ(zarno_ostradb_client_port(client), c.port);
        EXPECT_STREQ(zarno_ostradb_client_endpoint(client), c.endpoint ? c.endpoint : "server");
        EXPECT_STREQ(zarno_ostradb_client_database(client), "default");
        // Creating a client does not connect it, which is why this test needs no peer.
        EXPECT_FALSE(zarno_ostradb_client_is_open(client));
        zarno_ostradb_client_destroy(client);
    }
    zarno_ostradb_client_config cfg = config(0);
    cfg.endpoint = "proxy";
    EXPECT_EQ(zarno_ostradb_client_create(&cfg, &error_), nullptr);
    EXPECT_STREQ(error_.code, "ZDB4003");
    cfg = config(0);
    cfg.host = "";
    EXPECT_EQ(zarno_ostradb_client_create(&cfg, &error_), nullptr);
    EXPECT_STREQ(error_.code, "ZDB4001");
    // Both ends are inclusive: 1024 and 268435456 are accepted, one less and one more are refused.
    // A refused configuration yields null, so destroy is called with null in those two rounds.
    for (uint32_t bytes : {1024u, 268435456u, 1023u, 268435457u}) {
        cfg = config(0);
        cfg.max_message_bytes = bytes;
        zarno_ostradb_client *client = zarno_ostradb_client_create(&cfg, &error_);
        const bool valid = bytes == 1024u || bytes == 268435456u;
        EXPECT_EQ(client != nullptr, valid) << bytes;
        if (!valid) {
            EXPECT_STREQ(error_.code, "ZDB4003");
        }
        zarno_ostradb_client_destroy(client);
    }
}

TEST_F(OstraClient, RequestSizeEdgeAndBrokenFramesReconnect) {
    // The user name and password must equal those in config, or the login would be refused.
    ostradb_peer peer("app", "s3cret\"pw");
    zarno_ostradb_client_config cfg = config(peer.port());
    client_ = zarno_ostradb_client_create(&cfg, &error_);
    ASSERT_NE(client_, nullptr);
    ASSERT_TRUE(zarno_ostradb_client_open(client_, &error_)) << message();
    ASSERT_TRUE(zarno_ostradb_client_open(client_, &error_));  // already open: nothing sent
    EXPECT_EQ(peer.requests().size(), 2u);                     // login and "USE default;"
    EXPECT_EQ(peer.requests()[0],
              "{\"action\":\"login\",\"username\":\"app\",\"password\":\"s3cret\\\"pw\"}");
    EXPECT_EQ(peer.requests()[1], "{\"action\":\"sql\",\"sql\":\"USE default;\"}");

    // Exactly max_message_bytes goes out; one more is refused before anything is sent.
    const std::string head = "{\"action\":\"ping\",\"pad\":\"";
    // The head is 24 characters long and the closing quote and brace take 2, which leaves 998 for
    // the padding: 24 + 998 + 2 = 1024.
    const std::string exact = head + std::string(1024 - head.size() - 2, 'x') + "\"}";
    ASSERT_EQ(exact.size(), 1024u);
    EXPECT_TRUE(request(exact)) << message();
    // A trailing space is still valid JSON, so size is the only ground for the refusal. The
    // connection can stay open because no part of the frame went out.
    EXPECT_FALSE(request(exact + " "));
    EXPECT_STREQ(error_.code, "ZDB4205");
    EXPECT_EQ(message(), "OstraDB request size 1025 exceeds configured maximum 1024");
    EXPECT_TRUE(zarno_ostradb_client_is_open(client_));

    ov_value result = ov_value_null();
    // The client keeps this name, and the reconnects below must select it again instead of the
    // default.
    ASSERT_TRUE(zarno_ostradb_client_use_database(client_, "sales_2", &result, &error_));
    ov_value_release(&result);

    using s = ostradb_peer::scripted;
    // Plain fields, the reply made in the loop: g++ 12 reads a table holding strings, destroyed
    // after an ASSERT's early return, as the use of an uninitialised one.
    struct broken {
        s::kind what;
        uint32_t length;
        const char *code;
        const char *text;
    };
    // With a maximum of 1024, the lengths 0 and 1025 lie just outside the accepted range at either
    // end. In the third row the connection ends in the middle of a frame.
    const broken cases[] = {
        {s::kind::length_only, 0, "ZDB4205", "OstraDB returned invalid response length 0"},
        {s::kind::length_only, 1025, "ZDB4205", "OstraDB returned invalid response length 1025"},
        {s::kind::close_mid_frame, 0, "ZDB4204", "OstraDB socket receive failed: connection closed"},
    };
    for (const broken &b : cases) {
        // Taken before the failure, so a rise of exactly one stands for the reconnect alone.
        const int before = peer.connections();
        s reply;
        reply.what = b.what;
        reply.length = b.length;
        peer.script(reply);
        EXPECT_FALSE(zarno_ostradb_client_ping(client_, &result, &error_));
        EXPECT_STREQ(error_.code, b.code);
        EXPECT_EQ(message(), b.text);
        // After a bad length the client cannot tell where the next frame begins, so it gives up
        // the socket instead of reading on.
        EXPECT_FALSE(zarno_ostradb_client_is_open(client_));
        // The next call reconnects, logs in again and selects the database chosen last.
        EXPECT_TRUE(zarno_ostradb_client_ping(client_, &result, &error_)) << message();
        ov_value_release(&result);
        EXPECT_EQ(peer.connections(), before + 1);
        // The last three entries are the login, the USE statement and the ping, hence the offsets
        // 3 and 2. The size assertion keeps the index from wrapping below zero.
        const std::vector<std::string> seen = peer.requests();
        ASSERT_GE(seen.size(), 3u);
        EXPECT_NE(seen[seen.size() - 3].find("\"action\":\"login\""), std::string::npos);
        EXPECT_EQ(seen[seen.size() - 2], "{\"action\":\"sql\",\"sql\":\"USE sales_2;\"}");
    }
    EXPECT_STREQ(zarno_ostradb_client_database(client_), "sales_2");
    EXPECT_EQ(peer.current_database(), "sales_2");
}

TEST_F(OstraClient, ServerErrorsKeepTheConnection) {
    ostradb_peer peer("app", "s3cret\"pw");
    zarno_ostradb_client_config cfg = config(peer.port());
    client_ = zarno_ostradb_client_create(&cfg, &error_);
    ASSERT_TRUE(zarno_ostradb_client_open(client_, &error_)) << message();
    struct reply_case {
        const char *body;
        bool ok;
        const char *code;
        int32_t native;
        const char *text;
    };
    // A false or 0 in "ok" means failure; a string there, or no "ok" at all, counts as success.
    // The code ZDB4299 is passed on, while E42 is replaced by ZDB4206. The text in "error" wins
    // over "message". "native_code" comes before "errno": 10000000000 is clamped to INT32_MAX, but
    // the fractional 1.5 is passed over, and "errno" supplies 4.
    const reply_case cases[] = {
        {"{\"ok\":false}", false, "ZDB4206", 0, "OstraDB error: OstraDB request failed"},
        {"{\"ok\":0,\"code\":\"ZDB4299\",\"errno\":7,\"message\":\"disk full\"}", false, "ZDB4299",
         7, "OstraDB error: disk full"},
        {"{\"ok\":false,\"code\":\"E42\",\"error\":\"bad\",\"message\":\"ignored\"}", false,
         "ZDB4206", 0, "OstraDB error: bad"},
        {"{\"ok\":false,\"native_code\":10000000000,\"errno\":3}", false, "ZDB4206", INT32_MAX,
         "OstraDB error: OstraDB request failed"},
        {"{\"ok\":false,\"error_code\":-10000000000}", false, "ZDB4206", INT32_MIN,
         "OstraDB error: OstraDB request failed"},
        {"{\"ok\":false,\"native_code\":1.5,\"errno\":4}", false, "ZDB4206", 4,
         "OstraDB error: OstraDB request failed"},
        {"{\"ok\":\"no\"}", true, "", 0, ""},
        {"{}", true, "", 0, ""},
        {"[1]", false, "ZDB4205", 0,
         "OstraDB returned invalid JSON response: root value is not an object"},
    };
    for (const reply_case &c : cases) {
        // The scripted body takes the place of the usual ping reply, so each row sets its own
        // before sending the request.
        peer.script({ostradb_peer::scripted::kind::body, c.body, 0});
        const uint64_t before = zarno_ostradb_client_request_count(client_);
        EXPECT_EQ(request("{\"action\":\"ping\"}"), c.ok) << c.body;
        // Even the array reply came in a complete frame, so the stream is still in step and the
        // connection remains usable.
        EXPECT_TRUE(zarno_ostradb_client_is_open(client_)) << c.body;
        const bool object = c.body[0] == '{';
        // A reply whose root is an object raises the count even when it reports a failure; the
        // array reply does not.
        EXPECT_EQ(zarno_ostradb_client_request_count(client_), before + (object ? 1 : 0)) << c.body;
        if (!c.ok) {
            EXPECT_STREQ(error_.code, c.code) << c.body;
            EXPECT_EQ(error_.native_code, c.native) << c.body;
            EXPECT_EQ(message(), c.text) << c.body;
            // Status 6 goes with errors reported by the server, 4 with the reply that the client
            // could not accept.
            EXPECT_EQ(error_.status, object ? 6u : 4u) << c.body;
        }
    }
}

TEST_F(OstraClient, LoginAndDatabaseNames) {
    ostradb_peer peer("app", "right");
    zarno_ostradb_client_config cfg = config(peer.port());
    cfg.password = "wrong";
    client_ = zarno_ostradb_client_create(&cfg, &error_);
    EXPECT_FALSE(zarno_ostradb_client_open(client_, &error_));
    EXPECT_STREQ(error_.code, "ZDB4211");
    EXPECT_EQ(error_.native_code, 13);
    EXPECT_FALSE(zarno_ostradb_client_is_open(client_));
    // client_ is about to be reused and TearDown destroys only the client it holds at the end, so
    // the first one has to go here.
    zarno_ostradb_client_destroy(client_);

    // No username: no login request; an explicit database is selected.
    cfg = config(peer.port());
    cfg.username = "";
    cfg.database = "Stock";
    // This second peer asks for no credentials. Its port replaces the one that config took from
    // the first peer.
    ostradb_peer open_peer("", "");
    cfg.port = open_peer.port();
    client_ = zarno_ostradb_client_create(&cfg, &error_);
    ASSERT_TRUE(zarno_ostradb_client_open(client_, &error_)) << message();
    ASSERT_EQ(open_peer.requests().size(), 1u);
    EXPECT_EQ(open_peer.requests()[0], "{\"action\":\"sql\",\"sql\":\"USE Stock;\"}");

    ov_value result = ov_value_null();
    // Letters, digits and underscores are accepted as long as the first character is not a digit.
    for (const char *good : {"a", "_x9", "Sales_2024"}) {
        EXPECT_TRUE(zarno_ostradb_client_use_database(client_, good, &result, &error_)) << good;
        ov_value_release(&result);
    }
    // Taken before the bad names, so that an equal count afterwards shows they were refused
    // without a request. The name stands unquoted in the USE statement, where a space, hyphen or
    // semicolon would change its meaning.
    const size_t sent = open_peer.requests().size();
    for (const char *bad : {"", "9lives", "sales-eu", "a b", "x;DROP"}) {
        EXPECT_FALSE(zarno_ostradb_client_use_database(client_, bad, &result, &error_)) << bad;
        EXPECT_STREQ(error_.code, "ZDB4001");
        EXPECT_EQ(message(), "OstraDB database name must be a valid identifier");
    }
    EXPECT_EQ(open_peer.requests().size(), sent);
    // The refused names leave the last accepted one in place.
    EXPECT_STREQ(zarno_ostradb_client_database(client_), "Sales_2024");
}

// Each test gets new certificates in a folder of its own, which is removed again afterwards.
class OstraTls : public OstraClient {
protected:
    void SetUp() override {
        OstraClient::SetUp();
        // mkdtemp writes the chosen name over the six X characters, so the pattern must be a
        // writable array and not a pointer to a literal.
        char pattern[] = "/tmp/zarno-pki-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        ASSERT_TRUE(make_test_pki(folder_, &pki_));
    }
    // The client goes first because its configuration names files in the folder.
    void TearDown() override {
        OstraClient::TearDown();
        std::filesystem::remove_all(folder_);
    }
    std::string folder_;
    test_pki pki_;
};

TEST_F(OstraTls, VerifiesByNameAndByAddress) {
    ostradb_peer peer("app", "s3cret\"pw", pki_.server_cert, pki_.server_key);
    struct tls_case {
        const char *host;
        const char *server_name;
        const char *ca;
        uint8_t verify;
        bool ok;
    };
    const tls_case cases[] = {
        {"127.0.0.1", "", pki_.ca.c_str(), 1, true},             // the certificate's IP address
        {"localhost", "", pki_.ca.c_str(), 1, true},             // its host name
        {"127.0.0.1", "db.example", pki_.ca.c_str(), 1, false},  // a name it does not carry
        {"127.0.0.1", "", pki_.foreign_ca.c_str(), 1, false},    // a CA that did not sign it
        {"127.0.0.1", "", "", 0, true},                          // verification off
    };
    for (const tls_case &c : cases) {
        zarno_ostradb_client_config cfg = config(peer.port());
        cfg.host = c.host;
        cfg.tls = 1;
        cfg.tls_client.verify_tls = c.verify;
        cfg.tls_client.ca_file = c.ca;
        cfg.tls_client.tls_server_name = c.server_name;
        // All five rows pass this step, because the server's certificate is not seen until open.
        zarno_ostradb_client *client = zarno_ostradb_client_create(&cfg, &error_);
        ASSERT_NE(client, nullptr);
        EXPECT_EQ(zarno_ostradb_client_open(client, &error_), c.ok) << c.host << " " << message();
        // The ping shows that frames pass through the encrypted connection, not just that the
        // handshake ended well.
        if (c.ok) {
            ov_value result = ov_value_null();
            EXPECT_TRUE(zarno_ostradb_client_ping(client, &result, &error_)) << message();
            ov_value_release(&result);
        } else {
            // A wrong name and a wrong CA share this code.
            EXPECT_STREQ(error_.code, "ZDB4208") << message();
            EXPECT_FALSE(zarno_ostradb_client_is_open(client));
        }
        // The rows share one peer, so each client is gone before the next one connects.
        zarno_ostradb_client_destroy(client);
    }
}

TEST_F(OstraTls, UnpairedClientCertificateClosesTheSocket) {
    ostradb_peer peer("app", "s3cret\"pw", pki_.server_cert, pki_.server_key);
    zarno_ostradb_client_config cfg = config(peer.port());
    cfg.tls = 1;
    // The key stays null, which makes the pair incomplete. verify_tls is still 0, so the server's
    // certificate is not what the failure is about.
    cfg.tls_client.client_certificate = pki_.client_cert.c_str();
    client_ = zarno_ostradb_client_create(&cfg, &error_);
    EXPECT_FALSE(zarno_ostradb_client_open(client_, &error_));
    EXPECT_STREQ(error_.code, "ZDB4208");
    EXPECT_EQ(error_.status, 3u);
    EXPECT_EQ(message(), "OstraDB client_certificate and client_key must be supplied together");
    EXPECT_FALSE(zarno_ostradb_client_is_open(client_));
}

}  // namespace
