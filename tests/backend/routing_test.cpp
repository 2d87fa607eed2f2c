// `zarnovm serve` answering curl and the raw client: the request table (every 400, 408, 413,
// 500 and 501 with its body and "-read" id), the health endpoint, route matching, the request
// MAP a routine receives, JSON bodies, every kind of result and the headers a routine may set.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "backend/support/serve_fixture.h"
#include "host/support/process_run.h"

namespace {

using backend_test::curl;
using backend_test::http_reply;

// Settings shared by the Routing tests. Port 0 lets the kernel pick a free port, and the small
// limits keep refusals cheap to provoke: 1024 body bytes, 8192 request bytes and a 1500 ms read
// timeout. Changing one of them, or the worker count, means changing the requests and bodies
// expected below. The last route deliberately has the path of the health endpoint.
const char kConfig[] = R"([server]
listen = 127.0.0.1
port = 0
workers = 2
read_timeout_ms = 1500
max_body_bytes = 1024
max_request_bytes = 8192
trace = on

[route hello]
method = GET
path = /hello
handler = Hello

[route echo-get]
method = GET
path = /echo/:name/items/:item
handler = Echo

[route echo-post]
method = POST
path = /echo
module = app
handler = Echo

[route kind]
method = get
path = /kind
handler = Kind

[route fail]
method = GET
path = /fail
handler = Fail

[route noargs]
method = GET
path = /noargs
handler = NoArgs
parameters = 0

[route shadowed]
method = GET
path = /__zarno/health
handler = Hello
)";

// One server process serves all tests of this suite, so its log and counters accumulate across
// them. A test can look for a line in the log, but can't expect an exact counter value.
class Routing : public ::testing::Test {
protected:
    // The configuration has to be on disk before the server starts, and the URL is read only after
    // a successful start because the port is not known earlier.
    static void SetUpTestSuite() {
        dir_ = new host_test::scratch_dir();
        backend_test::write_file(dir_->at("server.conf"), kConfig);
        server_ = new backend_test::serve_process(dir_->path());
        ASSERT_TRUE(server_->start(backend_test::app_module(), dir_->at("server.conf")))
            << server_->log();
        base_ = server_->url();
    }
    static void TearDownTestSuite() {
        // Stopping is itself a check: SIGTERM has to end the process with status 0. The scratch
        // directory goes last, since the server was given its path.
        EXPECT_EQ(server_->stop(SIGTERM), 0) << server_->log();
        delete server_;
        delete dir_;
    }

    static std::string url(const std::string &path) { return base_ + path; }

    static host_test::scratch_dir *dir_;
    static backend_test::serve_process *server_;
    static std::string base_;
};

host_test::scratch_dir *Routing::dir_ = nullptr;
backend_test::serve_process *Routing::server_ = nullptr;
std::string Routing::base_;

// The explicit test for empty is needed because find_first_not_of returns npos for an empty string
// too, which would make "" count as a number.
bool digits(const std::string &text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// "<milliseconds>-read": the id of an answer to a request that could not be read.
bool kReadId(const std::string &id) {
    // For "1712-read" the dash is at 4, leaving "1712" and "-read". An id without a dash fails
    // before substr is reached.
    size_t dash = id.find('-');
    return dash != std::string::npos && digits(id.substr(0, dash)) && id.substr(dash) == "-read";
}

// "<milliseconds>-<sequence>": the id of a request that was read.
bool kRequestId(const std::string &id) {
    // Both sides must be numeric, so "1712-5" passes and "1712-read" does not. No id satisfies
    // both this check and kReadId, which lets a test tell how far a request got.
    size_t dash = id.find('-');
    return dash != std::string::npos && digits(id.substr(0, dash)) && digits(id.substr(dash + 1));
}

// The id argument picks the expected form: kReadId if the request was refused while being read,
// kRequestId if it was refused later. The body is compared only up to the id, whose value differs
// from run to run.
void expect_error(const http_reply &reply, int status, const std::string &error,
                  bool (*id)(const std::string &)) {
    EXPECT_EQ(reply.status, status) << reply.head << reply.body;
    EXPECT_EQ(reply.header("Content-Type"), "application/json; charset=utf-8");
    const std::string prefix = "{\"error\":\"" + error + "\",\"request_id\":\"";
    EXPECT_EQ(reply.body.substr(0, prefix.size()), prefix) << reply.body;
    EXPECT_TRUE(id(backend_test::request_id_of(reply.body))) << reply.body;
}

TEST_F(Routing, ReadingFailuresAnswerWithTheirStatusAndAReadId) {
    const int port = server_->port();
    auto raw = [&](const std::vector<std::string> &pieces) {
        return backend_test::parse_reply(backend_test::raw_exchange(port, pieces));
    };
    // The method is case-sensitive here, so a lower-case "get" is refused although the rest of the
    // request is well formed.
    expect_error(raw({"get / HTTP/1.1\r\nHost: x\r\n\r\n"}), 400, "bad_request", kReadId);
    // HTTP/1.1 requires a Host header; leaving it out is the only thing wrong with this request.
    expect_error(raw({"GET / HTTP/1.1\r\n\r\n"}), 400, "bad_request", kReadId);
    // A HEAD request that fails while being read still gets its body.
    http_reply head = raw({"HEAD /hello HTTP/1.1\r\n\r\n"});
    expect_error(head, 400, "bad_request", kReadId);
    // The peer closing half-way through is a bad request, a silent one a time-out.
    int fd = backend_test::connect_to(port);
    ASSERT_GE(fd, 0);
    // The 18 bytes are the 16 of the request line with its CRLF plus "Ho", so the input stops
    // inside a header name.
    ASSERT_GT(send(fd, "GET / HTTP/1.1\r\nHo", 18, 0), 0);
    // Only the sending half is closed: the server sees the end of the input while this side can
    // still receive the answer.
    shutdown(fd, SHUT_WR);
    expect_error(backend_test::parse_reply(backend_test::read_until_close(fd, 5000)), 400,
                 "bad_request", kReadId);
    close(fd);
    expect_error(raw({"GET / HTTP/1.1\r\nHo"}), 408, "request_timeout", kReadId);

    // The 9000-byte header value passes max_request_bytes (8192) and no blank line follows, so the
    // refusal can't depend on the headers being complete.
    expect_error(raw({"GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(9000, 'h')}), 413,
                 "payload_too_large", kReadId);
    // One byte over max_body_bytes (1024) but far below max_request_bytes, so it is the body limit
    // that answers.
    backend_test::write_file(dir_->at("big.txt"), std::string(1025, 'b'));
    expect_error(curl(url("/echo"), "--data-binary @" + dir_->at("big.txt")), 413,
                 "payload_too_large", kReadId);
    // HTTP/1.0 needs no Host header, so the request holds exactly the 129 generated ones. They
    // come to about 1200 bytes, well within the size limit, which leaves their number as the
    // reason for the 500.
    std::string many = "GET / HTTP/1.0\r\n";
    for (int i = 0; i < 129; ++i)
        many += "X-" + std::to_string(i) + ": v\r\n";
    expect_error(raw({many + "\r\n"}), 500, "internal_server_error", kReadId);
    // curl sends its body chunked; the answer still reaches it.
    expect_error(curl(url("/echo"), "-H 'Transfer-Encoding: chunked' --data-binary x"), 501,
                 "unsupported_transfer_encoding", kReadId);
}

TEST_F(Routing, HealthEndpointShadowsItsRoute) {
    // The configured route would answer {"hello":"world"} here; the health JSON shows that the
    // built-in endpoint is matched first.
    http_reply reply = curl(url("/__zarno/health"));
    ASSERT_EQ(reply.status, 200) << reply.head;
    EXPECT_EQ(reply.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(reply.header("Server"), "Zarno/0.29.0");
    EXPECT_EQ(reply.header("Connection"), "close");
    const std::string start = "{\"status\":\"ok\",\"workers\":2,\"completed\":";
    ASSERT_EQ(reply.body.substr(0, start.size()), start) << reply.body;
    // Takes the text between the fixed start and the next comma. The count depends on which tests
    // ran before, so only its being a number is checked.
    const std::string completed = reply.body.substr(start.size(), reply.body.find(',', start.size()) - start.size());
    EXPECT_TRUE(digits(completed)) << reply.body;
    EXPECT_TRUE(kRequestId(backend_test::request_id_of(reply.body))) << reply.body;
    EXPECT_EQ(reply.body.back(), '}');
    http_reply head = curl(url("/__zarno/health"), "-I");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    // The answer to HEAD has no body but still announces a length other than zero.
    EXPECT_NE(head.header("Content-Length"), "0");
    expect_error(curl(url("/__zarno/health"), "-X POST"), 405, "method_not_allowed", kRequestId);
}

TEST_F(Routing, UnknownPathsAndMethods) {
    // The request was read completely before routing failed, hence an id with a sequence number.
    expect_error(curl(url("/nowhere")), 404, "not_found", kRequestId);
    expect_error(curl(url("/hello"), "-X DELETE"), 405, "method_not_allowed", kRequestId);
    // The doubled leading slash and the trailing one don't keep the path from matching /hello.
    http_reply reply = curl(url("//hello/"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "{\"hello\":\"world\"}");
    // A HEAD request for a GET route: its status and length, no body.
    reply = curl(url("/hello"), "-I");
    EXPECT_EQ(reply.status, 200);
    // 17 is the length of {"hello":"world"}, the body a GET receives.
    EXPECT_EQ(reply.header("Content-Length"), "17");
    EXPECT_EQ(reply.body, "");
}

TEST_F(Routing, TheRequestMapHoldsEveryMember) {
    // The target packs several decoding cases into one request: an escaped space and an escaped
    // slash in the path, a repeated name, a plus sign, a parameter with an empty name and one
    // without a value.
    http_reply reply = curl(url("/echo/a%20b/items/4%2F2?x=1&x=2&y=a+b%21&=skip&flag"),
                            "-H 'X-Multi: one' -H 'x-multi: two' -H 'X-Other: o'");
    ASSERT_EQ(reply.status, 200) << reply.body;
    const std::string &body = reply.body;
    // Path, Target and QueryString keep their escapes as sent. Position 0 also fixes the order of
    // the members; the match stops before the port number, which varies.
    EXPECT_EQ(body.find("{\"Method\":\"GET\",\"Path\":\"/echo/a%20b/items/4%2F2\",\"Target\":"
                        "\"/echo/a%20b/items/4%2F2?x=1&x=2&y=a+b%21&=skip&flag\","
                        "\"QueryString\":\"x=1&x=2&y=a+b%21&=skip&flag\","
                        "\"HttpVersion\":\"HTTP/1.1\",\"RemoteAddress\":\"127.0.0.1\","
                        "\"RemotePort\":"),
              0u)
        << body;
    size_t id_at = body.find("\"RequestId\":\"");
    ASSERT_NE(id_at, std::string::npos) << body;
    // 13 is the length of "RequestId":" with its quotes and colon, so id_at now points at the
    // first character of the id.
    id_at += 13;
    EXPECT_TRUE(kRequestId(body.substr(id_at, body.find('"', id_at) - id_at))) << body;
    EXPECT_NE(body.find("\",\"Body\":\"\",\"Headers\":{\"host\":"), std::string::npos) << body;
    // Header names are lower-cased, so X-Multi and x-multi become one key and the later value
    // stays.
    EXPECT_NE(body.find("\"x-multi\":\"two\",\"x-other\":\"o\"}"), std::string::npos) << body;
    // In the query the last x wins, "a+b%21" becomes "a b!", the empty name is dropped and flag
    // maps to "". "4%2F2" arrives as the single parameter "4/2": the escaped slash does not split
    // the segment.
    EXPECT_NE(body.find("\"Query\":{\"x\":\"2\",\"y\":\"a b!\",\"flag\":\"\"},"
                        "\"Params\":{\"name\":\"a b\",\"item\":\"4/2\"},\"Json\":null}"),
              std::string::npos)
        << body;
    // An escaped NUL in the query is a bad request, whereas in a path segment it ends in 404.
    expect_error(curl(url("/echo/a/items/b?bad=%00")), 400, "bad_request", kRequestId);
    EXPECT_EQ(curl(url("/echo/a%00/items/b")).status, 404);
}

TEST_F(Routing, JsonBodies) {
    http_reply reply =
        curl(url("/echo"), "-H 'Content-Type: application/json' --data-binary '{\"n\":[1,2.5]}'");
    ASSERT_EQ(reply.status, 200);
    EXPECT_NE(reply.body.find("\"Body\":\"{\\\"n\\\":[1,2.5]}\""), std::string::npos) << reply.body;
    EXPECT_NE(reply.body.find("\"Json\":{\"n\":[1,2.5]}}"), std::string::npos) << reply.body;
    // The same lone brace is sent twice. As text/plain it is not decoded and Json stays null; as
    // application/json it is refused, so the content type decides.
    reply = curl(url("/echo"), "-H 'Content-Type: text/plain' --data-binary '{'");
    EXPECT_NE(reply.body.find("\"Json\":null}"), std::string::npos) << reply.body;
    expect_error(curl(url("/echo"), "-H 'Content-Type: application/json' --data-binary '{'"),
                 400, "invalid_json", kRequestId);
    // The body comes from a file because a command-line argument can't contain a NUL byte.
    expect_error(curl(url("/echo"), "-H 'Content-Type: application/json' --data-binary "
                                    "@" + backend_test::data_path("nul.json")),
                 400, "invalid_json", kRequestId);
    // The client gets just the general error code; the reason is found in the log.
    EXPECT_NE(server_->log().find("invalid JSON: JSON request body contains a NUL byte"),
              std::string::npos);
}

TEST_F(Routing, EveryKindOfResult) {
    struct kind_row {
        const char *k;
        int status;
        const char *type;
        const char *body;
    };
    // An empty type expects no Content-Type in the reply. The "typed" row shows an array's JSON
    // text going out under another content type.
    const kind_row rows[] = {
        {"null", 200, "", ""},
        {"string", 200, "text/plain; charset=utf-8", "plain text"},
        {"array", 200, "application/json; charset=utf-8", "[1,\"two\",true]"},
        {"integer", 200, "application/json; charset=utf-8", "42"},
        {"status", 201, "text/plain; charset=utf-8", "made"},
        {"nobody", 204, "text/plain; charset=utf-8", ""},
        {"notmodified", 304, "text/plain; charset=utf-8", ""},
        {"teapot", 418, "text/plain; charset=utf-8", "short and stout"},
        {"bodymap", 200, "application/json; charset=utf-8", "{\"a\":1}"},
        {"typed", 200, "text/csv", "[1]"},
        {"other", 200, "", ""},
    };
    for (const kind_row &row : rows) {
        http_reply reply = curl(url(std::string("/kind?k=") + row.k));
        EXPECT_EQ(reply.status, row.status) << row.k;
        EXPECT_EQ(reply.header("Content-Type"), row.type) << row.k;
        EXPECT_EQ(reply.body, row.body) << row.k;
        if (row.status == 204 || row.status == 304) {
            EXPECT_EQ(reply.header("Content-Length"), "0") << row.k;
        }
    }
    // The 22 characters include the carriage return, which proves that the reason phrase ends
    // after "Response".
    EXPECT_EQ(curl(url("/kind?k=teapot")).head.substr(0, 22), "HTTP/1.1 418 Response\r");
    EXPECT_EQ(curl(url("/noargs")).body, "no request");
}

TEST_F(Routing, HeadersARoutineMaySet) {
    http_reply reply = curl(url("/kind?k=headers"));
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("X-One"), "1");
    EXPECT_EQ(reply.header("X-Two"), "two");
    EXPECT_EQ(reply.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(reply.header("Server"), "Zarno/0.29.0");
    EXPECT_EQ(reply.header("Transfer-Encoding"), "");
    // Matching the lines as one block also fixes their order, with the routine's headers directly
    // after Content-Type.
    EXPECT_NE(reply.head.find("Content-Type: text/plain; charset=utf-8\r\nX-One: 1\r\nX-Two: two\r\n"),
              std::string::npos)
        << reply.head;
}

TEST_F(Routing, FailuresAndInvalidResults) {
    expect_error(curl(url("/fail")), 500, "internal_server_error", kRequestId);
    // The log names the handler with its module, although this route sets no module of its own.
    EXPECT_NE(server_->log().find("] handler app::Fail failed: "), std::string::npos)
        << server_->log();
    // All these rows give the client the same 500 body, so the log message is what identifies the
    // rule that was broken.
    const std::pair<const char *, const char *> rows[] = {
        {"badstatus", "response Status must be an INTEGER from 100 through 599"},
        {"textstatus", "response Status must be an INTEGER from 100 through 599"},
        {"badtype", "response ContentType must be a valid STRING"},
        {"badheader", "response Headers contains an invalid header name or value"},
        {"headerlist", "response Headers must be a MAP of STRING values"},
    };
    for (const auto &[k, message] : rows) {
        expect_error(curl(url(std::string("/kind?k=") + k)), 500, "invalid_handler_response",
                     kRequestId);
        EXPECT_NE(server_->log().find(std::string("invalid handler response: ") + message),
                  std::string::npos)
            << k;
    }
    // A HEAD request's error answer honours the head flag.
    http_reply head = curl(url("/fail"), "-I");
    EXPECT_EQ(head.status, 500);
    // Unlike the HEAD request that fails while being read, this one was read, so its error body is
    // left out.
    EXPECT_EQ(head.body, "");
}

TEST(RoutingCounters, CountersBalanceAndAnEmptyHealthPathServesTheRoute) {
    // A server of its own is needed for exact counters, and the empty health_path hands the health
    // path to the configured route.
    host_test::scratch_dir dir;
    backend_test::write_file(dir.at("server.conf"),
                             "[server]\nport = 0\nworkers = 1\nhealth_path =\n"
                             "[route h]\nmethod = GET\npath = /__zarno/health\nhandler = Hello\n"
                             "[route f]\nmethod = GET\npath = /fail\nhandler = Fail\n");
    backend_test::serve_process server(dir.path());
    ASSERT_TRUE(server.start(backend_test::app_module(), dir.at("server.conf"))) << server.log();
    EXPECT_EQ(curl(server.url() + "/__zarno/health").body, "{\"hello\":\"world\"}");
    EXPECT_EQ(curl(server.url() + "/missing").status, 404);
    EXPECT_EQ(curl(server.url() + "/fail").status, 500);
    EXPECT_EQ(backend_test::parse_reply(
                  backend_test::raw_exchange(server.port(), {"BAD\r\n\r\n"}))
                  .status,
              400);
    // The transfer encoding is refused during reading, so it doesn't matter that no route matches
    // /x: the answer is 501, not 404.
    EXPECT_EQ(curl(server.url() + "/x", "-H 'Transfer-Encoding: chunked' --data-binary x").status,
              501);
    EXPECT_EQ(server.stop(SIGINT), 0);
    // Five connections, of which three were read and answered: the route, the 404 and the 500.
    // Client errors are the 404 and the 400, server errors the 500 and the 501, so a failed read
    // adds to an error counter but not to completed.
    EXPECT_NE(server.log().find("Zarno backend summary: accepted=5 completed=3 rejected=0 "
                                "client_errors=2 server_errors=2\n"),
              std::string::npos)
        << server.log();
}

}  // namespace
