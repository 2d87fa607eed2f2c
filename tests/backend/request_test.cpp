// Reading and parsing one request over a socket pair: the status of every malformed head, each
// limit at its edge and one past it, the JSON content-type rule, and a request split at every
// byte.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "backend/backend_internal.h"

namespace {

// Holds what one read needs and leaves its result in request. A reader may be used for several
// reads with the same config and buffer, so a test can change a limit in between. Look at request
// only while its reader is alive, because the destructor frees the bytes that were read.
struct reader {
    backend_config config{};
    backend_read_buffer buffer{};
    backend_request request{};
    uint64_t received = 0;

    reader() { EXPECT_TRUE(backend_config_init(&config)); }
    ~reader() {
        free(buffer.bytes);
        backend_config_free(&config);
    }

    // Reads `bytes` (sent in pieces of `piece` bytes, then the sending side closed) and returns
    // the status: 0 when the request was read.
    int read(const std::string &bytes, size_t piece = 0, bool close_after = true) {
        int pair[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        // Sending happens on a second thread because a long input can exceed what the socket
        // holds; a single thread would block in send before it ever began to read.
        std::thread writer([&] {
            // A piece of 0 means everything in one send. With empty input the step is 0 too, but
            // the loop body is then never entered.
            size_t step = piece == 0 ? bytes.size() : piece;
            for (size_t at = 0; at < bytes.size(); at += step) {
                size_t n = std::min(step, bytes.size() - at);
                // The reading side may give up early, for instance at a limit. MSG_NOSIGNAL makes
                // that an ordinary send error here instead of a SIGPIPE that would end the test
                // process.
                if (send(pair[1], bytes.data() + at, n, MSG_NOSIGNAL) < 0)
                    break;
            }
            // With the sending side shut, the reader meets the end of the stream; left open, it
            // meets silence and can only stop at a limit or at its deadline.
            if (close_after)
                shutdown(pair[1], SHUT_WR);
        });
        backend_connection connection{};
        connection.stream.socket = pair[0];
        // The deadline is an absolute monotonic time, 300 ms from now in nanoseconds. It bounds
        // every read in these tests.
        connection.read_deadline = ov_platform_monotonic_time_ns() + 300000000u;
        received = 0;
        int status = backend_read_request(&config, &connection, &buffer, &request, &received);
        shutdown(pair[0], SHUT_RDWR);  // a writer still sending stops with EPIPE
        // The descriptors are closed only after the writer has ended, so it cannot send on a
        // number that has already been closed or given to something else.
        writer.join();
        close(pair[0]);
        close(pair[1]);
        return status;
    }
};

struct row {
    std::string request;
    int status;
};

TEST(BackendRequest, EveryMalformedHeadHasItsStatus) {
    const std::string host = "Host: x\r\n";
    // Some rows mark a boundary. Bytes above ASCII are allowed in a target, while a tab, 0x7f and
    // a fragment are not. Repeated Content-Length headers pass when they agree (2 and 2) and fail
    // when they differ (2 and 3). Transfer-Encoding gives 501 even for identity. The value with a
    // NUL byte is built with an explicit length, since a plain literal would end at the NUL.
    const row rows[] = {
        {"GET / HTTP/1.1\r\n" + host + "\r\n", 0},
        {"GET / HTTP/1.0\r\n\r\n", 0},
        {"GET / HTTP/1.1\r\n\r\n", 400},  // HTTP/1.1 needs Host
        {"get / HTTP/1.1\r\n" + host + "\r\n", 400},
        {"GET / HTTP/1.2\r\n" + host + "\r\n", 400},
        {"GET /\r\n" + host + "\r\n", 400},
        {"GET  / HTTP/1.1\r\n" + host + "\r\n", 400},
        {"ABCDEFGHIJKLMNOPQ / HTTP/1.1\r\n" + host + "\r\n", 400},
        {"GET x HTTP/1.1\r\n" + host + "\r\n", 400},
        {"GET /a#b HTTP/1.1\r\n" + host + "\r\n", 400},
        {"GET /a\tb HTTP/1.1\r\n" + host + "\r\n", 400},
        {"GET /a\x7f HTTP/1.1\r\n" + host + "\r\n", 400},
        {"GET /\xc3\xa9 HTTP/1.1\r\n" + host + "\r\n", 0},
        {"GET / HTTP/1.1\r\nHost:\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\n" + host + host + "\r\n", 400},
        {"GET / HTTP/1.1\r\n" + host + "NoColon\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\n" + host + " Folded: x\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\n" + host + "Bad Name: x\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\n" + host + "X: a\nb\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\n" + host + std::string("X: a\0b\r\n\r\n", 11), 400},
        {"GET / HTTP/1.1\r\n" + host + "Transfer-Encoding: identity\r\n\r\n", 501},
        {"GET / HTTP/1.1\r\n" + host + "Content-Length: 1x\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\n" + host + "Content-Length: 67108865\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\n" + host + "Content-Length: 2\r\nContent-Length: 3\r\n\r\nab", 400},
        {"POST / HTTP/1.1\r\n" + host + "Content-Length: 2\r\nContent-Length: 2\r\n\r\nab", 0},
        {"POST / HTTP/1.1\r\n" + host + "Content-Length: 5\r\n\r\nab", 400},  // peer closed
        {"GET / HTTP/1.1\r\n" + host, 400},
        {"", 400},
    };
    for (const row &case_row : rows) {
        // Each row gets its own reader, so no bytes or parsed fields carry over from the row
        // before.
        reader r;
        EXPECT_EQ(r.read(case_row.request), case_row.status) << case_row.request;
    }
}

TEST(BackendRequest, ParsedFieldsPointIntoTheRequest) {
    reader r;
    ASSERT_EQ(r.read("HEAD /a/b?x=1&y HTTP/1.1\r\nHost:  example  \r\nX-Name:\tv\r\n"
                     "Content-Type: text/plain, Application/JSON\r\nContent-Length: 4\r\n\r\n"
                     "body and more"),
              0);
    // Header names come out in lower case and values without surrounding blanks. The path is
    // compared by length because it is followed by the query inside the target, which must itself
    // stay whole. The body ends after the 4 bytes announced, although more had been sent.
    const backend_request &q = r.request;
    EXPECT_STREQ(q.method, "HEAD");
    EXPECT_STREQ(q.target, "/a/b?x=1&y");
    EXPECT_EQ(std::string(q.path, q.path_length), "/a/b");
    EXPECT_STREQ(q.query, "x=1&y");
    EXPECT_STREQ(q.version, "HTTP/1.1");
    EXPECT_TRUE(q.is_head);
    EXPECT_TRUE(q.json);
    ASSERT_EQ(q.header_count, 4u);
    EXPECT_STREQ(q.headers[0].name, "host");
    EXPECT_STREQ(q.headers[0].value, "example");
    EXPECT_STREQ(q.headers[1].name, "x-name");
    EXPECT_STREQ(q.headers[1].value, "v");
    EXPECT_EQ(std::string(q.body, q.body_length), "body");
}

TEST(BackendRequest, JsonContentTypes) {
    // A match anywhere in a comma-separated list counts. Letter case is ignored for the bare type,
    // but the mixed-case type followed by a parameter is not recognised; these rows hold that
    // difference in place.
    const std::pair<const char *, bool> rows[] = {
        {"application/json", true},
        {"text/plain ,  application/json ", true},
        {"application/json; charset=utf-8", true},
        {"Application/JSON", true},
        {"Application/JSON; charset=utf-8", false},
        {"application/jsonx", false},
        {"text/json", false},
    };
    for (const auto &[type, json] : rows) {
        reader r;
        // HTTP/1.0 needs no Host header, so the content type can be the only one.
        ASSERT_EQ(r.read(std::string("GET / HTTP/1.0\r\nContent-Type: ") + type + "\r\n\r\n"), 0);
        EXPECT_EQ(r.request.json != 0, json) << type;
    }
}

TEST(BackendRequest, LimitsAtTheirEdgeAndOnePast) {
    const std::string line = "GET / HTTP/1.0\r\n";
    {
        reader r;  // 128 headers are kept, a 129th is a server error
        std::string head = line;
        for (int i = 0; i < 128; ++i)
            head += "X-" + std::to_string(i) + ": v\r\n";
        EXPECT_EQ(r.read(head + "\r\n"), 0);
        EXPECT_EQ(r.read(head + "X-129: v\r\n\r\n"), 500);
    }
    {
        reader r;  // the target
        // The slash counts: 1 + 8191 = 8192 bytes is the longest target accepted, and one more
        // gives 400.
        EXPECT_EQ(r.read("GET /" + std::string(8191, 'a') + " HTTP/1.0\r\n\r\n"), 0);
        EXPECT_EQ(r.read("GET /" + std::string(8192, 'a') + " HTTP/1.0\r\n\r\n"), 400);
    }
    {
        reader r;  // the body, and head plus body against max_request_bytes
        r.config.max_body_bytes = 10;
        // The total is far above what these two requests need, so the body limit alone decides
        // between 10 and 11 bytes.
        r.config.max_request_bytes = 1024;
        EXPECT_EQ(r.read(line + "Content-Length: 10\r\n\r\n0123456789"), 0);
        EXPECT_EQ(r.read(line + "Content-Length: 11\r\n\r\n0123456789a"), 413);
        // Raising the body limit leaves the total as the only limit in play.
        r.config.max_body_bytes = 1024;
        std::string head = line + "Content-Length: 985\r\n\r\n";
        ASSERT_EQ(head.size() + 985, 1024u);
        EXPECT_EQ(r.read(head + std::string(985, 'b')), 0);
        head = line + "Content-Length: 986\r\n\r\n";
        EXPECT_EQ(r.read(head + std::string(986, 'b')), 413);
    }
    {
        reader r;  // a head that never ends stops at 131072 bytes even when more is allowed
        r.config.max_request_bytes = 1u << 20;
        std::string endless = line + "X: " + std::string(200000, 'h');
        EXPECT_EQ(r.read(endless, 0, false), 413);
        // The count may pass the head limit by less than 4096 bytes, as input arrives in blocks.
        // Under the smaller total limit below it must be exact.
        EXPECT_GE(r.received, BACKEND_MAX_HEAD_BYTES);
        EXPECT_LT(r.received, BACKEND_MAX_HEAD_BYTES + 4096);
        r.config.max_request_bytes = 2048;
        EXPECT_EQ(r.read(endless, 0, false), 413);
        EXPECT_EQ(r.received, 2048u);
    }
}

TEST(BackendRequest, SplitAtEveryByteReadsTheSame) {
    const std::string request =
        "POST /s?q HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nxyz";
    // Pieces of one byte can cut a CRLF, the blank line and the body anywhere; the other sizes
    // move the cuts. The socket may join pieces again, so only the parsed result is compared.
    for (size_t piece : {1, 2, 3, 7}) {
        reader r;
        ASSERT_EQ(r.read(request, piece), 0) << piece;
        EXPECT_EQ(std::string(r.request.body, r.request.body_length), "xyz");
        EXPECT_STREQ(r.request.headers[1].value, "3");
    }
}

TEST(BackendRequest, ASilentPeerTimesOut) {
    reader r;
    // The head is unfinished and the peer stays open, so the deadline ends the read with 408. Had
    // the peer closed, an unfinished head would give 400.
    EXPECT_EQ(r.read("GET / HTTP/1.1\r\n", 0, false), 408);
}

TEST(BackendRequest, PathPatterns) {
    struct match_row {
        const char *pattern;
        const char *path;
        bool matches;
        const char *value;  // the first parameter's value when it matches
    };
    // Empty segments are ignored, so doubled and trailing slashes still match. A parameter is
    // decoded after the path is split, which lets %2F give "a/b" inside one segment; a plus sign
    // and an invalid escape stay as written, and %00 refuses the match. Fixed segments are
    // compared as sent: m%65 does not match me, and case matters.
    const match_row rows[] = {
        {"/users/:id", "/users/7", true, "7"},
        {"/users/:id", "//users//7/", true, "7"},
        {"/users/:id", "/users/a%2Fb", true, "a/b"},
        {"/users/:id", "/users/a+b%zz", true, "a+b%zz"},
        {"/users/:id", "/users/a%00", false, nullptr},
        {"/users/:id", "/users", false, nullptr},
        {"/users/:id", "/users/7/x", false, nullptr},
        {"/users/me", "/users/m%65", false, nullptr},
        {"/users/me", "/Users/me", false, nullptr},
        {"/", "/", true, nullptr},
        {"/:", "/:", true, nullptr},
    };
    for (const match_row &m : rows) {
        backend_params params = {};
        bool matched = backend_match_path(m.pattern, m.path, strlen(m.path), &params);
        EXPECT_EQ(matched, m.matches) << m.pattern << " " << m.path;
        // Rows that match without an expected value skip the parameter checks.
        if (matched && m.value != nullptr) {
            ASSERT_EQ(params.count, 1u);
            EXPECT_EQ(std::string(params.items[0].name, params.items[0].name_length), "id");
            EXPECT_STREQ(params.items[0].value, m.value);
        }
        // A failed match hands back no parameters, even for /users/7/x, which agrees with the
        // pattern up to its last segment.
        if (!matched) {
            EXPECT_EQ(params.count, 0u);
        }
        backend_params_free(&params);
    }
}

}  // namespace
