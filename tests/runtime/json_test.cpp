// The JSON codec: encoding and decoding tables with exact texts, error offsets and messages,
// the nesting limit on both sides, kinds kept apart on input, and no value left behind when a
// decoding fails.
#include "runtime/json.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/decimal.h"
#include "runtime/native_resource.h"
#include "runtime/value.h"
#include "support/entered_runtime.h"

namespace {

// Helpers for building values and turning results into comparable strings. encode releases the
// value it is given, so a value in a test table may be passed to it once; a caller that needs its
// value afterwards passes a copy.
class Json : public EnteredRuntime {
protected:
    // The encoding of `value` (released), or "ERROR: message".
    static std::string encode(ov_value value) {
        char *text = nullptr;
        char *error = nullptr;
        bool ok = ov_json_encode_value(&value, &text, &error);
        // The release comes before the text is read, which works because the text is a separate
        // allocation that does not depend on the value.
        ov_value_release(&value);
        std::string result;
        if (ok) {
            EXPECT_EQ(error, nullptr);
            result = text;
        } else {
            // A failed encoding must hand back no partial text; the message is then the only
            // output.
            EXPECT_EQ(text, nullptr);
            result = std::string("ERROR: ") + (error != nullptr ? error : "(none)");
        }
        // One of the two pointers is null on either outcome, and free accepts null, so both calls
        // can stand without a test.
        std::free(text);
        std::free(error);
        return result;
    }

    // A kind-tagged picture of a decoded value: i:INTEGER, n:NUMBER (%.17g), s:"bytes" with
    // non-printable bytes as \xHH, [..] and {key=value,..}; or "ERROR: message".
    static std::string decode(const std::string &text) {
        // Left uninitialised on purpose of the contract: the decoder has to set it on success and
        // on failure, since the kind check and the release below read it either way.
        ov_value value;
        char *error = nullptr;
        bool ok = ov_json_decode_value(text.c_str(), &value, &error);
        std::string result;
        if (ok) {
            EXPECT_EQ(error, nullptr);
            result = describe(value);
        } else {
            // After a failure the value must be NULL, which also makes the shared release below
            // valid.
            EXPECT_EQ(value.kind, OV_VALUE_NULL);
            result = std::string("ERROR: ") + (error != nullptr ? error : "(none)");
        }
        ov_value_release(&value);
        std::free(error);
        return result;
    }

    // Works from a length, so a zero byte inside the text shows up as \x00 instead of ending it.
    // Quotes and backslashes are copied as they are, so a decoded quote appears bare in the
    // expected strings.
    static std::string describe_bytes(const char *data, uint64_t length) {
        std::string out = "s:\"";
        for (uint64_t i = 0; i < length; ++i) {
            // Without the unsigned type, a byte such as 0xC3 could become negative, and %02X would
            // print it as FFFFFFC3 rather than C3.
            auto c = static_cast<unsigned char>(data[i]);
            if (c < 0x20 || c >= 0x7F) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02X", c);
                out += hex;
            } else {
                out += static_cast<char>(c);
            }
        }
        return out + "\"";
    }

    // Arrays and maps recurse into their items, keys included, with no depth limit of its own. It
    // must not be given a container that holds itself, as it would not end.
    static std::string describe(const ov_value &value) {
        char buffer[64];
        switch (value.kind) {
            case OV_VALUE_NULL:
                return "null";
            case OV_VALUE_LOGICAL:
                return value.as.logical != 0 ? "true" : "false";
            case OV_VALUE_INTEGER:
                // The prefix is what keeps INTEGER 1 and NUMBER 1.0 apart, since both would
                // otherwise print as 1.
                return "i:" + std::to_string(value.as.integer);
            case OV_VALUE_NUMBER:
                // Seventeen significant digits are enough to tell any two different finite doubles
                // apart, so a rounding error in the last bit shows.
                std::snprintf(buffer, sizeof buffer, "n:%.17g", value.as.number);
                return buffer;
            case OV_VALUE_STRING:
                return describe_bytes(ov_value_string_data(&value), ov_value_string_length(&value));
            case OV_VALUE_ARRAY: {
                std::string out = "[";
                for (uint64_t i = 0; i < ov_array_count(&value); ++i) {
                    out += (i != 0 ? "," : "") + describe(*ov_array_at(&value, i));
                }
                return out + "]";
            }
            case OV_VALUE_MAP: {
                std::string out = "{";
                for (uint64_t i = 0; i < ov_map_count(&value); ++i) {
                    // Entries are printed by index, so the picture depends on their order as well
                    // as on their contents.
                    const ov_map_entry *entry = ov_map_entry_at(&value, i);
                    out +=
                        (i != 0 ? "," : "") + describe(entry->key) + "=" + describe(entry->value);
                }
                return out + "}";
            }
            default:
                // A kind that the decoder is not expected to produce becomes a readable mismatch
                // instead of a crash.
                return std::string("unexpected kind ") + ov_value_kind_name(value.kind);
        }
    }

    // The items are not released here or by the callers; they belong to the array from the append
    // on, and releasing the array is enough.
    static ov_value array_of(std::vector<ov_value> items) {
        ov_value array = ov_value_array();
        for (ov_value item : items) {
            EXPECT_TRUE(ov_array_append(&array, item));
        }
        return array;
    }

    // Keys may be of any kind, which the refusal tests use to build maps with INTEGER and DATE
    // keys. Pairs are set in the order given, and the expected texts rely on that order.
    static ov_value map_of(std::vector<std::pair<ov_value, ov_value>> entries) {
        ov_value map = ov_value_map();
        for (auto &[key, value] : entries) {
            EXPECT_TRUE(ov_map_set(&map, key, value));
        }
        return map;
    }

    // A text that does not parse fails the test and is named in the message, so a typing error in
    // a table is not mistaken for a codec error.
    static ov_value decimal(const char *text) {
        bool ok = false;
        ov_value value = ov_value_decimal(text, &ok);
        EXPECT_TRUE(ok) << text;
        return value;
    }

    // `depth` arrays nested in each other around the INTEGER 1.
    static ov_value nested_arrays(int depth) {
        // Built from the inside out: each pass wraps the current value in one more array, so depth
        // 2 gives [[1]] and depth 0 the plain 1.
        ov_value value = ov_value_integer(1);
        for (int i = 0; i < depth; ++i) {
            value = array_of({value});
        }
        return value;
    }
};

TEST_F(Json, EncodesEveryTextualKindCompactly) {
    // A function rather than one shared value, because encode releases what it gets and each table
    // row needs its own.
    auto sample = [] {
        return array_of(
            {ov_value_integer(1), ov_value_number(2.5), ov_value_logical(1), ov_value_null()});
    };
    struct Case {
        ov_value value;
        const char *expected;
    };
    const Case cases[] = {
        {sample(), "[1,2.5,true,null]"},
        {map_of({{ov_value_string("a"), sample()}}), "{\"a\":[1,2.5,true,null]}"},
        {map_of({{ov_value_string("x"), ov_value_map()}, {ov_value_string("y"), ov_value_array()}}),
         "{\"x\":{},\"y\":[]}"},
        {ov_value_null(), "null"},
        {ov_value_logical(0), "false"},
        // Only the low byte of the truth word counts.
        {ov_value_logical(0x100), "false"},
        {ov_value_logical(0x1FF), "true"},
        {ov_value_integer(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
        {ov_value_number(0.1), "0.10000000000000001"},
        {ov_value_number(-0.0), "0"},
        {ov_value_number(1e300), "1.0000000000000001e+300"},
        {ov_value_number(5e-324), "4.9406564584124654e-324"},
        {ov_value_number(-2.0), "-2"},
        {ov_value_number(1e17), "1e+17"},
        {decimal("-12.25"), "-12.25"},
        {decimal("0.001"), "0.001"},
        {ov_value_date("2024-02-29"), "\"2024-02-29\""},
        {ov_value_datetime("2024-02-29 10:00"), "\"2024-02-29 10:00\""},
        {ov_value_string("\b\t\n\f\r\"\\/\x01\x1F\x7F\xC3\xA9"),
         "\"\\b\\t\\n\\f\\r\\\"\\\\/\\u0001\\u001f\x7F\xC3\xA9\""},
        {ov_value_string_n("a\0b", 3), "\"a\\u0000b\""},
        {ov_value_string(""), "\"\""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(encode(c.value), c.expected);
    }
}

// The literal a caller writes into its own buffer is the encoder's, byte for byte, and stays
// inside the bound it sized the buffer by (a text of control bytes takes all of it).
TEST_F(Json, QuotedLiteralsMatchTheEncoderWithinTheirBound) {
    // The 19 control bytes are the tightest case: each becomes six characters, so the literal
    // takes 19 * 6 = 114 plus two quotes, 116 in all. The last text has its quote at index 12,
    // inside the second group of eight bytes.
    const std::string texts[] = {
        "",
        "plain text that is longer than one eight-byte word",
        std::string("\b\t\n\f\r\"\\/\x01\x1F\x7F\xC3\xA9", 13),
        std::string("a\0b", 3),
        std::string(19, '\x01'),
        "twelve bytes\"then a quote past the first word",
    };
    for (const std::string &text : texts) {
        const size_t bound = ov_json_quoted_bound(text.size());
        // One byte more than the bound is allocated and filled with '#', so a write just past the
        // bound changes a byte the test can look at.
        std::string buffer(bound + 1, '#');
        char *end = ov_json_quote_into(buffer.data(), text.data(), text.size());
        // The length comes from the returned end pointer. This has to hold before the string below
        // is built from that range, hence the ASSERT.
        ASSERT_LE(static_cast<size_t>(end - buffer.data()), bound);
        EXPECT_EQ(buffer[bound], '#');
        EXPECT_EQ(std::string(buffer.data(), end),
                  encode(ov_value_string_n(text.data(), text.size())));
    }
    // The bound is six times the size plus two, and (SIZE_MAX - 2) / 6 is the largest size for
    // which that fits. One more must give SIZE_MAX, not a small wrapped number that a caller would
    // allocate.
    EXPECT_EQ(ov_json_quoted_bound((SIZE_MAX - 2) / 6 + 1), SIZE_MAX);
}

TEST_F(Json, EncodingRefusesWhatJsonCannotHold) {
    // Starts as an error, so the OK checked below must have been written by the create call.
    ov_status status = OV_STATUS_INTERNAL_ERROR;
    ov_native_resource_info info{};
    // The structure carries its own size and has to be filled in before the call; the fields not
    // set here stay zero.
    info.size = sizeof info;
    info.type_name = "test.resource";
    ov_value resource = ov_native_resource_create(context_, &info, &status);
    ASSERT_EQ(status, OV_STATUS_OK);
    // Made from NULL and then given an unknown kind, so there is no payload behind the tag when
    // encode releases it.
    ov_value odd_kind = ov_value_null();
    odd_kind.kind = static_cast<ov_value_kind>(99);

    struct Case {
        ov_value value;
        const char *expected;
    };
    // A DATE is refused as a key although the same value is encoded as a quoted string in a value
    // position; keys are judged by kind, not by whether they have a text form. The NaN inside an
    // array shows that a failure in an item fails the whole encoding.
    const Case cases[] = {
        {map_of({{ov_value_integer(1), ov_value_integer(2)}}),
         "ERROR: JSON object keys must be STRING values"},
        {map_of({{ov_value_date("2024-01-01"), ov_value_integer(2)}}),
         "ERROR: JSON object keys must be STRING values"},
        {ov_value_number(std::nan("")), "ERROR: JSON cannot encode NaN or Infinity"},
        {array_of({ov_value_number(-INFINITY)}), "ERROR: JSON cannot encode NaN or Infinity"},
        {ov_value_codeblock(nullptr, nullptr, nullptr, 0),
         "ERROR: JSON cannot encode CODEBLOCK values"},
        {ov_value_object(nullptr), "ERROR: JSON cannot encode OBJECT values"},
        {ov_value_error("E1", nullptr, "boom"), "ERROR: JSON cannot encode ERROR values"},
        {resource, "ERROR: JSON cannot encode value kind NATIVE_RESOURCE"},
        {odd_kind, "ERROR: JSON cannot encode value kind <INVALID>"},
        // The first failure wins: the bad key stops the encoding before the NaN is reached.
        {array_of({map_of({{ov_value_integer(1), ov_value_number(NAN)}})}),
         "ERROR: JSON object keys must be STRING values"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(encode(c.value), c.expected);
    }
}

TEST_F(Json, EncodingStopsPastOneHundredTwentyEightLevels) {
    // The innermost INTEGER does not count as a level: 128 arrays around it pass and give 257
    // characters, while one more array is refused.
    std::string deepest_allowed = encode(nested_arrays(128));
    EXPECT_EQ(deepest_allowed, std::string(128, '[') + "1" + std::string(128, ']'));
    EXPECT_EQ(encode(nested_arrays(129)), "ERROR: JSON nesting exceeds 128 levels");

    // A container holding itself is cut off by the same limit instead of running away.
    ov_value loop = ov_value_array();
    ASSERT_TRUE(ov_array_append(&loop, ov_value_copy(loop)));
    // encode releases its argument, so it gets a copy and the array itself remains usable for the
    // lines below.
    EXPECT_EQ(encode(ov_value_copy(loop)), "ERROR: JSON nesting exceeds 128 levels");
    // The inner reference is taken out before the release; while the array holds itself, letting
    // go of the outer handle would not be enough to free it.
    ASSERT_TRUE(ov_array_remove(&loop, 0, nullptr));
    ov_value_release(&loop);
}

TEST_F(Json, EncodeOutPointersAreOptional) {
    ov_value good = ov_value_integer(7);
    ov_value bad = ov_value_number(NAN);
    // With both pointers null the return value is the only result, and it still tells success from
    // failure.
    EXPECT_TRUE(ov_json_encode_value(&good, nullptr, nullptr));
    EXPECT_FALSE(ov_json_encode_value(&bad, nullptr, nullptr));
    // Both start as non-null junk, so the checks below prove that the encoder overwrites them: the
    // error is reset to null even on success, and a null value pointer encodes as "null".
    char *text = reinterpret_cast<char *>(1);
    char *error = reinterpret_cast<char *>(1);
    EXPECT_TRUE(ov_json_encode_value(nullptr, &text, &error));
    EXPECT_STREQ(text, "null");
    EXPECT_EQ(error, nullptr);
    std::free(text);
}

// The spelling decides the kind: 1 is an INTEGER, while 1.0 and 1e0 are NUMBER. Whole numbers
// outside the 64-bit range become NUMBER as well, so 9223372036854775807 stays exact and
// 9223372036854775808 turns into 9.2233720368547758e+18.
TEST_F(Json, DecodesKindsAsWritten) {
    struct Case {
        const char *text;
        const char *expected;
    };
    const Case cases[] = {
        {"[1, 1.0, 1e0]", "[i:1,n:1,n:1]"},
        {"5", "i:5"},
        {"-0", "i:0"},
        {"5.0", "n:5"},
        {"1e2", "n:100"},
        {"-2.5E+3", "n:-2500"},
        {"9223372036854775807", "i:9223372036854775807"},
        {"-9223372036854775808", "i:-9223372036854775808"},
        {"9223372036854775808", "n:9.2233720368547758e+18"},
        {"-9223372036854775809", "n:-9.2233720368547758e+18"},
        {"12345678901234567890", "n:1.2345678901234567e+19"},
        {"5e-324", "n:4.9406564584124654e-324"},
        {"2.2250738585072011e-308", "n:2.2250738585072009e-308"},
        {"0e-400", "n:0"},
        {"1.7976931348623157e308", "n:1.7976931348623157e+308"},
        {"true", "true"},
        {" false ", "false"},
        {"null", "null"},
        {"\"\"", "s:\"\""},
        {"\"caf\xC3\xA9 \xFF\"", "s:\"caf\\xC3\\xA9 \\xFF\""},
        {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "s:\"\"\\/\\x08\\x0C\\x0A\\x0D\\x09\""},
        {"\"\\u00e9\\u20AC\"", "s:\"\\xC3\\xA9\\xE2\\x82\\xAC\""},
        {"\"\\ud83d\\ude00\"", "s:\"\\xF0\\x9F\\x98\\x80\""},
        {"\"\\uDBFF\\uDFFF\"", "s:\"\\xF4\\x8F\\xBF\\xBF\""},
        {"\"a\\u0000b\"", "s:\"a\\x00b\""},
        {"\v[\f1\r,\n2\t]\v", "[i:1,i:2]"},
        {"[[],{},[{}]]", "[[],{},[{}]]"},
        {"{\"k\":1,\"k\":2}", "{s:\"k\"=i:2}"},
        {"{\"a\":1,\"b\":2,\"a\":[3]}", "{s:\"a\"=[i:3],s:\"b\"=i:2}"},
        {"{ \"x\" : { \"y\" : null } }", "{s:\"x\"={s:\"y\"=null}}"},
        // Keys repeated across objects, with and without escapes.
        {"[{\"id\":1,\"n\\u0041\":2},{\"id\":3,\"nA\":4}]",
         "[{s:\"id\"=i:1,s:\"nA\"=i:2},{s:\"id\"=i:3,s:\"nA\"=i:4}]"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(decode(c.text), c.expected) << c.text;
    }
}

TEST_F(Json, DecodingFailuresNameTheByteAndTheReason) {
    struct Case {
        std::string text;
        const char *expected;
    };
    // A non-zero number that would round to zero is refused, like 1e-400 or 2.4e-324, which is
    // below half of the smallest double. Words must match in full: "tru" fails at its start, but
    // "truex" reads true first and then fails at the x.
    const Case cases[] = {
        {"", "ERROR: JSON error at byte 0: expected a JSON value"},
        {"   ", "ERROR: JSON error at byte 3: expected a JSON value"},
        {"01", "ERROR: JSON error at byte 0: leading zero in number"},
        {"[-01]", "ERROR: JSON error at byte 1: leading zero in number"},
        {"-", "ERROR: JSON error at byte 0: expected digit after '-' in number"},
        {"[-x]", "ERROR: JSON error at byte 1: expected digit after '-' in number"},
        {"1.", "ERROR: JSON error at byte 0: expected digit after decimal point"},
        {" 1.e5", "ERROR: JSON error at byte 1: expected digit after decimal point"},
        {"1e", "ERROR: JSON error at byte 0: expected exponent digits"},
        {"1E+", "ERROR: JSON error at byte 0: expected exponent digits"},
        {"[1e309]", "ERROR: JSON error at byte 1: number is outside the supported range"},
        {"-1e309", "ERROR: JSON error at byte 0: number is outside the supported range"},
        {"1e-400", "ERROR: JSON error at byte 0: number is outside the supported range"},
        {"2.4e-324", "ERROR: JSON error at byte 0: number is outside the supported range"},
        {"+1", "ERROR: JSON error at byte 0: expected a JSON value"},
        {".5", "ERROR: JSON error at byte 0: expected a JSON value"},
        {"[1,]", "ERROR: JSON error at byte 3: expected a JSON value"},
        {"[1 2]", "ERROR: JSON error at byte 3: expected ',' or ']' in array"},
        {"[1", "ERROR: JSON error at byte 2: expected ',' or ']' in array"},
        {"[", "ERROR: JSON error at byte 1: expected a JSON value"},
        {"[truex]", "ERROR: JSON error at byte 5: expected ',' or ']' in array"},
        {"{1:2}", "ERROR: JSON error at byte 1: expected string key in object"},
        {"{\"a\":1,}", "ERROR: JSON error at byte 7: expected string key in object"},
        {"{\"a\" 1}", "ERROR: JSON error at byte 5: expected ':' after object key"},
        {"{\"a\":1 \"b\":2}", "ERROR: JSON error at byte 7: expected ',' or '}' in object"},
        {"{\"a\":", "ERROR: JSON error at byte 5: expected a JSON value"},
        {"{\"a\":1} x", "ERROR: JSON error at byte 8: unexpected trailing content"},
        {"trueX", "ERROR: JSON error at byte 4: unexpected trailing content"},
        {"[] []", "ERROR: JSON error at byte 3: unexpected trailing content"},
        {"tru", "ERROR: JSON error at byte 0: expected a JSON value"},
        {"nul", "ERROR: JSON error at byte 0: expected a JSON value"},
        {"\"abc", "ERROR: JSON error at byte 4: unterminated string"},
        {"\"ab\\n", "ERROR: JSON error at byte 5: unterminated string"},
        {"\"a\x01\"", "ERROR: JSON error at byte 3: unescaped control character in string"},
        {"[\"\\n\n\"]", "ERROR: JSON error at byte 5: unescaped control character in string"},
        {"\"\\", "ERROR: JSON error at byte 2: unterminated escape sequence"},
        {"\"\\x\"", "ERROR: JSON error at byte 3: invalid escape sequence '\\x'"},
        {"\"ok\\U0041\"", "ERROR: JSON error at byte 5: invalid escape sequence '\\U'"},
        {"\"\\u12G4\"", "ERROR: JSON error at byte 5: invalid Unicode escape"},
        {"\"\\u12", "ERROR: JSON error at byte 5: invalid Unicode escape"},
        {"\"\\ud800x\"",
         "ERROR: JSON error at byte 7: high surrogate is not followed by a low surrogate"},
        {"\"\\ud800\\n\"",
         "ERROR: JSON error at byte 7: high surrogate is not followed by a low surrogate"},
        {"\"\\ud800\\u0041\"", "ERROR: JSON error at byte 13: invalid low surrogate"},
        {"\"\\ud800\\ud800\"", "ERROR: JSON error at byte 13: invalid low surrogate"},
        {"\"\\ud800\\uZZZZ\"", "ERROR: JSON error at byte 9: invalid Unicode escape"},
        {"\"\\udc00\"", "ERROR: JSON error at byte 7: unexpected low surrogate"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(decode(c.text), c.expected) << c.text;
    }
}

TEST_F(Json, DecodingNestsOneHundredTwentyEightLevels) {
    // The innermost array is empty here, so the picture is the brackets alone: 128 + 128 = 256
    // characters.
    EXPECT_EQ(decode(std::string(128, '[') + std::string(128, ']')).size(), 256u);
    // The offset counts from 0, so byte 128 is the 129th opening bracket, the first one past the
    // limit.
    EXPECT_EQ(decode(std::string(129, '[') + std::string(129, ']')),
              "ERROR: JSON error at byte 128: nesting exceeds 128 levels");

    // Objects and arrays count alike.
    std::string mixed;
    // Each pass opens one object and one array in six bytes, so 64 passes reach exactly 128 levels
    // and 384 bytes.
    for (int i = 0; i < 64; ++i) {
        mixed += "{\"k\":[";
    }
    // The extra object would be level 129 and is refused where it opens, so the missing closing
    // brackets do not matter. rfind with position 0 tests whether the result starts with the given
    // text.
    EXPECT_EQ(decode(mixed + "{}")
                  .rfind("ERROR: JSON error at byte " + std::to_string(mixed.size()) +
                             ": nesting exceeds 128 levels",
                         0),
              0u);
}

TEST_F(Json, FailedDecodingLeavesNoValueBehind) {
    // Taken before any decoding, so a value that a failed decoding forgets raises the counter
    // above this number.
    const uint64_t before = stats().live_values;
    // Each text breaks off after something has been built: finished items, open containers inside
    // each other, a key still waiting for its value, or a string cut short in the middle by a bad
    // escape.
    const char *texts[] = {
        "[1,\"two\",{\"k\":[3,4,\"five\"]},[6,7] x]",
        "{\"a\":{\"b\":{\"c\":[1,2,3]}},\"d\":\"e\",\"f\":}",
        "{\"a\":\"kept\" \"b\":1}",
        "[\"\\u0041\\u00e9\",\"\\ud800\"]",
        "[{\"key\":\"value\"}, {\"key\": 1e999}]",
    };
    for (const char *text : texts) {
        // Starts as INTEGER 3, so finding NULL afterwards shows that the decoder wrote to it. An
        // INTEGER owns nothing that the overwriting could lose.
        ov_value value = ov_value_integer(3);
        char *error = nullptr;
        EXPECT_FALSE(ov_json_decode_value(text, &value, &error)) << text;
        EXPECT_EQ(value.kind, OV_VALUE_NULL);
        EXPECT_NE(error, nullptr);
        std::free(error);
        // Compared after each text, so that a leak is reported with the text that caused it.
        EXPECT_EQ(stats().live_values, before) << text;
    }
}

// `count` copies of `item` in an array: texts that decode to many times their size.
std::string repeated_array(const std::string &item, int count) {
    // For example, "{}" with a count of 3 gives [{},{},{}], and a count of 0 would give [].
    std::string text = "[";
    for (int i = 0; i < count; ++i) {
        text += (i == 0 ? "" : ",") + item;
    }
    return text + "]";
}

// The message is compared with the end of the error, because an error about the text itself starts
// with a byte offset that the table leaves out.
struct bounded_case {
    const char *name;
    std::string text;
    ov_json_decode_limits limits;
    ov_json_decode_status status;
    const char *message;  // what the error ends with ("" on success)
};

// A decoding within bounds: the bound of the bytes built, and the texts that come nearest to
// ov_json_decoded_bound of their size, which must let them through. A refused decoding keeps no
// value, and says it was too large.
TEST_F(Json, DecodingStaysWithinItsBounds) {
    // The text is only 9001 bytes long (6000 for the braces, 2999 commas, 2 brackets), yet the
    // value it describes needs more than 100000.
    const std::string maps = repeated_array("{}", 3000);
    // The limit applies to the bytes of the decoded value. Running into it and being given
    // malformed text have different status codes, so a caller can tell the two apart without
    // reading the message.
    const std::vector<bounded_case> cases = {
        {"maps within a roomy bound", maps, {uint64_t{1} << 30}, OV_JSON_DECODE_OK, ""},
        {"maps past a small bound",
         maps,
         {100000},
         OV_JSON_DECODE_TOO_LARGE,
         "the decoded value is too large: it needs more than 100000 bytes"},
        {"a long string past its bound",
         "[\"" + std::string(5000, 'x') + "\"]",
         {4000},
         OV_JSON_DECODE_TOO_LARGE,
         "the decoded value is too large: it needs more than 4000 bytes"},
        {"invalid text within bounds",
         "[1,",
         {100000},
         OV_JSON_DECODE_INVALID,
         "expected a JSON value"},
    };
    const uint64_t before = stats().live_values;
    for (const bounded_case &c : cases) {
        ov_value value = ov_value_integer(3);
        char *error = nullptr;
        EXPECT_EQ(ov_json_decode_bounded(c.text.c_str(), &c.limits, &value, &error), c.status)
            << c.name;
        const std::string message = error != nullptr ? error : "";
        // The size is tested first because the subtraction would wrap for a message shorter than
        // the expected ending, and compare throws on a start past the end.
        EXPECT_EQ(message.size() >= std::strlen(c.message) &&
                      message.compare(message.size() - std::strlen(c.message), std::string::npos,
                                      c.message) == 0,
                  true)
            << c.name << ": " << message;
        // The accepted text in the table is an array; both kinds of refusal must leave NULL in
        // place of the INTEGER 3 set above.
        EXPECT_EQ(value.kind, c.status == OV_JSON_DECODE_OK ? OV_VALUE_ARRAY : OV_VALUE_NULL)
            << c.name;
        // Needed before the counter is compared, as a successful decoding leaves live values that
        // belong to this test.
        ov_value_release(&value);
        std::free(error);
        EXPECT_EQ(stats().live_values, before) << c.name;
    }
    // Items that take a few bytes of text but need a container, an entry or a node of their own
    // once decoded, which gives the highest ratio of built bytes to text bytes.
    for (const std::string &item :
         {std::string("{}"), std::string("[]"), std::string("{\"\":{}}"),
          std::string("{\"a\":[{}]}"), std::string("{\"a\":1}"), std::string("[[[[]]]]"),
          std::string("0"), std::string("\"\"")}) {
        // Each item is tried in a long array, where the cost per item dominates, and alone in a
        // small object, where fixed costs weigh most. With "{}" the second text is just eight
        // bytes: {"k":{}}.
        for (const std::string &text : {repeated_array(item, 4000), "{\"k\":" + item + "}"}) {
            // The limit is derived from the text size alone, so the bound has to cover the
            // costliest text of that length. If a container's memory layout grows, this is where a
            // bound that was not raised with it fails.
            const ov_json_decode_limits limits{ov_json_decoded_bound(text.size())};
            ov_value value;
            char *error = nullptr;
            EXPECT_EQ(ov_json_decode_bounded(text.c_str(), &limits, &value, &error),
                      OV_JSON_DECODE_OK)
                << text.substr(0, 40) << ": " << (error != nullptr ? error : "");
            ov_value_release(&value);
            std::free(error);
        }
    }
}

TEST_F(Json, DecodeOutPointersAreOptional) {
    const uint64_t before = stats().live_values;
    // Nobody receives the array and its string, so the decoder has to release them itself; the
    // counter below confirms it.
    EXPECT_TRUE(ov_json_decode_value("[\"kept nowhere\"]", nullptr, nullptr));
    EXPECT_FALSE(ov_json_decode_value("[", nullptr, nullptr));
    EXPECT_EQ(stats().live_values, before);

    ov_value value;
    char *error = nullptr;
    // A null text gives the same error as an empty one instead of being read.
    EXPECT_FALSE(ov_json_decode_value(nullptr, &value, &error));
    EXPECT_STREQ(error, "JSON error at byte 0: expected a JSON value");
    std::free(error);
}

TEST_F(Json, RoundTripsKeepValuesAndKinds) {
    // Holds all 256 byte values, zero included, so it has to be passed on with its size; as a C
    // string it would end at once.
    std::string every_byte;
    for (int c = 0; c < 256; ++c) {
        every_byte += static_cast<char>(c);
    }
    // The numbers have a fraction or an exponent in their written form. A NUMBER such as 2.0 would
    // be written as 2 and come back as an INTEGER, which the kind comparison below would report.
    ov_value original = map_of({
        {ov_value_string("integers"),
         array_of({ov_value_integer(0), ov_value_integer(-1),
                   ov_value_integer(std::numeric_limits<int64_t>::max()),
                   ov_value_integer(std::numeric_limits<int64_t>::min())})},
        {ov_value_string("numbers"),
         array_of({ov_value_number(0.1), ov_value_number(-2.5), ov_value_number(1e300),
                   ov_value_number(5e-324), ov_value_number(-1.7976931348623157e308),
                   ov_value_number(3.141592653589793)})},
        {ov_value_string("bytes"), ov_value_string_n(every_byte.data(), every_byte.size())},
        {ov_value_string("logic"), array_of({ov_value_logical(1), ov_value_logical(0)})},
        {ov_value_string("nothing"), ov_value_null()},
        // Equality looks 64 levels deep; deeper it compares node identities.
        {ov_value_string("nested"), nested_arrays(60)},
    });
    char *text = nullptr;
    ASSERT_TRUE(ov_json_encode_value(&original, &text, nullptr));
    ov_value decoded;
    char *error = nullptr;
    ASSERT_TRUE(ov_json_decode_value(text, &decoded, &error)) << error;
    EXPECT_TRUE(ov_value_equal(&original, &decoded));

    // Equality lets INTEGER 1 stand for NUMBER 1.0; the kinds themselves must survive too.
    EXPECT_EQ(describe(decoded), describe(original));
    std::free(text);
    ov_value_release(&original);
    ov_value_release(&decoded);
}

// DECIMAL, DATE and DATETIME have no JSON form to return to, so the result follows the written
// text: 12.25 comes back as a NUMBER, -7 as an INTEGER and both dates as STRING. These values are
// therefore kept out of the round-trip test.
TEST_F(Json, KindsWithoutJsonCounterpartsComeBackAsTheirText) {
    ov_value original = array_of({decimal("12.25"), decimal("-7"), ov_value_date("2024-01-31"),
                                  ov_value_datetime("2024-01-31T08:00:00")});
    char *text = nullptr;
    ASSERT_TRUE(ov_json_encode_value(&original, &text, nullptr));
    EXPECT_STREQ(text, "[12.25,-7,\"2024-01-31\",\"2024-01-31T08:00:00\"]");
    // decode releases the value it builds, while the encoded text still belongs to this test and
    // is freed below.
    EXPECT_EQ(decode(text), "[n:12.25,i:-7,s:\"2024-01-31\",s:\"2024-01-31T08:00:00\"]");
    std::free(text);
    ov_value_release(&original);
}

}  // namespace
