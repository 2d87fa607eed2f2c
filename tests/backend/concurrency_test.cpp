// The host under load and under hostile clients: a full queue answered 503 without resets,
// a graceful stop that lets a running request finish, and a slowloris, a client that never
// reads and a stalled TLS handshake each freeing their worker at their deadline. TLS 1.2 and
// 1.3 are served; TLS 1.1 and renegotiation are refused.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "backend/support/serve_fixture.h"
#include "host/support/process_run.h"

namespace {

using backend_test::curl;
using backend_test::http_reply;

// Runs the backend host as a process of its own, puts it under load or confronts it with stalled
// clients, and compares what the clients received with the counters in the host's log. Every
// configuration here has a single worker, so a second client that gets its answer shows that the
// first one has released the worker. Counters are read last, after the client threads are joined
// and the host is stopped. These routes end each configuration, because a server setting written
// after them would fall into the last route's section.
const char kRoutes[] =
    "[route hello]\nmethod = GET\npath = /hello\nhandler = Hello\n"
    "[route slow]\nmethod = GET\npath = /slow\nhandler = Slow\n"
    "[route big]\nmethod = GET\npath = /big\nhandler = Big\n";

// The counters of the summary line: accepted, completed, rejected, client and server errors.
std::vector<unsigned long long> summary(const std::string &log) {
    // A log without the summary line leaves five values of 2^64 - 1, so indexing stays valid and a
    // comparison with a small count fails.
    std::vector<unsigned long long> values(5, ~0ull);
    size_t at = log.find("Zarno backend summary: ");
    if (at == std::string::npos)
        return values;
    std::sscanf(log.c_str() + at,
                "Zarno backend summary: accepted=%llu completed=%llu rejected=%llu "
                "client_errors=%llu server_errors=%llu",
                &values[0], &values[1], &values[2], &values[3], &values[4]);
    return values;
}

TEST(BackendLoad, AFullQueueAnswers503AndTheCountersBalance) {
    host_test::scratch_dir dir;
    // One worker and a queue of two cannot hold twenty clients that arrive together and take 200
    // ms each, so some must be turned away.
    backend_test::write_file(dir.at("server.conf"),
                             std::string("[server]\nport = 0\nworkers = 1\nqueue_capacity = 2\n") +
                                 kRoutes);
    backend_test::serve_process server(dir.path());
    ASSERT_TRUE(server.start(backend_test::app_module(), dir.at("server.conf"))) << server.log();
    constexpr int kClients = 20;
    // The vector has its full size before the threads start, so each thread writes its own element
    // without a lock and nothing is reallocated under it.
    std::vector<http_reply> replies(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i)
        clients.emplace_back([&, i] { replies[i] = curl(server.url() + "/slow?ms=200"); });
    for (std::thread &client : clients)
        client.join();
    unsigned long long ok = 0;
    unsigned long long busy = 0;
    for (const http_reply &reply : replies) {
        // A refused client must still get a complete HTTP answer: a connection reset would show
        // here as a curl failure.
        EXPECT_EQ(reply.exit_code, 0) << "curl failed: " << reply.exit_code;
        if (reply.status == 200) {
            ++ok;
            EXPECT_EQ(reply.body, "slept");
        } else {
            EXPECT_EQ(reply.status, 503);
            EXPECT_EQ(reply.body, "{\"error\":\"service_busy\",\"request_id\":\"queue-full\"}");
            ++busy;
        }
    }
    // How many clients get through depends on timing, so only a minimum is fixed; the exact
    // numbers are taken from the replies and compared with the host's counters below.
    EXPECT_GE(ok, 1u);
    EXPECT_EQ(server.stop(SIGTERM), 0);
    std::vector<unsigned long long> counters = summary(server.log());
    EXPECT_EQ(counters[0], (unsigned long long)kClients) << server.log();
    EXPECT_EQ(counters[1], ok);
    EXPECT_EQ(counters[2], busy);
    // A request turned away by the full queue counts as rejected only, not as a server error as
    // well.
    EXPECT_EQ(counters[3] + counters[4], 0u);
}

TEST(BackendLoad, ASignalLetsTheRunningRequestFinish) {
    // Each signal gets a fresh directory and host, since the first one ends its host.
    for (int signal : {SIGTERM, SIGINT}) {
        host_test::scratch_dir dir;
        backend_test::write_file(dir.at("server.conf"),
                                 std::string("[server]\nport = 0\nworkers = 1\ntrace = on\n") +
                                     kRoutes);
        backend_test::serve_process server(dir.path());
        ASSERT_TRUE(server.start(backend_test::app_module(), dir.at("server.conf")))
            << server.log();
        http_reply reply;
        std::thread client([&] { reply = curl(server.url() + "/slow?ms=1500"); });
        // The trace line says the worker has read the request.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Without this wait the signal could arrive before the request was read, and the test
        // would no longer cover a running request. The log is polled every 20 ms, for 20 seconds
        // at most.
        while (std::chrono::steady_clock::now() < deadline &&
               server.log().find("GET /slow?ms=1500 from") == std::string::npos)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The request sleeps for 1500 ms, so the signal arrives while it is still running; exit
        // code 0 and the full reply below show that the host waited for it.
        EXPECT_EQ(server.stop(signal), 0) << server.log();
        client.join();
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, "slept");
        EXPECT_FALSE(std::filesystem::exists(server.ready_path()));
        EXPECT_EQ(summary(server.log())[1], 1u) << server.log();
    }
}

TEST(BackendLoad, SlowClientsFreeTheirWorkerAtTheirDeadline) {
    host_test::scratch_dir dir;
    backend_test::write_file(dir.at("server.conf"),
                             std::string("[server]\nport = 0\nworkers = 1\nread_timeout_ms = 600\n"
                                         "write_timeout_ms = 600\n") +
                                 kRoutes);
    backend_test::serve_process server(dir.path());
    ASSERT_TRUE(server.start(backend_test::app_module(), dir.at("server.conf"))) << server.log();

    // A slowloris sends a byte every 100 ms, forever: the whole request has 600 ms.
    std::string slow;
    std::thread slowloris([&] {
        // The text is 224 bytes long and lacks the final blank line, so sending it would take over
        // 22 seconds and never complete a request. A timeout restarted by each byte would not
        // fire; a limit on the whole request does.
        slow = backend_test::trickle(server.port(),
                                     "GET /hello HTTP/1.1\r\nX: " + std::string(200, 'a'), 100);
    });
    // Gives the slowloris time to occupy the only worker, so that the next request can succeed
    // only once that worker is free again.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    http_reply after = curl(server.url() + "/hello");
    slowloris.join();
    EXPECT_EQ(backend_test::parse_reply(slow).status, 408) << slow;
    EXPECT_EQ(after.status, 200);

    // A client that never reads a 16 MiB answer: the whole response has 600 ms.
    int reader = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A small receive buffer, set before connecting, keeps the kernel from taking in much of the
    // answer for a client that does not read, so the host's writes must stall.
    int small = 4096;
    ASSERT_EQ(setsockopt(reader, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)server.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(reader, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    const std::string request = "GET /big HTTP/1.0\r\n\r\n";
    ASSERT_EQ(send(reader, request.data(), request.size(), 0), (ssize_t)request.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after = curl(server.url() + "/hello");
    EXPECT_EQ(after.status, 200);
    // The reader is closed only after the other client was answered; closing it earlier could free
    // the worker by a broken connection instead of the write deadline.
    close(reader);

    EXPECT_EQ(server.stop(SIGTERM), 0);
    std::vector<unsigned long long> counters = summary(server.log());
    EXPECT_EQ(counters[3], 1u) << server.log();  // the slowloris
    EXPECT_EQ(counters[4], 1u) << server.log();  // the answer that could not be written
}

// Starts a TLS host with freshly made certificates before each test. A fatal failure in start,
// called from SetUp, keeps the test body from running.
class BackendTls : public ::testing::Test {
protected:
    void SetUp() override { start(""); }

    // Makes the certificates and starts a TLS host with `extra` settings of its own.
    void start(const std::string &extra) {
        int status = 0;
        std::string output = backend_test::run_shell(
            "bash '" + backend_test::data_path("make_tls.sh") + "' '" + dir_.at("tls") + "'",
            &status);
        ASSERT_EQ(status, 0) << output;
        // The extra settings go before the routes and so still belong to the [server] section.
        backend_test::write_file(dir_.at("server.conf"),
                                 "[server]\nport = 0\nworkers = 1\ntls_handshake_timeout_ms = 600\n"
                                 "tls_certificate_file = " + dir_.at("tls/leaf.pem") +
                                     "\ntls_private_key_file = " + dir_.at("tls/leaf.key") +
                                     "\ntls_server_name = localhost\n" + extra + kRoutes);
        ASSERT_TRUE(server_.start(backend_test::app_module(), dir_.at("server.conf")))
            << server_.log();
        // The URL uses the name localhost, which curl checks against the certificate, and ca_
        // makes curl trust the test's own authority. The trailing space in ca_ lets a caller
        // append further options.
        url_ = "https://localhost:" + std::to_string(server_.port());
        ca_ = "--cacert '" + dir_.at("tls/ca.pem") + "' ";
    }

    // Returns what openssl prints and ignores its exit status. The sleep holds the input open for
    // a second after the text is sent, so the client does not quit at end of input before the host
    // reacts. The input is a printf format, so a backslash and n become a line feed.
    std::string s_client(const std::string &options, const std::string &input = "") {
        int status = 0;
        return backend_test::run_shell("(printf '" + input + "'; sleep 1) | timeout 10 openssl "
                                       "s_client -connect 127.0.0.1:" +
                                           std::to_string(server_.port()) + " " + options,
                                       &status);
    }

    // The directory must be declared before the server, which takes its path while being
    // constructed and is destroyed first.
    host_test::scratch_dir dir_;
    backend_test::serve_process server_{dir_.path()};
    std::string url_;
    std::string ca_;
};

TEST_F(BackendTls, VersionsAndRenegotiation) {
    EXPECT_EQ(server_.url().substr(0, 8), "https://");
    // The option --tlsv1.2 sets only a minimum, so --tls-max is needed to rule out TLS 1.3.
    http_reply reply = curl(url_ + "/hello", ca_ + "--tlsv1.2 --tls-max 1.2");
    EXPECT_EQ(reply.status, 200) << reply.exit_code;
    EXPECT_EQ(reply.body, "{\"hello\":\"world\"}");
    EXPECT_EQ(curl(url_ + "/hello", ca_ + "--tlsv1.3").status, 200);
    // Security level 0 allows the openssl client to offer TLS 1.1 at all; otherwise the client
    // itself could refuse and the host would not be tested.
    std::string old = s_client("-tls1_1 -cipher 'DEFAULT:@SECLEVEL=0'");
    EXPECT_EQ(old.find("Cipher is ECDHE"), std::string::npos) << old;
    EXPECT_NE(old.find("alert"), std::string::npos) << old;
    // A line with a single R asks s_client to renegotiate. The version is fixed at 1.2 because TLS
    // 1.3 has no renegotiation.
    std::string renegotiation = s_client("-tls1_2", "R\\n");
    EXPECT_NE(renegotiation.find("RENEGOTIATING"), std::string::npos) << renegotiation;
    EXPECT_NE(renegotiation.find("no renegotiation"), std::string::npos) << renegotiation;
}

class BackendTlsQueue : public BackendTls {
protected:
    void SetUp() override { start("queue_capacity = 1\n"); }
};

TEST_F(BackendTlsQueue, AFullQueueClosesTlsConnectionsUnanswered) {
    std::vector<http_reply> replies(6);
    std::vector<std::thread> clients;
    for (size_t i = 0; i < replies.size(); ++i)
        clients.emplace_back([&, i] { replies[i] = curl(url_ + "/slow?ms=300", ca_); });
    for (std::thread &client : clients)
        client.join();
    unsigned long long refused = 0;
    for (const http_reply &reply : replies) {
        // Status 0 stands for no HTTP reply: a refused TLS client sees its connection close, where
        // a plain one reads a 503.
        if (reply.status == 0)
            ++refused;
        else
            EXPECT_EQ(reply.status, 200);
    }
    EXPECT_GE(refused, 1u);
    EXPECT_EQ(server_.stop(SIGTERM), 0);
    EXPECT_EQ(summary(server_.log())[2], refused) << server_.log();
}

TEST_F(BackendTls, AStalledHandshakeFreesItsWorker) {
    // Connects and sends nothing, so the only worker waits for a handshake; the curl request
    // behind it is served once the 600 ms handshake limit has passed.
    int stalled = backend_test::connect_to(server_.port());
    ASSERT_GE(stalled, 0);
    http_reply reply = curl(url_ + "/hello", ca_);
    EXPECT_EQ(reply.status, 200);
    // The host closes the stalled connection without sending a byte, and the summary counts it as
    // a client error.
    EXPECT_EQ(backend_test::read_until_close(stalled, 5000), "");
    close(stalled);
    EXPECT_EQ(server_.stop(SIGTERM), 0);
    EXPECT_EQ(summary(server_.log())[3], 1u) << server_.log();
}

}  // namespace
