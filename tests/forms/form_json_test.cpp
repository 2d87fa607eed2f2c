// The form JSON reader: what it refuses, with which message and where, the values and positions
// it builds, and the limits it enforces while it reads.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>

#include "forms/form_json.h"
#include "forms/form_limits.h"
#include "forms/support/resource_builder.h"

namespace {

using form_test::form_error;

// Parses in the constructor and keeps both the tree and the error, as exactly one of them is of
// interest afterwards. The text is often a temporary that is gone once the constructor returns, so
// strings in the tree must not point into it.
struct json_tree {
    ovf_json_value *root = nullptr;
    form_error error;
    json_tree(const std::string &text, const OVFormLimits *limits = nullptr,
              const char *origin = "test.zform") {
        // The parser itself does not accept missing limits, so the defaults are filled in here.
        OVFormLimits defaults;
        ov_form_limits_init(&defaults);
        root = ovf_json_parse(origin, reinterpret_cast<const uint8_t *>(text.data()), text.size(),
                              limits != nullptr ? limits : &defaults, error.get());
    }
    ~json_tree() { ovf_json_free(root); }
};

// The text is a C string and so cannot hold a raw NUL byte; that input has a test of its own.
// Offsets are in bytes and start at 0.
struct refusal {
    const char *text;
    uint32_t status;
    const char *message;  // after "test.zform: "
    uint64_t offset;
};

TEST(FormJson, RefusesWithMessageAndPosition) {
    // A missing value is reported at the byte where it should start: 3, the bracket, in "[1,]". An
    // unexpected byte that was already consumed is reported one past it: 4 in "[1 2]", just after
    // the 2. A repeated key is reported after its closing quote, which gives 16 for the second
    // "a".
    const refusal cases[] = {
        {"", 4, "expected a JSON value", 0},
        {"  True", 4, "expected a JSON value", 2},
        {"+1", 4, "expected a JSON value", 0},
        {"truex", 4, "trailing data after JSON document", 4},
        {"[1,]", 4, "expected a JSON value", 3},
        {"[1 2]", 4, "expected ',' or ']' in JSON array", 4},
        {"[1", 4, "expected ',' or ']' in JSON array", 2},
        {"{\"a\":1,}", 4, "expected quoted property name in JSON object", 8},
        {"{\"a\" 1}", 4, "expected ':' after JSON object key", 6},
        {"{\"a\":1 \"b\":2}", 4, "expected ',' or '}' in JSON object", 8},
        {"{\"a\":1,\"b\":2,\"a\":3}", 4, "duplicate JSON object key 'a'", 16},
        {"01", 4, "leading zero in JSON number", 1},
        {"1.", 4, "missing fractional digits in JSON number", 2},
        {"1e", 4, "missing exponent digits in JSON number", 2},
        {"1e+", 4, "missing exponent digits in JSON number", 3},
        {"-", 4, "truncated JSON number", 1},
        {"-a", 4, "invalid JSON number", 1},
        {"1e400", 4, "JSON number is outside the supported range", 5},
        {"\"a\tb\"", 4, "unescaped control byte in JSON string", 3},
        {"\"abc", 4, "unterminated JSON string", 4},
        {"\"\\", 4, "truncated JSON escape sequence", 2},
        {"\"\\x\"", 4, "unknown JSON escape sequence", 3},
        {"\"\\u12g4\"", 4, "invalid Unicode escape in JSON string", 6},
        {"\"\\ude00\"", 4, "unexpected low surrogate in JSON string", 7},
        {"\"\\ud83d\"", 4, "high surrogate is not followed by a low surrogate", 7},
        {"\"\\ud83dabcdef\"", 4, "high surrogate is not followed by a low surrogate", 7},
        {"\"\\ud83d\\u0041\"", 4, "invalid low surrogate in JSON string", 13},
    };
    for (const refusal &c : cases) {
        json_tree tree(c.text);
        EXPECT_EQ(tree.root, nullptr) << c.text;
        EXPECT_EQ(tree.error.record.status, c.status) << c.text;
        EXPECT_EQ(tree.error.code(), "OVF7003") << c.text;
        EXPECT_EQ(tree.error.message(), std::string("test.zform: ") + c.message) << c.text;
        EXPECT_EQ(tree.error.record.offset, c.offset) << c.text;
    }
}

TEST(FormJson, LinesAndColumnsCountBytes) {
    json_tree tree("{\n  \"\xc3\xa9\": [1,\r\n   true, \"x\"]\n}");
    ASSERT_NE(tree.root, nullptr) << tree.error.message();
    EXPECT_EQ(tree.root->line, 1u);
    EXPECT_EQ(tree.root->column, 1u);
    const ovf_json_member &member = tree.root->members[0];
    EXPECT_EQ(member.line, 2u);
    EXPECT_EQ(member.column, 3u);
    EXPECT_EQ(member.offset, 4u);
    const ovf_json_value *array = member.value;
    EXPECT_EQ(array->column, 9u);             // the two bytes of é count as two columns
    EXPECT_EQ(array->items[0]->column, 11u);  // just after the 1
    EXPECT_EQ(array->items[1]->line, 3u);     // just after true
    EXPECT_EQ(array->items[1]->column, 8u);
    EXPECT_EQ(array->items[2]->column, 10u);  // the opening quote

    // The x is the seventh byte of the second line, after the key, two spaces and the colon.
    json_tree bad("{\n\"a\" : x}");
    EXPECT_EQ(bad.error.record.line, 2u);
    EXPECT_EQ(bad.error.record.column, 7u);
}

TEST(FormJson, DecodesValues) {
    // INT64_MAX stays an integer, and the next larger number turns into a double. The surrogate
    // pair becomes one character of four UTF-8 bytes.
    json_tree tree(
        "[-0, 9223372036854775807, 9223372036854775808, -1.5e2, "
        "\"\\ud83d\\ude00\\u00e9\\/\\n\", \"a\\u0000b\", \"\", null, false]");
    ASSERT_NE(tree.root, nullptr) << tree.error.message();
    ovf_json_value **items = tree.root->items;
    ASSERT_EQ(tree.root->item_count, 9u);
    EXPECT_EQ(items[0]->kind, OVF_JSON_INTEGER);
    EXPECT_EQ(items[0]->integer_value, 0);
    EXPECT_EQ(items[1]->integer_value, INT64_MAX);
    EXPECT_EQ(items[2]->kind, OVF_JSON_NUMBER);
    EXPECT_EQ(items[2]->number_value, 9223372036854775808.0);
    EXPECT_EQ(items[3]->number_value, -150.0);
    EXPECT_EQ(std::string(items[4]->string_value, items[4]->string_length),
              "\xf0\x9f\x98\x80\xc3\xa9/\n");
    // Compared by length, because the decoded string contains a NUL and reading it as a C string
    // would stop after "a".
    EXPECT_EQ(std::string(items[5]->string_value, items[5]->string_length), std::string("a\0b", 3));
    EXPECT_EQ(items[6]->string_length, 0u);
    // An empty string is still a pointer that can be read, so callers need no NULL check for it.
    ASSERT_NE(items[6]->string_value, nullptr);
    EXPECT_EQ(items[7]->kind, OVF_JSON_NULL);
    EXPECT_EQ(items[8]->kind, OVF_JSON_BOOLEAN);
    EXPECT_FALSE(items[8]->boolean_value);
}

TEST(FormJson, ObjectLookupIsExactAndIgnoresKeysWithNul) {
    json_tree tree("{\"Name\":1,\"name\":2,\"id\\u0000x\":3}");
    ASSERT_NE(tree.root, nullptr) << tree.error.message();
    EXPECT_EQ(ovf_json_object_get(tree.root, "name")->integer_value, 2);
    EXPECT_EQ(ovf_json_object_get(tree.root, "NAME"), nullptr);
    // The stored key is "id", a NUL and "x". A comparison that stopped at the NUL would wrongly
    // take it for "id".
    EXPECT_EQ(ovf_json_object_get(tree.root, "id"), nullptr);
    EXPECT_EQ(ovf_json_object_member(tree.root, "Name")->column, 2u);
    // Looking up a key in a value that is not an object gives NULL, as does a NULL key on the next
    // line.
    EXPECT_EQ(ovf_json_object_get(tree.root->members[0].value, "x"), nullptr);
    EXPECT_EQ(ovf_json_object_get(tree.root, nullptr), nullptr);
    // Keys that differ only after a NUL are different keys.
    json_tree pair("{\"a\\u0000b\":1,\"a\\u0000c\":2}");
    EXPECT_NE(pair.root, nullptr) << pair.error.message();
}

// The repeated key lies hundreds of entries before the end, so comparing neighbours would miss it.
// The loop leaves a trailing comma that the last member completes.
TEST(FormJson, DuplicateKeysAmongManyAreFound) {
    std::string text = "{";
    for (int i = 0; i < 5000; ++i) {
        text += "\"k" + std::to_string(i) + "\":0,";
    }
    text += "\"k4321\":1}";
    json_tree tree(text);
    EXPECT_EQ(tree.root, nullptr);
    EXPECT_EQ(tree.error.message(), "test.zform: duplicate JSON object key 'k4321'");
}

// nested(2, "1") gives "[[1]]".
std::string nested(int levels, const std::string &inner) {
    return std::string(levels, '[') + inner + std::string(levels, ']');
}

// The default limit is 128 levels and a scalar takes one as well: 127 arrays around a 1 just fit,
// while 128 arrays around it make 129. The error then points at the 1, at offset 128.
TEST(FormJson, DepthCountsEveryValue) {
    json_tree deepest(nested(128, ""));
    EXPECT_NE(deepest.root, nullptr) << deepest.error.message();
    json_tree scalar(nested(127, "1"));
    EXPECT_NE(scalar.root, nullptr) << scalar.error.message();

    json_tree too_deep(nested(128, "1"));
    EXPECT_EQ(too_deep.root, nullptr);
    EXPECT_EQ(too_deep.error.record.status, 11u);
    EXPECT_EQ(too_deep.error.code(), "OVF7010");
    EXPECT_EQ(too_deep.error.message(), "test.zform: JSON nesting exceeds configured depth limit");
    EXPECT_EQ(too_deep.error.record.offset, 128u);
}

// A parser that recursed once per level would need 600000 stack frames here. The destructor frees
// the same tree, so that must work without recursion too.
TEST(FormJson, DeepNestingUnderARaisedLimitNeedsNoNativeStack) {
    OVFormLimits limits;
    ov_form_limits_init(&limits);
    limits.max_depth = UINT32_MAX;
    json_tree tree(nested(600000, ""), &limits);
    EXPECT_NE(tree.root, nullptr) << tree.error.message();
}

TEST(FormJson, StringLimitCountsDecodedBytes) {
    OVFormLimits limits;
    ov_form_limits_init(&limits);
    limits.max_string_bytes = 4;
    json_tree at_limit("[\"\\u00e9\\u00e9\", \"abcd\"]", &limits);
    EXPECT_NE(at_limit.root, nullptr) << at_limit.error.message();
    json_tree over("{\"abcde\":1}", &limits);
    EXPECT_EQ(over.root, nullptr);
    EXPECT_EQ(over.error.record.status, 11u);
    EXPECT_EQ(over.error.message(), "test.zform: JSON string exceeds configured size limit");

    json_tree default_limit('"' + std::string(1048576, 'x') + '"');
    EXPECT_NE(default_limit.root, nullptr);
    json_tree one_over('"' + std::string(1048577, 'x') + '"');
    EXPECT_EQ(one_over.error.record.status, 11u);
}

// The array counts as a value itself. The loop's 1086 zeros, one more and the array make 1088,
// exactly 64 + 1024; a further zero exceeds it.
TEST(FormJson, ValueBudgetFollowsControlLimit) {
    OVFormLimits limits;
    ov_form_limits_init(&limits);
    limits.max_controls = 1;  // 64 + 1024 values
    std::string text = "[";
    for (int i = 0; i < 1086; ++i) {
        text += "0,";
    }
    json_tree fits(text + "0]", &limits);
    EXPECT_NE(fits.root, nullptr) << fits.error.message();
    json_tree over(text + "0,0]", &limits);
    EXPECT_EQ(over.root, nullptr);
    EXPECT_EQ(over.error.record.status, 11u);
    EXPECT_EQ(over.error.message(), "test.zform: JSON node limit exceeded");
}

TEST(FormJson, OriginAndInputChecks) {
    json_tree unnamed("[", nullptr, nullptr);
    EXPECT_EQ(unnamed.error.message(), "<memory>: expected a JSON value");
    json_tree empty_name("[", nullptr, "");
    EXPECT_EQ(empty_name.error.message(), "<memory>: expected a JSON value");

    // The length is given because the literal contains a NUL at which the string would otherwise
    // end. The byte is refused as bad input with status 3, not as a syntax error.
    json_tree nul(std::string("[1,\0]", 5));
    EXPECT_EQ(nul.error.record.status, 3u);
    EXPECT_EQ(nul.error.code(), "OVF7003");
    EXPECT_EQ(nul.error.record.offset, 3u);
    EXPECT_EQ(nul.error.record.line, 1u);
    EXPECT_EQ(nul.error.message(), "test.zform: invalid UTF-8 input");

    form_error error;
    // Argument errors carry no origin prefix, even though an origin was passed.
    EXPECT_EQ(ovf_json_parse("x", nullptr, 0, nullptr, error.get()), nullptr);
    EXPECT_EQ(error.record.status, 1u);
    EXPECT_EQ(error.message(), "invalid JSON parser argument");

    // The record is not cleared: an earlier error stands.
    OVFormLimits limits;
    ov_form_limits_init(&limits);
    // "]" alone would give "expected a JSON value", but the older message remains. A caller that
    // wants the new error must pass a fresh record.
    EXPECT_EQ(ovf_json_parse("x", reinterpret_cast<const uint8_t *>("]"), 1, &limits, error.get()),
              nullptr);
    EXPECT_EQ(error.message(), "invalid JSON parser argument");
}

}  // namespace
