// The scalar mathematical built-ins called through the module's entry point: results of each
// kind, the edges of rounding and remainders, the errors with their statuses, codes and
// messages, and the error record's setter both modules share.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modules/math/call_cases.h"
#include "modules/math/math.h"
#include "runtime/support/entered_runtime.h"

namespace {

using call_cases::failure_case;
using call_cases::success_case;

// Runs the scalar math entry point in two ways: as tables of calls written in script text, and as
// direct C calls for shapes that script text cannot express. The table tests hand their rows to
// expect_successes or expect_failures, which parse the call, invoke it and compare status, result
// and error record. Tests that create runtime values use this fixture, because the runtime has to
// be entered while they live. The name lookup and the error record are checked by plain tests on
// raw strings and a local record.
class MathModule : public EnteredRuntime {};

// Rounding this to tens carries through all the nines and gives 10^4096, which has 4097 digits,
// one more than the limit. A shorter run of nines would round without an error.
const std::string kNines(4096, '9');  // the largest DECIMAL of 4096 digits

// The kind is compared before the value, so "3" and "3.0" are different results here: ROUND(2.5)
// must answer a NUMBER and ROUND(1250, -2) an INTEGER. Write an expected literal in the kind the
// built-in answers, not merely with an equal value.
TEST_F(MathModule, ResultsKeepTheirKind) {
    // Several rows sit where a plain calculation breaks. Scaling 1.0e308 by 100 would overflow to
    // infinity, yet the value must come back unchanged. MOD(-9223372036854775808, -1) has a
    // quotient of 2^63, which no 64-bit integer holds, though its remainder is 0. An INTEGER
    // rounds without passing through a double: 1250 at -2 is 12.5 hundreds, so 13 hundreds, 1300.
    // Places may be a whole NUMBER such as 2.0.
    call_cases::expect_successes(
        zarno_math_invoke_scalar,
        {
            // SIGN answers an INTEGER for every kind; a negative zero has no sign.
            {"SIGN(-5)", "-1"},
            {"SIGN(-0.0)", "0"},
            {"SIGN(2.5)", "1"},
            {"SIGN(-1.5m)", "-1"},
            {"SIGN(0.000m)", "0"},
            // ROUND: half away from zero, at positive and negative places, for each kind.
            {"ROUND(2.5)", "3.0"},
            {"ROUND(-2.5)", "-3.0"},
            {"ROUND(-0.4)", "0.0"},
            {"ROUND(3.14159, 2.0)", "3.14"},
            {"ROUND(1234.5, -2)", "1200.0"},
            {"ROUND(1.005, 2)", "1.0"},  // in binary 1.005 lies below the half
            {"ROUND(1.0e308, 2)", "1.0e308"},
            {"ROUND(1250, -2)", "1300"},
            {"ROUND(-1250, -2)", "-1300"},
            {"ROUND(1249, -2)", "1200"},
            {"ROUND(12345, 3)", "12345"},
            {"ROUND(5, -18)", "0"},
            {"ROUND(-9223372036854775808, -18)", "-9000000000000000000"},
            {"ROUND(9223372036854775807, -18)", "9000000000000000000"},
            {"ROUND(9223372036854775807, -2)", "9223372036854775800"},
            {"ROUND(-9223372036854775808, -17)", "-9200000000000000000"},
            {"ROUND(2.345m, 2)", "2.35m"},
            {"ROUND(-2.345m, 2)", "-2.35m"},
            {"ROUND(1250m, -2)", "1300m"},
            {"round(2.5)", "3.0"},
            // TRUNC: toward zero.
            {"TRUNC(-2.7)", "-2.0"},
            {"TRUNC(-0.5)", "0.0"},
            {"TRUNC(1234.5678, 2)", "1234.56"},
            {"TRUNC(1299, -2)", "1200"},
            {"TRUNC(-1299, -2)", "-1200"},
            {"TRUNC(-9223372036854775808, -1)", "-9223372036854775800"},
            {"TRUNC(9223372036854775807, -18)", "9000000000000000000"},
            {"TRUNC(-2.789m, 1)", "-2.7m"},
            // FLOOR, CEIL and CEILING.
            {"FLOOR(-0.5)", "-1.0"},
            {"CEIL(-0.5)", "0.0"},
            {"CEIL(-0.0)", "0.0"},
            {"CEILING(1.2)", "2.0"},
            {"FLOOR(7)", "7"},
            {"FLOOR(-1.5m)", "-2m"},
            {"Ceiling(-1.5m)", "-1m"},
            // The transcendental functions answer NUMBERs; an underflow answers its zero.
            {"SQRT(16)", "4.0"},
            {"SQRT(-0.0)", "0.0"},
            {"SQRT(2.25m)", "1.5"},
            {"SQRT(4.00000000000000000000000000000000001m)", "2.0"},
            {"EXP(0)", "1.0"},
            {"EXP(-1000)", "0.0"},
            {"LOG(1)", "0.0"},
            {"LOG10(1000)", "3.0"},
            {"LOG10(0.001m)", "-3.0"},
            {"POW(2, 10)", "1024.0"},
            {"POW(-8, 3)", "-512.0"},
            {"POW(10, -400)", "0.0"},
            {"POW(-1.0e-200, 3)", "0.0"},
            // MOD: truncated division, the dividend's sign.
            {"MOD(-7, 3)", "-1"},
            {"MOD(7, -3)", "1"},
            {"MOD(-9223372036854775808, -1)", "0"},
            {"MOD(5.5, 2)", "1.5"},
            {"MOD(-4.0, 2)", "0.0"},
            {"MOD(7.5m, 2)", "1.5m"},
            {"MOD(7m, 3m)", "1m"},
            // CLAMP answers one of its arguments, in that argument's kind.
            {"CLAMP(5, 1.5, 3)", "3"},
            {"CLAMP(0.5, 1, 3)", "1"},
            {"CLAMP(2.5, 1, 3)", "2.5"},
            {"CLAMP(2m, 1.5m, 3)", "2m"},
            {"CLAMP(-0.0, -1, 1)", "0.0"},
            {"CLAMP(9223372036854775807, 0, 1.0e19)", "9223372036854775807"},
            // 2^53 + 1 against 2^53: a comparison through doubles would call them equal.
            {"CLAMP(9007199254740993, 0, 9007199254740992.0)", "9007199254740992.0"},
            {"CLAMP(-9007199254740993, -9007199254740992.0, 0)", "-9007199254740992.0"},
            {"CLAMP(3, 2.5, 3.5)", "3"},
        });
}

// The status is checked both as returned and as recorded, and the result must be NULL after a
// failure. Status 1 is a wrong call, 2 a wrong type, 3 a value outside the domain and 4 a result
// or input outside the range. Messages quote the name as the call spelled it, so the row for
// pow(1) expects "pow()" and not "POW()".
TEST_F(MathModule, FailuresCarryStatusCodeAndMessage) {
    // This is 10^400, while the largest double is about 1.8 * 10^308. The trailing m matters:
    // without it the reader would take the digits as an INTEGER, and strtoll would clamp them to
    // 9223372036854775807 without failing the parse check.
    const std::string huge = "1" + std::string(400, '0') + "m";  // beyond every double
    // The INTEGER range rows fail by a few units: 9223372036854775807 rounded to tens would be
    // 9223372036854775810, above the maximum, and the smallest INTEGER misses in the same way
    // below. Similar inputs can differ in status: FLOOR(nan) is a domain error (3) but POW(nan, 1)
    // a range error (4), and POW(0, -1) is a range error while POW(-8, 0.5) is a domain error.
    call_cases::expect_failures(
        zarno_math_invoke_scalar,
        {
            // The call itself.
            {"ABS(1)", 1, "OVR3010", "unknown scalar mathematical built-in 'ABS'"},
            {"SIGN()", 1, "OVR3010", "SIGN() expects exactly 1 argument"},
            {"pow(1)", 1, "OVR3010", "pow() expects exactly 2 arguments"},
            {"CLAMP(1, 2)", 1, "OVR3010", "CLAMP() expects exactly 3 arguments"},
            {"ROUND(1, 2, 3)", 1, "OVR3010", "ROUND() expects 1 to 2 arguments"},
            {"SIGN('x')", 2, "OVR3010", "SIGN() expects numeric arguments, received STRING"},
            {"POW(2, NULL)", 2, "OVR3010", "POW() expects numeric arguments, received NULL"},
            {"CLAMP(1, 2, [3])", 2, "OVR3010", "CLAMP() expects numeric arguments, received ARRAY"},
            // Places.
            {"round(1, 19)", 2, "OVR3010", "round() places must be an INTEGER from -18 to 18"},
            {"ROUND(1, -19)", 2, "OVR3010", "ROUND() places must be an INTEGER from -18 to 18"},
            {"ROUND(1, 2.5)", 2, "OVR3010", "ROUND() places must be an INTEGER from -18 to 18"},
            {"TRUNC(1, nan)", 2, "OVR3010", "TRUNC() places must be an INTEGER from -18 to 18"},
            {"TRUNC(1, 2m)", 2, "OVR3010", "TRUNC() places must be an INTEGER from -18 to 18"},
            // Rounding beyond a kind's range.
            {"ROUND(9223372036854775807, -1)", 4, "OVR3006",
             "ROUND() result is outside INTEGER range"},
            {"ROUND(-9223372036854775808, -1)", 4, "OVR3006",
             "ROUND() result is outside INTEGER range"},
            {"ROUND(" + kNines + "m, -1)", 4, "OVR3006",
             "ROUND() DECIMAL result exceeds the safety limit"},
            {"ROUND(inf)", 3, "OVR3026", "ROUND() requires a finite NUMBER"},
            // Domains and ranges.
            {"SIGN(inf)", 3, "OVR3026", "SIGN() requires a finite NUMBER"},
            {"FLOOR(nan)", 3, "OVR3026", "FLOOR() requires a finite NUMBER"},
            {"ceil(-inf)", 3, "OVR3026", "ceil() requires a finite NUMBER"},
            {"SQRT(-1)", 3, "OVR3026",
             "SQRT() domain requires a value greater than or equal to zero"},
            {"LOG(0)", 3, "OVR3026", "LOG() domain requires a value greater than zero"},
            {"log10(-1m)", 3, "OVR3026", "log10() domain requires a value greater than zero"},
            {"EXP(1000)", 4, "OVR3006", "EXP() result is outside finite NUMBER range"},
            {"SQRT(inf)", 4, "OVR3006", "SQRT() input is outside finite NUMBER range"},
            {"SQRT(" + huge + ")", 4, "OVR3006", "SQRT() input is outside finite NUMBER range"},
            {"POW(0, -1)", 4, "OVR3006", "POW() result is outside finite NUMBER range"},
            {"POW(10, 400)", 4, "OVR3006", "POW() result is outside finite NUMBER range"},
            {"POW(-8, 0.5)", 3, "OVR3026", "POW() mathematical domain error"},
            {"POW(nan, 1)", 4, "OVR3006", "POW() arguments must fit finite NUMBER range"},
            {"POW(2, " + huge + ")", 4, "OVR3006", "POW() arguments must fit finite NUMBER range"},
            // MOD.
            {"MOD(5, 0)", 3, "OVR3005", "MOD() divisor cannot be zero"},
            {"MOD(5, -0.0)", 3, "OVR3005", "MOD() divisor cannot be zero"},
            {"MOD(5m, 0.00m)", 3, "OVR3005", "MOD() divisor cannot be zero"},
            {"MOD(1.5, 2m)", 2, "OVR3010", "MOD() cannot mix DECIMAL and binary NUMBER values"},
            {"MOD(2m, 1.5)", 2, "OVR3010", "MOD() cannot mix DECIMAL and binary NUMBER values"},
            {"MOD(inf, 2)", 3, "OVR3026", "MOD() requires finite NUMBER arguments"},
            {"MOD(2, nan)", 3, "OVR3026", "MOD() requires finite NUMBER arguments"},
            {"MOD(" + kNines + "m, 0.1m)", 4, "OVR3006",
             "MOD() failed: DECIMAL result exceeds the 4096-digit safety limit"},
            // CLAMP.
            {"CLAMP(2, 3, 1)", 3, "OVR3026", "CLAMP() minimum cannot be greater than maximum"},
            {"CLAMP(2, nan, 3)", 2, "OVR3010", "CLAMP() arguments are not mutually comparable"},
            {"CLAMP(nan, 1, 3)", 2, "OVR3010", "CLAMP() arguments are not mutually comparable"},
            {"CLAMP(1m, 1.5, 2)", 2, "OVR3010",
             "CLAMP() cannot mix DECIMAL and binary NUMBER values"},
        });
}

TEST_F(MathModule, RefusesAMalformedCall) {
    const ov_value one = ov_value_integer(1);
    // Starts as 7 so that the NULL found after the first refusal proves the entry point wrote the
    // result, rather than leaving it untouched.
    ov_value out = ov_value_integer(7);
    zarno_math_error error;
    zarno_math_error_init(&error);
    // One message covers three refusals: no name, no argument array although the count is 1, and
    // no place for the result.
    const char *message = "a valid scalar mathematical call is required";
    EXPECT_EQ(zarno_math_invoke_scalar(nullptr, &one, 1, &out, &error), 1u);
    EXPECT_STREQ(error.message, message);
    EXPECT_EQ(out.kind, OV_VALUE_NULL);
    EXPECT_EQ(zarno_math_invoke_scalar("SIGN", nullptr, 1, &out, &error), 1u);
    EXPECT_STREQ(error.message, message);
    EXPECT_EQ(zarno_math_invoke_scalar("SIGN", &one, 1, nullptr, &error), 1u);
    EXPECT_STREQ(error.code, "OVR3010");
    // A success clears what the record said before; no record at all is allowed.
    EXPECT_EQ(zarno_math_invoke_scalar("SIGN", &one, 1, &out, &error), 0u);
    // The same record has just held three errors, so these checks would fail if a success left old
    // contents behind. An unset code is an empty string, while an unset message is a null pointer.
    EXPECT_EQ(error.status, 0u);
    EXPECT_EQ(error.message, nullptr);
    EXPECT_STREQ(error.code, "");
    // Without a record, the returned status is the only sign of the failure. The call is refused
    // because SIGN needs one argument and the count is 0.
    EXPECT_EQ(zarno_math_invoke_scalar("SIGN", nullptr, 0, &out, nullptr), 1u);
    zarno_math_error_free(&error);
}

TEST(MathNames, ClaimsItsThirteenNamesInAnyCase) {
    for (const char *name : {"SIGN", "round", "Floor", "CEIL", "ceiling", "TRUNC", "sqrt", "POW",
                             "exp", "LOG", "log10", "Mod", "CLAMP"}) {
        EXPECT_TRUE(zarno_math_is_scalar_builtin(name)) << name;
    }
    // These are near misses for a lookup by prefix or by length: LOG1 lies between LOG and LOG10,
    // LOG100 and CEILINGS extend a real name, S begins one, and "SIGN " has a trailing space. The
    // last is 21 characters long, three times the longest claimed name.
    for (const char *name :
         {"", "ABS", "LOG1", "LOG100", "CEILINGS", "SUM", "S", "SIGN ", "CEILINGCEILINGCEILING"}) {
        EXPECT_FALSE(zarno_math_is_scalar_builtin(name)) << name;
    }
    EXPECT_FALSE(zarno_math_is_scalar_builtin(nullptr));
}

TEST(MathErrorRecord, SetterKeepsMessagesWholeAndCodesShort) {
    // The position in this array is the status number, so the order must follow the numeric values
    // that the failure rows use.
    const char *names[] = {"OK",           "INVALID_ARGUMENT", "TYPE_ERROR",
                           "DOMAIN_ERROR", "RANGE_ERROR",      "OUT_OF_MEMORY"};
    for (uint32_t status = 0; status < 6; ++status) {
        EXPECT_STREQ(zarno_math_status_name(status), names[status]);
    }
    // 6 is the first number past the known statuses; it must get a fallback name instead of a read
    // beyond the table.
    EXPECT_STREQ(zarno_math_status_name(6), "UNKNOWN");
    EXPECT_EQ(zarno_math_abi_version(), 0x00010000u);
    EXPECT_TRUE(zarno_math_abi_is_compatible(0x00010000u));
    // A difference in the low half of the version is refused just as one in the high half is.
    EXPECT_FALSE(zarno_math_abi_is_compatible(0x00010001u));
    EXPECT_FALSE(zarno_math_abi_is_compatible(0x00020000u));

    // The setter returns the status it was given even when there is no record to fill, so a
    // function can return the setter's result directly.
    EXPECT_EQ(statistics_error_set(nullptr, 4, "OVR3006", "%s", "no record"), 4u);
    zarno_math_error error;
    zarno_math_error_init(&error);
    EXPECT_EQ(error.size, sizeof(zarno_math_error));
    // Long enough to show that the message is not cut to a small fixed buffer: 3000 letters plus
    // the 9 characters of "() failed" must come back as 3009.
    const std::string name(3000, 'x');
    EXPECT_EQ(statistics_error_set(&error, 3, nullptr, "%s() failed", name.c_str()), 3u);
    EXPECT_EQ(error.status, 3u);
    // A null code falls back to OVR3010 whatever the status is; here that is 3.
    EXPECT_STREQ(error.code, "OVR3010");
    EXPECT_EQ(std::string(error.message), name + "() failed");
    // The second error replaces the first (the old message is freed, or the runtime leaks).
    EXPECT_EQ(statistics_error_set(&error, 2, "ABCDEFGHIJKLMNOPQRS", "second"), 2u);
    // The code given has 19 letters and the record keeps the first 15, A to O. Unlike the message,
    // a longer code is cut silently.
    EXPECT_STREQ(error.code, "ABCDEFGHIJKLMNO");
    EXPECT_STREQ(error.message, "second");
    zarno_math_error_free(&error);
    // Freeing also clears the fields, so the record holds no stale pointer, and its size no longer
    // matches the one set by init.
    EXPECT_EQ(error.message, nullptr);
    EXPECT_EQ(error.size, 0u);
}

}  // namespace
