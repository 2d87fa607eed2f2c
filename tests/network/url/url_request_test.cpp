// Preparation of URLGET, URLPOST and URLREQUEST: argument rules, options with their kinds and
// ranges, header rules, the Query merge, credentials, cookies and bodies, the REST contract,
// the slot limit from the environment, and the built-in's entry point.
#include <gtest/gtest.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "network/url/rest_contract.h"
#include "network/url/url.h"
#include "network/url/url_request.h"
#include "runtime/support/entered_runtime.h"
#include "runtime/value.h"

namespace {

// Builds argument values with a few short helpers, passes them to the request preparation and
// compares the prepared request, or the status, code and message of the refusal. The prepare
// function releases the arguments it is given, so the tables hold functions that make new values
// for each run instead of the values themselves. Limits are mostly tested in pairs, with the
// largest accepted input and one that is a byte or an item larger. The later tests call the
// built-in's entry point and the REST contract directly, and read the concurrency limit in forked
// children because a process keeps the first value it reads.
ov_value s(const std::string &text) {
    return ov_value_string_n(text.data(), text.size());
}

// A MAP of the entries in order; takes over the keys and values.
ov_value m(std::vector<std::pair<ov_value, ov_value>> entries) {
    // Keys are whole values here, so a test can use an INTEGER as an option name, which sm cannot
    // express.
    ov_value map = ov_value_map();
    for (auto &[key, value] : entries) {
        EXPECT_TRUE(ov_map_set(&map, key, value));
    }
    return map;
}

// A MAP with STRING keys.
ov_value sm(std::vector<std::pair<std::string, ov_value>> entries) {
    ov_value map = ov_value_map();
    for (auto &[key, value] : entries) {
        // The key goes through s with its length, so it may hold a NUL byte. Keys that differ only
        // in case stay separate entries, which the tests for repeated options and headers depend
        // on.
        EXPECT_TRUE(ov_map_set(&map, s(key), value));
    }
    return map;
}

// Makes an ARRAY of the elements in order. Callers release the ARRAY alone and not the elements
// they passed in.
ov_value a(std::vector<ov_value> elements) {
    ov_value array = ov_value_array();
    for (ov_value &element : elements) {
        EXPECT_TRUE(ov_array_append(&array, element));
    }
    return array;
}

ov_value i(int64_t value) {
    return ov_value_integer(value);
}

ov_value t(bool value) {
    return ov_value_logical(value ? 1 : 0);
}

// The outcome of one preparation; the request is freed with it.
struct prepared {
    bool ok = false;
    uint32_t status = 0;
    std::string code;
    std::string message;
    zarno_url_prepared_request request;

    // The request is initialised even if no preparation follows, so the destructor has a valid
    // object to free.
    prepared() { zarno_url_prepared_request_init(&request); }
    ~prepared() { zarno_url_prepared_request_free(&request); }
    // A copy would hold the same pointers and the two destructors would free them twice.
    prepared(const prepared &) = delete;
    prepared &operator=(const prepared &) = delete;

    std::string header(const char *name) const {
        for (uint64_t n = 0; n < request.header_count; ++n) {
            if (strcasecmp(request.headers[n].name, name) == 0) {
                return request.headers[n].value;
            }
        }
        return "<none>";
    }
    // Uses the stored length instead of the terminator, so a body with NUL bytes is compared in
    // full.
    std::string body() const { return std::string(request.body, request.body_length); }
};

// Prepares `name` with the arguments and releases them afterwards.
void prepare(prepared *out, const char *name, std::vector<ov_value> arguments) {
    // The request in out is not reset here, so each call needs a fresh prepared object.
    zarno_url_error error;
    zarno_url_error_init(&error);
    out->ok = zarno_url_prepare_builtin_request(name, arguments.data(), arguments.size(),
                                                &out->request, &error);
    out->status = error.status;
    out->code = error.code;
    // The text is copied because the error's own message is freed just below. A missing message
    // becomes an empty string.
    out->message = error.message != nullptr ? error.message : "";
    zarno_url_error_free(&error);
    // The arguments are released whether or not the preparation succeeded, so a caller must not
    // use them again.
    for (ov_value &argument : arguments) {
        ov_value_release(&argument);
    }
}

struct refusal {
    const char *what;
    // Called once per run. A table of ready values would not do, because prepare releases what it
    // receives.
    std::function<std::vector<ov_value>()> arguments;
    // Checked apart from the code because one code can come with several statuses: ZUR1001 appears
    // with both kArgument and kType.
    uint32_t status;
    const char *code;
    std::string message;
};

class UrlRequest : public EnteredRuntime {
protected:
    // URLGET of an https URL with these options.
    void get(prepared *out, ov_value options, const char *url = "https://h/p") {
        prepare(out, "URLGET", {s(url), options});
    }
    void post(prepared *out, ov_value body, ov_value options, const char *url = "https://h/p") {
        prepare(out, "URLPOST", {s(url), body, options});
    }

    // Runs each row as its own preparation and compares the message in full, so rewording an error
    // in the library means changing the tables as well.
    void expect_refusals(const char *name, const std::vector<refusal> &rows) {
        for (const refusal &row : rows) {
            SCOPED_TRACE(row.what);
            prepared result;
            prepare(&result, name, row.arguments());
            EXPECT_FALSE(result.ok);
            EXPECT_EQ(result.status, row.status);
            EXPECT_EQ(result.code, row.code);
            EXPECT_EQ(result.message, row.message);
            // A refused preparation must not leave a half-filled request: the size is still the
            // one set at initialisation and no URL has been stored.
            EXPECT_EQ(result.request.size, sizeof(result.request));  // left as it was
            EXPECT_EQ(result.request.url.canonical_url, nullptr);
        }
    }
};

constexpr uint32_t kArgument = ZARNO_URL_INVALID_ARGUMENT;
constexpr uint32_t kType = ZARNO_URL_TYPE_ERROR;
constexpr uint32_t kOption = ZARNO_URL_INVALID_OPTION;
constexpr uint32_t kLimit = ZARNO_URL_LIMIT_EXCEEDED;

TEST_F(UrlRequest, ArgumentRules) {
    const std::string url = "https://h/";
    const std::vector<std::pair<const char *, std::vector<refusal>>> tables = {
        {"URLGET",
         {
             {"no argument", [] { return std::vector<ov_value>{}; }, kArgument, "ZUR1001",
              "URLGET() expects 1 to 2 arguments"},
             {"three",
              [&] {
                  return std::vector<ov_value>{s(url), sm({}), sm({})};
              },
              kArgument, "ZUR1001", "URLGET() expects 1 to 2 arguments"},
             {"INTEGER URL", [] { return std::vector<ov_value>{i(1)}; }, kType, "ZUR1001",
              "URLGET() URL must be a STRING"},
             {"NUL in URL",
              [] { return std::vector<ov_value>{s(std::string("http://h/\0x", 11))}; }, kType,
              "ZUR1001", "URLGET() URL must be a STRING"},
             {"65537 bytes",
              [] { return std::vector<ov_value>{s("http://h/" + std::string(65528, 'a'))}; },
              kLimit, "ZUR1007", "URL exceeds the 65536-byte limit"},
             {"NULL options",
              [&] {
                  return std::vector<ov_value>{s(url), ov_value_null()};
              },
              kType, "ZUR1001", "URL request options must be a MAP"},
             {"options before URL",
              [] {
                  // Both arguments are wrong, and the expected error is the one about the option,
                  // so options must be checked before the URL is parsed.
                  return std::vector<ov_value>{s("not a url"), sm({{"Bogus", i(1)}})};
              },
              kOption, "ZUR1008", "unknown URL request option (unrecognized name omitted)"},
             {"scheme", [] { return std::vector<ov_value>{s("ftp://h/")}; },
              ZARNO_URL_UNSUPPORTED_SCHEME, "ZUR1003", "URL scheme must be HTTP or HTTPS"},
         }},
        {"urlpost",
         {
             {"one argument", [&] { return std::vector<ov_value>{s(url)}; }, kArgument, "ZUR1001",
              "URLPOST() expects 2 to 3 arguments"},
             {"LOGICAL body",
              [&] {
                  return std::vector<ov_value>{s(url), t(true)};
              },
              kType, "ZUR1001", "URLPOST() body must be STRING, MAP, ARRAY, or NULL"},
         }},
        {"UrlRequest",
         {
             {"five",
              [&] {
                  return std::vector<ov_value>{s("GET"), s(url), ov_value_null(), sm({}), sm({})};
              },
              kArgument, "ZUR1001", "URLREQUEST() expects 3 to 4 arguments"},
             {"INTEGER method",
              [&] {
                  return std::vector<ov_value>{i(1), s(url), ov_value_null()};
              },
              kType, "ZUR1001", "URLREQUEST() method must be a STRING"},
             {"TRACE",
              [&] {
                  return std::vector<ov_value>{s("TRACE"), s(url), ov_value_null()};
              },
              kArgument, "ZUR8001",
              "URLREQUEST method must be GET, POST, PUT, PATCH, DELETE, HEAD or OPTIONS"},
             {"GET with a body",
              [&] {
                  // The rule looks at the kind of the body and not at its length: an empty STRING
                  // is still a body, so GET refuses it.
                  return std::vector<ov_value>{s("get"), s(url), s("")};
              },
              kArgument, "ZUR8002", "URLREQUEST requires a NULL body for GET, HEAD and OPTIONS"},
             {"NULL options",
              [&] {
                  // A NULL that is passed explicitly is not the same as leaving the options out.
                  return std::vector<ov_value>{s("GET"), s(url), ov_value_null(), ov_value_null()};
              },
              kType, "ZUR1001", "URLREQUEST() options must be a MAP when supplied"},
             {"URL second",
              [] {
                  return std::vector<ov_value>{s("PUT"), i(2), ov_value_null()};
              },
              kType, "ZUR1001", "URLREQUEST() URL must be a STRING"},
         }},
        {"URLFETCH",
         {
             {"unknown built-in", [&] { return std::vector<ov_value>{s(url)}; }, kArgument,
              "ZUR1001", "invalid URL built-in invocation"},
         }},
    };
    for (const auto &[name, rows] : tables) {
        expect_refusals(name, rows);
    }
}

TEST_F(UrlRequest, DefaultsAndMethods) {
    prepared get;
    // The scheme and host are lowered in the canonical URL. A default here is part of the
    // language's behaviour, so changing one changes existing programs.
    prepare(&get, "urlget", {s("HTTPS://H/p")});
    ASSERT_TRUE(get.ok) << get.message;
    const zarno_url_prepared_request &r = get.request;
    EXPECT_STREQ(r.method, "GET");
    EXPECT_STREQ(r.url.canonical_url, "https://h/p");
    EXPECT_EQ(r.has_body, 0);
    EXPECT_EQ(r.is_request, 0);
    EXPECT_EQ(r.connect_timeout_ms, 5000u);
    EXPECT_EQ(r.timeout_ms, 30000u);
    EXPECT_EQ(r.read_timeout_ms, 30000u);
    EXPECT_EQ(r.max_response_bytes, 8388608u);
    EXPECT_EQ(r.max_redirects, 5u);
    EXPECT_EQ(r.follow_redirects, 1);
    EXPECT_EQ(r.verify_tls, 1);
    EXPECT_EQ(r.allow_insecure_auth, 0);
    EXPECT_EQ(r.allow_cross_origin_body, 0);
    EXPECT_EQ(r.cookie_policy_omit, 0);
    EXPECT_STREQ(r.user_agent, "Zarno/0.29.0");
    // Text options that were not given are empty strings and not null pointers, whereas a missing
    // body is a null pointer.
    EXPECT_STREQ(r.ca_file, "");
    EXPECT_STREQ(r.content_type, "");
    EXPECT_EQ(r.header_count, 0u);
    EXPECT_EQ(r.body, nullptr);

    // The flag is the expected has_body. It follows the method and not the argument: PUT, PATCH,
    // DELETE and POST report a body even though NULL is passed here.
    const std::pair<const char *, bool> methods[] = {
        {"options", false}, {"Head", false},  {"GET", false}, {"put", true},
        {"PATCH", true},    {"delete", true}, {"post", true},
    };
    for (const auto &[method, body] : methods) {
        prepared request;
        prepare(&request, "URLREQUEST", {s(method), s("http://h/"), ov_value_null()});
        ASSERT_TRUE(request.ok) << method << ": " << request.message;
        std::string upper = method;
        for (char &c : upper) {
            c = static_cast<char>(toupper(c));
        }
        EXPECT_STREQ(request.request.method, upper.c_str());
        EXPECT_EQ(request.request.has_body, body);
        EXPECT_EQ(request.request.is_request, 1);
        // URLREQUEST does not follow redirects unless asked, while the URLGET above does so by
        // default.
        EXPECT_EQ(request.request.follow_redirects, 0);
    }
    prepared delete_map;
    prepare(&delete_map, "URLREQUEST", {s("DELETE"), s("http://h/"), sm({{"a", i(1)}})});
    ASSERT_TRUE(delete_map.ok);
    // A MAP body without BodyType is written as JSON, and body_kind still records that it came
    // from a MAP.
    EXPECT_EQ(delete_map.body(), "{\"a\":1}");
    EXPECT_EQ(delete_map.request.body_kind, OV_VALUE_MAP);
}

// Gives options in mixed case and at the ends of their ranges, such as 1 and 4294967295 for the
// timeouts, and expects them to reach the request. An empty TLSServerName is accepted, unlike an
// empty UserAgent or ContentType.
TEST_F(UrlRequest, OptionsAreApplied) {
    prepared result;
    get(&result, sm({{"connecttimeoutms", i(1)},
                     {"TimeoutMs", i(4294967295LL)},
                     {"ReadTimeoutMs", i(7)},
                     {"MaxResponseBytes", i(268435456)},
                     {"FollowRedirects", t(false)},
                     {"MaxRedirects", i(0)},
                     {"VerifyTLS", t(false)},
                     {"CAFile", s("/etc/ca.pem")},
                     {"TLSServerName", s("")},
                     {"ContentType", s("text/x")},
                     {"BodyType", s("JSON")},
                     {"UserAgent", s("agent\t1")},
                     {"CookiePolicy", s("OMIT")},
                     {"AllowInsecureAuth", t(true)},
                     {"AllowCrossOriginBody", t(true)}}));
    ASSERT_TRUE(result.ok) << result.message;
    const zarno_url_prepared_request &r = result.request;
    EXPECT_EQ(r.connect_timeout_ms, 1u);
    EXPECT_EQ(r.timeout_ms, 4294967295u);
    EXPECT_EQ(r.read_timeout_ms, 7u);
    EXPECT_EQ(r.max_response_bytes, 268435456u);
    EXPECT_EQ(r.follow_redirects, 0);
    EXPECT_EQ(r.max_redirects, 0u);
    EXPECT_EQ(r.verify_tls, 0);
    EXPECT_STREQ(r.ca_file, "/etc/ca.pem");
    EXPECT_STREQ(r.content_type, "text/x");
    // The spelling from the caller is kept, so code that reads body_type must compare it without
    // regard to case.
    EXPECT_STREQ(r.body_type, "JSON");
    // A tab is allowed inside a single-line value; a line feed is not, as the refusals for
    // ContentType show.
    EXPECT_STREQ(r.user_agent, "agent\t1");
    EXPECT_EQ(r.cookie_policy_omit, 1);
    EXPECT_EQ(r.allow_insecure_auth, 1);
    EXPECT_EQ(r.allow_cross_origin_body, 1);
}

TEST_F(UrlRequest, OptionRefusals) {
    const std::string range = "must be an INTEGER in the range ";
    // Turns a function that makes the options into one that makes the whole argument list. It
    // captures make by copy because the result is stored in the table and called after this lambda
    // has returned.
    auto options = [](std::function<ov_value()> make) {
        return [make] { return std::vector<ov_value>{s("https://h/"), make()}; };
    };
    expect_refusals(
        "URLGET",
        {
            {"twice", options([] {
                 // The MAP holds both spellings as separate keys, so the option parser has to find
                 // the repeat itself. It names the second spelling in the error.
                 return sm({{"TimeoutMs", i(1)}, {"timeoutms", i(2)}});
             }),
             kOption, "ZUR1008", "URL request option 'timeoutms' is specified more than once"},
            {"empty name", options([] {
                 return sm({{"", i(1)}});
             }),
             kOption, "ZUR1008", "URL option names must be non-empty STRING values"},
            {"INTEGER name", options([] {
                 return m({{i(1), i(1)}});
             }),
             kOption, "ZUR1008", "URL option names must be non-empty STRING values"},
            {"NUL in name", options([] {
                 return sm({{std::string("Timeout\0Ms", 10), i(1)}});
             }),
             kOption, "ZUR1008", "URL option names must be non-empty STRING values"},
            {"secret in an unknown name", options([] {
                 // A credential may end up in the place of a name by mistake, so the message must
                 // not repeat an unknown name.
                 return sm({{"Bearer abc123", i(1)}});
             }),
             kOption, "ZUR1008", "unknown URL request option (unrecognized name omitted)"},
            {"TimeoutMs 0", options([] {
                 return sm({{"TimeoutMs", i(0)}});
             }),
             kOption, "ZUR1008", "URL option 'TimeoutMs' " + range + "1..4294967295"},
            {"timeoutMS too large", options([] {
                 // This is 2 to the power 32, one above the limit; cut to 32 bits it would become
                 // 0. The message repeats the caller's spelling of a known option.
                 return sm({{"timeoutMS", i(4294967296LL)}});
             }),
             kOption, "ZUR1008", "URL option 'timeoutMS' " + range + "1..4294967295"},
            {"NUMBER", options([] {
                 // A NUMBER is refused even when it has a whole value such as 5000.0, because the
                 // option needs the INTEGER kind.
                 return sm({{"ConnectTimeoutMs", ov_value_number(5000.0)}});
             }),
             kOption, "ZUR1008", "URL option 'ConnectTimeoutMs' " + range + "1..4294967295"},
            {"MaxRedirects 21", options([] {
                 return sm({{"MaxRedirects", i(21)}});
             }),
             kOption, "ZUR1008", "URL option 'MaxRedirects' " + range + "0..20"},
            {"MaxRedirects -1", options([] {
                 return sm({{"MaxRedirects", i(-1)}});
             }),
             kOption, "ZUR1008", "URL option 'MaxRedirects' " + range + "0..20"},
            {"MaxResponseBytes", options([] {
                 // One byte above the 268435456 that the test of applied options accepts.
                 return sm({{"MaxResponseBytes", i(268435457)}});
             }),
             kOption, "ZUR1008", "URL option 'MaxResponseBytes' " + range + "1..268435456"},
            {"VerifyTLS 1", options([] {
                 // INTEGER 1 does not count as true. A wrong kind is a type error here, while the
                 // INTEGER options above report kind and range together as an invalid option.
                 return sm({{"VerifyTLS", i(1)}});
             }),
             kType, "ZUR1001", "URL option 'VerifyTLS' must be LOGICAL"},
            {"UserAgent empty", options([] {
                 return sm({{"UserAgent", s("")}});
             }),
             kOption, "ZUR1008", "URL option 'UserAgent' cannot be empty"},
            {"ContentType empty", options([] {
                 return sm({{"contenttype", s("")}});
             }),
             kOption, "ZUR1008", "URL option 'contenttype' cannot be empty"},
            {"ContentType line feed", options([] {
                 return sm({{"ContentType", s("a\nb")}});
             }),
             kType, "ZUR1001", "URL option 'ContentType' must be a single-line STRING"},
            {"CAFile INTEGER", options([] {
                 return sm({{"CAFile", i(1)}});
             }),
             kType, "ZUR1001", "URL option 'CAFile' must be a single-line STRING"},
            {"CookiePolicy", options([] {
                 return sm({{"CookiePolicy", s("none")}});
             }),
             kOption, "ZUR1008", "CookiePolicy must be 'manual' or 'omit'"},
            {"BodyType", options([] {
                 return sm({{"BodyType", s("xml")}});
             }),
             kOption, "ZUR1008", "BodyType must be 'text', 'json', or 'form'"},
            {"Query", options([] {
                 return sm({{"Query", i(1)}});
             }),
             kType, "ZUR1001", "URL option 'Query' must be a MAP"},
            {"Headers", options([] {
                 return sm({{"Headers", s("x")}});
             }),
             kType, "ZUR1001", "URL option 'Headers' must be a MAP"},
        });
}

TEST_F(UrlRequest, HeaderRules) {
    // Wraps the value made by make as the Headers option of a URLGET, so a row states only its
    // header MAP.
    auto headers = [](std::function<ov_value()> make) {
        return [make] { return std::vector<ov_value>{s("https://h/"), sm({{"Headers", make()}})}; };
    };
    const std::string token = "request header names must be non-empty HTTP token strings";
    const std::string values = "request header values must be single-line STRING values";
    expect_refusals(
        "URLGET",
        {
            {"Host", headers([] {
                 // A field that the transport writes itself cannot be given by the caller, in
                 // whatever case it is spelled.
                 return sm({{"host", s("x")}});
             }),
             kOption, "ZUR1008", "request header 'host' is controlled by the URL transport"},
            {"Transfer-Encoding", headers([] {
                 return sm({{"Transfer-encoding", s("x")}});
             }),
             kOption, "ZUR1008",
             "request header 'Transfer-encoding' is controlled by the URL transport"},
            {"space in name", headers([] {
                 return sm({{"X A", s("x")}});
             }),
             kOption, "ZUR1008", token},
            {"colon in name", headers([] {
                 return sm({{"X:", s("x")}});
             }),
             kOption, "ZUR1008", token},
            {"empty name", headers([] {
                 return sm({{"", s("x")}});
             }),
             kOption, "ZUR1008", token},
            {"line feed", headers([] {
                 // A line break in a value would end the field and let the rest be sent as a
                 // header of its own.
                 return sm({{"X-A", s("a\r\nHost: evil")}});
             }),
             kOption, "ZUR1008", values},
            {"INTEGER value", headers([] {
                 return sm({{"X-A", i(1)}});
             }),
             kOption, "ZUR1008", values},
            {"twice", headers([] {
                 // Header names are compared without case, so X-A and x-a are the same field
                 // although the MAP keeps both.
                 return sm({{"X-A", s("1")}, {"x-a", s("2")}});
             }),
             kOption, "ZUR1008", "request header is specified more than once (name omitted)"},
            {"257 fields", headers([] {
                 std::vector<std::pair<std::string, ov_value>> fields;
                 for (int n = 0; n < 257; ++n) {
                     // These names contain spaces and would be refused one by one. The expected
                     // error is the count, so the limit must be checked before the names are.
                     fields.emplace_back("bad name " + std::to_string(n), s("x"));
                 }
                 return sm(std::move(fields));
             }),
             kLimit, "ZUR1007", "request contains more than 256 headers"},
            {"65537 bytes", headers([] {
                 // A field counts as its name, its value and 4 bytes for the separator and line
                 // end: 1 + 65532 + 4 is 65537, one over the limit. The value of 65531 further
                 // down gives exactly 65536 and passes.
                 return sm({{"X", s(std::string(65532, 'v'))}});
             }),
             kLimit, "ZUR1007", "request headers exceed the 65536-byte limit"},
            {"both content types",
             [] {
                 // The two ways to set the content type exclude each other, so neither silently
                 // wins.
                 return std::vector<ov_value>{s("https://h/"),
                                              sm({{"Headers", sm({{"Content-Type", s("a/b")}})},
                                                  {"ContentType", s("c/d")}})};
             },
             kOption, "ZUR1008",
             "ContentType and Headers['Content-Type'] cannot both be specified"},
        });

    std::vector<std::pair<std::string, ov_value>> fields;
    for (int n = 0; n < 256; ++n) {
        // Exactly 256 fields, the largest accepted count. Looking at index 255 afterwards also
        // shows that the order of the MAP is kept.
        fields.emplace_back("X-" + std::to_string(n), s("v"));
    }
    prepared many;
    get(&many, sm({{"Headers", sm(std::move(fields))}}));
    ASSERT_TRUE(many.ok) << many.message;
    EXPECT_EQ(many.request.header_count, 256u);
    EXPECT_STREQ(many.request.headers[255].name, "X-255");

    prepared full;
    get(&full, sm({{"Headers", sm({{"X", s(std::string(65531, 'v'))}})}}));
    EXPECT_TRUE(full.ok) << full.message;

    prepared typed;
    get(&typed, sm({{"Headers", sm({{"content-TYPE", s("a/b; q=\"x\"")}, {"X-Tab", s("a\tb")}})}}));
    ASSERT_TRUE(typed.ok) << typed.message;
    // A Content-Type given as a header also fills content_type, so later code can look in one
    // place whichever way it was set.
    EXPECT_STREQ(typed.request.content_type, "a/b; q=\"x\"");
    EXPECT_EQ(typed.header("content-type"), "a/b; q=\"x\"");  // also stays in the list
    EXPECT_EQ(typed.header("X-Tab"), "a\tb");
}

TEST_F(UrlRequest, QueryMerge) {
    const std::pair<const char *, const char *> urls[] = {
        {"https://h/p?x=1", "/p?x=1&q=a%20b&n=1&n=2"},
        {"https://h/p?", "/p?q=a%20b&n=1&n=2"},
        {"https://h/p", "/p?q=a%20b&n=1&n=2"},
    };
    for (const auto &[url, target] : urls) {
        prepared result;
        get(&result, sm({{"Query", sm({{"q", s("a b")}, {"n", a({i(1), i(2)})}})}}), url);
        ASSERT_TRUE(result.ok) << result.message;
        EXPECT_STREQ(result.request.url.target, target);
        EXPECT_EQ(result.request.url.has_query, 1);
    }
    prepared fragment;
    get(&fragment, sm({{"Query", sm({{"k&=", s("v/?")}})}}), "https://h/p#f");
    ASSERT_TRUE(fragment.ok);
    // The query goes in front of the fragment. Reserved characters in names and values are
    // percent-encoded, so the name "k&=" cannot be read as a separator and becomes k%26%3D.
    EXPECT_STREQ(fragment.request.url.canonical_url, "https://h/p?k%26%3D=v%2F%3F#f");

    prepared scalars;
    get(&scalars, sm({{"Query", sm({{"t", t(true)},
                                    {"f", t(false)},
                                    {"z", ov_value_null()},
                                    {"d", ov_value_number(0.1)},
                                    {"i", i(-5)},
                                    {"e", a({})},
                                    {"w", ov_value_date("2024-01-02")}})}}));
    ASSERT_TRUE(scalars.ok) << scalars.message;
    // NULL gives an empty value, and the empty ARRAY under e gives no parameter at all. The NUMBER
    // 0.1 is written with 17 significant digits, enough to read the same double back.
    EXPECT_STREQ(scalars.request.url.query,
                 "t=true&f=false&z=&d=0.10000000000000001&i=-5&w=2024-01-02");

    prepared empty;
    get(&empty, sm({{"Query", sm({})}}), "https://h/p");
    ASSERT_TRUE(empty.ok);
    // An empty Query MAP must not add a question mark.
    EXPECT_STREQ(empty.request.url.canonical_url, "https://h/p");
    EXPECT_EQ(empty.request.url.has_query, 0);

    // The URL can be replaced so that a row may start with a query already in it. Both captures
    // are copies, since the returned function outlives this call.
    auto query = [](std::function<ov_value()> make, std::string url = "https://h/") {
        return [make, url] { return std::vector<ov_value>{s(url), sm({{"Query", make()}})}; };
    };
    const std::string scalar = "query values must be scalar values or ARRAYs of scalar values";
    expect_refusals(
        "URLGET", {
                      {"empty name", query([] {
                           return sm({{"", i(1)}});
                       }),
                       kOption, "ZUR1008", "query parameter names must be non-empty STRING values"},
                      {"MAP value", query([] {
                           return sm({{"a", sm({})}});
                       }),
                       kType, "ZUR1001", scalar},
                      {"nested ARRAY", query([] {
                           // An ARRAY may hold scalars only. The inner one is refused even though
                           // it is empty and would add nothing.
                           return sm({{"a", a({a({})})}});
                       }),
                       kType, "ZUR1001", scalar},
                      {"infinite", query([] {
                           // Infinity and NaN are of the right kind but have no usable text form,
                           // so they are reported as an invalid option and not as a type error.
                           return sm({{"a", ov_value_number(INFINITY)}});
                       }),
                       kOption, "ZUR1008", "query NUMBER values must be finite"},
                      {"NaN in an ARRAY", query([] {
                           return sm({{"a", a({ov_value_number(NAN)})}});
                       }),
                       kOption, "ZUR1008", "query NUMBER values must be finite"},
                      {"NUL", query([] {
                           return sm({{"a", s(std::string("x\0y", 3))}});
                       }),
                       kOption, "ZUR1008", "query strings cannot contain embedded NUL bytes"},
                      {"1025 parameters", query([] {
                           // The limit counts the parameters that are produced and not the keys of
                           // the MAP: one name with 1025 elements is already too many. The text
                           // stays near 4 KB, so the byte limit plays no part.
                           std::vector<ov_value> many(1025);
                           for (ov_value &value : many) {
                               value = i(1);
                           }
                           return sm({{"a", a(std::move(many))}});
                       }),
                       kLimit, "ZUR1007", "query contains more than 1024 parameters"},
                      {"65537 bytes", query([] {
                           // The name and equals sign add 2 bytes, so the query is 65537 bytes
                           // long.
                           return sm({{"a", s(std::string(65535, 'v'))}});
                       }),
                       kLimit, "ZUR1007", "query exceeds the 65536-byte limit"},
                      {"merged",
                       query(
                           [] {
                               // Each part fits alone: 40004 bytes in the URL and 30002 from the
                               // MAP. Joined by an ampersand they make 70007, so the total has to
                               // be checked after the merge.
                               return sm({{"a", s(std::string(30000, 'v'))}});
                           },
                           "https://h/?old=" + std::string(40000, 'x')),
                       kLimit, "ZUR1007", "merged query exceeds the 65536-byte limit"},
                  });

    // The counterpart of the 1025 row: exactly 1024 parameters are accepted.
    std::vector<ov_value> most(1024);
    for (ov_value &value : most) {
        value = i(1);
    }
    prepared limit;
    get(&limit, sm({{"Query", sm({{"a", a(std::move(most))}})}}));
    EXPECT_TRUE(limit.ok) << limit.message;
}

TEST_F(UrlRequest, Credentials) {
    auto with = [](std::function<ov_value()> make, std::string url = "https://h/") {
        return [make, url] { return std::vector<ov_value>{s(url), make()}; };
    };
    // Takes over both values and wraps them as a BasicAuth option. They must be new for each call,
    // since the finished MAP is released after the preparation.
    auto basic = [](ov_value user, ov_value password) {
        return sm({{"BasicAuth", sm({{"Username", user}, {"Password", password}})}});
    };
    const std::string forbids = "BasicAuth forbids control characters and ':' in Username";
    const std::string exclusive =
        "BasicAuth, BearerToken, and Headers['Authorization'] are mutually exclusive";
    const std::string token = "BearerToken contains invalid characters or exceeds the header limit";
    const std::string insecure =
        "authentication helpers require HTTPS; AllowInsecureAuth is for explicit HTTP testing only";
    expect_refusals(
        "URLGET",
        {
            {"not a MAP", with([] {
                 return sm({{"BasicAuth", s("u:p")}});
             }),
             kType, "ZUR1001", "URL option 'BasicAuth' must be a MAP"},
            {"colon in user", with([&] { return basic(s("a:b"), s("p")); }), kOption, "ZUR1008",
             forbids},
            {"tab in password", with([&] { return basic(s("u"), s("p\tq")); }), kOption, "ZUR1008",
             forbids},
            {"DEL in user", with([&] { return basic(s("u\x7F"), s("p")); }), kOption, "ZUR1008",
             "BasicAuth Username and Password must be single-line STRING values"},
            {"line feed", with([&] { return basic(s("u"), s("p\n")); }), kOption, "ZUR1008",
             "BasicAuth Username and Password must be single-line STRING values"},
            {"third key", with([] {
                 // Unknown keys inside BasicAuth are refused instead of ignored, so a misspelled
                 // key does not go unnoticed.
                 return sm({{"BasicAuth",
                             sm({{"Username", s("u")}, {"Password", s("p")}, {"Realm", s("r")}})}});
             }),
             kOption, "ZUR1008", "BasicAuth supports only Username and Password STRING values"},
            {"no password", with([] {
                 return sm({{"BasicAuth", sm({{"Username", s("u")}})}});
             }),
             kOption, "ZUR1008", "BasicAuth requires exactly one Username and one Password"},
            {"two users", with([] {
                 // Keys inside BasicAuth are compared without case, so these are two user names
                 // and neither is chosen over the other.
                 return sm(
                     {{"BasicAuth",
                       sm({{"Username", s("u")}, {"USERNAME", s("v")}, {"Password", s("p")}})}});
             }),
             kOption, "ZUR1008", "BasicAuth requires exactly one Username and one Password"},
            {"BasicAuth and token", with([] {
                 return sm({{"BasicAuth", sm({{"Username", s("u")}, {"Password", s("p")}})},
                            {"BearerToken", s("t")}});
             }),
             kOption, "ZUR1008", exclusive},
            {"token and Authorization field", with([] {
                 // An Authorization field in Headers is found in any case and conflicts with the
                 // helper options, which would produce the same field.
                 return sm({{"Headers", sm({{"authorization", s("x")}})}, {"BearerToken", s("t")}});
             }),
             kOption, "ZUR1008", exclusive},
            {"space in token", with([] {
                 return sm({{"BearerToken", s("a b")}});
             }),
             kOption, "ZUR1008", token},
            {"= inside token", with([] {
                 // The equals sign is allowed only as padding at the end, as in the accepted token
                 // that ends with two of them.
                 return sm({{"BearerToken", s("a=b")}});
             }),
             kOption, "ZUR1008", token},
            {"only =", with([] {
                 // Padding alone is no token; at least one other character must come first.
                 return sm({{"BearerToken", s("==")}});
             }),
             kOption, "ZUR1008", token},
            {"65505 bytes", with([] {
                 return sm({{"BearerToken", s(std::string(65505, 'a'))}});
             }),
             kOption, "ZUR1008", token},
            {"BasicAuth on http", with([&] { return basic(s("u"), s("p")); }, "http://h/"),
             ZARNO_URL_SECURITY_ERROR, "ZUR6006", insecure},
            {"token on http",
             with(
                 [] {
                     // Without AllowInsecureAuth a token is refused for plain HTTP while the
                     // request is prepared, before anything could be sent.
                     return sm({{"BearerToken", s("t")}});
                 },
                 "http://h/"),
             ZARNO_URL_SECURITY_ERROR, "ZUR6006", insecure},
            {"49128 bytes",
             with([&] { return basic(s(std::string(49000, 'u')), s(std::string(128, 'p'))); }),
             kLimit, "ZUR1007", "BasicAuth credentials exceed the header limit"},
            {"no room left", with([] {
                 // Both fields fit alone, and together they do not. X counts 60005 bytes, and the
                 // generated Authorization field 13 + 7 + 6000 + 4, or 6024. The sum of 66029 is
                 // over 65536, so the limit is applied again after the helpers have added their
                 // field.
                 return sm({{"Headers", sm({{"X", s(std::string(60000, 'v'))}})},
                            {"BearerToken", s(std::string(6000, 'a'))}});
             }),
             kLimit, "ZUR1007", "generated request headers exceed the header limit"},
        });

    // Each entry holds the options, the URL and the expected Authorization value. The row with an
    // empty user and password encodes a lone colon, which is Og== in Base64.
    const std::tuple<std::function<ov_value()>, const char *, std::string> accepted[] = {
        {[&] {
             // Key names match in any case. The text u:p is 3 bytes and becomes the 4 characters
             // dTpw.
             return sm({{"BasicAuth", sm({{"username", s("u")}, {"PASSWORD", s("p")}})}});
         },
         "https://h/", "Basic dTpw"},
        {[&] { return basic(s(""), s("")); }, "https://h/", "Basic Og=="},
        {[&] {
             // An empty BearerToken counts as not given, so it does not conflict with BasicAuth.
             return sm(
                 {{"BasicAuth", sm({{"Username", s("Aladdin")}, {"Password", s("open sesame")}})},
                  {"BearerToken", s("")}});
         },
         "https://h/", "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="},
        {[] {
             return sm({{"BearerToken", s("abc-._~+/xyz==")}});
         },
         "https://h/", "Bearer abc-._~+/xyz=="},
        {[] {
             // The same http URL as in the refusals passes once the caller asks for it explicitly.
             return sm({{"BearerToken", s("t")}, {"AllowInsecureAuth", t(true)}});
         },
         "http://h/", "Bearer t"},
        {[] {
             // The HTTPS rule covers the helper options only. A field the caller writes by hand in
             // Headers is taken as it is, even for plain HTTP.
             return sm({{"Headers", sm({{"Authorization", s("Digest x")}})}});
         },
         "http://h/", "Digest x"},
        {[] {
             // The longest accepted token; the refusal above uses one character more.
             return sm({{"BearerToken", s(std::string(65504, 'a'))}});
         },
         "https://h/", "Bearer " + std::string(65504, 'a')},
    };
    for (const auto &[options, url, field] : accepted) {
        prepared result;
        get(&result, options(), url);
        ASSERT_TRUE(result.ok) << result.message;
        EXPECT_EQ(result.header("Authorization"), field);
    }
    // user + password below 49128 bytes: "Basic " and 65504 Base64 characters.
    prepared largest;
    get(&largest, basic(s(std::string(49000, 'u')), s(std::string(127, 'p'))));
    ASSERT_TRUE(largest.ok) << largest.message;
    // With the colon there are 49000 + 1 + 127 = 49128 bytes, or 16376 groups of 3, and 4
    // characters per group give 65504. One more byte would start another group and need 65508,
    // which is the refused row.
    EXPECT_EQ(largest.header("Authorization").size(), 6u + 65504u);
    prepared empty_token;
    get(&empty_token, sm({{"BearerToken", s("")}}), "http://h/");
    ASSERT_TRUE(empty_token.ok);
    // An empty token adds no header, so the HTTPS rule has nothing to refuse on this http URL.
    EXPECT_EQ(empty_token.request.header_count, 0u);
}

TEST_F(UrlRequest, Cookies) {
    const std::string grammar =
        "Cookie must contain valid name=value pairs separated by semicolons";
    // The text must reach the header unchanged, with its quotes and spacing. Blanks are allowed
    // after a semicolon, the value may be empty, and quotes must surround the whole value.
    for (const char *cookie :
         {"a=1; b=2", "a=1;b=2", "a=\"xy\"", "a=", "a=1;\t b=\"\"", "_x!#$%&'*+-.^`|~=a(b)c"}) {
        prepared result;
        get(&result, sm({{"Cookie", s(cookie)}}));
        ASSERT_TRUE(result.ok) << cookie << ": " << result.message;
        EXPECT_EQ(result.header("Cookie"), cookie);
    }
    // One broken rule each, among them a trailing semicolon, a missing equals sign, an empty name,
    // an open quote, and a space, comma or backslash in a value. The message is the same for all
    // and does not repeat the cookie, which may be a secret.
    for (const char *cookie : {"a=1;", "a", "=1", "a=x y", "a=x,y", "a=1; ;b=2", "a=\"x",
                               "a=\"x\"y", "a=1 ", "a=x\\y"}) {
        prepared result;
        get(&result, sm({{"Cookie", s(cookie)}}));
        EXPECT_FALSE(result.ok) << cookie;
        EXPECT_EQ(result.message, grammar) << cookie;
    }
    // The text is 65537 bytes long. Length is part of the cookie check, so the error is the
    // grammar message and not the one for the header limit.
    prepared too_long;
    get(&too_long, sm({{"Cookie", s("a=" + std::string(65535, 'v'))}}));
    EXPECT_EQ(too_long.message, grammar);

    prepared both;
    get(&both, sm({{"Headers", sm({{"COOKIE", s("a=1")}})}, {"Cookie", s("")}}));
    // An empty Cookie option still counts as given and so conflicts with the header, unlike an
    // empty BearerToken.
    EXPECT_EQ(both.message, "Cookie and Headers['Cookie'] cannot both be specified");
    prepared bad_field;
    get(&bad_field, sm({{"Headers", sm({{"Cookie", s("a=1;")}})}}));
    // A cookie written in Headers has to follow the same grammar as the Cookie option.
    EXPECT_EQ(bad_field.message, grammar);

    // The omit policy removes Cookie and Cookie2 in any case and leaves the other fields. Dropping
    // them is not an error, so the request is still prepared.
    prepared omit;
    get(&omit, sm({{"Headers", sm({{"Cookie", s("a=1")}, {"X", s("y")}, {"cookie2", s("$V=1")}})},
                   {"CookiePolicy", s("omit")}}));
    ASSERT_TRUE(omit.ok) << omit.message;
    ASSERT_EQ(omit.request.header_count, 1u);
    EXPECT_STREQ(omit.request.headers[0].name, "X");
    prepared omit_option;
    get(&omit_option, sm({{"Cookie", s("a=1")}, {"CookiePolicy", s("Omit")}}));
    ASSERT_TRUE(omit_option.ok);
    // The policy applies to the Cookie option as well, not just to fields from Headers.
    EXPECT_EQ(omit_option.request.header_count, 0u);
    prepared manual;
    get(&manual, sm({{"Headers", sm({{"Cookie", s("a=1")}, {"Cookie2", s("$V=1")}})},
                     {"CookiePolicy", s("manual")}}));
    ASSERT_TRUE(manual.ok);
    EXPECT_EQ(manual.request.header_count, 2u);
}

TEST_F(UrlRequest, Bodies) {
    struct row {
        std::function<ov_value()> body;
        std::function<ov_value()> options;
        const char *bytes;
        // Given apart from the bytes because one body contains a NUL, where a length taken from
        // the text would stop too early.
        size_t length;
        const char *content_type;
    };
    const char *text = "text/plain; charset=utf-8";
    const char *json = "application/json; charset=utf-8";
    const char *form = "application/x-www-form-urlencoded; charset=utf-8";
    auto none = [] { return sm({}); };
    // Makes an options function that sets only BodyType. It keeps the pointer and not a copy, so
    // name must be a string literal or live as long as the table.
    auto type = [](const char *name) { return [name] { return sm({{"BodyType", s(name)}}); }; };
    // NULL shows what BodyType decides: without it there is no content type, JSON sends the text
    // null, and text and form send an empty body with their own type. A JSON STRING is checked but
    // sent byte for byte, with its spaces.
    const row rows[] = {
        {[] {
             return sm({{"a", i(1)}});
         },
         none, "{\"a\":1}", 7, json},
        {[] {
             return sm({{"a", i(1)}});
         },
         [] {
             // A content type from the caller replaces the one derived from the body, while the
             // body is still written as JSON. The next row does the same through Headers.
             return sm({{"ContentType", s("x/y")}});
         },
         "{\"a\":1}", 7, "x/y"},
        {[] {
             return sm({{"a", i(1)}});
         },
         [] {
             return sm({{"Headers", sm({{"Content-Type", s("x/z")}})}});
         },
         "{\"a\":1}", 7, "x/z"},
        {[] {
             return a({i(1), s("x")});
         },
         none, "[1,\"x\"]", 7, json},
        {[] { return ov_value_null(); }, none, "", 0, ""},
        {[] { return ov_value_null(); }, type("JSON"), "null", 4, json},
        {[] { return ov_value_null(); }, type("text"), "", 0, text},
        {[] { return ov_value_null(); }, type("Form"), "", 0, form},
        {[] { return s("hi"); }, none, "hi", 2, text},
        {[] { return s(std::string("a\0b", 3)); }, type("text"), "a\0b", 3, text},
        {[] { return s("{\"k\": [1, 2]} "); }, type("json"), "{\"k\": [1, 2]} ", 14, json},
        {[] {
             // A form body is encoded like a Query: %20 for a space, and one pair for each element
             // of an ARRAY.
             return sm({{"a", s("x y")}, {"b", a({i(1), i(2)})}});
         },
         type("form"), "a=x%20y&b=1&b=2", 15, form},
        {[] { return a({}); }, type("json"), "[]", 2, json},
    };
    for (const row &r : rows) {
        prepared result;
        post(&result, r.body(), r.options());
        ASSERT_TRUE(result.ok) << result.message;
        EXPECT_EQ(result.body(), std::string(r.bytes, r.length));
        // A terminator follows the body but is not part of its length, so it must not be sent.
        EXPECT_EQ(result.request.body[r.length], '\0');
        EXPECT_STREQ(result.request.content_type, r.content_type);
    }

    auto body = [](std::function<ov_value()> make, std::function<ov_value()> options) {
        return [make, options] {
            return std::vector<ov_value>{s("https://h/"), make(), options()};
        };
    };
    expect_refusals(
        "URLPOST",
        {
            {"text ARRAY", body([] { return a({}); }, type("text")), kOption, "ZUR1008",
             "BodyType 'text' requires a STRING or NULL body"},
            {"form STRING", body([] { return s("a=1"); }, type("form")), kOption, "ZUR1008",
             "BodyType 'form' requires a MAP or NULL body"},
            {"form ARRAY", body([] { return a({}); }, type("form")), kOption, "ZUR1008",
             "BodyType 'form' requires a MAP or NULL body"},
            {"json NUL", body([] { return s(std::string("1\0", 2)); }, type("json")), kOption,
             "ZUR1008", "BodyType 'json' STRING cannot contain embedded NUL bytes"},
            {"form NaN",
             body(
                 [] {
                     // The message speaks of a query because form bodies go through the same
                     // encoder and share its rules.
                     return sm({{"a", ov_value_number(NAN)}});
                 },
                 type("form")),
             kOption, "ZUR1008", "query NUMBER values must be finite"},
        });
    prepared invalid;
    post(&invalid, s("{"), sm({{"BodyType", s("json")}}));
    EXPECT_EQ(invalid.code, "ZUR1008");
    // The JSON parser adds the position and its own wording, so only the start of the message is
    // fixed here.
    EXPECT_EQ(invalid.message.rfind("BodyType 'json' STRING is not valid JSON: JSON error at", 0),
              0u)
        << invalid.message;
}

TEST_F(UrlRequest, BodyLimit) {
    // The limit is 64 MiB, 64 * 1024 * 1024 bytes. It is accepted in full and refused with one
    // byte more.
    const std::string largest(67108864, 'b');
    prepared accepted;
    post(&accepted, s(largest), sm({}));
    ASSERT_TRUE(accepted.ok) << accepted.message;
    EXPECT_EQ(accepted.request.body_length, 67108864u);

    prepared refused;
    post(&refused, s(largest + "b"), sm({}));
    EXPECT_EQ(refused.status, kLimit);
    // The body limit has a code of its own, while the limits for URLs, headers and queries share
    // ZUR1007.
    EXPECT_EQ(refused.code, "ZUR5002");
    EXPECT_EQ(refused.message, "URLPOST() body exceeds the 67108864-byte request limit");
    prepared request;
    prepare(&request, "URLREQUEST", {s("PUT"), s("https://h/"), s(largest + "b")});
    // URLREQUEST has the same limit but puts its own name in the message.
    EXPECT_EQ(request.message, "URLREQUEST() body exceeds the 67108864-byte request limit");
}

TEST_F(UrlRequest, BuiltinEntryPoint) {
    for (const char *name : {"URLGET", "urlpost", "UrlRequest"}) {
        EXPECT_TRUE(zarno_url_is_builtin(name)) << name;
    }
    // The name must match in full: a trailing space, a mere prefix and an empty name are not
    // accepted.
    for (const char *name : {"URLGET ", "URL", "TOTP", ""}) {
        EXPECT_FALSE(zarno_url_is_builtin(name)) << name;
    }
    EXPECT_FALSE(zarno_url_is_builtin(nullptr));

    std::vector<ov_value> arguments = {s("https://example.com/"), sm({{"BearerToken", s("t")}})};
    // The 7 is a marker. After the failed call the slot must hold NULL, which shows that the entry
    // point resets the result and does not leave the old value behind.
    ov_value out = ov_value_integer(7);
    zarno_url_error error;
    zarno_url_error_init(&error);
    // Without a result slot, or with a count but no arguments, nothing is prepared.
    EXPECT_FALSE(zarno_url_builtin_invoke(nullptr, "URLGET", arguments.data(), arguments.size(),
                                          nullptr, &error));
    EXPECT_EQ(error.status, ZARNO_URL_INVALID_ARGUMENT);
    EXPECT_STREQ(error.message, "invalid URL built-in invocation");
    // A count of 1 with no array has to be caught before the first argument is read.
    EXPECT_FALSE(zarno_url_builtin_invoke(nullptr, "URLGET", nullptr, 1, &out, &error));
    EXPECT_EQ(out.kind, OV_VALUE_NULL);
    EXPECT_STREQ(error.code, "ZUR1001");
    // The arguments still belong to the caller after a call, so each is released before its slot
    // is filled again, and both are released at the end.
    ov_value_release(&arguments[1]);
    arguments[1] = sm({{"BearerToken", s("t")}});
    ov_value_release(&arguments[0]);
    arguments[0] = s("http://example.com/");
    // Combines a token with plain HTTP, so the call stops at the HTTPS rule. This shows that
    // errors from the preparation pass through the entry point unchanged.
    EXPECT_FALSE(zarno_url_builtin_invoke(nullptr, "URLGET", arguments.data(), arguments.size(),
                                          &out, &error));
    EXPECT_EQ(error.status, ZARNO_URL_SECURITY_ERROR);
    EXPECT_STREQ(error.code, "ZUR6006");
    zarno_url_error_free(&error);
    for (ov_value &argument : arguments) {
        ov_value_release(&argument);
    }
}

TEST(RestContract, MethodsAndBodies) {
    // The numbers are the contract's codes for the methods and must stay in step with the body
    // rule further down, which is tested by number.
    const std::pair<const char *, uint32_t> methods[] = {
        {"get", 1},   {"Get", 1},    {"GET", 1},  {"post", 2},    {"PUT", 3},
        {"patch", 4}, {"delete", 5}, {"HEAD", 6}, {"options", 7},
    };
    for (const auto &[text, number] : methods) {
        uint32_t out = 99;
        // Starts with text in both fields to show that success overwrites them with empty strings
        // instead of leaving an old error in place.
        zarno_builtin_error pair{"x", "y"};
        EXPECT_TRUE(zarno_rest_contract_method(text, strlen(text), &out, &pair)) << text;
        EXPECT_EQ(out, number);
        EXPECT_STREQ(pair.code, "");
        EXPECT_STREQ(pair.message, "");
        EXPECT_EQ(strcasecmp(zarno_rest_contract_method_name(number), text), 0);
    }
    // The length given by the caller decides, so GET followed by a NUL byte is 4 bytes and no
    // match. TRACE and CONNECT are real HTTP methods that the contract does not offer.
    for (const std::string &text :
         {std::string("GET "), std::string("GE"), std::string("CONNECT"), std::string("TRACE"),
          std::string("GET\0", 4), std::string("")}) {
        uint32_t out = 99;
        zarno_builtin_error pair{nullptr, nullptr};
        EXPECT_FALSE(zarno_rest_contract_method(text.data(), text.size(), &out, &pair));
        // The starting 99 must become 0 on failure. 0 is not the number of a method, so a caller
        // that ignores the result cannot go on with an old one.
        EXPECT_EQ(out, 0u);
        EXPECT_STREQ(pair.code, "ZUR8001");
        EXPECT_STREQ(pair.message,
                     "URLREQUEST method must be GET, POST, PUT, PATCH, DELETE, HEAD or OPTIONS");
    }
    zarno_builtin_error pair{nullptr, nullptr};
    EXPECT_FALSE(zarno_rest_contract_method("GET", 3, nullptr, &pair));
    EXPECT_STREQ(pair.code, "ZUR1000");
    EXPECT_STREQ(pair.message, "REST contract output is required");
    uint32_t out = 0;
    // Text without a pointer is refused even when no error object is given to receive the reason.
    EXPECT_FALSE(zarno_rest_contract_method(nullptr, 3, &out, nullptr));

    // These are GET, HEAD and OPTIONS. The second argument tells whether the body is NULL, so true
    // passes and false is refused.
    for (uint32_t number : {1u, 6u, 7u}) {
        EXPECT_TRUE(zarno_rest_contract_body(number, true, &pair));
        EXPECT_FALSE(zarno_rest_contract_body(number, false, &pair));
        EXPECT_STREQ(pair.code, "ZUR8002");
        EXPECT_STREQ(pair.message, "URLREQUEST requires a NULL body for GET, HEAD and OPTIONS");
    }
    for (uint32_t number : {2u, 3u, 4u, 5u}) {
        // POST, PUT, PATCH and DELETE accept a body. The error pointer may be null.
        EXPECT_TRUE(zarno_rest_contract_body(number, false, nullptr));
    }
    // The numbers just outside 1 to 7. The method is refused although the body is NULL, so the
    // number is checked before the body rule.
    for (uint32_t number : {0u, 8u}) {
        EXPECT_FALSE(zarno_rest_contract_body(number, true, &pair));
        EXPECT_STREQ(pair.code, "ZUR8001");
        EXPECT_STREQ(pair.message, "URLREQUEST method is invalid");
        EXPECT_EQ(zarno_rest_contract_method_name(number), nullptr);
    }
    EXPECT_STREQ(zarno_rest_contract_method_name(7), "OPTIONS");
}

// The limit is read once per process, so each value is tried in a child of its own.
uint32_t limit_in_child(const char *value, const char *later = nullptr) {
    int pipe_ends[2];
    EXPECT_EQ(pipe(pipe_ends), 0);
    // The child starts as a copy of this process. If the parent had already read the limit, each
    // child would inherit that value and ignore the variable set below.
    const pid_t child = fork();
    if (child == 0) {
        close(pipe_ends[0]);
        if (value != nullptr) {
            setenv("ZARNO_URL_MAX_CONCURRENT", value, 1);
        } else {
            unsetenv("ZARNO_URL_MAX_CONCURRENT");
        }
        uint32_t limit = zarno_url_concurrency_limit();
        // Changes the variable after the first read and asks again; the answer must still be the
        // first value.
        if (later != nullptr) {
            setenv("ZARNO_URL_MAX_CONCURRENT", later, 1);
            limit = zarno_url_concurrency_limit();
        }
        const bool written = write(pipe_ends[1], &limit, sizeof(limit)) == sizeof(limit);
        // Uses _exit so that the child does not go on with the remaining tests or run the parent's
        // exit handlers. Its checks reach the parent as the exit code, which also covers that no
        // slot is in use.
        _exit(written && zarno_url_concurrency_active() == 0 ? 0 : 1);
    }
    // The parent has to close its copy of the write end. Otherwise a child that ends without
    // writing would leave the read below waiting for ever.
    close(pipe_ends[1]);
    uint32_t limit = 0;
    EXPECT_EQ(read(pipe_ends[0], &limit, sizeof(limit)), static_cast<ssize_t>(sizeof(limit)));
    close(pipe_ends[0]);
    int status = 0;
    // Waiting for this child collects its exit code and leaves no zombie behind between rows.
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return limit;
}

TEST(UrlConcurrency, LimitFromTheEnvironment) {
    // Only plain decimal digits from 1 to 1024 are taken, so 0007 gives 7. Everything else gives
    // the default of 16. A value that is too large is not lowered to the maximum: 1025 gives 16
    // and not 1024.
    const std::pair<const char *, uint32_t> rows[] = {
        {"1024", 1024}, {"1", 1},    {"0007", 7}, {"1025", 16},
        {"0", 16},      {"abc", 16}, {"", 16},    {" 5", 16},
        {"5 ", 16},     {"-5", 16},  {"+5", 16},  {"99999999999999999999999", 16},
        {nullptr, 16},
    };
    for (const auto &[value, limit] : rows) {
        EXPECT_EQ(limit_in_child(value), limit) << (value != nullptr ? value : "(unset)");
    }
    // The limit stays at 3 after the variable changes to 900, so a running program cannot change
    // it through its environment.
    EXPECT_EQ(limit_in_child("3", "900"), 3u);
}

}  // namespace
