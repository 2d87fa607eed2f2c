// TLS of the HTTP client against certificates the openssl command makes at test time: trust
// stores, names, wildcards, IP literals, TLSServerName, VerifyTLS, protocol versions and ALPN,
// with the scripted server (which records SNI) and openssl s_server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "network/support/http_call.h"
#include "network/support/scripted_server.h"
#include "runtime/support/entered_runtime.h"

namespace {

using zt::scripted_server;
using zt::text_value;

// Runs URL GET calls against local TLS servers and checks that each either succeeds or fails with
// the expected error code and status 19. The certificates come from zt::certificates() and are
// checked once per test before its body starts. Two tests are driven by tables: a row starts its
// own server, builds the option MAP from its fields and, when its code is empty, expects success.
// The scripted server also reports the server name it received, while openssl s_server supplies
// the handshakes that need particular ALPN or protocol settings. TrustStores changes the process
// environment and must put it back before it ends.
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

class HttpTls : public EnteredRuntime {
protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test starts a server with
    // certificate paths that were not made.
    void SetUp() override {
        EnteredRuntime::SetUp();
        ASSERT_TRUE(zt::certificates().ok) << "the openssl command could not make certificates";
    }
};

TEST_F(HttpTls, VerificationTable) {
    const zt::test_certificates &certs = zt::certificates();
    struct row {
        const char *name;
        const std::string *cert;
        const std::string *key;
        std::string host;         // the URL's host
        const char *server_name;  // TLSServerName, or nullptr
        bool use_ca;              // CAFile names the test CA
        bool verify;
        const char *code;  // "" when the call succeeds
        const char *sni;   // the SNI the server saw
    };
    // The same wild certificate accepts a.wild.test but refuses a.b.wild.test and wx.part.test, so
    // these three rows differ only in TLSServerName. The code ZUR3005 is shared by unknown issuers
    // and wrong names; the row's own name tells which one is meant.
    const row rows[] = {
        {"ca_file", &certs.leaf, &certs.leaf_key, "localhost", nullptr, true, true, "",
         "localhost"},
        {"untrusted", &certs.leaf, &certs.leaf_key, "localhost", nullptr, false, true, "ZUR3005",
         "localhost"},
        {"ipv4_literal_no_sni", &certs.leaf, &certs.leaf_key, "127.0.0.1", nullptr, true, true, "",
         ""},
        {"wrong_name", &certs.wild, &certs.wild_key, "127.0.0.1", nullptr, true, true, "ZUR3005",
         ""},
        {"whole_label_wildcard", &certs.wild, &certs.wild_key, "127.0.0.1", "a.wild.test", true,
         true, "", "a.wild.test"},
        {"wildcard_spans_one_label", &certs.wild, &certs.wild_key, "127.0.0.1", "a.b.wild.test",
         true, true, "ZUR3005", "a.b.wild.test"},
        {"partial_label_wildcard", &certs.wild, &certs.wild_key, "127.0.0.1", "wx.part.test", true,
         true, "ZUR3005", "wx.part.test"},
        {"ipv6_literal_no_sni", &certs.leaf, &certs.leaf_key, "[::1]", nullptr, true, true, "", ""},
        {"server_name_for_ip_url", &certs.leaf, &certs.leaf_key, "127.0.0.1", "localhost", true,
         true, "", "localhost"},
        {"self_signed_verified", &certs.self, &certs.self_key, "127.0.0.1", nullptr, true, true,
         "ZUR3005", ""},
        {"self_signed_unverified", &certs.self, &certs.self_key, "127.0.0.1", nullptr, false, false,
         "", ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Each row has a server of its own, so connection 0 belongs to this row. The last argument
        // is true just for a bracketed host such as [::1].
        scripted_server server({{{kOk}}}, *r.cert, *r.key, r.host[0] == '[');
        std::vector<std::pair<std::string, ov_value>> options;
        if (r.use_ca) {
            options.push_back({"CAFile", text_value(certs.ca)});
        }
        if (r.server_name != nullptr) {
            options.push_back({"TLSServerName", text_value(r.server_name)});
        }
        // VerifyTLS is sent only to switch verification off; the other rows rely on its default.
        if (!r.verify) {
            options.push_back({"VerifyTLS", ov_value_logical(0)});
        }
        const std::string url = "https://" + r.host + ":" + std::to_string(server.port()) + "/";
        zt::http_outcome outcome = zt::url_get(url, zt::options_map(std::move(options)));
        if (r.code[0] == '\0') {
            ASSERT_TRUE(outcome.ok) << outcome.describe();
            EXPECT_EQ(outcome.text("Body"), "ok");
        } else {
            EXPECT_EQ(outcome.code, r.code) << outcome.message;
            EXPECT_EQ(outcome.status, 19u);
            // rfind with position 0 tests for a prefix. The text after the opening quote varies
            // with the host and the TLS error, so it is not compared.
            EXPECT_EQ(outcome.message.rfind("HTTPS TLS certificate verification failed for '", 0),
                      0u)
                << outcome.message;
        }
        // The name is checked on refused rows too: the client sends it in its first message,
        // before it can judge the certificate.
        EXPECT_EQ(server.server_name(0), r.sni);
    }
}

TEST_F(HttpTls, TrustStores) {
    const zt::test_certificates &certs = zt::certificates();
    // The default locations honour SSL_CERT_FILE, read again by every exchange.
    scripted_server server({{{kOk}}, {{kOk}}}, certs.leaf, certs.leaf_key);
    // The pointer from getenv may stop being valid once setenv changes the variable, so the text
    // is copied before the first change.
    const char *saved = std::getenv("SSL_CERT_FILE");
    const std::string restore = saved != nullptr ? saved : "";
    setenv("SSL_CERT_FILE", certs.ca.c_str(), 1);
    zt::http_outcome by_default = zt::url_get(server.url());
    EXPECT_TRUE(by_default.ok) << by_default.describe();
    // The server and its certificate stay the same and only the trust file changes, so a failure
    // here shows that the trust from the first call was not reused.
    setenv("SSL_CERT_FILE", certs.self.c_str(), 1);
    zt::http_outcome changed = zt::url_get(server.url());
    EXPECT_EQ(changed.code, "ZUR3005");
    // An unset variable and an empty one are different states, so the pointer decides whether to
    // restore or to unset. The checks above are EXPECTs, which let the test reach this point after
    // a failure.
    if (saved != nullptr) {
        setenv("SSL_CERT_FILE", restore.c_str(), 1);
    } else {
        unsetenv("SSL_CERT_FILE");
    }
}

TEST_F(HttpTls, MissingCaFileFailsBeforeTheHandshake) {
    const zt::test_certificates &certs = zt::certificates();
    scripted_server server({{{kOk}}}, certs.leaf, certs.leaf_key);
    zt::http_outcome outcome =
        zt::url_get(server.url(), zt::options_map({{"CAFile", text_value("/nonexistent/ca.pem")}}));
    // A trust store that cannot be loaded has its own code, apart from ZUR3005 for a certificate
    // that was judged and refused.
    EXPECT_EQ(outcome.code, "ZUR3001");
    EXPECT_EQ(outcome.message.rfind("cannot load HTTPS trust store '/nonexistent/ca.pem': ", 0), 0u)
        << outcome.message;
}

// openssl s_server: ALPN choices and protocol versions.
TEST_F(HttpTls, HandshakeWithOpensslServer) {
    const zt::test_certificates &certs = zt::certificates();
    struct row {
        const char *name;
        std::vector<std::string> extra;
        bool verify;
        const char *code;
    };
    // The unverified TLS 1.1 row must fail like the verified one: VerifyTLS off does not lower the
    // accepted protocol version. SECLEVEL=0 is there because newer OpenSSL servers refuse TLS 1.1
    // at higher security levels.
    const row rows[] = {
        {"no_alpn", {}, true, ""},
        {"alpn_http11", {"-alpn", "http/1.1"}, true, ""},
        {"alpn_h2_only", {"-alpn", "h2"}, true, "ZUR3003"},
        {"tls11_only", {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, true, "ZUR3003"},
        {"tls11_only_unverified", {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}, false, "ZUR3003"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const uint16_t port = zt::free_port();
        // With -www the server answers a GET with a status page, and -naccept 1 makes it exit
        // after one connection.
        std::vector<std::string> argv = {"openssl", "s_server", "-accept", std::to_string(port),
                                         "-cert",   certs.leaf, "-key",    certs.leaf_key,
                                         "-www",    "-naccept", "1"};
        argv.insert(argv.end(), r.extra.begin(), r.extra.end());
        // s_server prints ACCEPT when it is listening. Calling before that could fail on the
        // connection and hide the handshake result.
        zt::child_process server(argv, "ACCEPT");
        ASSERT_TRUE(server.ready());
        std::vector<std::pair<std::string, ov_value>> options = {{"CAFile", text_value(certs.ca)}};
        if (!r.verify) {
            options.push_back({"VerifyTLS", ov_value_logical(0)});
        }
        zt::http_outcome outcome = zt::url_get("https://localhost:" + std::to_string(port) + "/",
                                               zt::options_map(std::move(options)));
        if (r.code[0] == '\0') {
            ASSERT_TRUE(outcome.ok) << outcome.describe();
            // The status page's content depends on the openssl build, so just the HTTP status is
            // compared.
            EXPECT_EQ(outcome.integer("Status"), 200);
        } else {
            EXPECT_EQ(outcome.code, r.code) << outcome.message;
            EXPECT_EQ(outcome.status, 19u);
        }
    }
}

}  // namespace
