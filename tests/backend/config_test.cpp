// server.conf: every refusal with its line, status and code, the final checks in their order,
// the limits at their edge, and the TLS preparation over certificates made by the openssl
// command (tests/data/backend/make_tls.sh).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "backend/backend_internal.h"
#include "backend/support/serve_fixture.h"
#include "host/support/process_run.h"

namespace {

// Feeds configuration text to the backend's parser and compares the outcome with exact codes and
// messages, so a changed wording fails here too. Reading has two stages: the parser takes the
// lines one by one, then the finishing step checks settings against each other and, when given a
// place for a context, prepares TLS. The helper parse runs both stages without TLS and hands back
// the configuration with copies of the error's fields; its caller must free that configuration
// even after a refusal. The TLS fixture runs the same stages with a context over certificate files
// shared by its tests.
struct parsed {
    bool ok = false;
    uint32_t status = 0;
    std::string code;
    std::string message;
    backend_config config{};
};

// Reads and checks `text` (without TLS); the configuration is freed by the caller.
parsed parse(const std::string &text) {
    parsed result;
    zarno_backend_error error;
    zarno_backend_error_init(&error);
    // EXPECT is used because ASSERT contains a plain return, which a function with a result cannot
    // have.
    EXPECT_TRUE(backend_config_init(&result.config));
    // The finishing step runs only if every line was accepted, so the error record describes the
    // first stage that failed.
    result.ok = backend_config_parse("test.conf", text.data(), text.size(), &result.config,
                                     &error) &&
                backend_config_finish(&result.config, nullptr, &error);
    result.status = error.status;
    result.code = error.code;
    // The message is copied into a string because the record owns the original and frees it on the
    // next line; without an error it may be null.
    result.message = error.message != nullptr ? error.message : "";
    zarno_backend_error_free(&error);
    return result;
}

// One refused configuration and the error expected for it. The texts are borrowed pointers, so a
// string built at run time must outlive the row.
struct refusal {
    const char *text;
    uint32_t status;
    const char *code;
    const char *message;
};

TEST(BackendConfig, RefusalsNameTheirLineAndCode) {
    // The comment line has 2 + 8189 = 8191 characters, and its line feed makes 8192, one more than
    // the limit. The test of accepted files uses 2 + 8188 = 8190 characters, which with the line
    // feed is exactly 8191 and passes.
    const std::string long_line = "[server]\n# " + std::string(8189, 'x') + "\n";
    // Several rows sit one step outside a range: 129 workers, a backlog of 65536, a tick of 1001
    // ms, 1023 request bytes. The port 18446744073709551616 is 2^64, which would wrap round to the
    // valid value 0 if overflow went unnoticed. The row "80 # web" shows that a comment cannot
    // follow a value on its line, and "[ client ]" that the section name is trimmed before it is
    // reported.
    const refusal rows[] = {
        {"port = 1\n", 2, "ZBE1503", "line 1: setting appears before a section"},
        {"[server\n", 2, "ZBE1503", "line 1: malformed section header"},
        {"[route]\n", 2, "ZBE1503", "line 1: unknown section '[route]'"},
        {"[route   ]\n", 2, "ZBE1503", "line 1: unknown section '[route]'"},
        {"[ client ]\n", 2, "ZBE1503", "line 1: unknown section '[client]'"},
        {"[server]\nport\n", 2, "ZBE1503", "line 2: expected key = value"},
        {"[server]\n = 1\n", 2, "ZBE1503", "line 2: setting name is empty"},
        {"[server]\ncolour = red\n", 2, "ZBE1503", "line 2: unknown [server] setting 'colour'"},
        {"[server]\nworkers = 129\n", 2, "ZBE1503",
         "line 2: invalid value '129' for [server] setting 'workers'"},
        {"[server]\nqueue_capacity = 0\n", 2, "ZBE1503",
         "line 2: invalid value '0' for [server] setting 'queue_capacity'"},
        {"[server]\nservice_tick_ms = 1001\n", 2, "ZBE1503",
         "line 2: invalid value '1001' for [server] setting 'service_tick_ms'"},
        {"[server]\nBacklog = 65536\n", 2, "ZBE1503",
         "line 2: invalid value '65536' for [server] setting 'Backlog'"},
        {"[server]\nport = 80 # web\n", 2, "ZBE1503",
         "line 2: invalid value '80 # web' for [server] setting 'port'"},
        {"[server]\nport = 18446744073709551616\n", 2, "ZBE1503",
         "line 2: invalid value '18446744073709551616' for [server] setting 'port'"},
        {"[server]\nmax_request_bytes = 1023\n", 2, "ZBE1503",
         "line 2: invalid value '1023' for [server] setting 'max_request_bytes'"},
        {"[server]\ntrace = maybe\n", 2, "ZBE1503",
         "line 2: invalid value 'maybe' for [server] setting 'trace'"},
        {"[server]\nlisten =\n", 2, "ZBE1503",
         "line 2: invalid value '' for [server] setting 'listen'"},
        {"[server]\nhealth_path = health\n", 2, "ZBE1503",
         "line 2: invalid value 'health' for [server] setting 'health_path'"},
        {"[server]\nserver_name = a\rb\n", 2, "ZBE1503",
         "line 2: invalid value 'a\rb' for [server] setting 'server_name'"},
        {"[server]\nservice_tick_handler =\n", 2, "ZBE1503",
         "line 2: invalid value '' for [server] setting 'service_tick_handler'"},
        {"[server]\ntls_certificate_file =\n", 2, "ZBE1512",
         "line 2: tls_certificate_file requires a readable PEM file path"},
        {"[server]\ntls_server_name = https://x\n", 2, "ZBE1512",
         "tls_server_name requires a hostname or IP address without a scheme, path or port"},
        {"[route a]\nmethod = G3T\n", 2, "ZBE1503",
         "line 2: invalid value 'G3T' for route setting 'method'"},
        {"[route a]\npath = /a?b\n", 2, "ZBE1503",
         "line 2: invalid value '/a?b' for route setting 'path'"},
        {"[route a]\npath = a\n", 2, "ZBE1503",
         "line 2: invalid value 'a' for route setting 'path'"},
        {"[route a]\nparameters = 2\n", 2, "ZBE1503",
         "line 2: invalid value '2' for route setting 'parameters'"},
        {"[route a]\nhandler =\n", 2, "ZBE1503",
         "line 2: invalid value '' for route setting 'handler'"},
        {"[route a]\ntimeout = 1\n", 2, "ZBE1503", "line 2: unknown route setting 'timeout'"},
        {long_line.c_str(), 2, "ZBE1503", "line 2 exceeds the 8191-byte configuration limit"},
    };
    for (const refusal &row : rows) {
        parsed result = parse(row.text);
        EXPECT_FALSE(result.ok) << row.text;
        EXPECT_EQ(result.status, row.status) << row.text;
        EXPECT_EQ(result.code, row.code) << row.text;
        EXPECT_EQ(result.message, row.message) << row.text;
        // A refused parse still leaves a configuration to free, because the settings before the
        // faulty line may already be stored.
        backend_config_free(&result.config);
    }
}

TEST(BackendConfig, FinalChecksRunInOrderAfterTheLastLine) {
    // These messages name no line, since the faults concern the file as a whole. In the row with
    // routes a and b, "get" and "GET" count as the same method, so the second /a is a duplicate.
    // The last row empties the health path, which removes the default that would otherwise make a
    // file without routes acceptable.
    const refusal rows[] = {
        // Both the TLS pair and max_body_bytes are wrong: the TLS pair is checked first.
        {"[server]\ntls_certificate_file = c.pem\nmax_body_bytes = 2048\nmax_request_bytes = 1024\n",
         2, "ZBE1512", "TLS requires both tls_certificate_file and tls_private_key_file"},
        {"[server]\ntls_server_name = localhost\n", 2, "ZBE1512",
         "tls_server_name requires tls_certificate_file and tls_private_key_file"},
        {"[server]\nstartup_requires_zero = yes\n", 2, "ZBE1503",
         "startup_requires_zero requires a startup_handler"},
        {"[server]\nservice_shutdown_handler = Stop\n", 2, "ZBE1513",
         "service startup/shutdown handlers require service_tick_handler"},
        {"[server]\nmax_body_bytes = 2048\nmax_request_bytes = 1024\n", 2, "ZBE1503",
         "max_body_bytes cannot exceed max_request_bytes"},
        {"[route a]\nmethod = GET\npath = /a\n", 2, "ZBE1503",
         "route 'a' requires method, path and handler"},
        {"[route a]\nmethod = get\npath = /a\nhandler = A\n[route b]\nmethod = GET\npath = /a\n"
         "handler = B\n",
         2, "ZBE1503", "duplicate route GET /a"},
        {"[server]\nhealth_path =\n", 2, "ZBE1503",
         "configuration defines neither routes nor a health path"},
    };
    for (const refusal &row : rows) {
        parsed result = parse(row.text);
        EXPECT_FALSE(result.ok) << row.text;
        EXPECT_EQ(result.code, row.code) << row.text;
        EXPECT_EQ(result.message, row.message) << row.text;
        backend_config_free(&result.config);
    }
}

TEST(BackendConfig, AcceptedFilesKeepTheirValues) {
    // An empty [server] section is enough: the default health path satisfies the check that a file
    // defines routes or a health path.
    parsed result = parse("[server]\n");
    ASSERT_TRUE(result.ok) << result.message;
    EXPECT_STREQ(result.config.health_path, "/__zarno/health");
    EXPECT_EQ(result.config.port, 8080);
    // Freed here because the next parse overwrites the whole result, and with it the pointers to
    // this configuration.
    backend_config_free(&result.config);

    // A line of 8190 characters and its line feed fits; CR LF line ends; comments; repeated
    // [server] sections add up; the later of two equal keys wins; a route name keeps its inner
    // space; mixed-case keys and section names.
    const std::string text = "; a comment\r\n[ Server ]\r\n# " + std::string(8188, 'x') +
                             "\nPORT = +0\nworkers = 2\n[server]\nworkers = 3\ntrace = ON\n"
                             "[route  two words ]\nMethod = post\npath = /users/:id\n"
                             "handler = Hello\nparameter_count = 0\n[route b]\nmethod = GET\n"
                             "path = /users/:id\nhandler = Hello\nmodule =\n";
    result = parse(text);
    ASSERT_TRUE(result.ok) << result.message;
    // A leading plus sign is accepted, and 0 is a valid port even though the queue capacity
    // refuses it.
    EXPECT_EQ(result.config.port, 0);
    EXPECT_EQ(result.config.workers, 3u);
    EXPECT_EQ(result.config.trace, 1);
    ASSERT_EQ(result.config.route_count, 2u);
    EXPECT_STREQ(result.config.routes[0].name, "two words");
    // Methods are stored in upper case. POST and GET on the same path are different routes, so
    // this file has no duplicate.
    EXPECT_STREQ(result.config.routes[0].method, "POST");
    // An explicit parameter_count wins over the path: both routes have the path /users/:id, but
    // the first one sets 0, while the second one leaves it out and gets 1 from its single
    // placeholder.
    EXPECT_EQ(result.config.routes[0].parameter_count, 0u);
    EXPECT_EQ(result.config.routes[1].parameter_count, 1u);
    // An empty module is accepted, unlike an empty handler.
    EXPECT_STREQ(result.config.routes[1].module, "");
    backend_config_free(&result.config);
}

TEST(BackendConfig, RoutesStopAtTheirLimit) {
    std::string text;
    for (int i = 0; i < 1024; ++i)
        text += "[route r" + std::to_string(i) + "]\nmethod = GET\npath = /r" +
                std::to_string(i) + "\nhandler = Hello\n";
    parsed result = parse(text);
    EXPECT_TRUE(result.ok) << result.message;
    EXPECT_EQ(result.config.route_count, 1024u);
    backend_config_free(&result.config);
    result = parse(text + "[route one-more]\n");
    EXPECT_FALSE(result.ok);
    // The route limit has a status and code of its own, unlike the syntax errors above, which
    // report status 2.
    EXPECT_EQ(result.status, 11u);
    EXPECT_EQ(result.code, "ZBE1502");
    EXPECT_EQ(result.message, "line 4097: cannot allocate another route");
    backend_config_free(&result.config);
}

TEST(BackendConfig, UnreadableFileIsAnIoError) {
    backend_config config;
    ASSERT_TRUE(backend_config_init(&config));
    zarno_backend_error error;
    zarno_backend_error_init(&error);
    EXPECT_FALSE(backend_config_read("/nonexistent/server.conf", &config, nullptr, &error));
    EXPECT_EQ(error.status, 3u);
    EXPECT_STREQ(error.code, "ZBE1501");
    // The record keeps the errno value beside the message, which ends with the system's text for
    // that same error.
    EXPECT_EQ(error.native, ENOENT);
    EXPECT_STREQ(error.message,
                 "cannot open backend configuration '/nonexistent/server.conf': No such file or "
                 "directory");
    zarno_backend_error_free(&error);
    backend_config_free(&config);
}

// Makes the certificates once for the whole suite, since running openssl for each test would be
// slow. The files are therefore shared, and a test that changes one must leave it usable for the
// others.
class BackendTls : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A heap object lets the suite decide when the directory is created and removed, instead
        // of tying that to the start and end of the program.
        dir_ = new host_test::scratch_dir();
        int status = 0;
        std::string output = backend_test::run_shell(
            "bash '" + backend_test::data_path("make_tls.sh") + "' '" + dir_->path() + "'", &status);
        ASSERT_EQ(status, 0) << output;
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    // The TLS preparation's message for a certificate, a key and an optional server name.
    static std::string prepare(const std::string &certificate, const std::string &key,
                               const std::string &name = "") {
        // No routes are needed, because the default health path already satisfies the final
        // checks.
        std::string text = "[server]\ntls_certificate_file = " + dir_->at(certificate) +
                           "\ntls_private_key_file = " + dir_->at(key) + "\n";
        if (!name.empty())
            text += "tls_server_name = " + name + "\n";
        backend_config config;
        EXPECT_TRUE(backend_config_init(&config));
        zarno_backend_error error;
        zarno_backend_error_init(&error);
        // Starts as null so that the check below can tell whether the finishing step created a
        // context.
        ssl_ctx_st *context = nullptr;
        bool ok = backend_config_parse("tls.conf", text.data(), text.size(), &config, &error) &&
                  backend_config_finish(&config, &context, &error);
        // A failure becomes the code, a space and the message, for example "ZBE1512 TLS setup
        // failed: ...". The text is copied before the error record is freed.
        std::string message = ok ? "ok" : std::string(error.code) + " " + error.message;
        // A context must exist exactly when both stages succeeded: a refusal hands none back, and
        // a success without one would leave the host unable to serve TLS.
        EXPECT_EQ(ok, context != nullptr);
        backend_tls_free(context);
        zarno_backend_error_free(&error);
        backend_config_free(&config);
        return message;
    }

    static host_test::scratch_dir *dir_;
};

host_test::scratch_dir *BackendTls::dir_ = nullptr;

TEST_F(BackendTls, CertificateKeyAndNameChecks) {
    const std::string setup_failed =
        "ZBE1512 TLS setup failed: tls_certificate_file must contain a readable PEM chain and "
        "tls_private_key_file its matching unencrypted PEM key";
    const std::string dates =
        "ZBE1512 TLS certificate is expired, not yet valid, or has invalid validity dates; renew "
        "it before starting";
    const std::string uncovered =
        "ZBE1512 TLS certificate does not cover tls_server_name; use a matching certificate or "
        "correct the configured hostname";
    EXPECT_EQ(prepare("leaf.pem", "leaf.key"), "ok");
    // An encrypted key, a key of another certificate, a missing key and a missing certificate
    // share one message, so the operator has to check both files.
    EXPECT_EQ(prepare("leaf.pem", "encrypted.key"), setup_failed);
    EXPECT_EQ(prepare("leaf.pem", "other.key"), setup_failed);
    EXPECT_EQ(prepare("leaf.pem", "missing.key"), setup_failed);
    EXPECT_EQ(prepare("missing.pem", "leaf.key"), setup_failed);
    // No server name is given here, so the validity dates are checked whether or not
    // tls_server_name is set.
    EXPECT_EQ(prepare("expired.pem", "leaf.key"), dates);
    EXPECT_EQ(prepare("future.pem", "leaf.key"), dates);
    EXPECT_EQ(prepare("leaf.pem", "leaf.key", "localhost"), "ok");
    // Addresses are accepted as server names too, in IPv4 and IPv6 form, if the certificate covers
    // them.
    EXPECT_EQ(prepare("leaf.pem", "leaf.key", "127.0.0.1"), "ok");
    EXPECT_EQ(prepare("leaf.pem", "leaf.key", "::1"), "ok");
    EXPECT_EQ(prepare("leaf.pem", "leaf.key", "example.org"), uncovered);
    EXPECT_EQ(prepare("leaf.pem", "leaf.key", "10.0.0.1"), uncovered);
    EXPECT_EQ(prepare("leaf.pem", "leaf.key", "local:host"), uncovered);
}

TEST_F(BackendTls, KeyReadableByOthersIsRefused) {
    const std::string unsafe =
        "ZBE1512 tls_private_key_file must not be readable by others or writable by group or "
        "others";
    const std::string key = dir_->at("leaf.key");
    // Mode 0644 lets others read the key, and 0620 lets the group write it. Either one is refused
    // although the key itself matches the certificate.
    ASSERT_EQ(chmod(key.c_str(), 0644), 0);
    EXPECT_EQ(prepare("leaf.pem", "leaf.key"), unsafe);
    ASSERT_EQ(chmod(key.c_str(), 0620), 0);
    EXPECT_EQ(prepare("leaf.pem", "leaf.key"), unsafe);
    ASSERT_EQ(chmod(key.c_str(), 0640), 0);  // a key group may read it, as Debian keeps keys
    EXPECT_EQ(prepare("leaf.pem", "leaf.key"), "ok");
    // Leaves the shared key readable by its owner only, so that other tests of the suite can still
    // load it whatever order they run in.
    ASSERT_EQ(chmod(key.c_str(), 0600), 0);
}

}  // namespace
