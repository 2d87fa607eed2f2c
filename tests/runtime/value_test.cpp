// Values: constructors, equality, length, the text form, error values and cells.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/decimal.h"
#include "runtime/value.h"
#include "support/capture_stream.h"
#include "support/child_guard.h"
#include "support/entered_runtime.h"

namespace {

// Owns one reference for the length of a test statement.
struct Held {
    // Takes over the caller's reference without adding one, so the argument must be an owned
    // value. Copying is deleted because two holders would release the same reference twice.
    explicit Held(ov_value v) : value(v) {}
    ~Held() { ov_value_release(&value); }
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;
    ov_value value;
};

// A text that does not parse is recorded as a failure with that text, but the test goes on with
// whatever value came back.
ov_value decimal(const char *text) {
    bool ok = false;
    ov_value value = ov_value_decimal(text, &ok);
    EXPECT_TRUE(ok) << text;
    return value;
}

// The text form belongs to the caller, so it is copied and then given back through
// ov_value_string_free. The copy ends at the first NUL.
std::string text_of(const ov_value &value) {
    char *text = ov_value_to_string(&value);
    std::string result = text;
    ov_value_string_free(text);
    return result;
}

// The array takes over the reference of each item, so nothing is released here. A caller that
// wants to keep an item passes ov_value_copy of it.
ov_value array_of(std::initializer_list<ov_value> items) {
    ov_value array = ov_value_array();
    for (ov_value item : items) {
        EXPECT_TRUE(ov_array_append(&array, item));
    }
    return array;
}

// Keys and values are handed over to the map in the same way as the items of array_of.
ov_value map_of(std::initializer_list<std::pair<ov_value, ov_value>> entries) {
    ov_value map = ov_value_map();
    for (const auto &entry : entries) {
        EXPECT_TRUE(ov_map_set(&map, entry.first, entry.second));
    }
    return map;
}

// Only the pointer to the source name is stored, so the name must outlive the location; the tests
// pass literals.
ov_source_location here(const char *source, int32_t line, int32_t column) {
    ov_source_location location{};
    location.source_name = source;
    location.line = line;
    location.column = column;
    return location;
}

// Builds from the inside out: two levels give [[7]], and zero levels give the bare INTEGER 7. Each
// new array takes over the one before, so the caller releases only the outermost.
ov_value nest_arrays(int levels) {
    ov_value inner = ov_value_integer(7);
    for (int i = 0; i < levels; ++i) {
        ov_value outer = ov_value_array();
        EXPECT_TRUE(ov_array_append(&outer, inner));
        inner = outer;
    }
    return inner;
}

using ValueTest = EnteredRuntime;

TEST_F(ValueTest, KindNamesAndStatusNames) {
    EXPECT_STREQ(ov_value_kind_name(OV_VALUE_NULL), "NULL");
    EXPECT_STREQ(ov_value_kind_name(OV_VALUE_NATIVE_RESOURCE), "NATIVE_RESOURCE");
    EXPECT_STREQ(ov_value_kind_name(OV_VALUE_ERROR), "ERROR");
    // A number outside the known kinds still gets a printable name, not a null pointer.
    EXPECT_STREQ(ov_value_kind_name(14), "<INVALID>");
    EXPECT_STREQ(ov_runtime_status_name(OV_STATUS_INTERNAL_ERROR), "INTERNAL_ERROR");
    EXPECT_STREQ(ov_runtime_status_name(static_cast<ov_status>(10)), "UNKNOWN_STATUS");
    // Pins the size, so that a field which makes every value larger is noticed here.
    EXPECT_EQ(sizeof(ov_value), 16u);
}

TEST_F(ValueTest, StringConstructorsCopyBytesAndToleratesNull) {
    Held from_null(ov_value_string(nullptr));
    // With a null source the length of 5 is ignored and the text is empty.
    Held from_null_n(ov_value_string_n(nullptr, 5));
    Held with_nul(ov_value_string_n("a\0b", 3));
    // A date keeps its text as given: 30 February does not exist, yet it is accepted and reads
    // back unchanged.
    Held date(ov_value_date("2024-02-30"));
    EXPECT_EQ(ov_value_string_length(&from_null.value), 0u);
    EXPECT_STREQ(ov_value_string_data(&from_null_n.value), "");
    EXPECT_EQ(ov_value_string_length(&with_nul.value), 3u);
    // Compares four bytes of a three-byte text, so the terminator after the inner NUL is checked
    // too.
    EXPECT_EQ(std::memcmp(ov_value_string_data(&with_nul.value), "a\0b", 4), 0);
    EXPECT_EQ(date.value.kind, OV_VALUE_DATE);
    EXPECT_STREQ(ov_value_string_data(&date.value), "2024-02-30");
    EXPECT_EQ(ov_value_runtime(&date.value), runtime_);
    EXPECT_NE(ov_value_object_id(&date.value), ov_value_object_id(&with_nul.value));
    ov_value integer = ov_value_integer(5);
    // An INTEGER is held inline and has no node, hence the id 0 and, below, no string data.
    EXPECT_EQ(ov_value_object_id(&integer), 0u);
    EXPECT_EQ(ov_value_string_data(&integer), nullptr);
    // Every length a text is copied by in its own way, its bytes (NUL among them) read from a
    // source of exactly that length, so that a copy reading or writing past it is reported.
    for (uint64_t length = 0; length <= 200; ++length) {
        std::vector<char> source(length);
        for (uint64_t i = 0; i < length; ++i) {
            // The pattern depends on both position and length, so shifted or stale bytes show up.
            // It also produces NULs: at length 200, byte 8 is 8 * 7 + 200 = 256, which is stored
            // as 0.
            source[i] = static_cast<char>(i * 7 + length);
        }
        // An empty vector may give a null pointer, which would test the null source again instead
        // of an empty text.
        Held text(ov_value_string_n(length != 0 ? source.data() : "", length));
        ASSERT_EQ(ov_value_string_length(&text.value), length);
        const char *data = ov_value_string_data(&text.value);
        EXPECT_TRUE(length == 0 || std::memcmp(data, source.data(), length) == 0) << length;
        EXPECT_EQ(data[length], '\0') << length;
    }
}

TEST_F(ValueTest, ReleaseClearsTheSlotAndTwiceIsHarmless) {
    ov_value value = ov_value_string("x");
    ov_value copy = ov_value_copy(value);
    // A copy shares the node and raises its count; the bytes are not duplicated.
    EXPECT_EQ(value.as.node->reference_count, 2u);
    ov_value_release(&copy);
    EXPECT_EQ(copy.kind, OV_VALUE_NULL);
    // The first release left a NULL in the slot, so the second finds nothing to give up. Were the
    // node still there, this would take the reference that `value` holds, and the count of live
    // values would drop to 0.
    ov_value_release(&copy);
    EXPECT_EQ(stats().live_values, 1u);
    ov_value_release(&value);
    ov_value_release(&value);
    ov_value_release(nullptr);
    EXPECT_EQ(stats().live_values, 0u);
    // A STRING without a node must pass through copy and release without being dereferenced.
    ov_value missing{OV_VALUE_STRING, {}};
    EXPECT_EQ(ov_value_copy(missing).as.node, nullptr);
    ov_value_release(&missing);
}

// Holds functions that make the values, not the values themselves, so each pair is created when
// its row runs and the table owns no references that would need releasing.
struct EqualityCase {
    const char *name;
    std::function<ov_value()> a;
    std::function<ov_value()> b;
    bool equal;
};

// Equality is not transitive across the numeric kinds: INTEGER 3 equals both NUMBER 3.0 and
// DECIMAL 3, while NUMBER 3.0 and DECIMAL 3 differ. A LOGICAL counts by its low byte alone, so
// 0x100 equals 0 and 0x101 equals 1.
TEST_F(ValueTest, EqualityTable) {
    // 2^63 is exact as a double but one more than the largest int64, so it must not be converted
    // to an integer for the comparison, while -2^63 fits. In the other direction, 2^60+1 rounds to
    // 2^60 as a double, so comparing as doubles would wrongly find those two equal.
    const double two63 = 9223372036854775808.0;
    const std::vector<EqualityCase> cases = {
        {"int=int", [] { return ov_value_integer(3); }, [] { return ov_value_integer(3); }, true},
        {"int=number", [] { return ov_value_integer(3); }, [] { return ov_value_number(3.0); },
         true},
        {"number=int", [] { return ov_value_number(3.0); }, [] { return ov_value_integer(3); },
         true},
        {"int=number fraction", [] { return ov_value_integer(3); },
         [] { return ov_value_number(3.5); }, false},
        {"int=decimal", [] { return ov_value_integer(3); }, [] { return decimal("3.000"); }, true},
        {"decimal=int", [] { return decimal("3"); }, [] { return ov_value_integer(3); }, true},
        {"decimal=decimal", [] { return decimal("1.50"); }, [] { return decimal("1.5"); }, true},
        {"number!=decimal", [] { return ov_value_number(3.0); }, [] { return decimal("3"); },
         false},
        {"decimal!=number", [] { return decimal("3"); }, [] { return ov_value_number(3.0); },
         false},
        {"2^63 no int", [=] { return ov_value_number(two63); },
         [] { return ov_value_integer(std::numeric_limits<int64_t>::max()); }, false},
        {"-2^63 is int", [=] { return ov_value_number(-two63); },
         [] { return ov_value_integer(std::numeric_limits<int64_t>::min()); }, true},
        {"2^60+1 vs double", [] { return ov_value_integer((int64_t{1} << 60) + 1); },
         [] { return ov_value_number(std::ldexp(1.0, 60)); }, false},
        {"nan", [] { return ov_value_number(NAN); }, [] { return ov_value_number(NAN); }, false},
        {"nan int", [] { return ov_value_number(NAN); }, [] { return ov_value_integer(0); }, false},
        {"zero signs", [] { return ov_value_number(-0.0); }, [] { return ov_value_number(0.0); },
         true},
        {"-0 int", [] { return ov_value_number(-0.0); }, [] { return ov_value_integer(0); }, true},
        {"null", [] { return ov_value_null(); }, [] { return ov_value_null(); }, true},
        {"null!=0", [] { return ov_value_null(); }, [] { return ov_value_integer(0); }, false},
        {"logical low byte", [] { return ov_value_logical(0x100); },
         [] { return ov_value_logical(0); }, true},
        {"logical", [] { return ov_value_logical(1); }, [] { return ov_value_logical(0x101); },
         true},
        {"string bytes", [] { return ov_value_string_n("a\0b", 3); },
         [] { return ov_value_string_n("a\0c", 3); }, false},
        {"string case", [] { return ov_value_string("A"); }, [] { return ov_value_string("a"); },
         false},
        {"string!=date", [] { return ov_value_string("x"); }, [] { return ov_value_date("x"); },
         false},
        {"arrays in order",
         [] {
             return array_of({ov_value_integer(1), ov_value_string("b")});
         },
         [] {
             // The NUMBER 1.0 stands against the INTEGER 1, so elements follow the same numeric
             // rule as values on their own.
             return array_of({ov_value_number(1.0), ov_value_string("b")});
         },
         true},
        {"arrays reordered",
         [] {
             return array_of({ov_value_integer(1), ov_value_integer(2)});
         },
         [] {
             return array_of({ov_value_integer(2), ov_value_integer(1)});
         },
         false},
        {"maps reordered",
         [] {
             return map_of({{ov_value_string("a"), ov_value_integer(1)},
                            {ov_value_string("b"), ov_value_integer(2)}});
         },
         [] {
             // The members go in the other way round and one value changes its numeric kind;
             // neither makes the maps differ.
             return map_of({{ov_value_string("b"), ov_value_number(2.0)},
                            {ov_value_string("a"), ov_value_integer(1)}});
         },
         true},
        {"maps value differs",
         [] {
             return map_of({{ov_value_string("a"), ov_value_integer(1)}});
         },
         [] {
             return map_of({{ov_value_string("a"), ov_value_integer(2)}});
         },
         false},
        {"errors by code and message",
         [] {
             ov_source_location at = here("a.zr", 1, 1);
             return ov_value_error("E1", &at, "boom");
         },
         [] {
             // Name, line and column all differ from the first error, so the location must stay
             // out of the comparison.
             ov_source_location at = here("b.zr", 9, 9);
             return ov_value_error("E1", &at, "boom");
         },
         true},
        {"objects by identity", [] { return ov_value_object(nullptr); },
         [] { return ov_value_object(nullptr); }, false},
    };
    for (const EqualityCase &c : cases) {
        Held a(c.a());
        Held b(c.b());
        EXPECT_EQ(ov_value_equal(&a.value, &b.value), c.equal) << c.name;
        // The swapped call catches a rule that handles a pair of kinds in one order only.
        EXPECT_EQ(ov_value_equal(&b.value, &a.value), c.equal) << c.name << " (swapped)";
    }
    Held object(ov_value_object(nullptr));
    // The same node equals itself, whereas the two separately made objects in the table do not.
    EXPECT_TRUE(ov_value_equal(&object.value, &object.value));
    EXPECT_TRUE(ov_value_equal(nullptr, nullptr));
    EXPECT_FALSE(ov_value_equal(&object.value, nullptr));
    // An unknown kind is unequal even to itself, so passing the same address twice must not be
    // taken as a shortcut to true.
    ov_value invalid{static_cast<ov_value_kind>(14), {}};
    EXPECT_FALSE(ov_value_equal(&invalid, &invalid));
}

TEST_F(ValueTest, EqualityPastTheDepthLimitIsIdentityOfKindAndPayload) {
    // 70 levels: the elements at depth 65 and below are compared by identity, so two equal but
    // distinct deep arrays differ while one array equals itself.
    Held a(nest_arrays(70));
    Held b(nest_arrays(70));
    EXPECT_FALSE(ov_value_equal(&a.value, &b.value));
    EXPECT_TRUE(ov_value_equal(&a.value, &a.value));
    // At depth 65 inline values compare by kind and payload: the INTEGER 0 must not pass for
    // a NULL although both payload words are 0, while two INTEGER 0s stay equal.
    auto wrap65 = [](ov_value inner) {
        // With the outermost array at depth 0, 65 wraps put the inner value at depth 65, the first
        // one past the limit.
        for (int i = 0; i < 65; ++i) {
            ov_value outer = ov_value_array();
            EXPECT_TRUE(ov_array_append(&outer, inner));
            inner = outer;
        }
        return inner;
    };
    Held deep_int(wrap65(ov_value_integer(0)));
    Held deep_int2(wrap65(ov_value_integer(0)));
    Held deep_null(wrap65(ov_value_null()));
    EXPECT_TRUE(ov_value_equal(&deep_int.value, &deep_int2.value));
    EXPECT_FALSE(ov_value_equal(&deep_int.value, &deep_null.value));
}

// `a = [a, a]` (or a MAP of two members holding the one before) built 60 times holds 2^60 paths
// through 61 nodes: equality and MAP keys must see the sharing. Each row runs in a child that an
// alarm ends, so a walk of every path fails the row instead of hanging the run.
ov_value shared_arrays(int levels, ov_value seed) {
    ov_value a = seed;
    for (int i = 0; i < levels; ++i) {
        // Both items are references to one node, so each level adds one node and doubles the
        // paths. Once the old reference is released, only the new array keeps that node alive.
        ov_value next = array_of({ov_value_copy(a), ov_value_copy(a)});
        ov_value_release(&a);
        a = next;
    }
    return a;
}

// The innermost map is empty; each level stores the map before it under both "x" and "y".
ov_value shared_maps(int levels) {
    ov_value m = ov_value_map();
    for (int i = 0; i < levels; ++i) {
        ov_value next = map_of(
            {{ov_value_string("x"), ov_value_copy(m)}, {ov_value_string("y"), ov_value_copy(m)}});
        ov_value_release(&m);
        m = next;
    }
    return m;
}

// The two halves of a shared ARRAY (both the one node below it).
ov_value half_of(const ov_value &shared) {
    // ov_array_item lends a pointer into the array, so the copy gives the caller a reference of
    // its own.
    return ov_value_copy(*ov_array_item(&shared, 0));
}

// A check returns its verdict instead of asserting, because it runs in the child and the parent
// compares only the "yes" or "no" that comes back.
struct SharedCase {
    const char *name;
    std::function<bool()> check;
};

TEST_F(ValueTest, SharedStructureComparesInTimeOfItsNodes) {
    Held a(shared_arrays(60, ov_value_array()));
    Held m(shared_maps(60));
    const std::vector<SharedCase> cases = {
        {"an ARRAY equals itself", [&] { return ov_value_equal(&a.value, &a.value); }},
        {"a MAP equals itself", [&] { return ov_value_equal(&m.value, &m.value); }},
        {"an ARRAY of the same halves, built apart",
         [&] {
             // Only the top node is new; both of its items are the very node that `a` holds twice.
             // Comparison must therefore succeed from the shared nodes below, in either direction.
             Held again(array_of({half_of(a.value), half_of(a.value)}));
             return ov_value_equal(&a.value, &again.value) &&
                    ov_value_equal(&again.value, &a.value);
         }},
        {"a MAP of the same members, built apart",
         [&] {
             const ov_value *half = ov_map_entry_item(&m.value, 0) != nullptr
                                        ? &ov_map_entry_item(&m.value, 0)->value
                                        : nullptr;
             // The members are added as "y" then "x", the reverse of shared_maps, so they must be
             // matched by key and not by position.
             Held again(map_of({{ov_value_string("y"), ov_value_copy(*half)},
                                {ov_value_string("x"), ov_value_copy(*half)}}));
             return ov_value_equal(&m.value, &again.value);
         }},
        {"an ARRAY whose last leaf differs is unequal",
         [&] {
             // This is [[1], [1]]. The first half of `mixed` is the node from `a`, so the
             // difference can only come from the second: two levels into it, an array of two items
             // meets one of a single item.
             Held other(shared_arrays(1, array_of({ov_value_integer(1)})));
             Held mixed(array_of({half_of(a.value), ov_value_copy(other.value)}));
             return !ov_value_equal(&a.value, &mixed.value);
         }},
        {"a MAP keyed by the ARRAY finds it, and an equal ARRAY built apart",
         [&] {
             bool found = true;
             for (int fill : {0, 40}) {  // a linear MAP and an indexed one
                 Held map(ov_value_map());
                 for (int i = 0; i < fill; ++i) {
                     found = found && ov_map_set(&map.value, ov_value_integer(i), ov_value_null());
                 }
                 found =
                     found && ov_map_set(&map.value, ov_value_copy(a.value), ov_value_integer(7));
                 // An equal key built from another top node must lead to the same entry, so in an
                 // indexed map its hash has to agree with that of the stored key.
                 Held again(array_of({half_of(a.value), half_of(a.value)}));
                 const ov_value *by_node = ov_map_get(&map.value, &a.value);
                 const ov_value *by_content = ov_map_get(&map.value, &again.value);
                 // Both lookups must return the same slot, and its 7 is read before the last set
                 // changes it to 8. That set must replace the entry, not add one: the count stays
                 // at 1 for the linear map and 41 for the indexed one.
                 found = found && by_node != nullptr && by_node->as.integer == 7 &&
                         by_content == by_node &&
                         ov_map_set(&map.value, ov_value_copy(again.value), ov_value_integer(8)) &&
                         ov_map_count(&map.value) == static_cast<uint64_t>(fill) + 1;
             }
             return found;
         }},
        {"an ARRAY holding a NaN equals itself, not an equal one",
         [&] {
             // NaN is unequal to NaN, so two such arrays differ item by item; an array equals
             // itself because its node is the same.
             Held nan(array_of({ov_value_number(std::nan(""))}));
             Held other(array_of({ov_value_number(std::nan(""))}));
             return ov_value_equal(&nan.value, &nan.value) &&
                    !ov_value_equal(&nan.value, &other.value);
         }},
    };
    for (const SharedCase &c : cases) {
        EXPECT_EQ(run_in_child(20, [&] { return std::string(c.check() ? "yes" : "no"); }), "yes")
            << c.name;
    }
}

TEST_F(ValueTest, LengthCountsCodePoints) {
    Held word(ov_value_string("h\xC3\xA9llo"));  // five letters, six bytes
    Held array(array_of({ov_value_integer(1), ov_value_integer(2)}));
    bool ok = false;
    // The length of a text counts code points, so the two bytes C3 A9 count once;
    // ov_value_string_length counts bytes.
    EXPECT_EQ(ov_value_length(&word.value, &ok), 5u);
    EXPECT_TRUE(ok);
    EXPECT_EQ(ov_value_string_length(&word.value), 6u);
    EXPECT_EQ(ov_value_length(&array.value, &ok), 2u);
    EXPECT_TRUE(ok);
    ov_value null = ov_value_null();
    // A NULL has no length at all; `ok` tells this 0 apart from the length of something empty.
    EXPECT_EQ(ov_value_length(&null, &ok), 0u);
    EXPECT_FALSE(ok);
    // A MAP without a node counts as an empty map, so its length is valid and `ok` is true.
    ov_value missing{OV_VALUE_MAP, {}};
    EXPECT_EQ(ov_value_length(&missing, &ok), 0u);
    EXPECT_TRUE(ok);
    // `ok` is still true from the call before, so the false expected next must have been written
    // by this one.
    EXPECT_EQ(ov_value_length(nullptr, &ok), 0u);
    EXPECT_FALSE(ok);
}

// A NUMBER prints with at most 15 significant digits, which is why 0.1 + 0.2 reads "0.3" and
// 123456789012345678 is rounded to 1.23456789012346e+17. A DECIMAL loses its trailing zeros, and
// negative zero loses its sign.
TEST_F(ValueTest, TextFormTable) {
    const std::vector<std::pair<std::function<ov_value()>, std::string>> cases = {
        {[] { return ov_value_null(); }, "NULL"},
        {[] { return ov_value_logical(1); }, ".T."},
        {[] { return ov_value_logical(0x100); }, ".F."},
        {[] { return ov_value_integer(std::numeric_limits<int64_t>::min()); },
         "-9223372036854775808"},
        {[] { return ov_value_number(-0.0); }, "0"},
        {[] { return ov_value_number(1e300); }, "1e+300"},
        {[] { return ov_value_number(0.1 + 0.2); }, "0.3"},
        {[] { return ov_value_number(NAN); }, "NaN"},
        {[] { return ov_value_number(-INFINITY); }, "-Infinity"},
        {[] { return ov_value_number(INFINITY); }, "Infinity"},
        {[] { return decimal("-0.050"); }, "-0.05"},
        {[] { return ov_value_string("plain \"text\""); }, "plain \"text\""},
        {[] {
             // A text on its own prints bare, but within an array or map it is quoted and its
             // quotes are escaped. A date stays bare in both places.
             return array_of({ov_value_string("a\"b"), ov_value_date("2024-01-01")});
         },
         "[\"a\\\"b\", 2024-01-01]"},
        {[] {
             return map_of({{ov_value_string("k"), ov_value_integer(1)}});
         },
         "{\"k\": 1}"},
        {[] {
             return array_of({ov_value_string_n("\t\n\r\\\x01\x7f\xc3\xa9", 8), ov_value_null()});
         },
         "[\"\\t\\n\\r\\\\\\u0001\x7f\xc3\xa9\", NULL]"},
        {[] { return ov_value_codeblock_ir(3, nullptr, nullptr, 0); }, "<codeblock>"},
        {[] { return ov_value_object(nullptr); }, "<Object object>"},
        {[] {
             ov_source_location at = here("m.zr", 1, 1);
             // A null code and a null message each get a default, and the location does not appear
             // in the text form.
             return ov_value_error(nullptr, &at, nullptr);
         },
         "OVR3000: runtime error"},
        {[] { return ov_value_number(123456789012345678.0); }, "1.23456789012346e+17"},
    };
    for (const auto &c : cases) {
        Held value(c.first());
        EXPECT_EQ(text_of(value.value), c.second);
    }
    ov_value invalid{static_cast<ov_value_kind>(99), {}};
    EXPECT_EQ(text_of(invalid), "<invalid-value>");
    // A null pointer also yields an allocated text, which has to be freed like the others.
    char *null_text = ov_value_to_string(nullptr);
    EXPECT_STREQ(null_text, "NULL");
    ov_value_string_free(null_text);
}

TEST_F(ValueTest, TextFormStopsAtTheDepthLimit) {
    // The arrays at depths 0 to 64 print their brackets, 65 pairs in all. The 66th array, at depth
    // 65, is replaced by the marker, so the 7 inside it does not appear.
    Held deep(nest_arrays(66));
    const std::string text = text_of(deep.value);
    EXPECT_EQ(text, std::string(65, '[') + "<depth-limit>" + std::string(65, ']'));
    // A self-containing array prints as far as the limit instead of looping.
    ov_value self = ov_value_array();
    // The array now holds a reference to itself, so releasing `self` alone would not bring its
    // count to zero.
    ASSERT_TRUE(ov_array_append(&self, ov_value_copy(self)));
    EXPECT_NE(text_of(self).find("<depth-limit>"), std::string::npos);
    ov_value inner;
    // Removing the item breaks the cycle and hands its reference to `inner`; after both releases
    // the runtime can be destroyed without a leak.
    ASSERT_TRUE(ov_array_remove(&self, 0, &inner));
    ov_value_release(&inner);
    ov_value_release(&self);
}

TEST_F(ValueTest, ErrorValuesCutTheirCodeAndPrintTheirFrames) {
    ov_source_location at = here("main.zr", 2, 5);
    // The code has 17 characters, of which the node keeps the first 15.
    Held error(ov_value_error("OVR30011234567890", &at, "division by zero"));
    ov_error_node *node = ov_value_as_error(&error.value);
    ASSERT_NE(node, nullptr);
    EXPECT_STREQ(node->code, "OVR300112345678");
    ov_source_location inner = here("lib.zr", 10, 3);
    ov_runtime_error_add_frame(node, "Divide", &inner);
    // A frame without name or location is still counted and prints as "<routine> (<source>:0:0)".
    // Frames print in the order they were added.
    ov_runtime_error_add_frame(node, nullptr, nullptr);
    ASSERT_EQ(node->frame_count, 2u);
    const std::string printed =
        capture_stream([&](FILE *stream) { ov_runtime_error_print(node, nullptr, stream); });
    EXPECT_EQ(printed,
              "main.zr:2:5: error OVR300112345678: division by zero\n"
              "Call stack:\n"
              "  at Divide (lib.zr:10:3)\n"
              "  at <routine> (<source>:0:0)\n");
    // The location's source name is the node's own copy.
    EXPECT_NE(node->location.source_name, at.source_name);
    // The zeroed location has a null source name, which the node replaces by "<source>". An empty
    // code gets the same default as a null one.
    ov_source_location nameless{};
    Held anonymous(ov_value_error("", &nameless, "m"));
    EXPECT_STREQ(ov_value_as_error(&anonymous.value)->location.source_name, "<source>");
    EXPECT_STREQ(ov_value_as_error(&anonymous.value)->code, "OVR3000");
    const std::string bare = capture_stream([&](FILE *stream) {
        ov_runtime_error_print(ov_value_as_error(&anonymous.value), nullptr, stream);
    });
    // Without frames, the heading of the call stack is left out as well.
    EXPECT_EQ(bare.find("Call stack"), std::string::npos);
    // Checks only that a null error is tolerated; what is printed is not examined.
    ov_runtime_error_print(nullptr, nullptr, stdout);
}

TEST_F(ValueTest, CodeBlocksRefuseIncompleteCapturesAndHoldTheirCells) {
    // The cell takes over the text, which therefore counts as a live value until the cell goes.
    ov_runtime_cell *cell = ov_runtime_cell_new(0, ov_value_string("captured"));
    const uint64_t values_before = stats().live_values;
    // The first capture is complete and the second has no cell, so the refusal comes with a usable
    // cell already in the list. It must not keep a reference to that cell; the count of 3 further
    // down would otherwise be 4.
    ov_codeblock_capture_source broken[2] = {{"a", cell}, {"b", nullptr}};
    ov_value refused = ov_value_codeblock_ir(0, nullptr, broken, 2);
    EXPECT_EQ(refused.kind, OV_VALUE_NULL);
    // A count of 1 without a list is refused in the same way.
    EXPECT_EQ(ov_value_codeblock_ir(0, nullptr, nullptr, 1).kind, OV_VALUE_NULL);
    EXPECT_EQ(stats().live_values, values_before);

    // One cell is captured twice, and each capture holds its own reference: 1 from the test + 2
    // from the block = 3. The null name is stored as an empty text.
    ov_codeblock_capture_source captures[2] = {{"a", cell}, {nullptr, cell}};
    ov_value block = ov_value_codeblock_vm(0x1122, 0x3344, 7, nullptr, captures, 2);
    ov_codeblock_node *node = ov_value_as_codeblock(&block);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->variant, OV_CODEBLOCK_VM);
    EXPECT_EQ(node->module_id_high, 0x1122u);
    EXPECT_EQ(node->module_id_low, 0x3344u);
    EXPECT_EQ(node->function_index, 7);
    EXPECT_STREQ(node->captures[1].name, "");
    EXPECT_EQ(cell->header.reference_count, 3u);
    // The test gives up its reference, and the two held by the block keep the cell alive.
    ov_runtime_cell_release(cell);
    EXPECT_EQ(stats().live_cells, 1u);
    // Freeing the block frees the cell, and the cell frees its text, so both counters return to 0.
    ov_value_release(&block);
    EXPECT_EQ(stats().live_cells, 0u);
    EXPECT_EQ(stats().live_values, 0u);

    Held ast_block(ov_value_codeblock(nullptr, nullptr, nullptr, 0));
    // This constructor takes no function index, and -1 marks its absence, since 0 is a valid
    // index.
    EXPECT_EQ(ov_value_as_codeblock(&ast_block.value)->function_index, -1);
}

TEST_F(ValueTest, ObjectsCarryTheirModuleIdentity) {
    Held object(ov_value_object_vm(nullptr, 0xAAu, 0xBBu));
    ov_object_node *node = ov_value_as_object(&object.value);
    ASSERT_NE(node, nullptr);
    // A null class name reads as "Object".
    EXPECT_STREQ(ov_object_node_class_name(node), "Object");
    EXPECT_EQ(ov_object_module_id_high(node), 0xAAu);
    EXPECT_EQ(ov_object_module_id_low(node), 0xBBu);
    // One origin per module, whichever object asks.
    Held other(ov_value_object_vm(nullptr, 0xAAu, 0xBBu));
    // Origins are interned, so equal identities give the same pointer and can be compared by
    // address.
    EXPECT_EQ(ov_object_node_origin(ov_value_as_object(&other.value)), ov_object_node_origin(node));
    EXPECT_EQ(ov_object_origin_intern(0xAAu, 0xBBu, nullptr), ov_object_node_origin(node));
    // The class name is part of the identity: the same module with "Named" has another origin.
    EXPECT_NE(ov_object_origin_intern(0xAAu, 0xBBu, "Named"), ov_object_node_origin(node));
    // With both ids zero and no name there is nothing to record, so the origin is null; an object
    // made that way has none either.
    EXPECT_EQ(ov_object_origin_intern(0, 0, nullptr), nullptr);
    Held plain(ov_value_object_vm(nullptr, 0, 0));
    EXPECT_EQ(ov_object_node_origin(ov_value_as_object(&plain.value)), nullptr);
    EXPECT_EQ(ov_value_as_object(nullptr), nullptr);
    // Asking for a node of another kind gives null instead of a wrongly typed pointer.
    EXPECT_EQ(ov_value_as_error(&object.value), nullptr);
}

TEST_F(ValueTest, AllocateInternalGivesATrackedZeroedNode) {
    // The size is that of the whole decimal node, not just its header, and the node records it.
    // Since its digits are null, the release at the end must cope with a DECIMAL that has none.
    Held value(ov_value_object_allocate_internal(sizeof(ov_decimal_node), OV_VALUE_DECIMAL));
    EXPECT_EQ(value.value.kind, OV_VALUE_DECIMAL);
    const auto *node = reinterpret_cast<const ov_decimal_node *>(value.value.as.node);
    EXPECT_EQ(node->digits, nullptr);
    EXPECT_EQ(node->base.header.node_bytes, sizeof(ov_decimal_node));
    EXPECT_EQ(stats().live_values, 1u);
}

TEST_F(ValueTest, TextBufferGrowsByDoubling) {
    ov_text_buffer buffer{};
    text_buffer_append_n(&buffer, "abc", 3);
    // The first append allocates 64 bytes, although three bytes and a terminator would need only
    // four.
    EXPECT_EQ(buffer.capacity, 64u);
    std::string big(200, 'x');
    ov_text_buffer_append(&buffer, big.c_str());
    EXPECT_EQ(buffer.length, 203u);
    // 3 + 200 = 203 bytes do not fit in 64 or 128, so the doubling stops at 256.
    EXPECT_EQ(buffer.capacity, 256u);
    // A null text is accepted when its length is 0 and changes nothing; with any other length it
    // is fatal, as the death test below shows.
    text_buffer_append_n(&buffer, nullptr, 0);
    EXPECT_EQ(buffer.length, 203u);
    ov_text_buffer quoted{};
    append_quoted_string(&quoted, "", 0);
    // Quoting an empty text still writes both quotes.
    EXPECT_STREQ(quoted.data, "\"\"");
    ov_text_buffer_free(&quoted);
    ov_text_buffer_free(&buffer);
    // Freeing also clears the data pointer, so the buffer does not keep a dangling address.
    EXPECT_EQ(buffer.data, nullptr);
}

using ValueDeathTest = EnteredRuntime;

TEST_F(ValueDeathTest, TextBufferRefusesANullTextWithALength) {
    ov_text_buffer buffer{};
    // The fatal path ends the process with status 2. EXPECT_EXIT runs the statement in a child
    // process, so the test and its runtime carry on.
    EXPECT_EXIT(text_buffer_append_n(&buffer, nullptr, 3), ::testing::ExitedWithCode(2),
                "fatal: null text passed to text buffer");
}

// A text whose length cannot be had is refused as one that does not fit in the memory left:
// the refusal is noted for the operation that asked, and what it gets reads as empty.
TEST_F(ValueTest, ATextOfAnImpossibleLengthIsRefusedNotFatal) {
    // Adding one byte for the terminator would make this length wrap round to 0. The source has a
    // single character, so the refusal must come before any copying by that length.
    ov_value v = ov_value_string_n("x", UINT64_MAX);
    EXPECT_TRUE(ov_runtime_take_memory_refused());
    // The refused text is still a STRING and not a NULL, so callers can read and release it as
    // usual.
    EXPECT_EQ(v.kind, OV_VALUE_STRING);
    EXPECT_EQ(ov_value_string_length(&v), 0u);
    ov_value_release(&v);
}

}  // namespace
