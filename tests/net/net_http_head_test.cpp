// The shared HTTP head readers: each reader's rules against the lines that tell them apart, and
// the whole-head parsers' bounds (room for headers, duplicates, where a fault is reported).
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "net/net_http_head.h"
#include "net/net_http_list.h"

namespace {

// The shapes the readers of the tree use.
const ov_net_http_rules kStrict = {false, false, false, false, true, false, 0, 0};
// Whitespace between a name and its colon is tolerated here, so "Host : v" gives the name "Host",
// where kStrict reports a name fault. Control bytes such as 0x01 pass in a value, but a NUL gets a
// fault of its own.
const ov_net_http_rules kSpaced = {false, false, true, true, false, false, 0, 0};
// The last two numbers are inclusive limits in bytes on a name and a value: "Name-Of-" has 8 and
// passes, "Name-Of-9" has 9 and is refused. A whole head under these rules also refuses a second
// header whose name differs only in case.
const ov_net_http_rules kBounded = {false, false, false, false, true, true, 8, 16};
// A LF alone ends a line here, and a name may hold spaces. A line with no colon is still a fault
// to the single-line parser, but the whole-head parser and the lookup pass over it.
const ov_net_http_rules kLookup = {true, true, false, false, false, false, 0, 0};
// The same as kLookup but for the last flag, which keeps a CR that no LF follows as an ordinary
// byte of its line.
const ov_net_http_rules kLineCr = {true, true, false, false, false, false, 0, 0, true};

std::string text(ov_net_http_text t) {
    return t.bytes == nullptr ? "<none>" : std::string(t.bytes, t.length);
}

TEST(NetHttpHead, HeaderLinesUnderEachRule) {
    struct row {
        const char *line;
        const ov_net_http_rules *rules;
        ov_net_http_fault fault;
        const char *name;
        const char *value;
    };
    // Values lose spaces and tabs at both ends but keep those inside, as "a\tb" shows. The literal
    // is split after \x01 because a hex escape takes every hex digit that follows: "\x01b" would
    // be the single byte 0x1b.
    const row rows[] = {
        {"Host: a.example", &kStrict, OV_NET_HTTP_OK, "Host", "a.example"},
        {"X:  \t padded \t ", &kStrict, OV_NET_HTTP_OK, "X", "padded"},
        {"X:", &kStrict, OV_NET_HTTP_OK, "X", ""},
        {" X: folded", &kStrict, OV_NET_HTTP_FOLDED, nullptr, nullptr},
        {"", &kStrict, OV_NET_HTTP_FOLDED, nullptr, nullptr},
        {"no colon", &kStrict, OV_NET_HTTP_NO_COLON, nullptr, nullptr},
        {": empty name", &kStrict, OV_NET_HTTP_NO_COLON, nullptr, nullptr},
        {"Bad Name: v", &kStrict, OV_NET_HTTP_NAME, nullptr, nullptr},
        {"Host : v", &kStrict, OV_NET_HTTP_NAME, nullptr, nullptr},
        {"Host : v", &kSpaced, OV_NET_HTTP_OK, "Host", "v"},
        {"X: a\x01" "b", &kStrict, OV_NET_HTTP_VALUE, nullptr, nullptr},
        {"X: a\x7f", &kStrict, OV_NET_HTTP_VALUE, nullptr, nullptr},
        {"X: a\tb", &kStrict, OV_NET_HTTP_OK, "X", "a\tb"},
        {"X: a\x01" "b", &kSpaced, OV_NET_HTTP_OK, "X", "a\x01" "b"},
        {"Name-Of-9: v", &kBounded, OV_NET_HTTP_NAME, nullptr, nullptr},
        {"Name-Of-: 0123456789abcdef", &kBounded, OV_NET_HTTP_OK, "Name-Of-", "0123456789abcdef"},
        {"X: 0123456789abcdefg", &kBounded, OV_NET_HTTP_VALUE, nullptr, nullptr},
        {" Any thing : v ", &kLookup, OV_NET_HTTP_OK, " Any thing ", "v"},
        {"no colon", &kLookup, OV_NET_HTTP_NO_COLON, nullptr, nullptr},
    };
    for (const row &r : rows) {
        ov_net_http_header header{};
        const ov_net_http_fault fault =
            ov_net_http_header_line_parse(r.line, std::strlen(r.line), r.rules, &header);
        EXPECT_EQ(fault, r.fault) << r.line;
        // Failing rows carry null names and values, which must not reach a string comparison, so
        // the texts are compared only when both the expected and the actual result are OK.
        if (r.fault == OV_NET_HTTP_OK && fault == OV_NET_HTTP_OK) {
            EXPECT_EQ(text(header.name), r.name) << r.line;
            EXPECT_EQ(text(header.value), r.value) << r.line;
        }
    }
    // A NUL is its own fault where the reader asks for it, and a value byte otherwise.
    const std::string nul("X: a\0b", 6);
    ov_net_http_header header{};
    // The length comes from the string's size, 6, because strlen would stop at the NUL after 4
    // bytes and the parser would never see it.
    EXPECT_EQ(ov_net_http_header_line_parse(nul.data(), nul.size(), &kSpaced, &header),
              OV_NET_HTTP_NUL);
    EXPECT_EQ(ov_net_http_header_line_parse(nul.data(), nul.size(), &kStrict, &header),
              OV_NET_HTTP_VALUE);
}

TEST(NetHttpHead, StartLines) {
    struct status_row {
        const char *line;
        ov_net_http_fault fault;
        uint32_t status;
        const char *reason;
    };
    // The status is exactly three digits after exactly one space, so "20", "2000" and a doubled
    // space are all start-line faults, while 999 passes because its range is not checked. The
    // reason may be missing or empty. A bad byte in the reason is a value fault that still leaves
    // the status and reason filled in.
    const status_row statuses[] = {
        {"HTTP/1.1 200 OK", OV_NET_HTTP_OK, 200, "OK"},
        {"HTTP/1.0 404 Not Found  \t", OV_NET_HTTP_OK, 404, "Not Found"},
        {"HTTP/1.1 204", OV_NET_HTTP_OK, 204, ""},
        {"HTTP/1.1 204 ", OV_NET_HTTP_OK, 204, ""},
        {"HTTP/1.1 999 Odd", OV_NET_HTTP_OK, 999, "Odd"},
        {"HTTP/1.1 200 A\x01", OV_NET_HTTP_VALUE, 200, "A\x01"},
        {"HTTP/2.0 200 OK", OV_NET_HTTP_START_LINE, 0, nullptr},
        {"HTTP/1.1 20 OK", OV_NET_HTTP_START_LINE, 0, nullptr},
        {"HTTP/1.1 2000", OV_NET_HTTP_START_LINE, 0, nullptr},
        {"HTTP/1.1  200", OV_NET_HTTP_START_LINE, 0, nullptr},
        {"http/1.1 200 OK", OV_NET_HTTP_START_LINE, 0, nullptr},
        {"", OV_NET_HTTP_START_LINE, 0, nullptr},
    };
    for (const status_row &r : statuses) {
        // Left uninitialised on purpose of the check below: a refused line must come back with
        // status 0, so the parser has to write that field even when it fails.
        ov_net_http_status_line line;
        EXPECT_EQ(ov_net_http_status_line_parse(r.line, std::strlen(r.line), &line), r.fault)
            << r.line;
        EXPECT_EQ(line.status, r.status) << r.line;
        if (r.reason != nullptr) {
            EXPECT_EQ(text(line.reason), r.reason) << r.line;
        }
    }
    struct request_row {
        const char *line;
        ov_net_http_fault fault;
        const char *method;
        const char *target;
        const char *version;
    };
    // The line is cut at its first two spaces and the rest is the version, unexamined at this
    // level. "GET  HTTP/1.1" therefore has an empty target, and " extra" stays in the version. On
    // a fault the parts found before the line ran out are still reported.
    const request_row requests[] = {
        {"GET /a?b HTTP/1.1", OV_NET_HTTP_OK, "GET", "/a?b", "HTTP/1.1"},
        {"GET  HTTP/1.1", OV_NET_HTTP_OK, "GET", "", "HTTP/1.1"},
        {"GET / HTTP/1.1 extra", OV_NET_HTTP_OK, "GET", "/", "HTTP/1.1 extra"},
        {"GET /", OV_NET_HTTP_START_LINE, "GET", "/", "<none>"},
        {"GET", OV_NET_HTTP_START_LINE, "GET", "<none>", "<none>"},
    };
    for (const request_row &r : requests) {
        ov_net_http_request_line line;
        EXPECT_EQ(ov_net_http_request_line_parse(r.line, std::strlen(r.line), &line), r.fault)
            << r.line;
        EXPECT_EQ(text(line.method), r.method) << r.line;
        EXPECT_EQ(text(line.target), r.target) << r.line;
        EXPECT_EQ(text(line.version), r.version) << r.line;
    }
}

TEST(NetHttpHead, WholeHeadsAndTheirBounds) {
    struct row {
        const char *head;
        const ov_net_http_rules *rules;
        size_t capacity;
        ov_net_http_fault fault;
        // Headers stored before the parser stopped, which on a fault leaves out the line at fault.
        size_t count;
        // On success, the bytes up to and including the empty line; on a fault, the offset where
        // the line at fault begins, or 0 for the start line.
        size_t size;
    };
    // "GET / HTTP/1.1\r\n" is 16 bytes and "A: 1\r\n" is 6, so the first row ends at 16 + 6 + 6 +
    // 2 = 30 and leaves "body" unread. With room for two headers, a good third line is TOO_MANY at
    // 28, but a third line without a colon is NO_COLON at the same offset: a line's own fault wins
    // over the lack of room. In the kLineCr row of size 23, "\r\r\n" is a line holding one CR, not
    // an empty line, so it is skipped and the head then ends unfinished.
    const row rows[] = {
        {"GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\n\r\nbody", &kStrict, 4, OV_NET_HTTP_OK, 2, 30},
        {"GET / HTTP/1.1\r\n\r\n", &kStrict, 4, OV_NET_HTTP_OK, 0, 18},
        {"GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n", &kStrict, 2, OV_NET_HTTP_TOO_MANY, 2,
         28},
        {"GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC\r\n\r\n", &kStrict, 2, OV_NET_HTTP_NO_COLON, 2, 28},
        {"GET / HTTP/1.1\r\nA: 1\r\na: 2\r\n\r\n", &kBounded, 4, OV_NET_HTTP_DUPLICATE, 1, 22},
        {"GET / HTTP/1.1\r\nA: 1\r\na: 2\r\n\r\n", &kStrict, 4, OV_NET_HTTP_OK, 2, 30},
        {"GET / HTTP/1.1\r\nA: 1\nB: 2\r\n\r\n", &kStrict, 4, OV_NET_HTTP_LINE_END, 0, 16},
        {"GET / HTTP/1.1\r\nA: 1\rB: 2\r\n\r\n", &kStrict, 4, OV_NET_HTTP_LINE_END, 0, 16},
        {"GET / HTTP/1.1\r\nA: 1\r\n", &kStrict, 4, OV_NET_HTTP_LINE_END, 1, 22},
        {"GET / HTTP/1.1\r", &kStrict, 4, OV_NET_HTTP_LINE_END, 0, 0},
        {"GET /\r\n\r\n", &kStrict, 4, OV_NET_HTTP_START_LINE, 0, 0},
        {"GET / HTTP/1.1\nA: 1\r\nskip\nB: 2\n\nC: 3\n", &kLookup, 4, OV_NET_HTTP_OK, 2, 32},
        // A CR alone ends nothing and hides in nothing, whatever ends a line.
        {"GET / HTTP/1.1\r\nA: 1\r\n\r", &kStrict, 4, OV_NET_HTTP_LINE_END, 1, 22},
        {"GET / HTTP/1.1\nA: 1\n\r", &kLookup, 4, OV_NET_HTTP_LINE_END, 1, 20},
        {"GET / HTTP/1.1\nA: 1\n\r\r\n", &kLookup, 4, OV_NET_HTTP_LINE_END, 1, 20},
        {"GET / HTTP/1.1\nB:2\rD:4\n\n", &kLookup, 4, OV_NET_HTTP_LINE_END, 0, 15},
        {"GET / HTTP/1.1\r\r\n\r\n", &kLookup, 4, OV_NET_HTTP_LINE_END, 0, 0},
        {"GET / HTTP/1.1\r\nA: 1\r\n\r\n", &kLookup, 4, OV_NET_HTTP_OK, 1, 24},
        // Unless a lone CR is a byte of its line: only a LF ends one, with the CR before it.
        {"GET / HTTP/1.1\nB:2\rD:4\n\n", &kLineCr, 4, OV_NET_HTTP_OK, 1, 24},
        {"GET / HTTP/1.1\r\r\n\r\n", &kLineCr, 4, OV_NET_HTTP_OK, 0, 19},
        {"GET / HTTP/1.1\nA: 1\n\r\r\n", &kLineCr, 4, OV_NET_HTTP_LINE_END, 1, 23},
        {"GET / HTTP/1.1\r\nA: 1\r\n\r\n", &kLineCr, 4, OV_NET_HTTP_OK, 1, 24},
    };
    for (const row &r : rows) {
        // The caller provides the header storage and states its room in capacity. No row may give
        // a capacity above the 4 entries here.
        ov_net_http_header headers[4];
        ov_net_http_request_head head{};
        head.headers = headers;
        head.capacity = r.capacity;
        EXPECT_EQ(ov_net_http_request_head_parse(r.head, std::strlen(r.head), r.rules, &head),
                  r.fault)
            << r.head;
        // Count and size are checked for refused heads too, since they show how far the parser
        // got.
        EXPECT_EQ(head.count, r.count) << r.head;
        EXPECT_EQ(head.size, r.size) << r.head;
    }
    struct response_row {
        const char *head;
        ov_net_http_fault fault;
        size_t count;
        size_t size;
    };
    // "HTTP/1.1 200\n" is 13 bytes, so a fault in the first header line is reported at 13, and a
    // lone CR inside the status line at 0.
    const response_row responses[] = {
        {"HTTP/1.1 200\n\n", OV_NET_HTTP_OK, 0, 14},
        {"HTTP/1.1 200\nB:2\n\n", OV_NET_HTTP_OK, 1, 18},
        {"HTTP/1.1 200\n\r", OV_NET_HTTP_LINE_END, 0, 13},
        {"HTTP/1.1 200\nB:2\rD:4\n\n", OV_NET_HTTP_LINE_END, 0, 13},
        {"HTTP/1.1 200 O\rK\n\n", OV_NET_HTTP_LINE_END, 0, 0},
    };
    for (const response_row &r : responses) {
        ov_net_http_header headers[4];
        ov_net_http_response_head head{};
        head.headers = headers;
        head.capacity = 4;
        EXPECT_EQ(ov_net_http_response_head_parse(r.head, std::strlen(r.head), &kLookup, &head),
                  r.fault)
            << r.head;
        EXPECT_EQ(head.count, r.count) << r.head;
        EXPECT_EQ(head.size, r.size) << r.head;
    }
    const char *response = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n";
    ov_net_http_header headers[2];
    ov_net_http_response_head head{};
    head.headers = headers;
    head.capacity = 2;
    ASSERT_EQ(ov_net_http_response_head_parse(response, std::strlen(response), &kStrict, &head),
              OV_NET_HTTP_OK);
    EXPECT_EQ(head.line.status, 101u);
    EXPECT_EQ(text(head.line.reason), "Switching Protocols");
    // An assertion rather than an expectation, because headers[0] is uninitialised unless the
    // parser stored something there.
    ASSERT_EQ(head.count, 1u);
    EXPECT_EQ(text(head.headers[0].value), "websocket");
    EXPECT_EQ(head.size, std::strlen(response));
}

TEST(NetHttpHead, LookupStopsAtTheEmptyLine) {
    const std::string head = "GET / HTTP/1.1\r\nX-A:  one \t\r\nx-b:two\nbare\r\n"
                             "Connection: keep-alive, Upgrade\r\n\r\nX-C: body\r\n";
    // The request line with its CR LF is 16 bytes, so the cursor starts at the first header. It is
    // const, and every lookup below searches again from that same place.
    const ov_net_http_cursor cursor = {head.data() + 16, head.data() + head.size()};
    ov_net_http_text value{};
    ASSERT_TRUE(ov_net_http_header_find(cursor, &kLookup, "x-a", &value));
    EXPECT_EQ(text(value), "one");
    ASSERT_TRUE(ov_net_http_header_find(cursor, &kLookup, "X-B", &value));
    EXPECT_EQ(text(value), "two");
    EXPECT_FALSE(ov_net_http_header_find(cursor, &kLookup, "X-C", &value));
    // Getting here means passing the line "bare", which has no colon, and "x-b:two", which ends in
    // a LF alone.
    ASSERT_TRUE(ov_net_http_header_find(cursor, &kLookup, "connection", &value));
    EXPECT_TRUE(ov_net_http_list_has(value.bytes, value.length, "upgrade", false));
    // A strict reader gives up at the LF alone and finds nothing after it.
    EXPECT_FALSE(ov_net_http_header_find(cursor, &kStrict, "connection", &value));
    // A lone CR stops a lookup, unless it is a byte of its line: then it stays in the value.
    const std::string with_cr = "X-A: a\rb\r\nHost: h\r\n\r\n";
    const ov_net_http_cursor cr_cursor = {with_cr.data(), with_cr.data() + with_cr.size()};
    // The Host line itself is well formed, but the lone CR in the line before it ends the search
    // first.
    EXPECT_FALSE(ov_net_http_header_find(cr_cursor, &kLookup, "host", &value));
    ASSERT_TRUE(ov_net_http_header_find(cr_cursor, &kLineCr, "host", &value));
    EXPECT_EQ(text(value), "h");
    ASSERT_TRUE(ov_net_http_header_find(cr_cursor, &kLineCr, "x-a", &value));
    EXPECT_EQ(text(value), "a\rb");
}

TEST(NetHttpList, WholeElementsWithoutCase) {
    struct row {
        const char *value;
        const char *token;
        // Widens the whitespace trimmed around an element beyond space and tab, for example to the
        // vertical tab in the rows below.
        bool any_space;
        bool found;
    };
    // An element has to match in full, so "upgrader" does not count as "upgrade". Empty elements
    // between commas are passed over.
    const row rows[] = {
        {"keep-alive, Upgrade", "upgrade", false, true},
        {"keep-alive,upgrade ,", "upgrade", false, true},
        {"keep-alive", "upgrade", false, false},
        {"upgrader", "upgrade", false, false},
        {"", "upgrade", false, false},
        {",,\t upgrade\t", "upgrade", false, true},
        {"application/json\v", "application/json", false, false},
        {"application/json\v", "application/json", true, true},
        {"text/plain, APPLICATION/JSON", "application/json", true, true},
    };
    for (const row &r : rows) {
        EXPECT_EQ(ov_net_http_list_has(r.value, std::strlen(r.value), r.token, r.any_space),
                  r.found)
            << r.value;
    }
}

}  // namespace
