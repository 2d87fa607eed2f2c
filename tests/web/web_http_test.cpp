// The host's HTTP side over real loopback connections: curl for the requests a browser or a
// local program sends, the raw client for what curl cannot send (cut requests, other source
// addresses, many connections at once).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/support/descriptor_limit.h"
#include "runtime/support/scratch_dir.h"
#include "web/support/web_client.h"
#include "web/web_host_internal.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using web_test::get_request;
using web_test::host_driver;
using web_test::raw_client;
using web_test::test_host;

// curl's output: the response head and body as received (-i), nothing else.
std::string curl(const std::vector<std::string> &arguments) {
    // -s drops the progress output, -i puts the response head before the body, and the time limit
    // turns a hung answer into a failed check instead of a hung test.
    std::string command = "curl -s -i --max-time 5";
    // Single quotes keep the shell from acting on characters such as ? in a URL. An argument must
    // therefore not contain a single quote itself.
    for (const std::string &argument : arguments)
        command += " '" + argument + "'";
    std::string out;
    FILE *pipe = popen(command.c_str(), "r");
    // A pipe that can't be opened gives an empty answer, which then fails the check of the status
    // line.
    if (pipe == nullptr)
        return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    // The exit status of curl is not looked at; the tests judge what was received.
    pclose(pipe);
    return out;
}

std::string body_of(const std::string &response) {
    // The first blank line ends the head, and 4 is the length of its two line ends. A response
    // without one gives the same "" as an empty body, so the callers check the status line as
    // well.
    size_t end = response.find("\r\n\r\n");
    return end == std::string::npos ? "" : response.substr(end + 4);
}

class WebHttp : public ::testing::Test {
protected:
    // Declared before the driver, so the driver is destroyed first and the host is no longer being
    // driven when it goes.
    test_host host;
    std::unique_ptr<host_driver> driver;
    // The driver is made here and not in a constructor because ASSERT can't be used there. When
    // the host is missing, the failure also keeps the test body from running.
    void SetUp() override {
        ASSERT_NE(host.host, nullptr);
        driver = std::make_unique<host_driver>(host.host);
    }
    // The path must begin with a slash, since it directly follows the port number.
    std::string url(const std::string &path) const {
        return "http://127.0.0.1:" + std::to_string(host.port()) + path;
    }
};

TEST_F(WebHttp, AnswersEachRequestByTheTable) {
    // This is the whole path prefix with a slash at both ends, so asset names can be added to it
    // directly.
    const std::string token = host.prefix();
    // One row per request, with the URL as the last argument. The Host value is compared exactly,
    // port and case included: localhost with the port gets 200, LOCALHOST gets 403. A query is
    // dropped before the asset is looked up. --path-as-is stops curl from shortening
    // a/../index.html itself, which would hide the case, and an encoded slash is refused, not
    // decoded.
    struct row {
        std::vector<std::string> curl_arguments;
        std::string status_line;
        std::string content_type;
        std::string body;
    } rows[] = {
        {{url(token)}, "HTTP/1.1 200 OK", "text/html; charset=utf-8", "<p>hi</p>"},
        {{url(token + "?x=1")}, "HTTP/1.1 200 OK", "text/html; charset=utf-8", "<p>hi</p>"},
        {{url(token + "__zarno/health")}, "HTTP/1.1 200 OK", "application/json; charset=utf-8",
         "{\"status\":\"ok\",\"bridge\":\"1.0\"}\n"},
        {{url(token + "__orvel/health")}, "HTTP/1.1 200 OK", "application/json; charset=utf-8",
         "{\"status\":\"ok\",\"bridge\":\"1.0\"}\n"},
        {{url(token + "empty.txt")}, "HTTP/1.1 200 OK", "text/plain; charset=utf-8", ""},
        {{url(token + "typed")}, "HTTP/1.1 200 OK", "text/x-own", "<p>hi</p>"},
        {{url(token + "missing.js")}, "HTTP/1.1 404 Not Found", "text/plain; charset=utf-8",
         "Asset not found\n"},
        {{url("/")}, "HTTP/1.1 404 Not Found", "text/plain; charset=utf-8", "Not found\n"},
        {{url("/" + std::string(64, '0') + "/")}, "HTTP/1.1 404 Not Found",
         "text/plain; charset=utf-8", "Not found\n"},
        {{"-X", "POST", url(token)}, "HTTP/1.1 405 Method Not Allowed",
         "text/plain; charset=utf-8", "Only GET is supported\n"},
        {{"-X", "HEAD", url(token)}, "HTTP/1.1 405 Method Not Allowed",
         "text/plain; charset=utf-8", ""},
        {{"-H", "Host: LOCALHOST:" + std::to_string(host.port()), url(token)},
         "HTTP/1.1 403 Forbidden", "text/plain; charset=utf-8", "Host header rejected\n"},
        {{"-H", "Host: 127.0.0.1", url(token)}, "HTTP/1.1 403 Forbidden",
         "text/plain; charset=utf-8", "Host header rejected\n"},
        {{"-H", "Host: evil.example:" + std::to_string(host.port()), url(token)},
         "HTTP/1.1 403 Forbidden", "text/plain; charset=utf-8", "Host header rejected\n"},
        {{"-H", "Host: localhost:" + std::to_string(host.port()), url(token)}, "HTTP/1.1 200 OK",
         "text/html; charset=utf-8", "<p>hi</p>"},
        {{"--path-as-is", url(token + "a/../index.html")}, "HTTP/1.1 400 Bad Request",
         "text/plain; charset=utf-8", "Invalid asset path\n"},
        {{url(token + "a%2findex.html")}, "HTTP/1.1 400 Bad Request", "text/plain; charset=utf-8",
         "Invalid asset path\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.curl_arguments.back());
        std::string response = curl(r.curl_arguments);
        EXPECT_THAT(response, StartsWith(r.status_line + "\r\n"));
        EXPECT_THAT(response, HasSubstr("\r\nContent-Type: " + r.content_type + "\r\n"));
        // The size is tested first because the rows with a bare URL have no second argument. For
        // HEAD the head alone is checked.
        if (r.curl_arguments.size() < 2 || r.curl_arguments[1] != "HEAD") {
            EXPECT_EQ(body_of(response), r.body);
        }
        // The asset that brings its own content type may be kept by the browser for an hour. The
        // other answers, errors included, must not be stored.
        EXPECT_THAT(response, HasSubstr(r.content_type == "text/x-own"
                                            ? "Cache-Control: private, max-age=3600\r\n"
                                            : "Cache-Control: no-store\r\n"));
        const std::string port = std::to_string(host.port());
        // The policy names the WebSocket addresses with the port in use, so this part differs from
        // run to run.
        EXPECT_THAT(response, HasSubstr("connect-src 'self' ws://127.0.0.1:" + port +
                                        " ws://localhost:" + port + ";"));
        // Each header is looked for with a line end on both sides, so text inside another header's
        // value can't pass for it.
        for (const char *header :
             {"X-Content-Type-Options: nosniff", "Referrer-Policy: no-referrer",
              "Cross-Origin-Opener-Policy: same-origin", "Cross-Origin-Resource-Policy: same-origin",
              "Permissions-Policy: camera=(), microphone=(), geolocation=(), payment=()",
              "Connection: close"})
            EXPECT_THAT(response, HasSubstr(std::string("\r\n") + header + "\r\n"));
    }
    // One whole answer byte for byte: the fields in the order browsers have always received.
    const std::string port = std::to_string(host.port());
    // The length of 31 is the 30 characters of the JSON text and its final newline.
    EXPECT_EQ(curl({url(token + "__zarno/health")}),
              "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
              "Content-Length: 31\r\nConnection: close\r\nCache-Control: no-store\r\n"
              "Content-Security-Policy: default-src 'self'; script-src 'self'; style-src 'self' "
              "'unsafe-inline'; img-src 'self' data:; connect-src 'self' ws://127.0.0.1:" +
                  port + " ws://localhost:" + port +
                  "; object-src 'none'; base-uri 'none'; frame-ancestors 'none'\r\n"
                  "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n"
                  "Cross-Origin-Opener-Policy: same-origin\r\n"
                  "Cross-Origin-Resource-Policy: same-origin\r\n"
                  "Permissions-Policy: camera=(), microphone=(), geolocation=(), payment=()\r\n"
                  "\r\n{\"status\":\"ok\",\"bridge\":\"1.0\"}\n");
}

TEST_F(WebHttp, RawRequestsCurlCannotSend) {
    const uint16_t port = host.port();
    const std::string token = host.prefix();
    {  // lower-case method, request split over several writes
        raw_client client(port);
        std::string request = get_request(token, port);
        // Writes the three letters of GET in lower case; the host must accept the method all the
        // same.
        request[0] = 'g';
        request[1] = 'e';
        request[2] = 't';
        // Seven bytes end inside the token: the method, a space, the slash and two digits. The
        // host has to keep this piece and join the rest to it.
        ASSERT_TRUE(client.send(request.substr(0, 7)));
        // The pause makes it likely that the host reads the two pieces separately.
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        ASSERT_TRUE(client.send(request.substr(7)));
        EXPECT_THAT(client.read_all(), StartsWith("HTTP/1.1 200 OK\r\n"));
    }
    {  // method and target alone: closed unanswered
        raw_client client(port);
        // The request line lacks its HTTP version; the Host header is good, so it can't be the
        // reason for the closing.
        ASSERT_TRUE(client.send("GET " + token + "\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\n\r\n"));
        EXPECT_TRUE(client.closed_silently());
    }
    {  // a target of 4096 bytes: closed unanswered
        raw_client client(port);
        // The fill makes the whole target, prefix included, 4096 bytes long: a prefix of 66 bytes
        // gets 4030 letters. One letter less, in the next block, is served as usual.
        ASSERT_TRUE(client.send(get_request(token + std::string(4096 - token.size(), 'a'), port)));
        EXPECT_TRUE(client.closed_silently());
    }
    {  // 4095 bytes still reach the provider
        raw_client client(port);
        ASSERT_TRUE(client.send(get_request(token + std::string(4095 - token.size(), 'a'), port)));
        EXPECT_THAT(client.read_all(), StartsWith("HTTP/1.1 404 Not Found\r\n"));
    }
    {  // from 127.0.0.2: closed without a byte
        raw_client client(port, "127.0.0.2");
        // The connection itself succeeds; it is the host that then drops a client whose source
        // address is not 127.0.0.1.
        ASSERT_TRUE(client.connected());
        // The result is ignored, because the host may have closed already and either outcome is
        // fine. What counts is that nothing comes back.
        client.send(get_request(token, port));
        EXPECT_EQ(client.read_all(), "");
    }
    {  // the WebSocket path without upgrade headers is an asset path like any other
        raw_client client(port);
        ASSERT_TRUE(client.send(get_request(token + "__zarno/ws", port)));
        EXPECT_THAT(client.read_all(), StartsWith("HTTP/1.1 404 Not Found\r\n"));
    }
    // A line ends at its LF, and a CR anywhere else is a byte of the value: one in a header
    // before Host hides nothing, and one in the Host value makes a value that is not the host.
    const std::string host_line = "Host: 127.0.0.1:" + std::to_string(port);
    const std::pair<std::string, std::string> cr_rows[] = {
        {"User-Agent: a\rb\r\n" + host_line + "\r\n", "HTTP/1.1 200 OK\r\n"},
        {"X-A: \r\r\n" + host_line + "\r\nX-B: c\rd\r\n", "HTTP/1.1 200 OK\r\n"},
        {host_line + "\rX\r\n", "HTTP/1.1 403 Forbidden\r\n"},
    };
    for (const auto &[headers, answer] : cr_rows) {
        raw_client client(port);
        // The rows end with a line end of their own, so the one added here forms the blank line
        // that finishes the head.
        ASSERT_TRUE(client.send("GET " + token + " HTTP/1.1\r\n" + headers + "\r\n"));
        EXPECT_THAT(client.read_all(), StartsWith(answer)) << headers;
    }
}

TEST_F(WebHttp, SeventeenthConnectionGetsTheFixedBusyAnswer) {
    std::vector<std::unique_ptr<raw_client>> held;
    // Sixteen unfinished requests fill the slots and stay there, since the host has nothing to
    // answer yet.
    for (int i = 0; i < 16; ++i) {
        held.push_back(std::make_unique<raw_client>(host.port()));
        ASSERT_TRUE(held.back()->send("GET "));  // a request that never ends
    }
    // Waits up to ten seconds until the host has taken in the sixteen. Without this, the extra
    // client could arrive while a slot is still free.
    for (int i = 0; i < 1000 && ov_web_host_client_count(host.host) < 16; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    raw_client extra(host.port());
    // The extra client sends nothing: the busy answer comes on connecting, without a request being
    // read.
    EXPECT_EQ(extra.read_all(),
              "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    // The refused client never took a slot, and none of the waiting ones was pushed out for it.
    EXPECT_EQ(ov_web_host_client_count(host.host), 16u);
    // The sixteen are served as soon as their requests are complete.
    ASSERT_TRUE(held[3]->send(host.prefix().substr(0) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(host.port()) + "\r\n\r\n"));
    // The bytes just sent continue the "GET " from the loop, so the two parts make one complete
    // request. Had the host thrown the first part away, this would not be a valid request line.
    EXPECT_THAT(held[3]->read_all(), StartsWith("HTTP/1.1 200 OK\r\n"));
}

TEST(WebHttpLimits, RequestLargerThanTheLimitGets413) {
    ov_web_config config = web_test::quiet_config();
    // A small limit lets a modest header exceed it. It is one above 1023, which the host refuses
    // to be configured with.
    config.max_request_bytes = 1024;
    test_host host(&config);
    ASSERT_NE(host.host, nullptr);
    host_driver driver(host.host);
    raw_client client(host.port());
    // The fill alone has 2000 bytes, so the limit is passed before the head has ended.
    ASSERT_TRUE(client.send(get_request(host.prefix(), host.port(),
                                        "X-Fill: " + std::string(2000, 'x') + "\r\n")));
    std::string response = client.read_all();
    EXPECT_THAT(response, StartsWith("HTTP/1.1 413 Payload Too Large\r\n"));
    EXPECT_EQ(body_of(response), "Request too large\n");
}

// A client that sends more than the limit before it reads still gets its answer: the host
// drops the rest of its input instead of resetting the connection under it. One that never
// stops sending loses its slot by the drain deadline.
TEST(WebHttpLimits, AnswerSurvivesTheClientsUnreadInput) {
    ov_web_config config = web_test::quiet_config();
    config.max_request_bytes = 1024;
    test_host host(&config);
    ASSERT_NE(host.host, nullptr);
    host_driver driver(host.host);
    raw_client client(host.port());
    // The head is already over the limit, so the host can decide on 413 while most of the 4 MiB
    // body is still on its way.
    ASSERT_TRUE(client.send(get_request(host.prefix(), host.port(),
                                        "Content-Length: 4194304\r\nX-Fill: " +
                                            std::string(2000, 'x') + "\r\n") +
                            std::string(4194304, 'b')));
    // Reading starts after the whole body has been sent. Closing a TCP socket with unread input
    // resets the connection, and a reset could destroy the answer before the client gets to it.
    const std::string response = client.read_all();
    EXPECT_THAT(response, StartsWith("HTTP/1.1 413 Payload Too Large\r\n"));
    EXPECT_EQ(body_of(response), "Request too large\n");

    raw_client endless(host.port());
    // No line end at all: the limit applies even when not a single line of the request is
    // complete.
    ASSERT_TRUE(endless.send("GET /" + std::string(2000, 'x')));
    EXPECT_THAT(endless.read_all(), StartsWith("HTTP/1.1 413 "));
    ASSERT_TRUE(endless.send(std::string(4096, 'y')));  // more after the answer, and no end
    // Allows up to five seconds. The count reaches 0 only when the first client has left its slot
    // too, though both are still open on this side.
    for (int i = 0; i < 500 && ov_web_host_client_count(host.host) > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(ov_web_host_client_count(host.host), 0u);
}

// A client that sent its request and nothing more leaves its slot with its answer, though it
// neither sends more nor closes: only a client whose input is still unread is drained (above).
// The test runs the host's passes itself, so the slot is looked at right after the answering one.
TEST(WebHttpLimits, AnsweredClientWithNothingUnreadFreesItsSlotAtOnce) {
    // No driver here, unlike the tests around it: a second thread polling the host could run
    // further passes between the answer and the look at the slot.
    test_host host;
    ASSERT_NE(host.host, nullptr);
    raw_client client(host.port());
    ASSERT_TRUE(client.send(get_request(host.prefix(), host.port())));
    ov_web_error error;
    ov_web_error_init(&error);
    // Watches the client's own socket, which becomes readable once the answer arrives.
    pollfd answered{client.fd(), POLLIN, 0};
    // The socket is checked before each pass and without waiting, so no pass runs after the one
    // that answered. A host that never answers ends the loop after 500 passes of up to 20 ms each.
    for (int pass = 0; pass < 500 && poll(&answered, 1, 0) == 0; ++pass)
        ASSERT_EQ(ov_web_host_poll(host.host, 20, &error), OV_WEB_OK);
    ov_web_error_free(&error);
    EXPECT_EQ(ov_web_host_client_count(host.host), 0u);
    // The answer is read after the slot was given up, so freeing it early must not cost the client
    // a byte.
    EXPECT_THAT(client.read_all(), StartsWith("HTTP/1.1 200 OK\r\n"));
}

// Out of descriptors, the host rests its listener instead of spinning on it, and answers again
// as soon as clients leave. The host runs in a child whose descriptor limit is lowered.
TEST(WebHttpLimits, RunningOutOfDescriptorsPausesAccepting) {
    scratch_dir dir;
    const std::string trace = dir.at("trace.txt");
    // Carries the port and the token from the child to the parent, which can't know them because
    // the host is created after the fork.
    int ports[2];
    ASSERT_EQ(pipe(ports), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ov_web_config config = web_test::quiet_config();
        config.trace = 1;
        // Opened before the limit is lowered, as are the host's own descriptors, so the shortage
        // meets the clients and not the setup.
        config.log = std::fopen(trace.c_str(), "w");
        test_host host(&config);
        const std::string started = std::to_string(host.port()) + " " + host.token();
        // Writes port and token in a single short write, so the parent gets them with one read.
        // The child leaves through _exit, which skips the test framework's own ending; otherwise
        // two processes would go on with the same test run.
        if (host.host == nullptr || !zt::limit_descriptors(0, 3) ||
            write(ports[1], started.data(), started.size()) !=
                static_cast<ssize_t>(started.size()))
            _exit(2);
        ov_web_error error;
        ov_web_error_init(&error);
        // Serves until a pass fails or the parent kills the child. Being out of descriptors must
        // not make a pass fail.
        while (ov_web_host_poll(host.host, 20, &error) == OV_WEB_OK) {
        }
        _exit(1);
    }
    // The parent's copy of the write end has to go. With it open, the read below would wait for
    // ever if the child died without writing.
    close(ports[1]);
    // Zero-filled and read with one byte to spare, so the text is always terminated. A port of
    // five digits, a space and 64 digits of token need 70 bytes.
    char started[128] = {};
    const bool reported = read(ports[0], started, sizeof started - 1) > 0;
    close(ports[0]);
    // atoi stops at the space, so it takes the port; the token is what follows that space. An
    // empty report gives port 0 and an empty token.
    const uint16_t port = static_cast<uint16_t>(std::atoi(started));
    const std::string token = std::strchr(started, ' ') != nullptr ? std::strchr(started, ' ') + 1 : "";
    // Set up before the first ASSERT, so the child is killed and collected however the test ends.
    // Without it a failed check would leave a host running in the background.
    struct child_guard {
        pid_t pid;
        ~child_guard() {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } guard{child};
    ASSERT_TRUE(reported && port != 0);

    std::vector<std::unique_ptr<raw_client>> held;
    // More clients than the child has descriptors for. Connecting and sending still succeed,
    // because the kernel completes connections in the listener's queue before the host accepts
    // them.
    for (int i = 0; i < 8; ++i) {
        held.push_back(std::make_unique<raw_client>(port));
        ASSERT_TRUE(held.back()->send("GET "));  // requests that never end
    }
    // Lets the host run into its limit first, so the measurement covers the shortage and not the
    // accepting before it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double before = zt::cpu_seconds(child);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // A loop that keeps retrying would use close to one second of processor time in this second, a
    // resting one almost none. Half a second tells them apart with room for a slow machine.
    EXPECT_LT(zt::cpu_seconds(child) - before, 0.5) << "the host spins while it cannot accept";
    // The child is still running, so the host must have flushed the line to the file and not left
    // it in the stream's buffer.
    EXPECT_THAT(read_whole_file(trace), HasSubstr("web host paused accepting: Too many open files\n"));

    // Closes the eight clients, which gives the host its descriptors back.
    held.clear();
    raw_client health(port);
    ASSERT_TRUE(health.send(get_request("/" + token + "/__zarno/health", port)));
    // The new client may have to wait in the queue until accepting resumes. Its answer therefore
    // proves the resumption, and the matching trace line can be looked for right after it.
    EXPECT_THAT(health.read_all(), StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(read_whole_file(trace), HasSubstr("web host resumed accepting after "));
}

TEST(WebHttpLimits, PortEightyAcceptsHostWithoutThePort) {
    ov_web_config config = web_test::quiet_config();
    // The default port of HTTP, which browsers leave out of the Host header. On another port the
    // same value without a port is rejected with 403.
    config.port = 80;
    test_host host(&config);
    // Low ports often need privileges, so a host that can't be created is a reason to skip here
    // and not a failure.
    if (host.host == nullptr)
        GTEST_SKIP() << "port 80 is taken or needs privileges here";
    host_driver driver(host.host);
    for (const char *name : {"127.0.0.1", "localhost", "localhost:80"}) {
        raw_client client(80);
        ASSERT_TRUE(client.send("GET " + host.prefix() + " HTTP/1.1\r\nHost: " + name + "\r\n\r\n"));
        EXPECT_THAT(client.read_all(), StartsWith("HTTP/1.1 200 OK\r\n")) << name;
    }
}

TEST(WebHttpLimits, IncompleteRequestLosesItsSlotAfterTenSeconds) {
    test_host host;
    ASSERT_NE(host.host, nullptr);
    host_driver driver(host.host);
    raw_client slow(host.port());
    ASSERT_TRUE(slow.send("GET /"));
    // The two waits surround the ten seconds: still open after nine, closed by twelve. One long
    // wait would also pass for a host that closes much too early.
    EXPECT_FALSE(slow.closed_silently(9000));
    EXPECT_TRUE(slow.closed_silently(3000));
}

TEST(WebHttpParts, AssetPathsAndContentTypes) {
    // A slash at the end is allowed, an empty part in the middle is not: a/b/ passes and a//b
    // fails. Dots are refused as whole parts, so index.html is fine. Bytes above 0x7f pass, while
    // control bytes, 0x7f, backslash, percent, # and ? don't.
    struct path_case {
        const char *path;
        bool safe;
    } paths[] = {
        {"index.html", true},   {"a/b/c.js", true},   {"dir/", true},        {"\xc3\xa9.txt", true},
        {"", false},            {"/abs", false},      {"a//b", false},       {"./a", false},
        {"a/./b", false},       {"a/../b", false},    {"..", false},         {"a\\b", false},
        {"a%20b", false},       {"a#b", false},       {"a?b", false},        {"a\x01", false},
        {"a\x7f", false},       {"a/b/", true},
    };
    for (const path_case &c : paths)
        EXPECT_EQ(web_safe_asset_path(c.path), c.safe) << c.path;
    // Null is refused like the empty path, without being read.
    EXPECT_FALSE(web_safe_asset_path(nullptr));
    // The last extension alone decides, whatever its case: app.MJS is JavaScript, while a.tar.gz
    // is looked up as gz, which has no type of its own here and falls back to plain bytes.
    struct type_case {
        const char *path;
        const char *type;
    } types[] = {
        {"app.MJS", "text/javascript; charset=utf-8"}, {"a.tar.gz", "application/octet-stream"},
        {"x.Html", "text/html; charset=utf-8"},        {"noextension", "application/octet-stream"},
        {"f.woff2", "font/woff2"},                     {"i.svg", "image/svg+xml"},
    };
    for (const type_case &c : types)
        EXPECT_STREQ(web_content_type(c.path), c.type) << c.path;
}

TEST(WebHttpParts, HeaderLookupAndContains) {
    // The headers differ on purpose: blanks and a tab around the first value, no blank and a bare
    // LF for the second. X-C stands after the blank line, so it belongs to the body.
    const std::string request =
        "GET / HTTP/1.1\r\nX-A:  one \t\r\nx-b:two\nConnection: keep-alive, Upgrade\r\n\r\nX-C: "
        "body\r\n";
    uint64_t length = 0;
    const char *value = web_find_header(request.data(), request.size(), "x-a", &length);
    ASSERT_NE(value, nullptr);
    // The value is used together with its length, because in the request more text follows it.
    // Surrounding blanks are gone: three characters are left.
    EXPECT_EQ(std::string(value, length), "one");
    value = web_find_header(request.data(), request.size(), "X-B", &length);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(std::string(value, length), "two");
    // The search must stop at the blank line, or a body could supply headers.
    EXPECT_EQ(web_find_header(request.data(), request.size(), "X-C", &length), nullptr);
    // Only the CR directly before the LF belongs to the line end. The first value keeps its inner
    // CR and loses the blank after b; the second ends in two CRs, keeps the first of them and is
    // three bytes long.
    const std::string with_cr = "GET / HTTP/1.1\r\nX-A: a\rb \r\nX-B: \rc\r\r\n\r\n";
    value = web_find_header(with_cr.data(), with_cr.size(), "X-A", &length);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(std::string(value, length), "a\rb");
    value = web_find_header(with_cr.data(), with_cr.size(), "X-B", &length);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(std::string(value, length), "\rc\r");
    // The request line is not a header, even when asked for by its exact text.
    EXPECT_EQ(web_find_header(request.data(), request.size(), "GET / HTTP/1.1", &length), nullptr);
    value = web_find_header(request.data(), request.size(), "Connection", &length);
    ASSERT_NE(value, nullptr);
    // The word is found inside a list and in another case, as the value here is "keep-alive,
    // Upgrade".
    EXPECT_TRUE(web_header_contains(value, length, "upgrade"));
    EXPECT_TRUE(web_header_contains(value, length, ""));
    // With a length of 3 the value is just "kee". The search must keep to that length and not run
    // on into the bytes behind it, where the word does stand.
    EXPECT_FALSE(web_header_contains(value, 3, "upgrade"));
}

}  // namespace
