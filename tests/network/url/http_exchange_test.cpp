// URLGET, URLPOST and URLREQUEST end to end: the response MAP from a Python peer, the request
// head exactly as sent, the redirect policy across two origins, and a script run by zarnovm.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "network/support/http_call.h"
#include "network/support/scripted_server.h"
#include "runtime/support/child_guard.h"
#include "runtime/support/entered_runtime.h"
#include "vm/support/script_run.h"

// A growing block is charged what it adds, as the kernel counts it; the sanitizer's realloc
// takes a whole new block, which a lowered limit may refuse past the charge. The client reports
// that like any refusal, so the sanitizer is to hand it back.
extern "C" const char *__asan_default_options() {
    // The sanitizer's runtime looks this function up by its exact name at start, which is why it
    // has C linkage. With the option set, an allocation that fails returns NULL instead of ending
    // the process. In a build without the sanitizer nothing calls it.
    return "allocator_may_return_null=1";
}

namespace {

using zt::scripted_server;
using zt::text_value;

const std::string kPeerScript = std::string(ZARNO_TEST_DATA) + "/../network/peers/http_peer.py";

// The peer announces itself with a line such as "PORT 40123"; what follows the first space is the
// port, kept as text because it is only ever put into URLs and expected strings.
std::string peer_port(const zt::child_process &peer) {
    const std::string &line = peer.ready_line();
    return line.substr(line.find(' ') + 1);
}

// Two instances of the same Python peer on different ports. The port is part of an origin, so a()
// and b() give URLs of two origins that behave alike, which the cross-origin redirect tests need.
class HttpExchange : public EnteredRuntime {
protected:
    // The peers are started once for the whole suite and shared by its tests, as starting a Python
    // process for each test would be slow.
    static void SetUpTestSuite() {
        a_ = new zt::child_process({"python3", kPeerScript}, "PORT");
        b_ = new zt::child_process({"python3", kPeerScript}, "PORT");
    }
    static void TearDownTestSuite() {
        delete a_;
        delete b_;
    }
    void SetUp() override {
        EnteredRuntime::SetUp();
        // Checked for every test and not once at the start: a fatal failure in SetUp keeps the
        // test's body from running, so no test builds URLs from a port that was never announced.
        ASSERT_TRUE(a_->ready() && b_->ready()) << "the Python peer did not start";
    }

    static std::string a(const std::string &path) {
        return "http://127.0.0.1:" + peer_port(*a_) + path;
    }
    static std::string b(const std::string &path) {
        return "http://127.0.0.1:" + peer_port(*b_) + path;
    }

    static zt::child_process *a_;
    static zt::child_process *b_;
};

// Null until SetUpTestSuite has run, so a() and b() must not be called earlier, for instance from
// a global initialiser.
zt::child_process *HttpExchange::a_ = nullptr;
zt::child_process *HttpExchange::b_ = nullptr;

// Percent-encodes a URL so that it stands as one query value.
std::string encoded(const std::string &text) {
    std::string out;
    // The byte is read as unsigned because std::isalnum is undefined for negative values, which a
    // plain char can hold for bytes above 127.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            // Room for '%', two hexadecimal digits and the terminator: '/' becomes "%2F".
            char escape[4];
            std::snprintf(escape, sizeof escape, "%%%02X", c);
            out += escape;
        }
    }
    return out;
}

// A URL whose answer redirects to `to` with the given status. Calls can be nested to build a
// chain: the inner URL is encoded again, its '%' turning into "%25", so each hop uncovers just the
// next one.
std::string redirect_to(const std::string &base, const std::string &to, int status = 302) {
    return base + "/redirect?status=" + std::to_string(status) + "&to=" + encoded(to);
}

TEST_F(HttpExchange, ResponseMapOfAJsonResponse) {
    zt::http_outcome r = zt::url_get(a("/json#part"));
    ASSERT_TRUE(r.ok) << r.describe();
    const char *members[] = {
        "Ok",          "Status",        "Reason",        "Url",      "HttpVersion",
        "Headers",     "HeaderValues",  "Body",          "Json",     "JsonError",
        "ContentType", "ContentLength", "RedirectCount", "ElapsedMs"};
    // The count and the order of the members are both part of what is promised; a member added or
    // moved must be changed here too.
    ASSERT_EQ(ov_map_count(&r.map), 14u);
    for (uint64_t i = 0; i < 14; ++i) {
        const ov_map_entry *entry = ov_map_entry_at(&r.map, i);
        EXPECT_EQ(std::string(ov_value_string_data(&entry->key)), members[i]);
    }
    EXPECT_TRUE(r.logical("Ok"));
    EXPECT_EQ(r.integer("Status"), 200);
    EXPECT_EQ(r.text("Reason"), "OK");
    // The fragment of the requested URL is kept in the reported one.
    EXPECT_EQ(r.text("Url"), a("/json#part"));
    EXPECT_EQ(r.text("HttpVersion"), "HTTP/1.1");
    EXPECT_EQ(r.text("ContentType"), "application/json; charset=utf-8");
    // The header is looked up by its lower-case name. Its 41 is the length of the body compared
    // next, and ContentLength gives the same number as an INTEGER.
    EXPECT_EQ(r.header("content-length"), "41");
    EXPECT_EQ(r.text("Body"), R"({"name":"zarno","list":[1,2.5,true,null]})");
    EXPECT_EQ(r.integer("ContentLength"), 41);
    EXPECT_EQ(r.text("JsonError"), "");
    EXPECT_EQ(r.integer("RedirectCount"), 0);
    // A loopback exchange may finish in under a millisecond, so 0 is a valid answer.
    EXPECT_GE(r.integer("ElapsedMs"), 0);
    const ov_value *json = r.member("Json");
    ASSERT_NE(json, nullptr);
    ASSERT_EQ(json->kind, OV_VALUE_MAP);
    const ov_value *name = zt::map_member(json, "name");
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::string(ov_value_string_data(name)), "zarno");
}

TEST_F(HttpExchange, JsonFailuresAndRepeatedFields) {
    zt::http_outcome problem = zt::url_get(a("/problem"));
    ASSERT_TRUE(problem.ok) << problem.describe();
    // The call's own success and the member Ok are separate things: a 422 response is a completed
    // exchange, so the call succeeds while Ok is false. A body that cannot be decoded likewise
    // leaves Json NULL and fills JsonError without failing the call.
    EXPECT_FALSE(problem.logical("Ok"));
    EXPECT_EQ(problem.integer("Status"), 422);
    EXPECT_EQ(problem.member("Json")->kind, OV_VALUE_NULL);
    EXPECT_NE(problem.text("JsonError"), "");

    zt::http_outcome cookies = zt::url_get(a("/cookies"));
    ASSERT_TRUE(cookies.ok) << cookies.describe();
    // Headers holds one value for each name, the last received, while HeaderValues keeps them all
    // in the order of arrival.
    EXPECT_EQ(cookies.header("set-cookie"), "b=2");
    const ov_value *all = zt::map_member(cookies.member("HeaderValues"), "set-cookie");
    ASSERT_NE(all, nullptr);
    ASSERT_EQ(ov_array_count(all), 2u);
    EXPECT_EQ(std::string(ov_value_string_data(ov_array_at(all, 0))), "a=1");
    EXPECT_EQ(std::string(ov_value_string_data(ov_array_at(all, 1))), "b=2");
}

// A JSON response read within its time-out that decodes to more than the process has room for
// (8 MiB of `{}` is some 300 MB as values) is no failure, as any body that does not decode: the
// call answers the response with its body, Json NULL and a JsonError that says it was too large.
// The same call, lighter, still decodes. The calls run in a child under a lowered address-space
// limit.
TEST_F(HttpExchange, AJsonResponseThatDoesNotFitIsAnsweredWithJsonError) {
    std::string body = "[";
    // Each object after the first adds three bytes. The last append starts at 8388603 bytes at
    // most, so with the closing bracket the body ends at 8388607, one byte under 8 MiB.
    while (body.size() < (size_t{8} << 20) - 4)
        body += body.size() == 1 ? "{}" : ",{}";
    body += "]";
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n";
    // The lambda runs in the child and can hand back only a string, so it packs everything to be
    // checked into one line, which the parent compares.
    const std::string answer = run_in_child(60, [&] {
        // The server's thread starts in the child: one running in the parent at the fork could
        // hold the allocator's lock, which the child would then wait for without end.
        scripted_server server(
            {{{head + body}},
             {{head.substr(0, head.find("Content-Length")) + "Content-Length: 7\r\n\r\n[{},{}]"}}});
        ov_value warm = ov_value_map();  // maps the node slots before the limit comes
        ov_value_release(&warm);
        // The first number in statm is the size of the whole address space in pages, the quantity
        // that RLIMIT_AS restricts.
        unsigned long long pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        // The limit is set relative to what is already mapped: 96 MiB more leaves room for the 8
        // MiB body and its handling but not for some 300 MB of decoded values.
        const rlim_t limit =
            pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (rlim_t{96} << 20);
        const rlimit space{limit, limit};
        // Without the limit the large response might simply decode, so the child returns a marker
        // that cannot match the expected line.
        if (setrlimit(RLIMIT_AS, &space) != 0)
            return std::string("<no limit>");
        // The generous time-out keeps a slow machine from turning this into a time-out failure,
        // which would hide the case under test.
        zt::http_outcome large = zt::url_get(
            server.url("/large"), zt::options_map({{"TimeoutMs", ov_value_integer(20000)}}));
        zt::http_outcome small = zt::url_get(server.url("/small"));
        // The byte position at which decoding gave up depends on memory use, so the message is cut
        // before it. If " at byte" is absent, the whole message is kept and compared.
        const std::string error = large.text("JsonError");
        // In order: the outcome, ContentLength, the size of Body, the kind of Json and the
        // shortened error, then the small call with its element count. A missing Json shows as the
        // error kind and is not dereferenced.
        return large.describe() + " " + std::to_string(large.integer("ContentLength")) + " " +
               std::to_string(large.text("Body").size()) + " " +
               ov_value_kind_name(large.member("Json") != nullptr ? large.member("Json")->kind
                                                                  : OV_VALUE_ERROR) +
               " " + error.substr(0, error.find(" at byte")) + " | " + small.describe() + " " +
               std::to_string(ov_array_count(small.member("Json")));
    });
    const std::string size = std::to_string(body.size());
    EXPECT_EQ(answer, "ok 200 " + size + " " + size +
                          " NULL JSON response is too large to decode: JSON error | ok 200 2");
}

TEST_F(HttpExchange, ResponsesWithoutBody) {
    zt::http_outcome head =
        zt::http_call("URLREQUEST", {text_value("HEAD"), text_value(a("/json")), ov_value_null()});
    ASSERT_TRUE(head.ok) << head.describe();
    EXPECT_EQ(head.text("Body"), "");
    // ContentLength is 0 here, although a GET of the same path gives 41: it follows the body that
    // was received.
    EXPECT_EQ(head.integer("ContentLength"), 0);
    EXPECT_EQ(head.member("Json")->kind, OV_VALUE_NULL);
    // An empty body is not a decoding failure, so JsonError stays empty although Json is NULL.
    EXPECT_EQ(head.text("JsonError"), "");
    // HTTP gives neither of these statuses a body, so the client must finish without waiting for
    // one. 304 is in the 3xx range, yet it is returned as it is and not followed.
    for (int status : {204, 304}) {
        zt::http_outcome r = zt::url_get(a("/status/" + std::to_string(status)));
        ASSERT_TRUE(r.ok) << r.describe();
        EXPECT_EQ(r.integer("Status"), status);
        EXPECT_EQ(r.text("Body"), "");
    }
}

// The head as the server receives it, byte for byte.
TEST_F(HttpExchange, RequestHeadsAsSent) {
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    // One answer for each of the five calls below. received(n) is the request of the nth
    // connection, so the calls must keep this order.
    scripted_server server({{{ok}}, {{ok}}, {{ok}}, {{ok}}, {{ok}}});
    const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
    // The default fields in the order they are sent. The version in User-Agent is part of the
    // comparison, here and in two other tests, and has to change along with the client.
    const std::string defaults =
        "User-Agent: Zarno/0.29.0\r\nAccept: */*\r\nAccept-Encoding: identity\r\n";

    ASSERT_TRUE(zt::url_get(server.url("/a?b=1")).ok);
    EXPECT_EQ(server.received(0),
              "GET /a?b=1 HTTP/1.1\r\n" + host + defaults + "Connection: close\r\n\r\n");

    // A POST with a NULL body states its length as 0 but has no Content-Type; the GET above has
    // neither field.
    ASSERT_TRUE(zt::http_call("URLPOST", {text_value(server.url("/p")), ov_value_null()}).ok);
    EXPECT_EQ(server.received(1), "POST /p HTTP/1.1\r\n" + host + defaults +
                                      "Content-Length: 0\r\nConnection: close\r\n\r\n");

    // A MAP body is sent as JSON with a matching Content-Type. {"n":1} is seven bytes, the
    // Content-Length expected below.
    ov_value body = ov_value_map();
    ASSERT_TRUE(ov_map_set(&body, text_value("n"), ov_value_integer(1)));
    ASSERT_TRUE(zt::http_call("URLPOST", {text_value(server.url("/p")), body}).ok);
    EXPECT_EQ(server.received(2), "POST /p HTTP/1.1\r\n" + host + defaults +
                                      "Content-Type: application/json; charset=utf-8\r\n"
                                      "Content-Length: 7\r\nConnection: close\r\n\r\n{\"n\":1}");

    ASSERT_TRUE(zt::http_call("URLREQUEST",
                              {text_value("DELETE"), text_value(server.url("/d")), ov_value_null()})
                    .ok);
    EXPECT_EQ(server.received(3), "DELETE /d HTTP/1.1\r\n" + host + defaults +
                                      "Content-Length: 0\r\nConnection: close\r\n\r\n");

    // Listed fields suppress the defaults they name and follow them in list order.
    ov_value headers = zt::options_map({{"user-agent", text_value("probe/1")},
                                        {"X-Trace", text_value("t")},
                                        {"ACCEPT", text_value("text/plain")}});
    // Two of the three defaults are replaced, so only Accept-Encoding is left and comes first. The
    // listed names keep the caller's spelling, though they are matched without regard to case, and
    // Connection stays last.
    ASSERT_TRUE(zt::url_get(server.url(), zt::options_map({{"Headers", headers}})).ok);
    EXPECT_EQ(server.received(4),
              "GET / HTTP/1.1\r\n" + host +
                  "Accept-Encoding: identity\r\nuser-agent: probe/1\r\n"
                  "X-Trace: t\r\nACCEPT: text/plain\r\nConnection: close\r\n\r\n");
}

TEST_F(HttpExchange, RequestHeadLimit) {
    // The head is everything but the one header value, which fills it to the byte.
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    // One answer is enough, since only the first call is expected to go through.
    scripted_server server({{{ok}}});
    const std::string fixed = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                              "\r\nUser-Agent: Zarno/0.29.0\r\nAccept: */*\r\n"
                              "Accept-Encoding: identity\r\nConnection: close\r\n\r\n";
    // The UserAgent option has no length limit of its own, so it alone can fill the head.
    auto head_of = [&](size_t size) {
        // Swaps the 12 characters of the default agent for as many as are needed. If `fixed` had
        // 152 bytes, a head of 131072 would need 131072 - 152 + 12 = 130932 of them.
        const size_t agent = size - fixed.size() + std::string("Zarno/0.29.0").size();
        return zt::options_map({{"UserAgent", text_value(std::string(agent, 'u'))}});
    };
    zt::http_outcome at = zt::url_get(server.url(), head_of(131072));
    ASSERT_TRUE(at.ok) << at.describe();
    // Shows that the arithmetic above is right: the server received exactly the limit, so the next
    // call is over by a single byte.
    EXPECT_EQ(server.received(0).size(), 131072u);
    zt::http_outcome past = zt::url_get(server.url(), head_of(131073));
    EXPECT_EQ(past.code, "ZUR1007");
    EXPECT_EQ(past.message, "HTTP request line and headers exceed the configured limit");
}

// Each row is one call that either ends in a given response or fails with a given code and
// message. MaxRedirects counts the hops that may be followed: three hops pass with 3 and fail with
// 2, and 0 makes even the first redirect an error, unlike FollowRedirects off, which returns the
// redirect itself.
TEST_F(HttpExchange, RedirectTable) {
    struct row {
        const char *name;
        std::string url;
        ov_value options;
        const char *code;      // "" when the call succeeds
        std::string expected;  // message, or the final Url
        int64_t redirects;
    };
    const std::string json = a("/json");
    // Two redirects before /json. The rows that need three wrap this in one more.
    const std::string two_hops = redirect_to(a(""), redirect_to(a(""), json));
    row rows[] = {
        {"followed", redirect_to(a(""), b("/json")), ov_value_null(), "", b("/json"), 1},
        {"follow_off", redirect_to(a(""), json),
         zt::options_map({{"FollowRedirects", ov_value_logical(0)}}), "", "", 0},
        {"no_location", a("/nolocation"), ov_value_null(), "", a("/nolocation"), 0},
        {"two_locations", a("/twolocations"), ov_value_null(), "ZUR6002",
         "redirect response contains multiple Location fields", 0},
        {"max_zero", redirect_to(a(""), json),
         zt::options_map({{"MaxRedirects", ov_value_integer(0)}}), "ZUR6001",
         "HTTP redirect limit exceeded (MaxRedirects=0)", 0},
        {"two_of_three", redirect_to(a(""), two_hops),
         zt::options_map({{"MaxRedirects", ov_value_integer(2)}}), "ZUR6001",
         "HTTP redirect limit exceeded (MaxRedirects=2)", 0},
        {"three_of_three", redirect_to(a(""), two_hops),
         zt::options_map({{"MaxRedirects", ov_value_integer(3)}}), "", json, 3},
        {"self_by_dot_segment", a("/x/../loop"), ov_value_null(), "ZUR6003",
         "HTTP redirect loop detected", 0},
        {"a_b_a", a("/pingpong?peer=" + peer_port(*b_)), ov_value_null(), "ZUR6003",
         "HTTP redirect loop detected", 0},
    };
    for (row &r : rows) {
        SCOPED_TRACE(r.name);
        zt::http_outcome outcome = zt::url_get(r.url, r.options);
        // A failed call has no response to look into, so these rows end here. All of them share
        // status 20; the blocked body replay in the next test has 21.
        if (r.code[0] != '\0') {
            EXPECT_EQ(outcome.code, r.code);
            EXPECT_EQ(outcome.message, r.expected);
            EXPECT_EQ(outcome.status, 20u);
            continue;
        }
        ASSERT_TRUE(outcome.ok) << outcome.describe();
        EXPECT_EQ(outcome.integer("RedirectCount"), r.redirects);
        // An empty expectation belongs to the row with following turned off: the 302 itself is
        // returned, with the target it did not visit in its Location field.
        if (!r.expected.empty()) {
            EXPECT_EQ(outcome.text("Url"), r.expected);
        } else {
            EXPECT_EQ(outcome.integer("Status"), 302);
            EXPECT_EQ(outcome.header("location"), json);
        }
    }
}

TEST_F(HttpExchange, RedirectsRewriteMethodsAndGuardBodies) {
    // A POST answered by 303 to its own URL is followed as a GET: no loop.
    zt::http_outcome see =
        zt::http_call("URLPOST", {text_value(a("/seeother")), text_value("data")});
    ASSERT_TRUE(see.ok) << see.describe();
    // The peer answers with the method it saw, which shows that the second request was no longer a
    // POST.
    EXPECT_EQ(see.text("Body"), "got GET");

    // 307 to another origin would replay the body.
    zt::http_outcome blocked = zt::http_call(
        "URLPOST", {text_value(redirect_to(a(""), b("/echo"), 307)), text_value("secret")});
    // The call fails and does not quietly drop the body or turn into a GET. The option in the next
    // call is the only difference between this refusal and a replay.
    EXPECT_EQ(blocked.status, 21u);
    EXPECT_EQ(blocked.code, "ZUR6005");
    EXPECT_EQ(blocked.message,
              "cross-origin POST replay is blocked; inspect the target or explicitly allow the "
              "body");
    zt::http_outcome allowed = zt::http_call(
        "URLPOST", {text_value(redirect_to(a(""), b("/echo"), 307)), text_value("secret"),
                    zt::options_map({{"AllowCrossOriginBody", ov_value_logical(1)}})});
    ASSERT_TRUE(allowed.ok) << allowed.describe();
    // /echo returns the request as it was received, so the method and the body are checked in what
    // actually reached the second origin.
    EXPECT_NE(allowed.text("Body").find("POST /echo HTTP/1.1\r\n"), std::string::npos);
    EXPECT_NE(allowed.text("Body").find("\r\n\r\nsecret"), std::string::npos);

    // 303 to another origin: a GET without body, credentials or foreign fields.
    ov_value headers =
        zt::options_map({{"Accept-Language", text_value("en")}, {"X-Custom", text_value("1")}});
    zt::http_outcome crossed = zt::http_call(
        "URLPOST", {text_value(redirect_to(a(""), b("/echo"), 303)), text_value("secret"),
                    zt::options_map({{"Headers", headers},
                                     {"BearerToken", text_value("tok")},
                                     {"AllowInsecureAuth", ov_value_logical(1)}})});
    ASSERT_TRUE(crossed.ok) << crossed.describe();
    // Comparing the whole request proves what is absent: no Authorization, no X-Custom, no
    // Content-Length and no body. Accept-Language is the one listed field that survives the change
    // of origin.
    EXPECT_EQ(crossed.text("Body"),
              "GET /echo HTTP/1.1\r\nHost: 127.0.0.1:" + peer_port(*b_) +
                  "\r\nUser-Agent: Zarno/0.29.0\r\nAccept: */*\r\nAccept-Encoding: identity\r\n"
                  "Accept-Language: en\r\nConnection: close\r\n\r\n");

    struct request_row {
        const char *method;
        int status;
        // A null pointer stands for a NULL argument, while "" is an empty string; the PATCH row
        // needs the latter.
        const char *body;
        std::string target;
        const char *seen;  // what the echo's request line begins with
    };
    // 303 turns PUT into GET but leaves HEAD alone, and 301 keeps both the method and the body of
    // a PUT. The first three targets stay on the same origin, so the rule about replayed bodies
    // does not interfere.
    const request_row requests[] = {
        {"PUT", 303, "data", a("/echo"), "GET /echo"},
        {"PUT", 301, "data", a("/echo"), "PUT /echo"},
        {"HEAD", 303, nullptr, a("/status/200"), "HEAD"},
        {"PATCH", 307, "", b("/echo"), "PATCH /echo"},  // an empty body may cross origins
    };
    for (const request_row &r : requests) {
        SCOPED_TRACE(std::string(r.method) + " " + std::to_string(r.status));
        zt::http_outcome outcome = zt::http_call(
            "URLREQUEST", {text_value(r.method), text_value(redirect_to(a(""), r.target, r.status)),
                           r.body != nullptr ? text_value(r.body) : ov_value_null(),
                           zt::options_map({{"FollowRedirects", ov_value_logical(1)}})});
        ASSERT_TRUE(outcome.ok) << outcome.describe();
        EXPECT_EQ(outcome.integer("RedirectCount"), 1);
        // The answer to a HEAD has no body to echo the request line in, so the peer reports the
        // method in a header field.
        if (std::string(r.method) == "HEAD") {
            EXPECT_EQ(outcome.header("x-seen"), "HEAD");
        } else {
            // rfind with position 0 can match only at the very start, which makes this a test for
            // a prefix.
            EXPECT_EQ(outcome.text("Body").rfind(r.seen, 0), 0u) << outcome.text("Body");
        }
        // The one row that replays a body with content, so the body itself is looked for after the
        // blank line.
        if (r.status == 301) {
            EXPECT_NE(outcome.text("Body").find("\r\n\r\ndata"), std::string::npos);
        }
    }
}

TEST_F(HttpExchange, HttpsRedirects) {
    const zt::test_certificates &certs = zt::certificates();
    ASSERT_TRUE(certs.ok);
    // https never goes down to http.
    scripted_server down(
        {{{"HTTP/1.1 302 Found\r\nLocation: " + a("/json") + "\r\nContent-Length: 0\r\n\r\n"}}},
        certs.leaf, certs.leaf_key);
    zt::http_outcome refused =
        zt::url_get(down.url(), zt::options_map({{"CAFile", text_value(certs.ca)}}));
    // The test's CA is passed in so that the TLS connection succeeds and the refusal comes from
    // the redirect rule, not from certificate verification.
    EXPECT_EQ(refused.code, "ZUR6004");
    EXPECT_EQ(refused.message, "HTTPS-to-HTTP redirects are forbidden");

    // TLSServerName names the first host only: the next origin is verified by its own name.
    scripted_server target({{{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}}}, certs.leaf,
                           certs.leaf_key);
    // Uses the name localhost and not an address, since this name is what the second certificate
    // is verified against. `target` has to exist before `first`, whose answer contains its port.
    const std::string next = "https://localhost:" + std::to_string(target.port()) + "/";
    scripted_server first(
        {{{"HTTP/1.1 307 Moved\r\nLocation: " + next + "\r\nContent-Length: 0\r\n\r\n"}}},
        certs.wild, certs.wild_key);
    zt::http_outcome followed =
        zt::url_get(first.url(), zt::options_map({{"CAFile", text_value(certs.ca)},
                                                  {"TLSServerName", text_value("a.wild.test")}}));
    ASSERT_TRUE(followed.ok) << followed.describe();
    EXPECT_EQ(followed.text("Body"), "ok");
    // The name each server was asked for in the TLS handshake: the override on the first hop, the
    // URL's own host on the second. Had the override been carried along, the second server would
    // have seen a.wild.test.
    EXPECT_EQ(first.server_name(0), "a.wild.test");
    EXPECT_EQ(target.server_name(0), "localhost");
}

// A compiled program run by zarnovm reads every member of the response MAP.
TEST_F(HttpExchange, ScriptReadsTheResponseMap) {
    // The peer's port is known only at run time, so the program is put together here and not kept
    // as a data file. Its last part requests a response that fails, to show that a script can
    // catch the error and go on.
    const std::string source =
        "FUNCTION Main()\n"
        "  LOCAL r\n"
        "  r = URLGET('" +
        a("/json") +
        "')\n"
        "  ? r['Ok'], r['Status'], r['Reason'], r['HttpVersion']\n"
        "  ? r['Url'] == '" +
        a("/json") +
        "'\n"
        "  ? r['Headers']['content-type']\n"
        "  ? r['HeaderValues']['content-type'][1]\n"
        "  ? r['Body']\n"
        "  ? r['Json']['name'], r['Json']['list'][2]\n"
        "  ? r['JsonError'] == '', r['ContentType']\n"
        "  ? r['ContentLength'], r['RedirectCount'], r['ElapsedMs'] >= 0\n"
        "  TRY\n"
        "    r = URLGET('" +
        a("/twolocations") +
        "')\n"
        "  CATCH err\n"
        "    ? err\n"
        "  ENDTRY\n"
        "  RETURN 0\n"
        "ENDFUNC\n";
    const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                       ("zarno_http_" + std::to_string(getpid()) + ".zarno");
    {
        // The inner block closes the stream and so flushes the source before the compiler opens
        // the file.
        std::ofstream out(file);
        out << source;
    }
    const zt::script_run run = zt::compile_and_run(file.string());
    // Removed ahead of the assertions, so that a failing one leaves no file behind.
    std::filesystem::remove(file);
    // Fatal, since the output of a program that did not compile says nothing; the compiler's own
    // messages are shown instead.
    ASSERT_EQ(run.compile_status, 0) << run.compile_output;
    EXPECT_EQ(run.status, 0) << run.output;
    // Arrays count from 1 in the script, so ['list'][2] prints 2.5, whereas ov_array_at in the
    // tests above counts from 0. The caught error prints as its code and message, the same pair
    // that RedirectTable expects for two Location fields.
    EXPECT_EQ(run.output,
              ".T. 200 OK HTTP/1.1\n"
              ".T.\n"
              "application/json; charset=utf-8\n"
              "application/json; charset=utf-8\n"
              "{\"name\":\"zarno\",\"list\":[1,2.5,true,null]}\n"
              "zarno 2.5\n"
              ".T. application/json; charset=utf-8\n"
              "41 0 .T.\n"
              "ZUR6002: redirect response contains multiple Location fields\n");
}

}  // namespace
