// The upgrade as a raw client sees it: every request the server must refuse with 400 and its
// JSON body, the 408 of a silent client, WSREJECT's statuses, the Origin rule, and the 101
// with the RFC 6455 accept value once the application lets the connection in.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "network/ws_server/ws_fixture.h"
#include "runtime/support/descriptor_limit.h"

namespace {

using zt::integer;
using zt::text;

const char kBody400[] = "{\"ok\":false,\"error\":\"INVALID_HANDSHAKE\"}";

// The answer must be a complete rejection with this status and body.
void expect_rejection(const std::string &answer, int status, const std::string &body,
                      const std::string &what) {
    // rfind with position 0 can only match at the very start, so this is a prefix test. The reason
    // phrase is the same for all statuses; only the number and the body differ.
    EXPECT_EQ(answer.rfind("HTTP/1.1 " + std::to_string(status) + " Rejected\r\n", 0), 0u)
        << what << ": " << answer;
    // The announced length must be that of the expected body, for example 40 for the
    // INVALID_HANDSHAKE one, or a client would wait for more or cut the JSON short.
    EXPECT_NE(answer.find("Content-Length: " + std::to_string(body.size()) + "\r\n"),
              std::string::npos)
        << what;
    EXPECT_NE(answer.find("Cache-Control: no-store\r\n"), std::string::npos) << what;
    // The body must be the very end of the answer, so nothing may follow it. The size is checked
    // first because the subtraction is unsigned: for an empty answer it would wrap round and
    // substr would throw instead of reporting a failed check.
    EXPECT_EQ(answer.size() >= body.size() ? answer.substr(answer.size() - body.size()) : "",
              body)
        << what;
}

TEST_F(WsServerTest, MalformedUpgradeRequestsAreRefusedWith400) {
    ASSERT_TRUE(start({}).ok);
    // The 28 fillers are added to the header lines the request already has, which brings it to the
    // 33 named in the table. Their names differ, so the row cannot be refused as a duplicate.
    std::vector<std::string> lines33;
    for (int i = 0; i < 28; ++i) {
        lines33.push_back("X-Filler-" + std::to_string(i) + ": 1");
    }
    // The unchanged request serves as raw material for rows that alter its first line or add a
    // byte behind it.
    const std::string request = zt::ws_upgrade_request();
    struct row {
        const char *what;
        std::string bytes;
    };
    // Where a row replaces a header, the last argument takes the usual one out, so that the
    // request is refused for the new value and not for a duplicate name. The lengths 65, 2049 and
    // 1025 each lie one past a round limit. "Upgraded" only begins like the wanted token, so a
    // search for part of a word would wrongly accept it. The head past 8192 bytes has no blank
    // line at its end: it must be refused for its size, without waiting for the rest.
    const std::vector<row> rows = {
        {"query after the path", zt::ws_upgrade_request("/relay?a=1")},
        {"another path", zt::ws_upgrade_request("/other")},
        {"HTTP/1.0",
         "GET /relay HTTP/1.0\r\n" + request.substr(request.find("\r\n") + 2)},
        {"duplicate name in another case", zt::ws_upgrade_request("/relay", {"host: again"})},
        {"33 header lines", zt::ws_upgrade_request("/relay", lines33)},
        {"name of 65 bytes", zt::ws_upgrade_request("/relay", {std::string(65, 'n') + ": v"})},
        {"value of 2049 bytes", zt::ws_upgrade_request("/relay", {"X-Long: " + std::string(2049, 'v')})},
        {"control byte in a value", zt::ws_upgrade_request("/relay", {"X-Bad: a\x01z"})},
        {"name that is no token", zt::ws_upgrade_request("/relay", {"X Bad: v"})},
        {"line without colon", zt::ws_upgrade_request("/relay", {"NoColon"})},
        {"Content-Length", zt::ws_upgrade_request("/relay", {"Content-Length: 0"})},
        {"Transfer-Encoding", zt::ws_upgrade_request("/relay", {"Transfer-Encoding: chunked"})},
        {"version 8", zt::ws_upgrade_request("/relay", {"Sec-WebSocket-Version: 8"},
                                             {"Sec-WebSocket-Version"})},
        {"key of 20 bytes", zt::ws_upgrade_request("/relay",
                                                   {"Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAAAAAAAAA="},
                                                   {"Sec-WebSocket-Key"})},
        {"key not canonical", zt::ws_upgrade_request("/relay",
                                                     {"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZR=="},
                                                     {"Sec-WebSocket-Key"})},
        {"no key", zt::ws_upgrade_request("/relay", {}, {"Sec-WebSocket-Key"})},
        {"no host", zt::ws_upgrade_request("/relay", {}, {"Host"})},
        {"empty host", zt::ws_upgrade_request("/relay", {"Host:  "}, {"Host"})},
        {"upgrade to something else",
         zt::ws_upgrade_request("/relay", {"Upgrade: h2c"}, {"Upgrade"})},
        {"connection without upgrade",
         zt::ws_upgrade_request("/relay", {"Connection: keep-alive, Upgraded"}, {"Connection"})},
        {"empty protocol element", zt::ws_upgrade_request("/relay", {"Sec-WebSocket-Protocol: a,,b"})},
        {"trailing comma", zt::ws_upgrade_request("/relay", {"Sec-WebSocket-Protocol: a,"})},
        {"protocol list over 1024 bytes",
         zt::ws_upgrade_request("/relay", {"Sec-WebSocket-Protocol: " + std::string(1025, 'p')})},
        {"a byte after the head", request + "x"},
        {"NUL in the head", zt::ws_upgrade_request("/relay", {std::string("X-Nul: a\0b", 10)})},
        {"head past 8192 bytes", "GET /relay HTTP/1.1\r\nX-Long: " + std::string(9000, 'a')},
        {"no header at all", "GET /relay HTTP/1.1\r\n\r\n"},
    };
    for (const row &r : rows) {
        zt::raw_client client(port());
        ASSERT_TRUE(client.connected());
        client.send(r.bytes);
        // Reading until the connection closes also shows that the server hangs up after its
        // answer.
        expect_rejection(client.read_until_closed(3000), 400, kBody400, r.what);
        const ov_value *error = next_of("error");
        ASSERT_NE(error, nullptr) << r.what;
        EXPECT_EQ(member_integer(error, "Code"), 400) << r.what;
        EXPECT_EQ(member_text(error, "Reason"), "INVALID_HANDSHAKE");
        // A refused request ends like an open connection with a fault: one error event, then
        // directly a closed event that is not clean.
        const ov_value *closed = next();
        EXPECT_EQ(member_text(closed, "Event"), "closed") << r.what;
        EXPECT_FALSE(member_logical(closed, "Clean"));
    }
    // Each row must be counted once, whichever of the checks refused it.
    EXPECT_EQ(info_integer("RejectedConnections"), static_cast<int64_t>(rows.size()));
    // All refused connections are gone by now, and the partly filled ones, such as the head that
    // was too long, must not leave bytes behind in the count.
    EXPECT_EQ(info_integer("BufferedBytes"), 54376);
}

TEST_F(WsServerTest, RequestWaitsForTheApplicationThenUpgrades) {
    ASSERT_TRUE(start({}).ok);
    zt::raw_client client(port());
    // The client offers two subprotocols, from which the application may choose one, and a header
    // whose value is padded with blanks and tabs.
    client.send(zt::ws_upgrade_request(
        "/relay", {"Sec-WebSocket-Protocol: chat, superchat", "X-Spaced: \t padded \t"}));
    const ov_value *request = next_of("request");
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(member_text(request, "Path"), "/relay");
    EXPECT_EQ(member_text(request, "RemoteAddress"), "127.0.0.1");
    // Identity and expiry are only set by WSAUTHORIZE, so the request event shows them empty and
    // zero.
    EXPECT_EQ(member_text(request, "Identity"), "");
    EXPECT_EQ(member_integer(request, "ExpiresAt"), 0);
    const ov_value *headers = ov_map_get_text(request, "Headers");
    ASSERT_NE(headers, nullptr);
    // Header names are looked up in lower case, while the value keeps the capitals the client
    // sent. The padding around a value is removed.
    EXPECT_EQ(member_text(headers, "upgrade"), "WebSocket");
    EXPECT_EQ(member_text(headers, "x-spaced"), "padded");
    EXPECT_EQ(member_text(headers, "sec-websocket-key"), "dGhlIHNhbXBsZSBub25jZQ==");
    // Nothing is answered before the application decides.
    EXPECT_EQ(client.read_head(300), "");
    const int64_t id = member_integer(request, "ConnectionId");
    // "other" is not among the offered subprotocols. The refused call must leave the request
    // waiting, as the same id is authorised further down.
    EXPECT_EQ(on("WSAUTHORIZE", {integer(id), text("bob"), integer(in_ms(60000)), text("other")})
                  .code,
              "ZSV6002");
    // A minute past the longest lifetime: the wall clock moves on between here and the check,
    // so one millisecond past it would pass on a slow run.
    EXPECT_EQ(on("WSAUTHORIZE", {integer(id), text("bob"), integer(in_ms(86400000 + 60000))}).code,
              "ZSV6006");
    ASSERT_TRUE(
        on("WSAUTHORIZE", {integer(id), text("bob"), integer(in_ms(60000)), text("superchat")})
            .ok);
    // The whole head is compared, so an additional header, another order or a missing blank line
    // would fail. The accept value follows from the key the client sent, and the subprotocol is
    // the one the application chose, not the first offered.
    const std::string head = client.read_head(3000);
    EXPECT_EQ(head,
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
              "Upgrade\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
              "Sec-WebSocket-Protocol: superchat\r\n\r\n");
    const ov_value *connected = next_of("connected");
    ASSERT_NE(connected, nullptr);
    EXPECT_EQ(member_text(connected, "Subprotocol"), "superchat");
    EXPECT_EQ(member_text(connected, "Identity"), "bob");
    zt::ws_result info = on("WSINFO", {integer(id)}, true);
    EXPECT_EQ(member_text(&info.value, "State"), "open");
    ov_value_release(&info.value);
    // Re-authorising keeps identity and subprotocol; another identity is refused.
    EXPECT_TRUE(on("WSAUTHORIZE", {integer(id), text("bob"), integer(in_ms(90000))}).ok);
    EXPECT_EQ(on("WSAUTHORIZE", {integer(id), text("eve"), integer(in_ms(90000))}).code,
              "ZSV6005");
    // Only a request that is still waiting can be rejected; this one is already open.
    EXPECT_EQ(on("WSREJECT", {integer(id)}).code, "ZSV6005");
}

TEST_F(WsServerTest, TheLongestSubprotocolIsAnsweredWhole) {
    ASSERT_TRUE(start({}).ok);
    zt::raw_client client(port());
    // The subprotocol is the part of the 101 whose length varies, and 128 bytes is the longest
    // name, so this makes the longest answer. Comparing it down to the final blank line shows that
    // nothing is cut off.
    const std::string longest(128, 'p');
    client.send(zt::ws_upgrade_request("/relay", {"Sec-WebSocket-Protocol: " + longest}));
    const ov_value *request = next_of("request");
    ASSERT_NE(request, nullptr);
    const int64_t id = member_integer(request, "ConnectionId");
    ASSERT_TRUE(
        on("WSAUTHORIZE", {integer(id), text("bob"), integer(in_ms(60000)), text(longest)}).ok);
    EXPECT_EQ(client.read_head(3000),
              "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
              "Upgrade\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
              "Sec-WebSocket-Protocol: " +
                  longest + "\r\n\r\n");
}

TEST_F(WsServerTest, RejectionsCarryTheirStatusAndReason) {
    // The short handshake time is meant for the two clients at the end; each client in the loop is
    // answered well before it matters.
    ASSERT_TRUE(start({{"HandshakeTimeoutMs", integer(300)}}).ok);
    // 0 stands for a call without a status, which must count as 401. 401, 403 and 404 have reasons
    // of their own, while 429 keeps its number but shares the reason of 400.
    const std::vector<std::pair<int, std::string>> statuses = {
        {0, "UNAUTHORIZED"}, {401, "UNAUTHORIZED"}, {403, "FORBIDDEN"},
        {404, "NOT_FOUND"},  {429, "INVALID_HANDSHAKE"}, {400, "INVALID_HANDSHAKE"}};
    for (const auto &[status, reason] : statuses) {
        zt::raw_client client(port());
        client.send(zt::ws_upgrade_request());
        const ov_value *request = next_of("request");
        ASSERT_NE(request, nullptr);
        // The status is added only when the row has one, so that the first row really tests the
        // call with a single argument.
        std::vector<ov_value> rest = {integer(member_integer(request, "ConnectionId"))};
        if (status != 0) {
            rest.push_back(integer(status));
        }
        ASSERT_TRUE(on("WSREJECT", std::move(rest)).ok);
        const int shown = status == 0 ? 401 : status;
        expect_rejection(client.read_until_closed(3000), shown,
                         "{\"ok\":false,\"error\":\"" + reason + "\"}", reason);
        const ov_value *error = next_of("error");
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(member_integer(error, "Code"), shown);
        EXPECT_EQ(member_text(error, "Reason"), reason);
    }
    // A silent client, and one never let in, are turned away when the handshake time runs out.
    zt::raw_client silent(port());
    zt::raw_client waiting(port());
    waiting.send(zt::ws_upgrade_request());
    const std::string body = "{\"ok\":false,\"error\":\"HANDSHAKE_TIMEOUT\"}";
    expect_rejection(silent.read_until_closed(3000), 408, body, "silent");
    expect_rejection(waiting.read_until_closed(3000), 408, body, "never authorised");
}

TEST_F(WsServerTest, ClientThatSpeaksEarlyOrLeavesIsEnded) {
    ASSERT_TRUE(start({}).ok);
    {
        zt::raw_client client(port());
        client.send(zt::ws_upgrade_request());
        // Waiting for the request event makes sure the head has been read by itself. The byte sent
        // next then arrives while the application is still deciding, unlike the table row where it
        // comes together with the head.
        ASSERT_NE(next_of("request"), nullptr);
        client.send("x");
        expect_rejection(client.read_until_closed(3000), 400, kBody400, "byte before the 101");
    }
    {
        // This client connects and leaves again at the end of the block without having sent
        // anything.
        zt::raw_client gone(port());
    }
    // The events of the refused client are still ahead in the queue, its 400 among them, so the
    // loop passes over errors until it finds 1006, the code for a connection that ended without a
    // closing handshake.
    const ov_value *lost = nullptr;
    for (int i = 0; i < 4 && lost == nullptr; ++i) {
        const ov_value *error = next_of("error");
        ASSERT_NE(error, nullptr);
        if (member_integer(error, "Code") == 1006) {
            lost = error;
        }
    }
    ASSERT_NE(lost, nullptr);
    EXPECT_EQ(member_text(lost, "Reason"), "connection lost");
    EXPECT_EQ(member_text(next(), "Event"), "closed");
    // When nothing arrives in the given time, next() yields a null value. Neither client may
    // report its end twice.
    EXPECT_EQ(next(200)->kind, OV_VALUE_NULL);
}

TEST_F(WsServerTest, RequestEventWaitsForRoomInsteadOfBeingDropped) {
    ASSERT_TRUE(start({{"MaxEvents", integer(1)}}).ok);
    zt::raw_client first(port());
    zt::raw_client second(port());
    first.send(zt::ws_upgrade_request());
    second.send(zt::ws_upgrade_request());
    // Both requests need time to reach the server, or the counters below would be read before the
    // queue is full.
    ov_platform_sleep_ms(100);
    // There is room for one event, so the second request must be held back, and the pressure
    // counter has to show it.
    EXPECT_EQ(info_integer("PendingEvents"), 1);
    EXPECT_GT(info_integer("PressureCount"), 0);
    // Taking the first event makes room for the second. The order of the two clients is not
    // checked, only that both requests come through.
    EXPECT_EQ(member_text(next(), "Event"), "request");
    EXPECT_EQ(member_text(next(), "Event"), "request");
    EXPECT_EQ(info_integer("AcceptedConnections"), 2);
}

TEST_F(WsServerTest, ConfiguredOriginMustMatchExactly) {
    const std::string origin = "http://127.0.0.1:8080";
    struct row {
        std::string configured;
        std::vector<std::string> sent;
        bool accepted;
    };
    // With an origin configured, a request without the header is refused just like one with a
    // foreign value. The comparison is exact: the same address with its scheme in capitals is
    // refused too.
    const std::vector<row> rows = {
        {origin, {}, false},
        {origin, {"Origin: http://evil.example"}, false},
        {origin, {"Origin: HTTP://127.0.0.1:8080"}, false},
        {origin, {"Origin: " + origin}, true},
        {"", {"Origin: http://anything.example"}, true},
        {"", {}, true},
    };
    for (const row &r : rows) {
        ASSERT_TRUE(start({{"Origin", text(r.configured)}}).ok);
        zt::raw_client client(port());
        client.send(zt::ws_upgrade_request("/relay", r.sent));
        // The first event decides the row: a request reaches the application only if the origin
        // was accepted, otherwise an error comes in its place.
        const ov_value *event = next(3000);
        EXPECT_EQ(member_text(event, "Event"), r.accepted ? "request" : "error")
            << r.configured << " / " << (r.sent.empty() ? "none" : r.sent[0]);
    }
}

// Out of descriptors, the reactor rests its listener instead of spinning on it and lets the next
// client in once others leave. The shortage is the process's, not the server's budget, so
// PressureCount does not count it. The server runs in a child whose descriptor limit is lowered.
TEST_F(WsServerTest, RunningOutOfDescriptorsPausesAccepting) {
    // The first pipe carries the port and later the counter from the child to the test; the second
    // tells the child to report.
    int up[2];
    int down[2];
    ASSERT_EQ(pipe(up), 0);
    ASSERT_EQ(pipe(down), 0);
    // The fork comes before the server is started, because a forked process keeps only the calling
    // thread; a server already running would lose any others.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(up[0]);
        close(down[1]);
        // The limit is lowered only after the start, when the descriptors the server itself needs
        // are already open.
        if (!start({}).ok || !zt::limit_descriptors(0, 3))
            _exit(2);
        const uint16_t bound = port();
        if (write(up[1], &bound, sizeof bound) != sizeof bound)
            _exit(2);
        // Plays the application until told to report: every request is let in.
        for (;;) {
            // The wait of 50 ms keeps this loop from burning CPU time, which is measured for the
            // whole child and would hide or fake a spinning reactor.
            const ov_value *event = next(50);
            if (event->kind == OV_VALUE_MAP && member_text(event, "Event") == "request") {
                on("WSAUTHORIZE", {integer(member_integer(event, "ConnectionId")), text("alice"),
                                   integer(in_ms(60000))});
            }
            // Polling with a timeout of 0 only looks whether the byte is there, so the
            // application's part is never held up by it.
            pollfd told{down[0], POLLIN, 0};
            if (poll(&told, 1, 0) > 0) {
                const int64_t pressure = info_integer("PressureCount");
                _exit(write(up[1], &pressure, sizeof pressure) == sizeof pressure ? 0 : 2);
            }
        }
    }
    // The test must give up its copy of the writing end. Otherwise a child that fails early would
    // not bring end-of-file, and the read of the port would block for good.
    close(up[1]);
    close(down[0]);
    // A failed ASSERT returns from the test at once, so the cleanup sits in a destructor. The
    // child is killed first and then waited for, which keeps it from remaining as a zombie.
    struct child_guard {
        pid_t pid;
        int up;
        int down;
        ~child_guard() {
            close(up);
            close(down);
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } guard{child, up[0], down[1]};
    uint16_t server_port = 0;
    // This blocks until the child has started its server and lowered the limit, so no client
    // connects too early.
    ASSERT_EQ(read(up[0], &server_port, sizeof server_port), static_cast<ssize_t>(sizeof server_port));

    std::vector<std::unique_ptr<zt::raw_client>> idle;
    // The kernel completes connections into the listener's backlog, so all eight clients are
    // connected even though the server has no descriptors left to accept them all.
    for (int i = 0; i < 8; ++i) {
        idle.push_back(std::make_unique<zt::raw_client>(server_port));
        ASSERT_TRUE(idle.back()->connected());
    }
    // The server first gets time to run into the shortage, so that the measurement does not
    // include the work of starting and accepting.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double before = zt::cpu_seconds(child);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // A loop that retries accept without rest would use close to a full second of CPU time in this
    // second; a resting listener uses next to none.
    EXPECT_LT(zt::cpu_seconds(child) - before, 0.5) << "the reactor spins while it cannot accept";

    // Closing the idle clients lets the server get its descriptors back, and the new client must
    // then be let in without a restart.
    idle.clear();
    zt::raw_client client(server_port);
    client.send(zt::ws_upgrade_request());
    // The wait is generous because the listener has to wake from its rest and work through the
    // clients that left before this one is served.
    EXPECT_EQ(client.read_head(10000).rfind("HTTP/1.1 101 ", 0), 0u);
    // What the byte says does not matter, as the child only checks that something can be read.
    ASSERT_EQ(write(down[1], "q", 1), 1);
    int64_t pressure = 0;
    ASSERT_EQ(read(up[0], &pressure, sizeof pressure), static_cast<ssize_t>(sizeof pressure));
    EXPECT_EQ(pressure, 0);
}

}  // namespace
