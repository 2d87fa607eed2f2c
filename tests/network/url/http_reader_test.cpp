// The response reader and the body framing against a scripted loopback server: status lines,
// header fields, interim responses, Content-Length, chunked bodies with trailers, the end of the
// connection, every limit at its boundary and one past, responses split at every byte, idle and
// total deadlines, and TLS ends with and without close_notify.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "network/support/http_call.h"
#include "network/support/scripted_server.h"
#include "runtime/support/entered_runtime.h"

namespace {

using zt::peer_end;
using zt::scripted_reply;
using zt::scripted_server;

// Status line only, with its CR LF: a case appends its fields and must add the empty line that
// ends the header section itself. Its 17 bytes enter the size sums in limit_cases, so a change of
// text here moves the tested boundary.
const std::string kOkHead = "HTTP/1.1 200 OK\r\n";

// One exchange and its expected result. run_table decides by the first character of code whether
// expected is compared with the Body or with the error message, so code must be a string and not
// null.
struct reader_case {
    std::string name;
    std::string response;
    const char *code;       // "" when the call succeeds
    std::string expected;   // the message of a failure, or the Body of a success
    // Since 0 stands for the default, a row cannot ask for a cap of zero.
    int64_t max_bytes = 0;  // MaxResponseBytes; 0 for the default
};

// Wraps raw chunk text in a 200 response and adds the last chunk, the trailers and the closing
// empty line. Sizes and CR LF inside chunks are the caller's to write, which lets a case pass
// malformed ones. A nonempty trailers string must end in CR LF, or its last field would run into
// the closing line.
std::string chunked(const std::string &chunks, const std::string &trailers = "") {
    return kOkHead + "Transfer-Encoding: chunked\r\n\r\n" + chunks + "0\r\n" + trailers + "\r\n";
}

// Rows for the grammar of the response and the choice of body framing. Failures name the code and
// the whole message, so a reworded error in the client needs its row changed too.
std::vector<reader_case> protocol_cases() {
    const std::string empty = "Content-Length: 0\r\n\r\n";
    // Two numbers here sit just past 64 bits: the length 18446744073709551616 and the hex chunk
    // size 10000000000000000 are both 2^64, one more than fits. The 0x7f value is written as two
    // literals because a directly following b would be read as another digit of the hex escape.
    // With a cap of 4, the chunks of 3 and 2 bytes each fit alone but their sum of 5 does not.
    return {
        {"content_length", kOkHead + "Content-Length: 5\r\n\r\nhello", "", "hello"},
        {"extra_bytes_after_length_ignored", kOkHead + "Content-Length: 2\r\n\r\nhello", "", "he"},
        {"close_delimited", kOkHead + "\r\nuntil the end", "", "until the end"},
        {"status_letter_after_digits", "HTTP/1.1 200X OK\r\n" + empty, "ZUR4001",
         "HTTP response contains an invalid status line"},
        {"http2_status_line", "HTTP/2 200 OK\r\n" + empty, "ZUR4001",
         "HTTP response contains an invalid status line"},
        {"lower_case_version", "http/1.1 200 OK\r\n" + empty, "ZUR4001",
         "HTTP response contains an invalid status line"},
        {"status_099", "HTTP/1.1 099 Low\r\n" + empty, "ZUR4001",
         "HTTP response contains an invalid status code"},
        {"status_600", "HTTP/1.1 600 High\r\n" + empty, "ZUR4001",
         "HTTP response contains an invalid status code"},
        {"reason_control", std::string("HTTP/1.1 200 O\x01K\r\n") + empty, "ZUR4001",
         "HTTP status reason contains an invalid control character"},
        {"space_before_colon", kOkHead + "Bad : x\r\n" + empty, "ZUR4002",
         "HTTP response contains an invalid header field name"},
        {"folded_line", kOkHead + "X-A: 1\r\n  more\r\n" + empty, "ZUR4002",
         "HTTP response contains an invalid folded or empty header"},
        {"no_colon", kOkHead + "NoColon\r\n" + empty, "ZUR4002",
         "HTTP response header is missing a valid name or colon"},
        {"colon_first", kOkHead + ":x\r\n" + empty, "ZUR4002",
         "HTTP response header is missing a valid name or colon"},
        {"value_control", kOkHead + "X-A: a\x7f" + "b\r\n" + empty, "ZUR4002",
         "HTTP response header value contains an invalid control character"},
        {"protocol_switch", "HTTP/1.1 101 Switching Protocols\r\n\r\n", "ZUR4004",
         "HTTP protocol switching is not supported by the URL API"},
        {"http10_transfer_encoding", "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
         "ZUR4004", "HTTP/1.0 response contains Transfer-Encoding"},
        {"no_response", "", "ZUR4005", "HTTP response ended before a complete line was received"},
        // Content-Length lists
        {"length_list_equal", kOkHead + "Content-Length: 3, 3\r\nContent-Length: 3\r\n\r\nabc", "",
         "abc"},
        {"length_conflict", kOkHead + "Content-Length: 3,4\r\n\r\nabcd", "ZUR4004",
         "HTTP response contains conflicting Content-Length values"},
        {"length_trailing_comma", kOkHead + "Content-Length: 3,\r\n\r\nabc", "ZUR4004",
         "HTTP response contains an invalid Content-Length list"},
        {"length_leading_comma", kOkHead + "Content-Length: ,3\r\n\r\nabc", "ZUR4004",
         "HTTP response contains an invalid Content-Length value"},
        {"length_not_digits", kOkHead + "Content-Length: 0x3\r\n\r\nabc", "ZUR4004",
         "HTTP response contains an invalid Content-Length value"},
        {"length_past_64_bits", kOkHead + "Content-Length: 18446744073709551616\r\n\r\n", "ZUR4004",
         "HTTP response contains an invalid Content-Length value"},
        {"length_cut_short", kOkHead + "Content-Length: 6\r\n\r\nhello", "ZUR4005",
         "HTTP response ended before the declared body was complete"},
        // Transfer-Encoding lists
        {"identity_then_chunked",
         kOkHead + "Transfer-Encoding: identity, chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n", "", "ab"},
        {"chunked_then_identity", kOkHead + "Transfer-Encoding: chunked, identity\r\n\r\n",
         "ZUR4004", "chunked must be the final HTTP transfer coding"},
        {"chunked_then_identity_fields",
         kOkHead + "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n", "ZUR4004",
         "chunked must be the final HTTP transfer coding"},
        {"gzip_chunked", kOkHead + "Transfer-Encoding: gzip, chunked\r\n\r\n", "ZUR4004",
         "unsupported HTTP transfer coding in response"},
        {"identity_alone", kOkHead + "Transfer-Encoding: identity\r\n\r\nabc", "ZUR4004",
         "HTTP Transfer-Encoding does not end with chunked"},
        {"chunked_with_length",
         kOkHead + "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n2\r\nab\r\n0\r\n\r\n",
         "ZUR4004", "HTTP response contains both Transfer-Encoding and Content-Length"},
        {"empty_coding", kOkHead + "Transfer-Encoding: \r\n\r\n", "ZUR4004",
         "HTTP response contains an empty Transfer-Encoding"},
        {"coding_trailing_comma", kOkHead + "Transfer-Encoding: chunked,\r\n\r\n", "ZUR4004",
         "HTTP response contains an invalid Transfer-Encoding list"},
        // chunks
        {"chunk_extension", chunked("1A;name=value\r\n" + std::string(26, 'z') + "\r\n"), "",
         std::string(26, 'z')},
        {"chunk_size_leading_space", chunked(" 1\r\na\r\n"), "ZUR4004",
         "chunked HTTP response contains an invalid chunk size"},
        {"chunk_size_not_hex", chunked("1g\r\na\r\n"), "ZUR4004",
         "chunked HTTP response contains an invalid chunk size"},
        {"chunk_size_past_64_bits", chunked("10000000000000000\r\na\r\n"), "ZUR4004",
         "chunked HTTP response contains an invalid chunk size"},
        {"chunk_size_empty", chunked("\r\n"), "ZUR4004",
         "chunked HTTP response contains an empty chunk-size line"},
        {"chunk_extension_control", chunked("1;a\x01\r\na\r\n"), "ZUR4004",
         "chunk extension contains an invalid control character"},
        {"chunk_without_crlf", kOkHead + "Transfer-Encoding: chunked\r\n\r\n3\r\nabcXY", "ZUR4004",
         "chunked HTTP response is missing CRLF after chunk data"},
        {"chunk_ends_before_crlf", kOkHead + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc",
         "ZUR4005", "chunked HTTP response ended before CRLF"},
        {"trailer_accepted", chunked("2\r\nab\r\n", "X-Sum: 1\r\n"), "", "ab"},
        {"trailer_set_cookie", chunked("2\r\nab\r\n", "Set-Cookie: a=1\r\n"), "ZUR4002",
         "HTTP trailer contains a forbidden or invalid field name"},
        {"trailer_content_length", chunked("2\r\nab\r\n", "content-length: 2\r\n"), "ZUR4002",
         "HTTP trailer contains a forbidden or invalid field name"},
        // MaxResponseBytes
        {"length_at_cap", kOkHead + "Content-Length: 4\r\n\r\nabcd", "", "abcd", 4},
        {"length_past_cap", kOkHead + "Content-Length: 5\r\n\r\nabcde", "ZUR5001",
         "HTTP response body exceeds MaxResponseBytes (4)", 4},
        {"chunks_past_cap", chunked("3\r\nabc\r\n2\r\nde\r\n"), "ZUR5001",
         "HTTP response body exceeds MaxResponseBytes (4)", 4},
        {"close_delimited_past_cap", kOkHead + "\r\nabcde", "ZUR5001",
         "HTTP response body exceeds MaxResponseBytes (4)", 4},
    };
}

// Header lines of `total` bytes in all, CR LF included, each within the line limit.
std::string filler_fields(size_t total, const char *prefix = "X-F") {
    // The total must leave room for at least one name with its colon, space and CR LF, 8 bytes for
    // X-F0; below that the unsigned subtraction of the value length would wrap. A total of 0 gives
    // an empty string.
    std::string lines;
    int n = 0;
    // The running number gives the lines different names, and it also makes a name longer once it
    // has two digits. The size of the name is therefore taken anew in each round.
    while (total > 0) {
        std::string name = std::string(prefix) + std::to_string(n++) + ": ";
        // 16000 stays under the 16384-byte line limit, so a long section meets the section limit
        // and not the line limit. It also keeps the number of fields small: about 65,500 bytes
        // take five lines.
        size_t line = std::min<size_t>(total, 16000);
        // A remainder too short for a line of its own could not be written exactly. With 16005
        // bytes left and the name X-F0, a full line would leave 5, less than the 8 needed; the
        // line becomes 15997 bytes and the next one is X-F1 with an empty value, exactly 8.
        if (total - line < name.size() + 2 && total != line) {
            line = total - (name.size() + 2);  // leave room for a last short line
        }
        // The name and the CR LF are taken out of the value's length, so that the finished line
        // has exactly the number of bytes subtracted from total below.
        lines += name + std::string(line - name.size() - 2, 'v') + "\r\n";
        total -= line;
    }
    return lines;
}

// Pairs of rows, one exactly at a limit and one a single step over it. The builders below do not
// all count alike: a line's size leaves out its CR LF, while the size of a section includes every
// CR LF and the empty line at its end.
std::vector<reader_case> limit_cases() {
    const std::string status = kOkHead;  // 17 bytes with its CR LF
    // 19 bytes with its CR LF. It also declares an empty body, so the rows that use it and succeed
    // expect an empty Body.
    const std::string length = "Content-Length: 0\r\n";
    // For 65536 the filler is 65536 - 17 - 19 - 2 = 65498 bytes: four lines of 16000 and one of
    // 1498. The status line is part of the count, so leaving it out would put the boundary 17
    // bytes off.
    auto section = [&](size_t size) {
        // status line + filler + Content-Length + empty line = size
        return status + filler_fields(size - status.size() - length.size() - 2) + length + "\r\n";
    };
    // The 8 subtracted are the name, colon and space, so size is the line without its CR LF. For
    // 16384 the value has 16376 bytes.
    auto line_of = [](size_t size) { return "X-Long: " + std::string(size - 8, 'v') + "\r\n"; };
    // The rows add one framing field to these: 255 + Content-Length makes the permitted 256, and
    // 256 + Content-Length makes 257.
    auto fields = [](int count) {
        std::string lines;
        for (int i = 0; i < count; ++i) {
            lines += "X-" + std::to_string(i) + ": v\r\n";
        }
        return lines;
    };
    auto trailer_section = [](size_t size) {
        return filler_fields(size - 2, "X-T");  // the closing empty line counts too
    };
    // Chunk-size lines have a smaller limit that takes in the extension: the 2 bytes of the size
    // and semicolon plus 4094 make 4096, and one more fails. Trailers share the field limit with
    // the headers: 254 fields and Transfer-Encoding are 255, X-T is the 256th and X-U the one too
    // many.
    return {
        {"header_line_at_limit", status + line_of(16384) + "Content-Length: 0\r\n\r\n", "", ""},
        {"header_line_past_limit", status + line_of(16385) + "Content-Length: 0\r\n\r\n", "ZUR4003",
         "HTTP response line exceeds the 16384-byte limit"},
        {"header_section_at_limit", section(65536), "", ""},
        {"header_section_past_limit", section(65537), "ZUR4003",
         "HTTP response headers exceed the 65536-byte limit"},
        {"fields_at_limit", status + fields(255) + "Content-Length: 0\r\n\r\n", "", ""},
        {"fields_past_limit", status + fields(256) + "Content-Length: 0\r\n\r\n", "ZUR4003",
         "HTTP response contains more than 256 headers"},
        {"trailers_count_with_fields",
         status + fields(254) + "Transfer-Encoding: chunked\r\n\r\n0\r\nX-T: 1\r\nX-U: 2\r\n\r\n",
         "ZUR4003", "HTTP response contains more than 256 headers"},
        {"chunk_size_line_at_limit", chunked("1;" + std::string(4094, 'e') + "\r\na\r\n"), "", "a"},
        {"chunk_size_line_past_limit", chunked("1;" + std::string(4095, 'e') + "\r\na\r\n"),
         "ZUR4003", "HTTP response line exceeds the 4096-byte limit"},
        {"trailers_at_limit", chunked("1\r\na\r\n", trailer_section(65536)), "", "a"},
        {"trailers_past_limit", chunked("1\r\na\r\n", trailer_section(65537)), "ZUR4003",
         "HTTP trailers exceed the 65536-byte limit"},
        {"interim_eight",
         [] {
             // The rows need a string, so the lambda is called on the spot to build it.
             std::string r;
             for (int i = 0; i < 8; ++i) {
                 r += "HTTP/1.1 100 Continue\r\nX-Interim: " + std::to_string(i) + "\r\n\r\n";
             }
             // The final response must follow the eight interim ones in the same stream; its
             // one-byte body shows that the reader went on to it.
             return r + kOkHead + "Content-Length: 1\r\n\r\nx";
         }(),
         "", "x"},
        {"interim_nine",
         [] {
             std::string r;
             // One more than the eight that the row above accepts.
             for (int i = 0; i < 9; ++i) {
                 r += "HTTP/1.1 103 Early Hints\r\n\r\n";
             }
             // A valid final response follows here too, so the failure comes from the number of
             // interim responses and not from a missing answer.
             return r + kOkHead + "Content-Length: 1\r\n\r\nx";
         }(),
         "ZUR4004", "HTTP response contains too many interim responses"},
    };
}

class HttpReader : public EnteredRuntime {
protected:
    // Leaves the option out when max_bytes is 0, so those rows run under the client's default cap
    // instead of an explicit one.
    zt::http_outcome get(scripted_server &server, int64_t max_bytes = 0) {
        if (max_bytes == 0) {
            return zt::url_get(server.url());
        }
        return zt::url_get(server.url(),
                           zt::options_map({{"MaxResponseBytes", ov_value_integer(max_bytes)}}));
    }

    // Runs the rows in order, with a new server for each, so that no connection or unread reply
    // passes from one row to the next.
    void run_table(const std::vector<reader_case> &cases) {
        for (const reader_case &c : cases) {
            // The rows share the same assertions, so a failure message needs the row's name to
            // show which one failed.
            SCOPED_TRACE(c.name);
            scripted_server server({{{c.response}}});
            zt::http_outcome outcome = get(server, c.max_bytes);
            if (c.code[0] == '\0') {
                // ASSERT returns from this function, so an unexpected failure ends the table and
                // leaves the later rows unrun. The EXPECT checks let it continue.
                ASSERT_TRUE(outcome.ok) << outcome.describe();
                EXPECT_EQ(outcome.text("Body"), c.expected);
                // ContentLength in the record is the size of the decoded body, not the header's
                // value: the chunked row with the size 1A reports 26 though it has no
                // Content-Length field.
                EXPECT_EQ(outcome.integer("ContentLength"),
                          static_cast<int64_t>(c.expected.size()));
            } else {
                EXPECT_FALSE(outcome.ok);
                EXPECT_EQ(outcome.code, c.code);
                EXPECT_EQ(outcome.message, c.expected);
                // A failed call must not hand back a partly filled record.
                EXPECT_EQ(outcome.map.kind, OV_VALUE_NULL);
            }
        }
    }
};

TEST_F(HttpReader, ProtocolTable) {
    run_table(protocol_cases());
}

TEST_F(HttpReader, LimitsAtTheirBoundaryAndOnePast) {
    run_table(limit_cases());
}

TEST_F(HttpReader, StatusLineAndFieldsReachTheRecord) {
    // The server gives one reply per call, in this order, so the calls below must keep it. The
    // first status line has no reason and no space after the code, and its Content-Type has blanks
    // on both sides of the value.
    scripted_server server({{{"HTTP/1.0 200\r\nContent-Type:  text/plain \t\r\n"
                              "X-Bytes: caf\xc3\xa9\r\nContent-Length: 0\r\n\r\n"}},
                            {{"HTTP/1.1 200  Fine\t\r\n\r\n"}},
                            {{"HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"
                              "HTTP/1.1 404 Not Found\r\nX-Final: 1\r\n\r\n"}}});
    zt::http_outcome first = zt::url_get(server.url());
    ASSERT_TRUE(first.ok) << first.describe();
    EXPECT_EQ(first.text("Reason"), "");
    EXPECT_EQ(first.text("HttpVersion"), "HTTP/1.0");
    EXPECT_EQ(first.header("content-type"), "text/plain");
    EXPECT_EQ(first.text("ContentType"), "text/plain");
    // Bytes above 0x7f in a field value arrive unchanged, unlike the control characters refused in
    // the protocol table.
    EXPECT_EQ(first.header("x-bytes"), "caf\xc3\xa9");

    zt::http_outcome second = zt::url_get(server.url());
    ASSERT_TRUE(second.ok) << second.describe();
    // One space separates the code from the reason. The second belongs to the reason, while the
    // tab at the end is dropped.
    EXPECT_EQ(second.text("Reason"), " Fine");

    zt::http_outcome third = zt::url_get(server.url());
    ASSERT_TRUE(third.ok) << third.describe();
    // An HTTP error status is still a completed call: outcome.ok holds, and only the record's own
    // Ok field is false.
    EXPECT_FALSE(third.logical("Ok"));
    EXPECT_EQ(third.integer("Status"), 404);
    EXPECT_EQ(third.header("x-final"), "1");
    // Fields of the interim response must not be mixed into those of the final one.
    EXPECT_EQ(third.header("x-interim"), "");
}

// Exchanges that need no body bytes end at once, whatever the fields announce: the server holds
// the connection open, so a reader that waited would time out.
TEST_F(HttpReader, ResponsesWithoutBodyDoNotWait) {
    // The order of the replies matches the calls: one for HEAD, one for the 204 and one for the
    // declared length past the cap.
    scripted_server server(
        {{{kOkHead + "Content-Length: 1000\r\n\r\n"}, 0, peer_end::hold},
         {{"HTTP/1.1 204 No Content\r\nTransfer-Encoding: chunked\r\n\r\n"}, 0, peer_end::hold},
         {{kOkHead + "Content-Length: 1000000000\r\n\r\n"}, 0, peer_end::hold}});
    // The read timeout of 5 seconds bounds the test if the reader does wait; it would then fail
    // with a timeout instead of hanging.
    zt::http_outcome head = zt::http_call(
        "URLREQUEST", {zt::text_value("HEAD"), zt::text_value(server.url()), ov_value_null(),
                       zt::options_map({{"ReadTimeoutMs", ov_value_integer(5000)}})});
    ASSERT_TRUE(head.ok) << head.describe();
    EXPECT_EQ(head.text("Body"), "");
    // The announced length stays visible as a header although no body was read.
    EXPECT_EQ(head.header("content-length"), "1000");
    zt::http_outcome none =
        zt::url_get(server.url(), zt::options_map({{"ReadTimeoutMs", ov_value_integer(5000)}}));
    ASSERT_TRUE(none.ok) << none.describe();
    EXPECT_EQ(none.integer("Status"), 204);
    // The status 204 overrides the chunked framing: no chunk-size line is awaited and the body
    // counts as empty.
    EXPECT_EQ(none.integer("ContentLength"), 0);
    // A declared length past MaxResponseBytes is refused before any body byte is awaited.
    zt::http_outcome declared =
        zt::url_get(server.url(), zt::options_map({{"ReadTimeoutMs", ov_value_integer(5000)},
                                                   {"MaxResponseBytes", ov_value_integer(1000)}}));
    EXPECT_EQ(declared.code, "ZUR5001");
    EXPECT_EQ(declared.message, "HTTP response body exceeds MaxResponseBytes (1000)");
}

// Every byte in its own read: a CR and its LF in different reads, chunk sizes, data and
// trailers cut anywhere.
TEST_F(HttpReader, ResponseSplitAtEveryByte) {
    // The two chunks of 5 and 1 bytes must join to "hello!", with the extension x=1 left out of
    // the data.
    const std::string response = chunked("5;x=1\r\nhello\r\n1\r\n!\r\n", "X-Sum: 6\r\n");
    // The pause of 1 ms between the pieces keeps the network from joining them into larger reads.
    scripted_reply reply{zt::pieces_of(response, 1), 1};
    scripted_server server({reply});
    zt::http_outcome outcome = zt::url_get(server.url());
    ASSERT_TRUE(outcome.ok) << outcome.describe();
    EXPECT_EQ(outcome.text("Body"), "hello!");
    // An accepted trailer is found among the response's headers, under its lower-case name.
    EXPECT_EQ(outcome.header("x-sum"), "6");
}

TEST_F(HttpReader, IdleAndTotalDeadlines) {
    // The status line arrives but the header section never ends, so only the idle deadline can
    // finish the call.
    scripted_server silent({{{kOkHead}, 0, peer_end::hold}});
    zt::http_outcome idle =
        zt::url_get(silent.url(), zt::options_map({{"ReadTimeoutMs", ov_value_integer(200)}}));
    EXPECT_EQ(idle.code, "ZUR2006");
    EXPECT_EQ(idle.message, "HTTP response read timed out after 200 ms");

    // A byte every 40 ms keeps the idle deadline away; the total deadline still ends it.
    scripted_reply trickle{
        zt::pieces_of(kOkHead + "Content-Length: 100\r\n\r\n" + std::string(100, 'x'), 1), 40};
    // The reply has 40 bytes of head and 100 of body, so at 40 ms a byte it would take about 5.6
    // seconds. The total of 400 ms ends it after roughly ten bytes, and the idle limit of 2000 ms
    // is too long to fire first.
    scripted_server slow({trickle});
    zt::http_outcome total =
        zt::url_get(slow.url(), zt::options_map({{"ReadTimeoutMs", ov_value_integer(2000)},
                                                 {"TimeoutMs", ov_value_integer(400)}}));
    EXPECT_EQ(total.code, "ZUR2007");
    EXPECT_EQ(total.message, "URL request total timeout expired while reading the response");
}

// Over TLS a body delimited by the connection's end is whole only when close_notify ends it;
// an unclean end after a complete Content-Length body loses nothing.
TEST_F(HttpReader, TlsEndsWithAndWithoutCloseNotify) {
    const zt::test_certificates &certs = zt::certificates();
    ASSERT_TRUE(certs.ok);
    const std::string delimited = kOkHead + "\r\nall of it";
    const std::string length = kOkHead + "Content-Length: 3\r\n\r\nabc";
    // Four connections in the order of the calls below. The first two send the same bytes and
    // differ only in how the connection ends, so their different results come from close_notify
    // alone.
    scripted_server server({{{delimited}, 0, peer_end::close},
                            {{delimited}, 0, peer_end::cut},
                            {{length}, 0, peer_end::cut},
                            {{kOkHead + "Content-Length: 4\r\n\r\nabc"}, 0, peer_end::cut}},
                           certs.leaf, certs.leaf_key);
    // Builds a new options map for each call, naming the test CA file.
    auto ca = [&] { return zt::options_map({{"CAFile", zt::text_value(certs.ca)}}); };
    zt::http_outcome clean = zt::url_get(server.url(), ca());
    ASSERT_TRUE(clean.ok) << clean.describe();
    EXPECT_EQ(clean.text("Body"), "all of it");
    zt::http_outcome cut = zt::url_get(server.url(), ca());
    EXPECT_EQ(cut.status, 19u);
    EXPECT_EQ(cut.code, "ZUR3006");
    EXPECT_EQ(cut.message,
              "close-delimited HTTPS response ended without TLS close_notify; response is "
              "incomplete");
    zt::http_outcome counted = zt::url_get(server.url(), ca());
    ASSERT_TRUE(counted.ok) << counted.describe();
    EXPECT_EQ(counted.text("Body"), "abc");
    zt::http_outcome short_body = zt::url_get(server.url(), ca());
    // With a declared length the missing byte itself shows the loss: 3 of 4 arrived, so the code
    // is that of a short body and not the close_notify one.
    EXPECT_EQ(short_body.code, "ZUR4005");
}

}  // namespace
