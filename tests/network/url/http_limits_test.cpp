// Time limits and the concurrency slots of the HTTP client: the connect deadline against a
// listener whose backlog is full and against a slow resolver, the order of resolved addresses,
// the slot limit of one (this process reads ZARNO_URL_MAX_CONCURRENT=1 before its first call),
// calls from several threads, and a write to a TLS peer that reset the connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "network/support/http_call.h"
#include "network/support/scripted_server.h"
#include "network/url/http_internal.h"
#include "network/url/url_request.h"
#include "runtime/support/entered_runtime.h"

namespace {

// The limit is read once per process, at the first call: set it before any test runs.
const bool kLimitSet = [] { return setenv("ZARNO_URL_MAX_CONCURRENT", "1", 1) == 0; }();

using zt::peer_end;
using zt::scripted_server;
using zt::text_value;

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// ---- a resolver of the test's choosing ----

std::vector<uint16_t> g_ports;  // the addresses the resolver gives: 127.0.0.1 on these ports
int g_delay_ms = 0;

int test_resolve(const char *, const char *, const addrinfo *, addrinfo **out) {
    std::this_thread::sleep_for(std::chrono::milliseconds(g_delay_ms));
    addrinfo *head = nullptr;
    for (auto it = g_ports.rbegin(); it != g_ports.rend(); ++it) {
        auto *address = new sockaddr_in{};
        address->sin_family = AF_INET;
        address->sin_port = htons(*it);
        address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        auto *entry = new addrinfo{};
        entry->ai_family = AF_INET;
        entry->ai_socktype = SOCK_STREAM;
        entry->ai_protocol = IPPROTO_TCP;
        entry->ai_addr = reinterpret_cast<sockaddr *>(address);
        entry->ai_addrlen = sizeof(sockaddr_in);
        entry->ai_next = head;
        head = entry;
    }
    *out = head;
    return 0;
}

void test_resolve_free(addrinfo *list) {
    while (list != nullptr) {
        addrinfo *next = list->ai_next;
        delete reinterpret_cast<sockaddr_in *>(list->ai_addr);
        delete list;
        list = next;
    }
}

class HttpLimits : public EnteredRuntime {
protected:
    void SetUp() override {
        EnteredRuntime::SetUp();
        ASSERT_TRUE(kLimitSet);
    }
    void TearDown() override {
        zur_set_resolver(nullptr, nullptr);
        EXPECT_EQ(zarno_url_concurrency_active(), 0u);
        EnteredRuntime::TearDown();
    }
};

TEST_F(HttpLimits, ConnectDeadlineAgainstAFullBacklog) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 0), 0);
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
    // Connections nobody accepts fill the queue until a further one is left waiting.
    std::vector<int> fillers;
    for (int i = 0; i < 64; ++i) {
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        fillers.push_back(s);
        connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address);
        pollfd p{s, POLLOUT, 0};
        if (poll(&p, 1, 200) == 0) {
            break;
        }
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
    zt::http_outcome outcome =
        zt::url_get(url, zt::options_map({{"ConnectTimeoutMs", ov_value_integer(200)}}));
    EXPECT_EQ(outcome.status, 15u);
    EXPECT_EQ(outcome.code, "ZUR2005");
    EXPECT_EQ(outcome.message, "connection to URL host '127.0.0.1' timed out after 200 ms");
    for (int s : fillers) {
        close(s);
    }
    close(listener);
}

TEST_F(HttpLimits, ResolutionAndAddressOrder) {
    scripted_server server({{{kOk}}});
    const uint16_t refused = zt::free_port();
    zur_set_resolver(test_resolve, test_resolve_free);

    // Resolution has no deadline of its own; the connect deadline is tested after it.
    g_delay_ms = 300;
    g_ports = {server.port()};
    zt::http_outcome slow = zt::url_get(
        "http://slow.test/", zt::options_map({{"ConnectTimeoutMs", ov_value_integer(100)}}));
    EXPECT_EQ(slow.code, "ZUR2005");
    EXPECT_EQ(slow.message, "connection phase for URL host 'slow.test' timed out after 100 ms");

    g_delay_ms = 0;
    g_ports = {refused, server.port()};
    zt::http_outcome second = zt::url_get("http://two.test/");
    ASSERT_TRUE(second.ok) << second.describe();
    EXPECT_EQ(second.text("Body"), "ok");

    g_ports = {refused, refused};
    zt::http_outcome none = zt::url_get("http://none.test/");
    EXPECT_EQ(none.status, 14u);
    EXPECT_EQ(none.code, "ZUR2002");
    EXPECT_EQ(none.message,
              "cannot connect to URL host 'none.test' on port 80: Connection refused");
}

// A runtime and an entered context of the calling thread for one call.
zt::http_outcome call_on_this_thread(const std::string &url) {
    ov_status status = OV_STATUS_OK;
    ov_runtime *runtime = ov_runtime_create(nullptr, &status);
    ov_execution_context *context = ov_execution_context_create(runtime, &status);
    (void)ov_execution_context_enter(context);
    zt::http_outcome outcome;
    {
        zt::http_outcome got = zt::url_get(url);
        outcome.ok = got.ok;
        outcome.code = got.code;
        outcome.message = got.message;
        outcome.status = static_cast<uint32_t>(got.ok ? got.integer("Status") : got.status);
    }
    (void)ov_execution_context_leave(context);
    ov_execution_context_destroy(context);
    (void)ov_runtime_destroy(runtime);
    return outcome;
}

TEST_F(HttpLimits, OneSlot) {
    ASSERT_EQ(zarno_url_concurrency_limit(), 1u);
    // The first call holds the only slot while its server waits before answering.
    scripted_server busy({{{"", kOk}, 600}});
    std::thread holder([&] {
        zt::http_outcome held = call_on_this_thread(busy.url());
        EXPECT_TRUE(held.ok) << held.describe();
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (zarno_url_concurrency_active() == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    zt::http_outcome waited =
        zt::url_get(busy.url(), zt::options_map({{"TimeoutMs", ov_value_integer(100)}}));
    EXPECT_EQ(waited.status, 15u);
    EXPECT_EQ(waited.code, "ZUR7001");
    EXPECT_EQ(waited.message,
              "total request timeout expired waiting for an HTTP concurrency slot (limit 1)");
    holder.join();
    EXPECT_EQ(zarno_url_concurrency_active(), 0u);

    // Failed calls give their slot back.
    zt::http_outcome refused =
        zt::url_get("http://127.0.0.1:" + std::to_string(zt::free_port()) + "/");
    EXPECT_EQ(refused.code, "ZUR2002");
    EXPECT_EQ(zarno_url_concurrency_active(), 0u);
}

TEST_F(HttpLimits, CallsFromSeveralThreads) {
    constexpr int kThreads = 4;
    std::vector<zt::scripted_reply> replies(kThreads, zt::scripted_reply{{kOk}});
    scripted_server server(replies);
    std::atomic<int> succeeded{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            if (call_on_this_thread(server.url()).ok) {
                ++succeeded;
            }
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    EXPECT_EQ(succeeded.load(), kThreads);
}

// OpenSSL writes with write(): a peer that reset the connection must give an error, not
// SIGPIPE.
TEST_F(HttpLimits, WriteToAResetTlsPeer) {
    const zt::test_certificates &certs = zt::certificates();
    ASSERT_TRUE(certs.ok);
    scripted_server server({{{}, 0, peer_end::reset, false}}, certs.leaf, certs.leaf_key);
    const std::string body(8 * 1024 * 1024, 'b');
    zt::http_outcome outcome =
        zt::http_call("URLPOST", {text_value(server.url()), text_value(body),
                                  zt::options_map({{"CAFile", text_value(certs.ca)}})});
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.status, 19u) << outcome.describe();
    EXPECT_EQ(outcome.code, "ZUR3007") << outcome.message;
}

}  // namespace
