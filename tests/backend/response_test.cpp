// The backend's error records and the response writer, over a socket pair: the fixed head, the
// statuses that never carry a body, HEAD, the handler headers the writer drops, and the error
// bodies.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "backend/backend_internal.h"
#include "backend/support/serve_fixture.h"
#include "runtime/support/capture_stream.h"

namespace {

// Returns what the printer writes to a stream, so that the exact text can be compared.
std::string printed(const zarno_backend_error *error) {
    return capture_stream([&](FILE *stream) { zarno_backend_error_print(error, stream); });
}

TEST(BackendErrors, NamesRecordsAndPrinting) {
    // 12 is the last status with a name of its own; 13 shows the fallback for numbers beyond it.
    EXPECT_STREQ(zarno_backend_status_name(4), "socket error");
    EXPECT_STREQ(zarno_backend_status_name(12), "internal error");
    EXPECT_STREQ(zarno_backend_status_name(13), "unknown backend status");
    EXPECT_TRUE(zarno_backend_abi_is_compatible(0x10000));
    EXPECT_FALSE(zarno_backend_abi_is_compatible(0x10001));

    zarno_backend_error error;
    zarno_backend_error_init(&error);
    // A record that was only initialised prints nothing at all, not even the prefix.
    EXPECT_EQ(printed(&error), "");
    backend_error_set(&error, 4, 48, "ZBE1505", "cannot bind %s", "x");
    EXPECT_EQ(printed(&error), "zarno backend: cannot bind x [ZBE1505] (native 48)\n");
    // Set on a record that already holds a message. The long text must arrive uncut, and a null
    // code is replaced by ZBE1500.
    backend_error_set(&error, 1, 0, nullptr, "%s", std::string(2000, 'm').c_str());
    EXPECT_STREQ(error.code, "ZBE1500");
    EXPECT_EQ(std::string(error.message), std::string(2000, 'm'));
    free(error.message);
    // Cleared after the free so that the final zarno_backend_error_free does not release the
    // message again. With message and code both gone, the printer falls back on the name of status
    // 1, and it leaves out the brackets and the zero native number.
    error.message = nullptr;
    error.code[0] = '\0';
    EXPECT_EQ(printed(&error), "zarno backend: invalid argument\n");
    zarno_backend_error_free(&error);
}

// Gives each test a connected pair: the writer under test owns one end through connection_, and
// the test reads the other end as the client.
class ResponseWriter : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(backend_config_init(&config_));
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        connection_ = {};
        connection_.stream.socket = pair[0];
        peer_ = pair[1];
    }
    void TearDown() override {
        // Tests usually have closed the connection by now, so closing it a second time must do
        // nothing.
        backend_connection_close(&connection_);
        close(peer_);
        backend_config_free(&config_);
    }

    // Writes one response and returns what the peer received.
    std::string write(int status, const char *type, const std::string &body, bool head,
                      const std::vector<backend_header> &headers = {}) {
        uint64_t sent = 0;
        // Sending and receiving share this thread, so a response has to fit in the socket's buffer
        // or the send would wait for a reader that never comes.
        EXPECT_TRUE(backend_send_response_raw(&config_, &connection_, status, type, body.data(),
                                              body.size(), head, headers.data(), headers.size(),
                                              &sent));
        // Closing first gives the peer an end of stream, which the read below waits for. It also
        // means a test can write only one response.
        backend_connection_close(&connection_);
        std::string received = backend_test::read_until_close(peer_, 2000);
        // The reported count covers head and body together.
        EXPECT_EQ(sent, received.size());
        return received;
    }

    backend_config config_{};
    backend_connection connection_{};
    int peer_ = -1;
};

TEST_F(ResponseWriter, FixedHeadAndBody) {
    EXPECT_EQ(write(200, "text/plain; charset=utf-8", "hello", false),
              "HTTP/1.1 200 OK\r\nServer: Zarno/0.29.0\r\nConnection: close\r\n"
              "Content-Length: 5\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nhello");
}

TEST_F(ResponseWriter, HeadAndBodilessStatusesSendNoBody) {
    // For HEAD the length still describes the body of 10 bytes that is held back. The empty type
    // leaves out the Content-Type line.
    EXPECT_EQ(write(200, "", "0123456789", true),
              "HTTP/1.1 200 OK\r\nServer: Zarno/0.29.0\r\nConnection: close\r\n"
              "Content-Length: 10\r\n\r\n");
}

TEST_F(ResponseWriter, NotModifiedHasNoLength) {
    // Unlike HEAD, this status announces 0 and not the 7 bytes it was given, since the body is
    // dropped altogether.
    EXPECT_EQ(write(304, "", "dropped", false),
              "HTTP/1.1 304 Not Modified\r\nServer: Zarno/0.29.0\r\nConnection: close\r\n"
              "Content-Length: 0\r\n\r\n");
}

TEST_F(ResponseWriter, InterimStatusHasNoBodyAndUnknownPhraseIsResponse) {
    std::string received = write(100, "", "dropped", false);
    // A status without a known phrase gets the word Response; 418 does the same further down.
    EXPECT_EQ(received.substr(0, received.find("\r\n")), "HTTP/1.1 100 Response");
    EXPECT_NE(received.find("Content-Length: 0\r\n\r\n"), std::string::npos);
}

TEST_F(ResponseWriter, HandlerHeadersTheWriterOwnsAreDropped) {
    free(config_.server_name);
    // The configuration owns this string and frees it in TearDown, so the replacement must come
    // from the heap as well.
    config_.server_name = strdup("");
    // Only X-One and X-Two may survive, in this order. Reserved names are recognised in any letter
    // case, a name with a space is invalid, and a value with a line break would otherwise start a
    // header line of its own.
    std::vector<backend_header> headers = {
        {"X-One", "1", 1},          {"content-TYPE", "evil", 4}, {"Server", "evil", 4},
        {"Transfer-Encoding", "chunked", 7}, {"Connection", "keep-alive", 10},
        {"content-length", "9", 1}, {"Bad Name", "x", 1},        {"X-Split", "a\r\nb", 4},
        {"X-Two", "two", 3},
    };
    EXPECT_EQ(write(418, "application/json", "{}", false, headers),
              "HTTP/1.1 418 Response\r\nServer: Zarno/0.29.0\r\nConnection: close\r\n"
              "Content-Length: 2\r\nContent-Type: application/json\r\nX-One: 1\r\nX-Two: two\r\n"
              "\r\n{}");
}

TEST_F(ResponseWriter, AHeadBeyondItsBufferFailsBeforeAnyByte) {
    // The value alone is as long as the whole head buffer, which leaves no room for the fixed
    // lines.
    std::string big(BACKEND_RESPONSE_HEAD_BYTES, 'v');
    std::vector<backend_header> headers = {{"X-Big", big.c_str(), big.size()}};
    uint64_t sent = 0;
    EXPECT_FALSE(backend_send_response_raw(&config_, &connection_, 200, "", "", 0, false,
                                           headers.data(), 1, &sent));
    // The head has to be complete before the first send, so a failure leaves the peer with an
    // empty stream and not half a response.
    EXPECT_EQ(sent, 0u);
    backend_connection_close(&connection_);
    EXPECT_EQ(backend_test::read_until_close(peer_, 2000), "");
}

TEST_F(ResponseWriter, JsonErrorBody) {
    uint64_t sent = 0;
    ASSERT_TRUE(backend_send_json_error(&config_, &connection_, 404, "not_found", "17-3", true,
                                        &sent));
    backend_connection_close(&connection_);
    std::string received = backend_test::read_until_close(peer_, 2000);
    // The request is marked as HEAD, so the 41 bytes of JSON are announced but not sent.
    EXPECT_EQ(received, "HTTP/1.1 404 Not Found\r\nServer: Zarno/0.29.0\r\nConnection: close\r\n"
                        "Content-Length: 41\r\nContent-Type: application/json; charset=utf-8\r\n"
                        "\r\n");
    EXPECT_FALSE(backend_send_json_error(&config_, &connection_, 500, "x",
                                         std::string(600, 'i').c_str(), false, &sent));
}

TEST(BackendStats, ARecordTooSmallIsRefusedUntouched) {
    zarno_backend_stats stats;
    // A recognisable fill in every byte makes any write to the refused record show up in the
    // checks below.
    memset(&stats, 0x5a, sizeof stats);
    // One byte short is enough to be refused, and the check must come before the host is touched,
    // because the pointer passed as host is not a real one.
    stats.size = sizeof stats - 1;
    zarno_backend_host *host = reinterpret_cast<zarno_backend_host *>(&stats);  // never read
    EXPECT_FALSE(zarno_backend_host_get_stats(host, &stats));
    EXPECT_EQ(stats.size, sizeof stats - 1);
    EXPECT_EQ(stats.accepted, 0x5a5a5a5a5a5a5a5aull);
    EXPECT_FALSE(zarno_backend_host_get_stats(nullptr, &stats));
}

}  // namespace
