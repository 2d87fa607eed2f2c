// The array statistics built-ins called through the module's entry point: the answer's kind in
// each mode, exact sums and their overflow, the element walk's refusals with positions, and
// orders that DECIMAL comparison alone cannot settle.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modules/math/call_cases.h"
#include "modules/statistics/statistics.h"
#include "runtime/support/entered_runtime.h"

namespace {

using call_cases::failure_case;
using call_cases::success_case;

class StatisticsModule : public EnteredRuntime {};

const std::string kNines = std::string(4096, '9') + "m";  // the largest 4096-digit DECIMAL

TEST_F(StatisticsModule, ResultsByMode) {
    call_cases::expect_successes(
        zarno_statistics_invoke,
        {
            // Empty arrays, and NULL elements skipped.
            {"SUM([])", "0"},
            {"SUM([NULL])", "0"},
            {"MEAN([])", "NULL"},
            {"MEDIAN([NULL])", "NULL"},
            {"VARIANCE([])", "NULL"},
            {"STDDEV([], TRUE)", "NULL"},
            {"RANGE([])", "NULL"},
            {"PERCENTILE([], 50)", "NULL"},
            {"COUNTNUM([NULL, NULL])", "0"},
            {"COUNTNUM([1, NULL, 2])", "2"},
            // SUM stays exact for INTEGERs and DECIMALs; NUMBERs are compensated.
            {"SUM([1, NULL, 2])", "3"},
            {"SUM([9223372036854775807, -1, 1])", "9223372036854775807"},
            {"SUM([0.1, 0.2, 0.3])", "0.6"},
            {"SUM([1.0e100, 1.0, -1.0e100])", "1.0"},
            {"SUM([-0.0])", "0.0"},
            {"SUM([1, 2.5])", "3.5"},
            {"SUM([1.5m, 2, NULL, 0.25m])", "3.75m"},
            {"sum([1, 2])", "3"},
            // MEAN and AVERAGE: NUMBER, or DECIMAL to 18 fraction digits.
            {"MEAN([1, 2])", "1.5"},
            {"AVERAGE([1m, 2m])", "1.5m"},
            {"MEAN([1m, 2m, 2])", "1.666666666666666667m"},
            {"MEAN([1.0e308, -1.0e308, 1.0])", "0.3333333333333333"},
            // MEDIAN: the middle element's kind, a NUMBER midpoint of two.
            {"MEDIAN([3, 1, 2])", "2"},
            {"MEDIAN([1, 2, 3, 4])", "2.5"},
            {"MEDIAN([1, 2.5, 3])", "2.5"},
            {"MEDIAN([2, 1.5, 3])", "2.0"},
            {"MEDIAN([3m, 1, 2])", "2m"},
            {"MEDIAN([1m, 2m, 4, 3])", "2.5m"},
            {"MEDIAN([-0.0, 1.0, -1.0])", "0.0"},
            {"MEDIAN([9223372036854775807, 9223372036854775807])", "9223372036854775807.0"},
            {"MEDIAN([1.5e308, 1.5e308])", "1.5e308"},
            // VARIANCE and STDDEV, population and sample.
            {"VARIANCE([1, 2, 3, 4])", "1.25"},
            {"VARIANCE([1, 2, 3, 4], TRUE)", "1.6666666666666667"},
            {"VARIANCE([1, 2, 3, 4], 1)", "1.6666666666666667"},
            {"VARIANCE([1, 2, 3, 4], FALSE)", "1.25"},
            {"VARIANCE([5], 1)", "NULL"},
            {"VARIANCE([5])", "0.0"},
            {"VARIANCE([1000000004, 1000000007, 1000000013, 1000000016])", "22.5"},
            {"STDDEV([2, 4, 4, 4, 5, 5, 7, 9])", "2.0"},
            {"STDDEV([1m, 2m, NULL, 3m, 4m], 0)", "1.118033988749895"},
            // PERCENTILE: linear between the neighbouring ranks.
            {"PERCENTILE([10, 20, 30, 40], 50)", "25.0"},
            {"PERCENTILE([40, 10, 30, 20], 0)", "10.0"},
            {"PERCENTILE([40, 10, 30, 20], 100)", "40.0"},
            {"PERCENTILE([10, 20, 30, 40], 25)", "17.5"},
            {"PERCENTILE([5], 99.5)", "5.0"},
            {"PERCENTILE([3m, 1m], 50m)", "2.0"},
            // RANGE: exact for INTEGERs and DECIMALs.
            {"RANGE([5, -3, 9])", "12"},
            {"RANGE([1.5, 4])", "2.5"},
            {"RANGE([1.25m, 4, NULL])", "2.75m"},
            {"RANGE([2.0, 2])", "0.0"},
        });
}

TEST_F(StatisticsModule, FailuresCarryStatusCodeAndMessage) {
    const std::string huge = "1" + std::string(400, '0') + "m";  // beyond every double
    call_cases::expect_failures(
        zarno_statistics_invoke,
        {
            // The call.
            {"MODE([1])", 1, "OVR3010", "unknown array-statistics built-in 'MODE'"},
            {"SUM()", 1, "OVR3010", "SUM() expects exactly 1 argument"},
            {"percentile([1])", 1, "OVR3010", "percentile() expects exactly 2 arguments"},
            {"VARIANCE([1], 1, 2)", 1, "OVR3010", "VARIANCE() expects 1 to 2 arguments"},
            {"SUM(5)", 2, "OVR3010", "SUM() expects an ARRAY, received INTEGER"},
            {"Median(NULL)", 2, "OVR3010", "Median() expects an ARRAY, received NULL"},
            // The walk: positions count from 1, NULLs included; every built-in refuses.
            {"SUM([1, 'x'])", 2, "OVR3010",
             "SUM() expects numeric or NULL array elements; element 2 is STRING"},
            {"COUNTNUM([NULL, 1, [1]])", 2, "OVR3010",
             "COUNTNUM() expects numeric or NULL array elements; element 3 is ARRAY"},
            {"MEAN([1, inf])", 3, "OVR3026",
             "MEAN() requires finite NUMBER values; element 2 is non-finite"},
            {"RANGE([NULL, nan])", 3, "OVR3026",
             "RANGE() requires finite NUMBER values; element 2 is non-finite"},
            {"SUM([1.5, 1m])", 2, "OVR3010",
             "SUM() does not implicitly mix exact DECIMAL and binary NUMBER values"},
            {"COUNTNUM([1m, NULL, 2.0])", 2, "OVR3010",
             "COUNTNUM() does not implicitly mix exact DECIMAL and binary NUMBER values"},
            // The walk ends at the first refused element, before the mixing test.
            {"SUM([1.5, 1m, TRUE])", 2, "OVR3010",
             "SUM() expects numeric or NULL array elements; element 3 is LOGICAL"},
            // Overflow of each kind.
            {"SUM([9223372036854775807, 1])", 4, "OVR3006",
             "SUM() INTEGER sum is outside signed 64-bit range"},
            {"SUM([-9223372036854775808, -1])", 4, "OVR3006",
             "SUM() INTEGER sum is outside signed 64-bit range"},
            {"SUM([1.0e308, 1.0e308])", 4, "OVR3006",
             "SUM() result is outside finite NUMBER range"},
            {"MEAN([1.0e308, 1.0e308])", 4, "OVR3006",
             "MEAN() result is outside finite NUMBER range"},
            {"RANGE([-9223372036854775808, 1])", 4, "OVR3006",
             "RANGE() INTEGER result is outside signed 64-bit range"},
            {"RANGE([-1.0e308, 1.0e308])", 4, "OVR3006",
             "RANGE() result is outside finite NUMBER range"},
            {"SUM([" + kNines + ", 1])", 4, "OVR3006",
             "SUM() DECIMAL sum failed: DECIMAL result exceeds the 4096-digit safety limit"},
            {"MEAN([" + kNines + ", 1m])", 4, "OVR3006",
             "MEAN() DECIMAL sum failed: DECIMAL result exceeds the 4096-digit safety limit"},
            {"MEDIAN([" + kNines + ", " + kNines + "])", 4, "OVR3006",
             "MEDIAN() DECIMAL midpoint sum failed: DECIMAL result exceeds the 4096-digit safety "
             "limit"},
            {"RANGE([" + kNines + ", -" + kNines + "])", 4, "OVR3006",
             "RANGE() DECIMAL result failed: DECIMAL result exceeds the 4096-digit safety limit"},
            // VARIANCE and STDDEV.
            {"VARIANCE([1, 2], 2)", 2, "OVR3010",
             "VARIANCE() sample argument must be LOGICAL or INTEGER 0/1"},
            {"STDDEV([1, 2], 1.0)", 2, "OVR3010",
             "STDDEV() sample argument must be LOGICAL or INTEGER 0/1"},
            {"VARIANCE([1.0e308, -1.0e308])", 4, "OVR3006",
             "VARIANCE() intermediate result is outside finite NUMBER range"},
            {"STDDEV([1m, NULL, " + huge + "])", 4, "OVR3006",
             "STDDEV() could not convert element 3 to a finite NUMBER"},
            // PERCENTILE checks p before it looks at the array.
            {"PERCENTILE([], 101)", 3, "OVR3026",
             "PERCENTILE() percentile must be a finite value from 0 through 100"},
            {"PERCENTILE([1], -0.5)", 3, "OVR3026",
             "PERCENTILE() percentile must be a finite value from 0 through 100"},
            {"PERCENTILE([1], nan)", 3, "OVR3026",
             "PERCENTILE() percentile must be a finite value from 0 through 100"},
            {"PERCENTILE([1], " + huge + ")", 3, "OVR3026",
             "PERCENTILE() percentile must be a finite value from 0 through 100"},
            {"PERCENTILE([1], '50')", 2, "OVR3010",
             "PERCENTILE() percentile must be numeric, received STRING"},
            {"PERCENTILE([1m, " + huge + "], 100)", 4, "OVR3006",
             "PERCENTILE() could not convert percentile values to NUMBER"},
        });
}

// A 4096-digit integer and a number with 4096 fraction digits cannot be lined up within the
// digit cap, so the DECIMAL comparison refuses them; their order of magnitude still orders
// them, and a MEDIAN must not answer whichever stood in the middle of the array.
TEST_F(StatisticsModule, OrdersDecimalsTheComparisonRefuses) {
    const std::string big = "1" + std::string(4095, '0') + "m";
    const std::string tiny = "." + std::string(4095, '0') + "1m";
    const std::string minus_big = "-" + big;
    call_cases::expect_successes(
        zarno_statistics_invoke,
        {
            {"MEDIAN([5, " + big + ", " + tiny + "])", "5m"},
            {"MEDIAN([" + big + ", " + tiny + ", 5m])", "5m"},
            {"MEDIAN([" + tiny + ", " + minus_big + ", 0])", "0m"},
            {"MEDIAN([" + big + ", " + minus_big + ", -" + tiny + "])", "-" + tiny},
        });
}

TEST(StatisticsNames, ClaimsItsNineNamesInAnyCase) {
    for (const char *name : {"SUM", "mean", "Average", "MEDIAN", "variance", "STDDEV", "Percentile",
                             "COUNTNUM", "range"}) {
        EXPECT_TRUE(zarno_statistics_is_builtin(name)) << name;
    }
    for (const char *name : {"", "SUMS", "MODE", "ROUND", "PERCENTILES", "COUNT"}) {
        EXPECT_FALSE(zarno_statistics_is_builtin(name)) << name;
    }
    EXPECT_FALSE(zarno_statistics_is_builtin(nullptr));
    EXPECT_STREQ(zarno_statistics_status_name(4), "RANGE_ERROR");
    EXPECT_STREQ(zarno_statistics_status_name(99), "UNKNOWN");
    EXPECT_EQ(zarno_statistics_abi_version(), 0x00010000u);
    EXPECT_TRUE(zarno_statistics_abi_is_compatible(0x00010000u));
    EXPECT_FALSE(zarno_statistics_abi_is_compatible(0x00010001u));
}

}  // namespace
