// URL values: the parser's acceptances with their canonical parts and its refusals with
// status, code and message; the component encoder and the query builder; redirect resolution
// (RFC 3986 section 5.4 in this client's canonical form), dot segments and the origin test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "network/url/url.h"
#include "network/url/url_internal.h"

namespace {

// Runs the URL parser, encoder, query builder, redirect resolver and origin comparison over tables
// of inputs and exact expected results. A call's success flag and error record are flattened by
// taken() into an outcome, which owns plain strings, so tests can compare them after the record
// has been freed. The parsed_url and resolved_url wrappers initialise a parts record, make one
// call and free the record on destruction, even after a refusal. Each record needs its init call
// before first use. The few tests that share one record across several calls manage it by hand,
// because reuse is what they check.
struct outcome {
    bool ok = false;
    uint32_t status = 0;
    std::string code;
    std::string message;
};

// The outcome of a call, taken from its error record, which is freed.
outcome taken(bool ok, zarno_url_error *error) {
    // The strings are copied here, before the free below releases the message. A success carries
    // no message, so null becomes an empty string; constructing a std::string from null would be
    // undefined.
    outcome result{ok, error->status, error->code, error->message != nullptr ? error->message : ""};
    zarno_url_error_free(error);
    return result;
}

// A parsed URL that frees itself.
struct parsed_url {
    zarno_url_parts parts;
    outcome result;

    // A refusal does not throw. It is recorded in result, so a test must check result.ok before it
    // reads the strings in parts.
    explicit parsed_url(const std::string &text) {
        // The destructor frees parts whatever the parse returned, so the record has to be valid
        // before the call.
        zarno_url_parts_init(&parts);
        zarno_url_error error;
        zarno_url_error_init(&error);
        // The parse is an argument of taken(), so it has finished and filled the error record
        // before taken() starts to read it.
        result = taken(zarno_url_parse(text.c_str(), &parts, &error), &error);
    }
    ~parsed_url() { zarno_url_parts_free(&parts); }
    // Two copies would hold the same string pointers and both destructors would free them.
    parsed_url(const parsed_url &) = delete;
    parsed_url &operator=(const parsed_url &) = delete;
};

// A null text field means that the comparison is skipped, which suits rows whose long text is
// built at run time. The port is the effective one: 80 or 443 when the URL names none.
struct accepted_row {
    std::string url;
    const char *canonical;
    const char *host;
    uint16_t port;
    bool has_port;
    const char *authority;
    const char *target;
};

// Checks every part of each accepted URL, then parses the canonical text again to show that
// canonicalising twice changes nothing.
TEST(UrlParse, AcceptsAndCanonicalises) {
    const std::string long_path = "http://h/" + std::string(65536 - 9, 'a');
    // Three labels of 63, one of 61 and three dots make 63 * 3 + 61 + 3 = 253 bytes, which reaches
    // the label limit and the host limit together.
    const std::string host_253 = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                                 std::string(63, 'c') + "." + std::string(61, 'd');
    const accepted_row rows[] = {
        {"HTTP://Example.COM", "http://example.com/", "example.com", 80, false, "example.com", "/"},
        {"https://example.com:443/a", "https://example.com/a", "example.com", 443, true,
         "example.com", "/a"},
        {"http://example.com:8080/x", "http://example.com:8080/x", "example.com", 8080, true,
         "example.com:8080", "/x"},
        {"https://h:80/", "https://h:80/", "h", 80, true, "h:80", "/"},
        {"http://h:080/", "http://h/", "h", 80, true, "h", "/"},
        {"http://[::1]:8080/", "http://[::1]:8080/", "::1", 8080, true, "[::1]:8080", "/"},
        {"http://[2001:DB8::A]/", "http://[2001:db8::a]/", "2001:db8::a", 80, false,
         "[2001:db8::a]", "/"},
        {"http://h/?", "http://h/?", "h", 80, false, "h", "/?"},
        {"http://h/#", "http://h/#", "h", 80, false, "h", "/"},
        {"http://h?q=1", "http://h/?q=1", "h", 80, false, "h", "/?q=1"},
        {"http://h/a b?c d#e f#g", "http://h/a%20b?c%20d#e%20f%23g", "h", 80, false, "h",
         "/a%20b?c%20d"},
        {"http://h/%7e%2f?%aa", "http://h/%7E%2F?%AA", "h", 80, false, "h", "/%7E%2F?%AA"},
        {"http://h/\xC3\xA9", "http://h/%C3%A9", "h", 80, false, "h", "/%C3%A9"},
        {"http://h/a/../b/./c", "http://h/a/../b/./c", "h", 80, false, "h", "/a/../b/./c"},
        {"http://h/!$&'()*+,;=:@?/?[]{}", "http://h/!$&'()*+,;=:@?/?%5B%5D%7B%7D", "h", 80, false,
         "h", "/!$&'()*+,;=:@?/?%5B%5D%7B%7D"},
        {"http://example.com./", "http://example.com./", "example.com.", 80, false, "example.com.",
         "/"},
        {"http://my_host.example/", "http://my_host.example/", "my_host.example", 80, false,
         "my_host.example", "/"},
        {"http://192.168.0.1:65535/", "http://192.168.0.1:65535/", "192.168.0.1", 65535, true,
         "192.168.0.1:65535", "/"},
        {"http://" + host_253 + "/", nullptr, nullptr, 80, false, nullptr, "/"},
        {long_path, nullptr, "h", 80, false, "h", nullptr},
    };
    for (const accepted_row &row : rows) {
        // The cut at 80 characters keeps the 65536-byte row from flooding a failure report.
        SCOPED_TRACE(row.url.substr(0, 80));
        parsed_url url(row.url);
        // Stops the test on a refusal, since the code below reads strings that a refused parse has
        // not filled.
        ASSERT_TRUE(url.result.ok) << url.result.message;
        const zarno_url_parts &p = url.parts;
        if (row.canonical != nullptr) {
            EXPECT_STREQ(p.canonical_url, row.canonical);
        }
        if (row.host != nullptr) {
            EXPECT_STREQ(p.host, row.host);
        }
        if (row.authority != nullptr) {
            EXPECT_STREQ(p.authority, row.authority);
        }
        if (row.target != nullptr) {
            EXPECT_STREQ(p.target, row.target);
        }
        EXPECT_EQ(p.port, row.port);
        EXPECT_EQ(p.has_port, row.has_port);
        // Scheme value 2 is https, and secure, scheme and scheme_text have to agree on it.
        EXPECT_EQ(p.secure, p.scheme == 2);
        EXPECT_STREQ(p.scheme_text, p.secure ? "https" : "http");
        // The canonical text is a fixed point of the parser.
        parsed_url again(p.canonical_url);
        // This second parse must succeed before its canonical text is compared. It also covers the
        // two rows that have no expected canonical text of their own.
        ASSERT_TRUE(again.result.ok);
        EXPECT_STREQ(again.parts.canonical_url, p.canonical_url);
    }
}

// An empty query or fragment differs from an absent one. The strings alone do not settle it, so
// callers need the flags.
TEST(UrlParse, QueryAndFragmentFlags) {
    // Both delimiters are present with nothing after them, so each flag is 1 while its text is "".
    parsed_url both("http://h/p?#");
    ASSERT_TRUE(both.result.ok);
    EXPECT_EQ(both.parts.has_query, 1);
    EXPECT_EQ(both.parts.has_fragment, 1);
    EXPECT_STREQ(both.parts.query, "");
    EXPECT_STREQ(both.parts.fragment, "");
    parsed_url neither("http://h/p");
    ASSERT_TRUE(neither.result.ok);
    EXPECT_EQ(neither.parts.has_query, 0);
    EXPECT_EQ(neither.parts.has_fragment, 0);
    EXPECT_EQ(neither.parts.ipv6_host, 0);
    parsed_url ipv6("http://[::1]/");
    // The host is stored without its brackets, so this flag tells that they must be put back when
    // the host is written into a URL.
    EXPECT_EQ(ipv6.parts.ipv6_host, 1);
}

// The message is a std::string because some rows join a shared prefix to a limit.
struct refused_row {
    std::string url;
    uint32_t status;
    const char *code;
    std::string message;
};

// Each row pins the exact message as well as the code, because many causes share a code and only
// the text tells them apart.
TEST(UrlParse, RefusesWithStatusCodeAndMessage) {
    constexpr uint32_t kUrl = ZARNO_URL_INVALID_URL;
    constexpr uint32_t kAuthority = ZARNO_URL_INVALID_AUTHORITY;
    constexpr uint32_t kLimit = ZARNO_URL_LIMIT_EXCEEDED;
    const std::string character = "URL authority contains an invalid character";
    const std::string ipv4 = "URL contains an invalid IPv4 address";
    const std::string range = "URL port must be in the range 1..65535";
    const std::string form = "URL must use the form http://host/path or https://host/path";
    const std::string utf8 = "URL must be valid UTF-8";
    // The two rows that use this prefix show different caps: 65536 bytes for the path and 16384
    // for the fragment.
    const std::string component_limit = "encoded URL component exceeds the ";
    const refused_row rows[] = {
        {"", kUrl, "ZUR1002", "URL cannot be empty"},
        {"http://h/" + std::string(65537 - 9, 'a'), kLimit, "ZUR1007",
         "URL exceeds the 65536-byte limit"},
        {"http://h/\xC3", kUrl, "ZUR1002", utf8},
        {"http://h/\xC0\xAF", kUrl, "ZUR1002", utf8},
        {"http://h/\xED\xA0\x80", kUrl, "ZUR1002", utf8},
        {"http://h/\xF4\x90\x80\x80", kUrl, "ZUR1002", utf8},
        {"http://h/a\tb", kUrl, "ZUR1002", "URL contains an unsafe character at byte 10"},
        {"http://h/a\\b", kUrl, "ZUR1002", "URL contains an unsafe character at byte 10"},
        {"http://h/\x7F", kUrl, "ZUR1002", "URL contains an unsafe character at byte 9"},
        {"example.com", kUrl, "ZUR1002", form},
        {"http:/h", kUrl, "ZUR1002", form},
        {"ftp://h/", ZARNO_URL_UNSUPPORTED_SCHEME, "ZUR1003", "URL scheme must be HTTP or HTTPS"},
        {"http://", kAuthority, "ZUR1004", "URL host is missing"},
        {"http://:80/", kAuthority, "ZUR1004", "URL host is missing"},
        {"http://user:pw@h/", kAuthority, "ZUR1004",
         "URL user-info is not allowed; use authentication options"},
        {"http://ex%41mple.com/", kAuthority, "ZUR1004", character},
        {"http://ex ample.com/", kAuthority, "ZUR1004", character},
        {"http://\xC3\xA9.com/", kAuthority, "ZUR1004", character},
        {"http://[::1]x/", kAuthority, "ZUR1004",
         "unexpected text follows the bracketed IPv6 address"},
        {"http://[]/", kAuthority, "ZUR1004", "URL contains a malformed bracketed IPv6 address"},
        {"http://[::1/", kAuthority, "ZUR1004", "URL contains a malformed bracketed IPv6 address"},
        {"http://::1/", kAuthority, "ZUR1004", "IPv6 URL hosts must be enclosed in brackets"},
        {"http://[::g]/", kAuthority, "ZUR1004", "URL contains an invalid IPv6 address"},
        {"http://a]b/", kAuthority, "ZUR1004", "URL contains an invalid host authority"},
        {"http://exa$mple.com/", kAuthority, "ZUR1004", "URL host contains an invalid character"},
        {"http://256.1.1.1/", kAuthority, "ZUR1004", ipv4},
        {"http://1.2.3/", kAuthority, "ZUR1004", ipv4},
        {"http://01.2.3.4/", kAuthority, "ZUR1004", ipv4},
        {"http://a..b/", kAuthority, "ZUR1004", "URL host contains an empty label"},
        {"http://.a/", kAuthority, "ZUR1004", "URL host contains an empty label"},
        {"http://-a.com/", kAuthority, "ZUR1004", "URL host labels cannot begin or end with '-'"},
        {"http://a-.com/", kAuthority, "ZUR1004", "URL host labels cannot begin or end with '-'"},
        {"http://" + std::string(64, 'a') + ".com/", kLimit, "ZUR1007",
         "URL host label exceeds 63 bytes"},
        {"http://" + std::string(63, 'a') + "." + std::string(63, 'b') + "." +
             std::string(63, 'c') + "." + std::string(62, 'd') + "/",
         kLimit, "ZUR1007", "URL host exceeds the 253-byte limit"},
        {"http://h:0/", ZARNO_URL_INVALID_PORT, "ZUR1005", range},
        {"http://h:65536/", ZARNO_URL_INVALID_PORT, "ZUR1005", range},
        {"http://h:99999999999999999999/", ZARNO_URL_INVALID_PORT, "ZUR1005", range},
        {"http://h:/", ZARNO_URL_INVALID_PORT, "ZUR1005", "URL port is missing"},
        {"http://h:8a/", ZARNO_URL_INVALID_PORT, "ZUR1005",
         "URL port must contain only decimal digits"},
        {"http://h/%zz", ZARNO_URL_INVALID_PERCENT_ENCODING, "ZUR1006",
         "URL contains an incomplete or invalid percent escape at byte 1"},
        {"http://h/a?b=%4", ZARNO_URL_INVALID_PERCENT_ENCODING, "ZUR1006",
         "URL contains an incomplete or invalid percent escape at byte 2"},
        {"http://h/" + std::string(30000, ' '), kLimit, "ZUR1007",
         component_limit + "65536-byte limit"},
        {"http://h/#" + std::string(16385, 'f'), kLimit, "ZUR1007",
         component_limit + "16384-byte limit"},
        {"http://h/" + std::string(50000, 'a') + "?" + std::string(5500, ' '), kLimit, "ZUR1007",
         "HTTP request target exceeds the 65536-byte limit"},
        {"http://h/" + std::string(50000, 'a') + "?" + std::string(5176, ' '), kLimit, "ZUR1007",
         "canonical URL exceeds the 65536-byte limit"},
    };
    for (const refused_row &row : rows) {
        SCOPED_TRACE(row.url.substr(0, 80));
        parsed_url url(row.url);
        // These checks are not fatal, so one wrong row still shows its status, code and message,
        // and the later rows still run.
        EXPECT_FALSE(url.result.ok);
        EXPECT_EQ(url.result.status, row.status);
        EXPECT_EQ(url.result.code, row.code);
        EXPECT_EQ(url.result.message, row.message);
    }
    // The fragment limit is inclusive.
    parsed_url fragment("http://h/#" + std::string(16384, 'f'));
    // 16384 bytes are accepted here, while the table above refuses 16385.
    EXPECT_TRUE(fragment.result.ok);
}

// One parts record and one error record go through several calls without being reset by the test,
// which is how a long-lived caller would use them.
TEST(UrlParse, FailureLeavesTheRecordAndFreesWhatItHeld) {
    zarno_url_parts parts;
    zarno_url_parts_init(&parts);
    zarno_url_error error;
    zarno_url_error_init(&error);
    ASSERT_TRUE(zarno_url_parse("http://first/", &parts, &error));
    // The record still holds the first URL when this parse is refused, and it must come out
    // unchanged rather than cleared or half written.
    EXPECT_FALSE(zarno_url_parse("http://bad host/", &parts, &error));
    EXPECT_STREQ(parts.canonical_url, "http://first/");
    // Success replaces the contents of a filled record. The test does not free the first URL's
    // strings itself, so the parser has to release them.
    ASSERT_TRUE(zarno_url_parse("https://second/", &parts, &error));
    EXPECT_STREQ(parts.canonical_url, "https://second/");
    EXPECT_EQ(error.status, 0u);  // reset at entry
    EXPECT_EQ(error.code[0], '\0');
    // A null URL is reported through the error record as an ordinary refusal.
    EXPECT_FALSE(zarno_url_parse(nullptr, &parts, &error));
    EXPECT_STREQ(error.message, "zarno_url_parse() requires a URL and output object");
    zarno_url_parts_free(&parts);
    // Freeing also clears the size stamp, so a freed record can be told from an initialised one.
    EXPECT_EQ(parts.size, 0u);
    zarno_url_error_free(&error);

    // A record that was never initialised is stamped, not freed.
    zarno_url_error garbage;
    // Every field becomes non-zero junk, including the message pointer. A parser that took the
    // record for a live one would pass that pointer to free.
    std::memset(&garbage, 0xAB, sizeof(garbage));
    EXPECT_FALSE(zarno_url_parse("", &parts, &garbage));
    // The parser has written the proper size, so the record is now valid and the free below is in
    // order.
    EXPECT_EQ(garbage.size, sizeof(garbage));
    EXPECT_STREQ(garbage.code, "ZUR1002");
    zarno_url_error_free(&garbage);
}

// Checks both ends of the status range: 0 and 21 have names, and 22, the first value past the end,
// falls back to "UNKNOWN".
TEST(UrlStatus, NamesAndAbi) {
    EXPECT_STREQ(zarno_url_status_name(0), "OK");
    EXPECT_STREQ(zarno_url_status_name(11), "TRANSPORT_UNAVAILABLE");
    EXPECT_STREQ(zarno_url_status_name(21), "SECURITY_ERROR");
    EXPECT_STREQ(zarno_url_status_name(22), "UNKNOWN");
    EXPECT_EQ(zarno_url_abi_version(), 0x10000u);
    EXPECT_TRUE(zarno_url_abi_is_compatible(0x10000));
    // A caller that asks for one more than the reported version is turned away.
    EXPECT_FALSE(zarno_url_abi_is_compatible(0x10001));
}

// Returns the encoded text, or "" when the call fails. Since "" is also the right answer for empty
// input, a caller that expects a refusal has to pass result and look there.
std::string encode(const std::string &text, outcome *result = nullptr) {
    zarno_url_error error;
    zarno_url_error_init(&error);
    char *out = nullptr;
    const outcome called = taken(zarno_url_encode_component(text.c_str(), &out, &error), &error);
    // Copies the text before the buffer is released. The encoder hands over a heap string that the
    // caller must free, and freeing null after a failure does nothing.
    std::string encoded = out != nullptr ? out : "";
    std::free(out);
    if (result != nullptr) {
        *result = called;
    }
    return encoded;
}

// Letters, digits and "-._~" pass through and every other byte becomes an upper-case escape.
// Unlike the parser, the encoder accepts a tab, because "%09" is harmless inside a component.
TEST(UrlEncode, ComponentEscapesEverythingButUnreserved) {
    EXPECT_EQ(encode(" /%\t"), "%20%2F%25%09");
    EXPECT_EQ(encode("-._~AZaz09"), "-._~AZaz09");
    EXPECT_EQ(encode("a&b=c?d#e@f:g+h"), "a%26b%3Dc%3Fd%23e%40f%3Ag%2Bh");
    EXPECT_EQ(encode("\xC3\xA9"), "%C3%A9");
    EXPECT_EQ(encode(""), "");
    // Unreserved bytes do not grow, so this output is exactly at the 65536-byte limit and is
    // accepted.
    EXPECT_EQ(encode(std::string(65536, 'a')).size(), 65536u);

    outcome result;
    // One byte more is refused. The returned text is ignored, since the outcome is what matters.
    encode(std::string(65537, 'a'), &result);
    EXPECT_EQ(result.status, ZARNO_URL_LIMIT_EXCEEDED);
    EXPECT_EQ(result.message, "encoded URL component exceeds the 65536-byte limit");
    // The outcome is overwritten as a whole, so nothing of the limit error above is left in it.
    encode("\xFF", &result);
    EXPECT_EQ(result.code, "ZUR1002");
    EXPECT_EQ(result.message, "URL text must be valid UTF-8");

    zarno_url_error error;
    zarno_url_error_init(&error);
    char *out = nullptr;
    // A null input gets a message about arguments, not the UTF-8 or limit message.
    EXPECT_FALSE(zarno_url_encode_component(nullptr, &out, &error));
    EXPECT_STREQ(error.message, "URL component encoder requires input and output");
    zarno_url_error_free(&error);
}

// Copies the built query to text on success and leaves text as it was on failure, so the caller
// must check ok first.
outcome build_query(const std::vector<zarno_url_query_param> &params, std::string *text) {
    zarno_url_error error;
    zarno_url_error_init(&error);
    // A non-null marker that is not a real buffer. It shows that a refusal sets the output to null
    // itself, which a null start value could not show.
    char *out = reinterpret_cast<char *>(1);
    // For an empty vector data() may be null. That is allowed with a count of 0.
    const outcome result =
        taken(zarno_url_build_query(params.data(), params.size(), &out, &error), &error);
    const bool ok = result.ok;
    if (ok) {
        *text = out;
    } else {
        EXPECT_EQ(out, nullptr);
    }
    // On failure null is freed instead of out, so the marker cannot reach free even if the check
    // above has failed.
    std::free(ok ? out : nullptr);
    return result;
}

TEST(UrlEncode, QueryBuilder) {
    const uint32_t size = sizeof(zarno_url_query_param);
    std::string text;
    // The second entry has a size of 0 and a null value. Both are accepted, and the null value is
    // written like an empty one, as "n=".
    ASSERT_TRUE(build_query({{size, "a b", "x&y"}, {0, "n", nullptr}, {size, "e", ""}}, &text).ok);
    EXPECT_EQ(text, "a%20b=x%26y&n=&e=");
    ASSERT_TRUE(build_query({}, &text).ok);
    EXPECT_EQ(text, "");

    // 1025 parameters are refused before any is looked at (the first has no name).
    std::vector<zarno_url_query_param> many(1025, {size, "k", "v"});
    // If names were checked first, the answer would be a complaint about parameter 1 instead of
    // the count.
    many[0].name = "";
    outcome result = build_query(many, &text);
    EXPECT_EQ(result.status, ZARNO_URL_LIMIT_EXCEEDED);
    EXPECT_EQ(result.message, "query contains more than 1024 parameters");
    // Removing one entry leaves exactly 1024, and with the name restored the list is accepted, so
    // the limit is inclusive.
    many.pop_back();
    many[0].name = "k";
    EXPECT_TRUE(build_query(many, &text).ok);

    // The message counts parameters from 1, so the nameless entry at index 1 is reported as
    // parameter 2.
    result = build_query({{size, "a", "1"}, {size, "", "2"}}, &text);
    EXPECT_EQ(result.status, ZARNO_URL_INVALID_OPTION);
    EXPECT_EQ(result.code, "ZUR1008");
    EXPECT_EQ(result.message, "query parameter 2 requires a non-empty name");
    // A size of 7 is too small for the record. It is refused with the same message, although the
    // name itself is filled in.
    result = build_query({{7, "a", "1"}}, &text);
    EXPECT_EQ(result.message, "query parameter 1 requires a non-empty name");

    const std::string half(32766, 'v');  // "a=" + half, twice, with "&": 65537 bytes
    // Each value is well under the limit alone. The joined text is what goes one byte over.
    result = build_query({{size, "a", half.c_str()}, {size, "b", half.c_str()}}, &text);
    EXPECT_EQ(result.status, ZARNO_URL_LIMIT_EXCEEDED);
    EXPECT_EQ(result.message, "query exceeds the 65536-byte limit");

    zarno_url_error error;
    zarno_url_error_init(&error);
    char *out = nullptr;
    // A null array is refused when the count says there is something to read, in contrast to the
    // empty query above.
    EXPECT_FALSE(zarno_url_build_query(nullptr, 1, &out, &error));
    EXPECT_STREQ(error.message, "query builder requires parameters and output");
    zarno_url_error_free(&error);
}

// ---- redirects ----

struct resolved_url {
    zarno_url_parts parts;
    outcome result;

    // Parses the base, resolves the location against it and keeps only the resolved parts.
    resolved_url(const char *base_text, const std::string &location) {
        zarno_url_parts base;
        zarno_url_parts_init(&base);
        zarno_url_parts_init(&parts);
        zarno_url_error error;
        zarno_url_error_init(&error);
        // EXPECT is used because gtest's fatal assertions return from the function and cannot be
        // used in a constructor.
        EXPECT_TRUE(zarno_url_parse(base_text, &base, &error)) << base_text;
        result = taken(zarno_url_resolve_redirect(&base, location.c_str(), &parts, &error), &error);
        // The base is freed before any test reads parts, so the resolved record must not point
        // into the base's strings.
        zarno_url_parts_free(&base);
    }
    ~resolved_url() { zarno_url_parts_free(&parts); }
    resolved_url(const resolved_url &) = delete;
    resolved_url &operator=(const resolved_url &) = delete;
};

// A relative path replaces what follows the last slash of the base path, and then the dot segments
// are removed. For "../g", "/b/c/d;p" gives "/b/c/../g", which becomes "/b/g".
TEST(UrlRedirect, ReferenceResolutionExamples) {
    // RFC 3986 section 5.4, normal and abnormal examples, in canonical form.
    const char *base = "http://a/b/c/d;p?q";
    // Extra ".." segments stop at the root, so "../../../../g" gives "/g". Dots inside a query or
    // fragment are plain text and stay. An empty location keeps the base's path and query, while
    // "?y" keeps the path and replaces the query.
    const std::pair<const char *, const char *> rows[] = {
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g/"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q#s"},
        {"g#s", "http://a/b/c/g#s"},
        {"g?y#s", "http://a/b/c/g?y#s"},
        {";x", "http://a/b/c/;x"},
        {"g;x", "http://a/b/c/g;x"},
        {"g;x?y#s", "http://a/b/c/g;x?y#s"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"./", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../", "http://a/"},
        {"../../g", "http://a/g"},
        {"../../../g", "http://a/g"},
        {"../../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"/../g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {".g", "http://a/b/c/.g"},
        {"g..", "http://a/b/c/g.."},
        {"..g", "http://a/b/c/..g"},
        {"./../g", "http://a/b/g"},
        {"./g/.", "http://a/b/c/g/"},
        {"g/./h", "http://a/b/c/g/h"},
        {"g/../h", "http://a/b/c/h"},
        {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
        {"g;x=1/../y", "http://a/b/c/y"},
        {"g?y/./x", "http://a/b/c/g?y/./x"},
        {"g?y/../x", "http://a/b/c/g?y/../x"},
        {"g#s/./x", "http://a/b/c/g#s/./x"},
        {"g#s/../x", "http://a/b/c/g#s/../x"},
        {"https://B:8443/x?y", "https://b:8443/x?y"},
        {"/\xC3\xA9", "http://a/%C3%A9"},
    };
    for (const auto &[location, expected] : rows) {
        SCOPED_TRACE(location);
        resolved_url url(base, location);
        ASSERT_TRUE(url.result.ok) << url.result.message;
        EXPECT_STREQ(url.parts.canonical_url, expected);
    }
}

TEST(UrlRedirect, FragmentsAndTheBasesOwnDotSegments) {
    const std::tuple<const char *, const char *, const char *> rows[] = {
        {"http://a/b#frag", "/c", "http://a/c#frag"},
        {"http://a/b#frag", "/c#own", "http://a/c#own"},
        {"http://a/b#frag", "?q", "http://a/b?q#frag"},
        {"http://a/b#", "/c", "http://a/c#"},
        {"http://a/b", "/c", "http://a/c"},
        {"http://a/x/../y/./z?q", "", "http://a/y/z?q"},
        {"http://a:8080/b/c", "//d/e", "http://d/e"},
        {"https://[::1]:8443/b/c", "d", "https://[::1]:8443/b/d"},
    };
    for (const auto &[base, location, expected] : rows) {
        // The first operand is wrapped in std::string because two C string pointers cannot be
        // added.
        SCOPED_TRACE(std::string(base) + " + " + location);
        resolved_url url(base, location);
        ASSERT_TRUE(url.result.ok) << url.result.message;
        EXPECT_STREQ(url.parts.canonical_url, expected);
    }
}

// Resolution is stricter than parsing: the parser turns a space into "%20", but a Location that
// holds one is refused.
TEST(UrlRedirect, RefusesUnsafeAndNonHttpLocations) {
    const std::string unsafe = "redirect Location contains an unsafe character";
    const std::string invalid = "redirect Location is not a valid HTTP or HTTPS reference";
    // Line breaks are refused before they could reach a header. "g:h" is read as having a scheme
    // of its own, not as a relative path. The last row is 1 + 65536 = 65537 bytes, one over the
    // limit.
    const std::pair<std::string, std::string> rows[] = {
        {"/a b", unsafe},
        {"/a\tb", unsafe},
        {"/a\\b", unsafe},
        {"/a\x7F", unsafe},
        {"/a\r\nSet-Cookie: x=1", unsafe},
        {"ftp://h/", invalid},
        {"javascript:alert(1)", invalid},
        {"g:h", invalid},
        {"http:g", invalid},
        {"//user@h/", invalid},
        {"/\xC3", invalid},
        {"/%zz", invalid},
        {"/" + std::string(65536, 'a'), "redirect Location exceeds the URL limit"},
    };
    for (const auto &[location, message] : rows) {
        SCOPED_TRACE(location.substr(0, 40));
        resolved_url url("http://a/b", location);
        EXPECT_FALSE(url.result.ok);
        // Each of these refusals has the same status and code. Even a bad percent escape, which
        // the parser reports as ZUR1006, arrives here as ZUR6002.
        EXPECT_EQ(url.result.status, ZARNO_URL_REDIRECT_ERROR);
        EXPECT_EQ(url.result.code, "ZUR6002");
        EXPECT_EQ(url.result.message, message);
        EXPECT_EQ(url.parts.canonical_url, nullptr);  // out untouched
    }
    zarno_url_parts out;
    zarno_url_parts_init(&out);
    zarno_url_error error;
    zarno_url_error_init(&error);
    zarno_url_parts empty;
    zarno_url_parts_init(&empty);
    // A base that is initialised but was never parsed is the caller's mistake, so it is reported
    // as an invalid argument and not as a redirect error.
    EXPECT_FALSE(zarno_url_resolve_redirect(&empty, "/x", &out, &error));
    EXPECT_EQ(error.status, ZARNO_URL_INVALID_ARGUMENT);
    EXPECT_STREQ(error.message, "redirect resolution requires a parsed base URL and output");
    zarno_url_error_free(&error);
}

// Calls the internal helper directly with bare paths. In "/a/b/c/./../../g" the "." is dropped and
// the two ".." remove "c" and "b", which leaves "/a/g". Encoded dots, as in "%2E%2E", are not
// treated as segments.
TEST(UrlRedirect, DotSegmentRemoval) {
    const std::pair<const char *, const char *> rows[] = {
        {"/a/../b", "/b"},
        {".", ""},
        {"..", ""},
        {"", ""},
        {"/a/b/../../..", "/"},
        {"/a/./b/.", "/a/b/"},
        {"../a", "a"},
        {"./a/..", "/"},
        {"/%2E%2E/a", "/%2E%2E/a"},
        {"/a/b/c/./../../g", "/a/g"},
        {"mid/content=5/../6", "mid/6"},
    };
    for (const auto &[path, expected] : rows) {
        char *out = zur_remove_dot_segments(path);
        // The result is a heap string that the caller frees. An empty result is still a non-null
        // "", so null can be told from it.
        ASSERT_NE(out, nullptr);
        EXPECT_STREQ(out, expected) << path;
        std::free(out);
    }
}

TEST(UrlOrigin, SameOrigin) {
    const std::tuple<const char *, const char *, bool> rows[] = {
        {"http://Example.com/a", "http://example.COM:80/b", true},
        {"https://h/", "https://h:443/x?y#z", true},
        {"http://h/", "https://h/", false},
        {"http://h:8080/", "http://h/", false},
        {"https://h:80/", "http://h:80/", false},
        {"http://a.h/", "http://b.h/", false},
        {"http://[::1]/", "http://[0:0:0:0:0:0:0:1]/", true},
        {"http://[2001:db8::1]/", "http://[2001:0DB8:0000::0001]:80/", true},
        {"http://[::1]/", "http://[::2]/", false},
        {"http://h./", "http://h/", false},
    };
    for (const auto &[first, second, same] : rows) {
        parsed_url a(first);
        parsed_url b(second);
        ASSERT_TRUE(a.result.ok && b.result.ok);
        EXPECT_EQ(zarno_url_same_origin(&a.parts, &b.parts), same) << first << " " << second;
        // The comparison must give the same answer with its arguments swapped.
        EXPECT_EQ(zarno_url_same_origin(&b.parts, &a.parts), same);
    }
    parsed_url a("http://h/");
    zarno_url_parts cleared;
    zarno_url_parts_init(&cleared);
    // A record without a parsed URL, or a null one, has no origin, so the answer is false.
    EXPECT_FALSE(zarno_url_same_origin(&a.parts, &cleared));
    EXPECT_FALSE(zarno_url_same_origin(&a.parts, nullptr));
}

}  // namespace
