// DECIMAL numbers: the digit-string layer (parsing, text form, arithmetic, rounding) and the
// value-level interface.
//
// Where the rules are ordinary decimal arithmetic, the expected texts were computed with
// Python 3's decimal module (precision 20000, ROUND_HALF_UP, quotients quantized to 1e-18) and
// are kept here as data.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "runtime/decimal.h"
#include "runtime/decimal_parts.h"
#include "runtime/runtime.h"
#include "runtime/value.h"
#include "support/entered_runtime.h"

using namespace ov_decimal_impl;

namespace {

// Owns a scratch record for the length of a test.
struct Parts {
    // Zero-initialised, so the record has no digits yet and the destructor can run even when a
    // test fills nothing in.
    ov_decimal_parts p{};
    Parts() = default;
    // The record owns its digit buffer. A copy would hold the same pointer, and the two
    // destructors would free it twice.
    Parts(const Parts &) = delete;
    Parts &operator=(const Parts &) = delete;
    ~Parts() { parts_free(&p); }
    ov_decimal_parts *operator->() { return &p; }
    ov_decimal_parts *get() { return &p; }
};

// parts_to_text returns a heap buffer that the caller must free. Copying it into a std::string
// here lets the tests compare results inside an expectation without leaking on a mismatch.
std::string text_of(const ov_decimal_parts *parts) {
    char *text = parts_to_text(parts);
    std::string result(text);
    free(text);
    return result;
}

// Parses `text`, failing the test when it is refused.
void parse(const std::string &text, Parts &out) {
    // ASSERT_TRUE returns from the function it stands in, so this helper has to be void. The
    // calling test still runs on after a refusal, with a record that holds no digits.
    ASSERT_TRUE(decimal_parse_parts(text.data(), text.size(), out.get())) << text;
}

std::string repeat(char c, size_t n) {
    return std::string(n, c);
}

// ---------------------------------------------------------------------------
// Parsing and the text form.

TEST(DecimalParse, AcceptsAndNormalises) {
    struct Case {
        const char *text;
        const char *expected;
    };
    // The rows cover outer whitespace, one sign, a missing digit run on one side of the point, and
    // one m or M suffix with or without a space before it. Trailing zeros go from the fraction
    // alone: "12.50M" becomes 12.5, but "100" stays 100. A zero loses its sign however it is
    // written.
    const Case cases[] = {
        {"  +12.50m  ", "12.5"},
        {"12.50M", "12.5"},
        {"12.5 m", "12.5"},
        {"\t-3\n", "-3"},
        {".5", "0.5"},
        {"5.", "5"},
        {"-.25", "-0.25"},
        {"007.50", "7.5"},
        {"-0", "0"},
        {"-0.000", "0"},
        {"+0", "0"},
        {"0.000100", "0.0001"},
        {"100", "100"},
        {"100.000", "100"},
        {"\v\f\r1\r", "1"},
        {"1.m", "1"},
        {"9223372036854775808", "9223372036854775808"},
    };
    for (const Case &c : cases) {
        Parts parts;
        parse(c.text, parts);
        EXPECT_EQ(text_of(parts.get()), c.expected) << "text '" << c.text << "'";
    }
}

TEST(DecimalParse, RefusesMalformedText) {
    // Each row breaks one part of the grammar: no digits at all, an exponent, a separator, a
    // second sign or point, a space inside the number, or a suffix without digits. Digits outside
    // ASCII and the byte 0xA0 are refused too. That last literal is written in two pieces because
    // "\xa01" would be read as one longer hex escape.
    const char *refused[] = {
        "",
        " ",
        "\t \n",
        "12 . 5",
        "1e3",
        "1E3",
        "1,000",
        "--1",
        "+-1",
        "-",
        "+",
        "m",
        " m ",
        "-m",
        ".",
        "..5",
        "1..5",
        "1.2.3",
        "5mm",
        "m5",
        "0x10",
        "1 2",
        "- 5",
        "5-",
        "+.m",
        "inf",
        "NaN",
        "1_000",
        "١",
        "\xa0"
        "1",
    };
    for (const char *text : refused) {
        Parts parts;
        EXPECT_FALSE(decimal_parse_parts(text, strlen(text), parts.get())) << "'" << text << "'";
        // A refused text must leave the record empty, so there is nothing to free and the same
        // record can be used again.
        EXPECT_EQ(parts->digits, nullptr);
    }
    // Exactly the given bytes are read: an embedded NUL is a foreign character, and a length
    // that stops early hides what follows.
    Parts parts;
    // The literal is split so that the NUL and the following 2 are not read as the single octal
    // escape \02. The three bytes are '1', NUL and '2'.
    EXPECT_FALSE(
        decimal_parse_parts("1\0"
                            "2",
                            3, parts.get()));
    EXPECT_TRUE(decimal_parse_parts("12x", 2, parts.get()));
    EXPECT_EQ(text_of(parts.get()), "12");
    // Frees the digits of "12" before the next call uses the record. The destructor calls
    // parts_free once more, so parts_free has to leave behind a record that can be freed again.
    parts_free(parts.get());
    EXPECT_FALSE(decimal_parse_parts(nullptr, 3, parts.get()));
}

TEST(DecimalParse, DigitCapCountsEveryDigit) {
    Parts parts;
    parse(repeat('9', 4096), parts);
    EXPECT_EQ(parts->digit_count, 4096u);
    parts_free(parts.get());
    // The text has 4096 digits, which is just within the cap. The leading zeros are counted while
    // reading but not stored, so one digit remains and the scale of 4096 holds its position.
    parse("-." + repeat('0', 4095) + "1", parts);
    EXPECT_EQ(parts->scale, 4096u);
    EXPECT_EQ(parts->digit_count, 1u);
    parts_free(parts.get());

    // 4097 digits fail however they are spread, leading zeros included.
    for (const std::string &text :
         {repeat('9', 4097), "0" + repeat('9', 4096), repeat('1', 2000) + "." + repeat('1', 2097),
          "." + repeat('0', 4096) + "1", "0." + repeat('0', 4095) + "1"}) {
        // Each text adds up to 4097 digits, for example 2000 + 2097 on the two sides of the point,
        // or 1 + 4095 + 1 in the last one. The final text would store just a single digit, which
        // shows that the cap applies to what is read and not to what is kept.
        EXPECT_FALSE(decimal_parse_parts(text.data(), text.size(), parts.get()));
    }
}

TEST(DecimalText, PlacesThePointByScale) {
    struct Case {
        uint8_t sign;
        const char *digits;
        uint64_t scale;
        const char *expected;
    };
    // When the scale is at least the digit count, zeros are filled in after the point: "5" at
    // scale 3 prints as 0.005. Otherwise the point goes inside the digits, so "15" at scale 1
    // prints as 1.5.
    const Case cases[] = {
        {0, "5", 3, "0.005"}, {1, "15", 1, "-1.5"}, {0, "123", 3, "0.123"},
        {0, "123", 0, "123"}, {1, "1", 1, "-0.1"},  {0, "1000", 2, "10.00"},
    };
    for (const Case &c : cases) {
        Parts parts;
        // parts_assign takes the digits as they are, which lets the test build a record that
        // parsing would have trimmed. "1000" at scale 2 prints as 10.00, so the text form does not
        // drop zeros itself.
        parts_assign(parts.get(), c.sign, c.digits, strlen(c.digits), c.scale);
        EXPECT_EQ(text_of(parts.get()), c.expected);
    }
}

// ---------------------------------------------------------------------------
// Arithmetic.

struct BinaryCase {
    const char *lhs;
    // Passed straight to decimal_binary_parts, which picks the operation from this character.
    char op;
    const char *rhs;
    const char *expected;
};

// Expected results from Python's decimal module.
const BinaryCase kBinaryCases[] = {
    {"0.1", '+', "0.2", "0.3"},
    {"1.10", '+', "2.20", "3.3"},
    {"-1.5", '+', "1.5", "0"},
    {"1.5", '+', "-1.5", "0"},
    {"-0.25", '-', "0.75", "-1"},
    {"999999999999999999999.999", '+', "0.001", "1000000000000000000000"},
    {"-999.99", '-', "0.01", "-1000"},
    {"123456789012345678901234567890", '+', "987654321098765432109876543210",
     "1111111110111111111011111111100"},
    {"0.000001", '-', "1000000", "-999999.999999"},
    {"5", '-', "5.00001", "-0.00001"},
    {"-3", '-', "-3", "0"},
    {"10", '-', "0.0000000000000000000000000001", "9.9999999999999999999999999999"},
    {"1.5", '*', "2", "3"},
    {"-0.1", '*', "0.1", "-0.01"},
    {"-1.25", '*', "-4", "5"},
    {"0", '*', "-12.5", "0"},
    {"12345678901234567890", '*', "98765432109876543210",
     "1219326311370217952237463801111263526900"},
    {"0.0001", '*', "0.0001", "0.00000001"},
    {"999999999999", '*', "999999999999", "999999999998000000000001"},
    {"3.14159265358979323846", '*', "2.71828182845904523536",
     "8.5397342226735670654554622909226073039456"},
    {"10", '/', "4", "2.5"},
    {"1", '/', "3", "0.333333333333333333"},
    {"-2", '/', "3", "-0.666666666666666667"},
    {"2", '/', "3", "0.666666666666666667"},
    {"1", '/', "4", "0.25"},
    {"1", '/', "7", "0.142857142857142857"},
    {"-1", '/', "-7", "0.142857142857142857"},
    {"22", '/', "7", "3.142857142857142857"},
    {"1", '/', "0.0003", "3333.333333333333333333"},
    {"0.000000000000000001", '/', "2", "0.000000000000000001"},
    {"0.000000000000000001", '/', "3", "0"},
    {"0.0000000000000000015", '/', "1", "0.000000000000000002"},
    {"-0.0000000000000000025", '/', "1", "-0.000000000000000003"},
    {"123456789.123456789", '/', "0.000000001", "123456789123456789"},
    {"1", '/', "123456789012345678901234567890", "0"},
    {"100000000000000000000000000000", '/', "3",
     "33333333333333333333333333333.333333333333333333"},
    {"0.5", '/', "0.000000000000000000000001", "500000000000000000000000"},
    {"7", '/', "-2", "-3.5"},
    {"1.000000000000000000000001", '/', "1", "1"},
    {"0", '/', "5", "0"},
    {"-0.0000000000000000005", '/', "1", "-0.000000000000000001"},
    {"0.0000000000000000004999", '/', "1", "0"},
    {"9.9999999999999999999", '/', "1", "10"},
    {"7.5", '%', "2", "1.5"},
    {"-7.5", '%', "2", "-1.5"},
    {"7", '%', "-2", "1"},
    {"-7", '%', "-2", "-1"},
    {"10", '%', "0.3", "0.1"},
    {"0.0001", '%', "0.00003", "0.00001"},
    {"5", '%', "7", "5"},
    {"123456789012345678901234567890", '%', "97", "52"},
    {"-1", '%', "0.0000000001", "0"},
    {"4.2", '%', "4.2", "0"},
};

// Division keeps 18 places and rounds halves away from zero: 0.0000000000000000015 / 1 ends in 2,
// and the smallest step divided by 2 rounds back up to itself. A remainder takes the sign of the
// dividend, so -7.5 % 2 is -1.5 and 7 % -2 is 1. Sums and products are exact, with trailing zeros
// of the fraction removed, as in 1.10 + 2.20 giving 3.3.
TEST(DecimalArithmetic, MatchesReferenceResults) {
    for (const BinaryCase &c : kBinaryCases) {
        Parts lhs;
        Parts rhs;
        Parts out;
        parse(c.lhs, lhs);
        parse(c.rhs, rhs);
        // This has to stop the test on a fault, because text_of below needs a record with digits
        // in it.
        ASSERT_EQ(decimal_binary_parts(lhs.get(), rhs.get(), c.op, out.get()), decimal_fault::none)
            << c.lhs << ' ' << c.op << ' ' << c.rhs;
        EXPECT_EQ(text_of(out.get()), c.expected) << c.lhs << ' ' << c.op << ' ' << c.rhs;
        // Results are normal: a zero has no sign and no scale.
        if (parts_is_zero(out.get())) {
            EXPECT_EQ(out->sign, 0);
            EXPECT_EQ(out->scale, 0u);
        }
    }
}

TEST(DecimalArithmetic, ReportsEachFault) {
    struct Case {
        const char *lhs;
        char op;
        const char *rhs;
        decimal_fault fault;
    };
    // The divisor "-0.000" is parsed to a plain zero, so it faults like "0", and a zero dividend
    // does not change that. Division and modulo report different faults for a zero right-hand
    // side.
    const Case cases[] = {
        {"1", '/', "0", decimal_fault::division_by_zero},
        {"0", '/', "-0.000", decimal_fault::division_by_zero},
        {"5", '%', "0", decimal_fault::modulo_by_zero},
        {"5", '^', "2", decimal_fault::bad_operator},
        {"5", '\0', "2", decimal_fault::bad_operator},
    };
    for (const Case &c : cases) {
        Parts lhs;
        Parts rhs;
        Parts out;
        parse(c.lhs, lhs);
        parse(c.rhs, rhs);
        EXPECT_EQ(decimal_binary_parts(lhs.get(), rhs.get(), c.op, out.get()), c.fault);
        // A fault leaves the output record without digits, so a caller has no partial result to
        // release.
        EXPECT_EQ(out->digits, nullptr);
    }
}

// Runs one operation over texts and gives its fault and, on success, its text.
decimal_fault run(const std::string &a, char op, const std::string &b, std::string *text) {
    Parts lhs;
    Parts rhs;
    Parts out;
    parse(a, lhs);
    parse(b, rhs);
    const decimal_fault fault = decimal_binary_parts(lhs.get(), rhs.get(), op, out.get());
    // On a fault the caller's string is left as it was. Tests that look at the fault alone pass
    // null for it.
    if (fault == decimal_fault::none && text != nullptr) {
        *text = text_of(out.get());
    }
    return fault;
}

TEST(DecimalArithmetic, DigitCapOnProducts) {
    std::string text;
    // Digit counts adding up to 4096 multiply; 4097 fail unless an operand is zero.
    EXPECT_EQ(run(repeat('9', 2048), '*', repeat('9', 2048), &text), decimal_fault::none);
    // With n = 2048, (10^n - 1)^2 = 10^2n - 2 x 10^n + 1. That is 2047 nines, an 8, 2047 zeros and
    // a 1, which makes exactly 4096 digits.
    EXPECT_EQ(text, repeat('9', 2047) + "8" + repeat('0', 2047) + "1");
    EXPECT_EQ(run(repeat('9', 2048), '*', repeat('9', 2049), nullptr), decimal_fault::digit_cap);
    EXPECT_EQ(run(repeat('9', 4096), '*', "0", &text), decimal_fault::none);
    EXPECT_EQ(text, "0");
    EXPECT_EQ(run("0.00", '*', repeat('9', 4096), &text), decimal_fault::none);
    // Scales adding up past 4096 fail even though the digits are few.
    const std::string tiny = "." + repeat('0', 2048) + "1";  // scale 2049
    // The second operand has scale 2047, and 2049 + 2047 = 4096 is the largest scale allowed. The
    // product is a single 1 in the last place. Multiplying tiny by itself would need scale 4098.
    EXPECT_EQ(run(tiny, '*', "." + repeat('0', 2046) + "1", &text), decimal_fault::none);
    EXPECT_EQ(text, "0." + repeat('0', 4095) + "1");
    EXPECT_EQ(run(tiny, '*', tiny, nullptr), decimal_fault::digit_cap);
}

TEST(DecimalArithmetic, DigitCapOnSumsAndAlignment) {
    std::string text;
    // Same signs keep room for a carry: 4095 aligned digits at most.
    EXPECT_EQ(run(repeat('9', 4095), '+', "1", &text), decimal_fault::none);
    // 4095 nines plus 1 carries through every digit and gives 10^4095, whose 4096 digits fill the
    // cap exactly.
    EXPECT_EQ(text, "1" + repeat('0', 4095));
    EXPECT_EQ(run(repeat('1', 4096), '+', "1", nullptr), decimal_fault::digit_cap);
    // Subtracting a negative number adds the magnitudes, so the room for a carry is needed here as
    // well. The limit follows the effective signs and not the operator character.
    EXPECT_EQ(run(repeat('1', 4096), '-', "-1", nullptr), decimal_fault::digit_cap);
    // Different signs need no carry room: the aligned operands may hold 4096 digits.
    EXPECT_EQ(run(repeat('1', 4096), '-', "1", &text), decimal_fault::none);
    EXPECT_EQ(text, repeat('1', 4095) + "0");
    // Alignment: 2049 integer digits against scale 2048 makes 4097.
    const std::string frac = "0." + repeat('0', 2047) + "1";
    // The fraction has scale 2048, so the left operand needs 2048 zeros appended before the digits
    // line up: 2049 + 2048 = 4097. One integer digit fewer makes 4096, which passes.
    EXPECT_EQ(run(repeat('1', 2049), '-', frac, nullptr), decimal_fault::digit_cap);
    EXPECT_EQ(run(repeat('1', 2048), '-', frac, &text), decimal_fault::none);
    // The borrow runs from the last place through all the appended zeros: the final integer 1
    // becomes 0 and the fraction turns into 2048 nines.
    EXPECT_EQ(text, repeat('1', 2047) + "0." + repeat('9', 2047) + "9");
    // The remainder aligns its operands in the same way as a subtraction, so it meets the same
    // limit.
    EXPECT_EQ(run(repeat('1', 2049), '%', frac, nullptr), decimal_fault::digit_cap);
}

TEST(DecimalArithmetic, DivisionCap) {
    std::string text;
    // The dividend is extended by 18 + divisor scale - dividend scale zeros.
    EXPECT_EQ(run(repeat('7', 4078), '/', "7", &text), decimal_fault::none);
    // 4078 digits plus 18 appended zeros make 4096. One more digit in the dividend gives 4097 and
    // fails, even though the quotient itself would be short enough.
    EXPECT_EQ(text, repeat('1', 4078));
    EXPECT_EQ(run(repeat('7', 4079), '/', "7", nullptr), decimal_fault::digit_cap);
    // A dividend with scale above 18 extends the divisor instead.
    const std::string small = "0." + repeat('0', 2000) + "5";  // scale 2001
    // The divisor gets 2001 - 18 = 1983 zeros. With 2000 digits it grows to 3983 and passes, while
    // the 2114 digits of the next call grow to 4097 and fail.
    EXPECT_EQ(run(small, '/', repeat('1', 2000), nullptr), decimal_fault::none);
    EXPECT_EQ(run(small, '/', repeat('1', 2114), nullptr), decimal_fault::digit_cap);
}

TEST(DecimalArithmetic, DivisionRoundsExactlyWithFullLengthRemainder) {
    // Divisor 25 x 10^4094 (4096 digits) and a 4096-digit dividend with scale 18, so nothing is
    // appended: the quotient is 3 and the remainder has 4096 digits. 2R against the divisor
    // decides the last digit (Python's decimal module agrees).
    const std::string divisor = "25" + repeat('0', 4094);
    struct Case {
        std::string dividend;
        const char *expected;
    };
    // Leaving out the common power of ten, 86 = 3 x 25 + 11 and 2 x 11 = 22 is below 25, so the 3
    // stays. 87.5 leaves 12.5, an exact half, and rounds up to 4. 88 leaves 13, and 26 is above
    // 25, so it also gives 4.
    const Case cases[] = {
        {"86" + repeat('0', 4094), "0.000000000000000003"},   // 2R < D
        {"875" + repeat('0', 4093), "0.000000000000000004"},  // 2R == D
        {"88" + repeat('0', 4094), "0.000000000000000004"},   // 2R > D
    };
    for (const Case &c : cases) {
        Parts lhs;
        Parts rhs;
        Parts out;
        parse(c.dividend, lhs);
        // The scale is set after parsing because zeros written behind a point would be trimmed,
        // and the dividend would no longer have 4096 digits. With scale 18 against a divisor of
        // scale 0, 18 + 0 - 18 = 0 zeros are appended.
        lhs->scale = 18;
        parse(divisor, rhs);
        ASSERT_EQ(decimal_divide_parts(lhs.get(), rhs.get(), out.get()), decimal_fault::none);
        EXPECT_EQ(text_of(out.get()), c.expected);
    }
}

TEST(DecimalLongDivision, QuotientAndRemainder) {
    struct Case {
        const char *dividend;
        const char *divisor;
        const char *quotient;
        const char *remainder;
    };
    // The operands are bare digit strings with no sign or point. Leading zeros in them are
    // accepted but do not reach the results: 000100 by 007 gives 14 and 2. A zero quotient or
    // remainder is the one-character text "0", not an empty string.
    const Case cases[] = {
        {"0", "7", "0", "0"},
        {"6", "7", "0", "6"},
        {"100", "7", "14", "2"},
        {"000100", "007", "14", "2"},
        {"99999999999999999999", "99999", "1000010000100001", "0"},
        {"123456789012345678901234567890", "987654321", "124999998873437499901", "574845669"},
    };
    for (const Case &c : cases) {
        char *q = nullptr;
        char *r = nullptr;
        uint64_t qn = 0;
        uint64_t rn = 0;
        // Both results are new buffers that the caller frees, each with its length reported
        // separately. The checks below need them to be NUL-terminated and the lengths to leave
        // that NUL out.
        ASSERT_TRUE(unsigned_divmod(c.dividend, strlen(c.dividend), c.divisor, strlen(c.divisor),
                                    &q, &qn, &r, &rn));
        EXPECT_STREQ(q, c.quotient);
        EXPECT_STREQ(r, c.remainder);
        EXPECT_EQ(qn, strlen(c.quotient));
        EXPECT_EQ(rn, strlen(c.remainder));
        free(q);
        free(r);
    }
    char *q = nullptr;
    char *r = nullptr;
    uint64_t qn = 0;
    uint64_t rn = 0;
    // A divisor made of zeros counts as zero whatever its length. The call fails and leaves the
    // quotient pointer null.
    EXPECT_FALSE(unsigned_divmod("12", 2, "000", 3, &q, &qn, &r, &rn));
    EXPECT_EQ(q, nullptr);
    // The running remainder may not grow past 4096 digits.
    const std::string divisor = "9" + repeat('0', 4095);
    // The first 4096 eights are still smaller than the divisor, so they all stay in the remainder.
    // Bringing down the last eight would make it 4097 digits long, and the call refuses.
    const std::string dividend = repeat('8', 4097);
    EXPECT_FALSE(unsigned_divmod(dividend.data(), dividend.size(), divisor.data(), divisor.size(),
                                 &q, &qn, &r, &rn));
}

// ---------------------------------------------------------------------------
// Comparison.

TEST(DecimalCompare, OrdersByValue) {
    struct Case {
        const char *lhs;
        const char *rhs;
        int expected;
    };
    // Values are compared, not spellings, so 1.50 equals 1.5 and 0 equals -0.000. The digits have
    // to be aligned first: 0.1 against 0.09 is 10 against 9 at scale 2. For two negative numbers
    // the order of the magnitudes is reversed, which puts -1.5 below -1.25.
    const Case cases[] = {
        {"1.50", "1.5", 0},
        {"-2", "1", -1},
        {"1", "-2", 1},
        {"0", "-0.000", 0},
        {"-1.5", "-1.25", -1},
        {"-1.25", "-1.5", 1},
        {"0.1", "0.09", 1},
        {"100", "99.999", 1},
        {"0.005", "0.0050", 0},
        {"123456789012345678901234567890", "123456789012345678901234567891", -1},
        {"10", "10.0000", 0},
        {"0.1", "0.10000000001", -1},
        {"100", "99.9999999", 1},
        {"0", "0.000", 0},
        {"1.5", "1.49", 1},
        {"-0.001", "-0.0009", -1},
        {"1000", "999", 1},
        {"0.5", "0.05", 1},
        {"120", "12", 1},
    };
    for (const Case &c : cases) {
        Parts lhs;
        Parts rhs;
        parse(c.lhs, lhs);
        parse(c.rhs, rhs);
        // Starts as false so that the check below proves the call set it. The later part of the
        // test starts from true for the opposite reason.
        bool ok = false;
        EXPECT_EQ(decimal_compare_parts(lhs.get(), rhs.get(), &ok), c.expected)
            << c.lhs << " <=> " << c.rhs;
        EXPECT_TRUE(ok);
    }
    // Alignment past the cap cannot compare; different signs need no alignment.
    Parts big;
    Parts tiny;
    parse(repeat('1', 2049), big);
    parse("0." + repeat('0', 2047) + "1", tiny);
    bool ok = true;
    // The return value of 0 also stands for equality, so a caller must look at the flag before
    // using it. Here 2049 integer digits and scale 2048 would need 4097 aligned digits.
    EXPECT_EQ(decimal_compare_parts(big.get(), tiny.get(), &ok), 0);
    EXPECT_FALSE(ok);
    // Changing the sign in place turns the same oversized pair into a positive and a negative
    // number, which the signs alone can order.
    tiny->sign = 1;
    EXPECT_EQ(decimal_compare_parts(big.get(), tiny.get(), &ok), 1);
    EXPECT_TRUE(ok);
}

// ---------------------------------------------------------------------------
// Rounding, truncation, floor, ceiling, integer conversion.

TEST(DecimalQuantize, RoundsAndTruncatesAtPlaces) {
    struct Case {
        const char *value;
        int32_t places;
        const char *rounded;
        const char *truncated;
    };
    // From Python's decimal module (quantize with ROUND_HALF_UP and ROUND_DOWN).
    const Case cases[] = {
        {"2.5", 0, "3", "2"},
        {"-2.5", 0, "-3", "-2"},
        {"9.99", 1, "10", "9.9"},
        {"1234.5", -2, "1200", "1200"},
        {"0.04", 1, "0", "0"},
        {"0.5", 0, "1", "0"},
        {"0.05", 0, "0", "0"},
        {"-0.4", 0, "0", "0"},
        {"-0.6", 0, "-1", "0"},
        {"1250", -2, "1300", "1200"},
        {"-1250", -2, "-1300", "-1200"},
        {"1249.999", -2, "1200", "1200"},
        {"50", -2, "100", "0"},
        {"49", -2, "0", "0"},
        {"999.95", 1, "1000", "999.9"},
        {"-999.95", 1, "-1000", "-999.9"},
        {"0.123456", 4, "0.1235", "0.1234"},
        {"0.123455", 5, "0.12346", "0.12345"},
        {"12.345", 2, "12.35", "12.34"},
        {"7", 3, "7", "7"},
        {"7", -1, "10", "0"},
        {"5", -1, "10", "0"},
        {"99999", -3, "100000", "99000"},
        {"0.000999", 3, "0.001", "0"},
        {"123.456", -5, "0", "0"},
        {"-0.0005", 3, "-0.001", "0"},
        {"1.005", 2, "1.01", "1"},
        {"987654321.987654321", -4, "987650000", "987650000"},
    };
    for (const Case &c : cases) {
        Parts value;
        parse(c.value, value);
        Parts rounded;
        Parts truncated;
        // The flag chooses between rounding halves away from zero (true) and cutting the digits
        // off (false). A negative place counts to the left of the point, so 1250 at -2 gives 1300
        // or 1200. The first dropped digit decides the rounding: 0.05 at 0 places gives 0, because
        // that digit is 0. A carry may lengthen the number, as when 999.95 at 1 becomes 1000.
        ASSERT_TRUE(decimal_quantize_places(value.get(), c.places, true, rounded.get()));
        ASSERT_TRUE(decimal_quantize_places(value.get(), c.places, false, truncated.get()));
        EXPECT_EQ(text_of(rounded.get()), c.rounded) << c.value << " at " << c.places;
        EXPECT_EQ(text_of(truncated.get()), c.truncated) << c.value << " at " << c.places;
        // -0.4 at 0 places rounds to zero and must come out without its sign, or it would print as
        // "-0".
        if (parts_is_zero(rounded.get())) {
            EXPECT_EQ(rounded->sign, 0);
        }
    }
}

TEST(DecimalQuantize, PlaceLimits) {
    Parts value;
    parse("5", value);
    Parts out;
    // Negative places beyond the cap fail, INT32_MIN included (its negation needs 64 bits).
    for (int32_t places : {-4097, INT32_MIN}) {
        EXPECT_FALSE(decimal_quantize_places(value.get(), places, true, out.get()));
        EXPECT_EQ(out->digits, nullptr);
    }
    // Far more digits are dropped than the value has. The 5 then lies well below half of the unit
    // being rounded to, so the result is zero and not a failure.
    ASSERT_TRUE(decimal_quantize_places(value.get(), -4095, true, out.get()));
    EXPECT_EQ(text_of(out.get()), "0");
    parts_free(out.get());
    // Large positive places leave the value as it is.
    ASSERT_TRUE(decimal_quantize_places(value.get(), INT32_MAX, true, out.get()));
    EXPECT_EQ(text_of(out.get()), "5");
    parts_free(out.get());
    // The dropped digits (scale plus negated places) are capped too.
    Parts fraction;
    parse("0.5", fraction);
    // One fraction digit plus 4096 places makes 4097 dropped digits, which is refused. With -4095
    // the sum is 4096 and passes.
    EXPECT_FALSE(decimal_quantize_places(fraction.get(), -4096, true, out.get()));
    ASSERT_TRUE(decimal_quantize_places(fraction.get(), -4095, true, out.get()));
    EXPECT_EQ(text_of(out.get()), "0");
    parts_free(out.get());
    // Rounding up may reach 4096 digits; the zeros put back for a negative place may not pass.
    Parts nines;
    parse(repeat('9', 4095) + ".9", nines);
    // The dropped .9 rounds the 4095 nines up to 10^4095, which has 4096 digits and still fits.
    ASSERT_TRUE(decimal_quantize_places(nines.get(), 0, true, out.get()));
    EXPECT_EQ(text_of(out.get()), "1" + repeat('0', 4095));
    parts_free(out.get());
    parts_free(nines.get());
    parse(repeat('9', 4096), nines);
    // Dropping one nine and rounding up gives 10^4095 with 4096 digits, and the zero put back for
    // the dropped place would be digit 4097. Truncating has no carry, so 4095 nines and one zero
    // fit.
    EXPECT_FALSE(decimal_quantize_places(nines.get(), -1, true, out.get()));
    ASSERT_TRUE(decimal_quantize_places(nines.get(), -1, false, out.get()));
    EXPECT_EQ(text_of(out.get()), repeat('9', 4095) + "0");
}

TEST(DecimalQuantize, FloorAndCeiling) {
    struct Case {
        const char *value;
        const char *floor;
        const char *ceil;
    };
    // Any nonzero fraction, however small, moves the result by one whole unit in one direction:
    // floor moves negative values and ceiling moves positive ones. So 0.0001 has ceiling 1 and
    // -0.0001 has floor -1. The ceiling of -0.0001 is a plain 0 without a sign.
    const Case cases[] = {
        {"-1.5", "-2", "-1"},
        {"1.2", "1", "2"},
        {"3", "3", "3"},
        {"-3", "-3", "-3"},
        {"0.0001", "0", "1"},
        {"-0.0001", "-1", "0"},
        {"0", "0", "0"},
        {"999.9", "999", "1000"},
        {"-999.9", "-1000", "-999"},
        {"123456789012345678901.5", "123456789012345678901", "123456789012345678902"},
    };
    for (const Case &c : cases) {
        Parts value;
        parse(c.value, value);
        Parts floor;
        Parts ceil;
        ASSERT_TRUE(decimal_floor_parts(value.get(), floor.get()));
        ASSERT_TRUE(decimal_ceil_parts(value.get(), ceil.get()));
        EXPECT_EQ(text_of(floor.get()), c.floor) << c.value;
        EXPECT_EQ(text_of(ceil.get()), c.ceil) << c.value;
    }
}

TEST(DecimalQuantize, TruncatesToInt64) {
    struct Case {
        const char *value;
        bool ok;
        int64_t expected;
    };
    // The fraction is dropped before the range is checked, so 9223372036854775807.9 still fits.
    // The two signs have different limits, since the negative side reaches one further. The values
    // around 2^64 catch a conversion that wraps: 18446744073709551616 would come out as 0 in 64
    // bits.
    const Case cases[] = {
        {"9223372036854775807.9", true, INT64_MAX},
        {"9223372036854775807", true, INT64_MAX},
        {"-9223372036854775808", true, INT64_MIN},
        {"-9223372036854775808.99", true, INT64_MIN},
        {"9223372036854775808", false, 0},
        {"-9223372036854775809", false, 0},
        {"18446744073709551615", false, 0},
        {"18446744073709551616", false, 0},
        {"-18446744073709551616", false, 0},
        {"0.999", true, 0},
        {"-0.999", true, 0},
        {"-42.7", true, -42},
        {"0.00000000000000000000000001", true, 0},
    };
    for (const Case &c : cases) {
        Parts value;
        parse(c.value, value);
        // A marker value, so the check below can tell that a refused conversion leaves the output
        // untouched.
        int64_t out = 12345;
        EXPECT_EQ(decimal_parts_to_int64(value.get(), &out), c.ok) << c.value;
        EXPECT_EQ(out, c.ok ? c.expected : 12345) << c.value;
    }
}

TEST(DecimalParts, FromInt64KeepsTheSmallestValue) {
    const struct {
        int64_t value;
        const char *text;
    } cases[] = {{0, "0"},
                 {-1, "-1"},
                 {INT64_MAX, "9223372036854775807"},
                 {INT64_MIN, "-9223372036854775808"}};
    for (const auto &c : cases) {
        Parts parts;
        // The magnitude of INT64_MIN is 9223372036854775808, one more than int64_t can hold, so it
        // cannot be found by negating the signed value.
        parts_from_int64(parts.get(), c.value);
        EXPECT_EQ(text_of(parts.get()), c.text);
    }
}

// ---------------------------------------------------------------------------
// The value-level interface. Each test runs inside its own runtime, which refuses to be
// destroyed while a value is still alive, so a leaked result fails the test.

class DecimalValue : public EnteredRuntime {
protected:
    // A DECIMAL from text; the test fails when the text is refused.
    static ov_value dec(const char *text) {
        // Starts as false, so a call that forgot to report success would fail the test.
        bool ok = false;
        ov_value value = ov_value_decimal(text, &ok);
        EXPECT_TRUE(ok) << text;
        EXPECT_EQ(value.kind, OV_VALUE_DECIMAL) << text;
        return value;
    }

    // The text form of a result, releasing it.
    static std::string take_text(ov_value *value) {
        EXPECT_EQ(value->kind, OV_VALUE_DECIMAL);
        // This buffer is released with plain free, unlike the text from ov_value_to_string, which
        // goes back through ov_value_string_free.
        char *text = ov_decimal_to_string(value);
        std::string result(text);
        free(text);
        // Ends the value's life, so a test must not use it, or a node pointer taken from it, after
        // this helper returns. It can assign a new value to the same variable.
        ov_value_release(value);
        return result;
    }
};

TEST_F(DecimalValue, ParsesIntoTheCurrentRuntime) {
    ov_value value = dec("  +12.50m  ");
    EXPECT_EQ(ov_value_runtime(&value), runtime_);
    // Looks at the stored node directly to show that normalising happens on creation and not on
    // printing: 12.50 is held as digits 125 with scale 1. The pointer is good until take_text
    // releases the value.
    const auto *node = reinterpret_cast<const ov_decimal_node *>(value.as.node);
    EXPECT_STREQ(node->digits, "125");
    EXPECT_EQ(node->digit_count, 3u);
    EXPECT_EQ(node->scale, 1u);
    EXPECT_EQ(node->sign, 0);
    EXPECT_EQ(take_text(&value), "12.5");

    value = dec("-0.000");
    // The node has to be fetched again, because the first one went away with the value that owned
    // it.
    node = reinterpret_cast<const ov_decimal_node *>(value.as.node);
    EXPECT_EQ(node->sign, 0);
    EXPECT_EQ(take_text(&value), "0");

    // ov_value_decimal_n reads exactly the bytes it is given.
    bool ok = false;
    // Three bytes are "1.2", so the 5 and the words after it are not seen and cannot cause a
    // refusal.
    value = ov_value_decimal_n("1.25 and more", 3, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(take_text(&value), "1.2");

    for (const char *text : {"", "1e3", "--1", " m ", static_cast<const char *>(nullptr)}) {
        // Preset to true so that each refusal has to clear it. A null text is refused like a
        // malformed one, and the null value returned needs no release.
        ok = true;
        value = ov_value_decimal(text, &ok);
        EXPECT_FALSE(ok);
        EXPECT_EQ(value.kind, OV_VALUE_NULL);
    }
    value = ov_value_decimal("7", nullptr);  // the flag is optional
    EXPECT_EQ(take_text(&value), "7");
}

TEST_F(DecimalValue, TextFormAndZeroTestByKind) {
    ov_value integer = ov_value_integer(0);
    ov_value number = ov_value_number(0.0);
    ov_value text = ov_value_string("0");
    // An INTEGER also gets the placeholder text, although the arithmetic and the zero test accept
    // that kind. The placeholder is a heap buffer like any other result and has to be freed.
    const ov_value *not_decimals[] = {&integer, &number, &text, nullptr};
    for (const ov_value *value : not_decimals) {
        char *printed = ov_decimal_to_string(value);
        EXPECT_STREQ(printed, "<invalid-decimal>");
        free(printed);
    }
    // The zero test covers INTEGER and DECIMAL. A floating 0.0, the string "0" and a null pointer
    // all answer false, so false does not mean that the value is a nonzero number.
    EXPECT_TRUE(ov_decimal_is_zero(&integer));
    EXPECT_FALSE(ov_decimal_is_zero(&number));
    EXPECT_FALSE(ov_decimal_is_zero(&text));
    EXPECT_FALSE(ov_decimal_is_zero(nullptr));
    ov_value one = ov_value_integer(1);
    EXPECT_FALSE(ov_decimal_is_zero(&one));
    ov_value zero = dec("-0.0m");
    ov_value small = dec("0.001");
    EXPECT_TRUE(ov_decimal_is_zero(&zero));
    EXPECT_FALSE(ov_decimal_is_zero(&small));
    // The string and the two decimals must be released before the fixture destroys its runtime.
    // The integers and the number are left as they are.
    ov_value_release(&text);
    ov_value_release(&zero);
    ov_value_release(&small);
}

TEST_F(DecimalValue, ComparesDecimalAndIntegerOnly) {
    ov_value a = dec("1.50");
    ov_value b = dec("1.5");
    ov_value two = ov_value_integer(2);
    ov_value minus = ov_value_integer(-2);
    ov_value number = ov_value_number(1.5);
    bool ok = false;
    EXPECT_EQ(ov_decimal_compare(&a, &b, &ok), 0);
    EXPECT_TRUE(ok);
    EXPECT_EQ(ov_decimal_compare(&a, &two, &ok), -1);
    EXPECT_TRUE(ok);
    EXPECT_EQ(ov_decimal_compare(&two, &minus, &ok), 1);
    EXPECT_TRUE(ok);
    // The flag may be null when the caller already knows that both operands are DECIMAL or
    // INTEGER.
    EXPECT_EQ(ov_decimal_compare(&minus, &a, nullptr), -1);
    // The null is cast so that all three pairs have the same type, which the braced list in a
    // range-for needs. A floating operand is refused on either side, and the 0 returned then says
    // nothing about order.
    for (const auto &[lhs, rhs] : {std::pair{&a, &number}, std::pair{&number, &a},
                                   std::pair{&a, static_cast<ov_value *>(nullptr)}}) {
        ok = true;
        EXPECT_EQ(ov_decimal_compare(lhs, rhs, &ok), 0);
        EXPECT_FALSE(ok);
    }
    ov_value_release(&a);
    ov_value_release(&b);
}

TEST_F(DecimalValue, BinaryOperationsAndTheirMessages) {
    ov_value lhs = dec("7.5");
    ov_value integer = ov_value_integer(2);
    ov_value zero = dec("0");
    ov_value number = ov_value_number(2.0);
    struct Case {
        const ov_value *lhs;
        char op;
        const ov_value *rhs;
        const char *expected;  // result text, or the message when `fails`
        bool fails;
    };
    // An INTEGER may stand on either side or on both, and the result is still a DECIMAL: 2 / 2
    // gives a DECIMAL 1. The operand pointers refer to the locals above, which are released after
    // the loop.
    const Case cases[] = {
        {&lhs, '+', &integer, "9.5", false},
        {&integer, '-', &lhs, "-5.5", false},
        {&lhs, '*', &integer, "15", false},
        {&lhs, '/', &integer, "3.75", false},
        {&lhs, '%', &integer, "1.5", false},
        {&integer, '/', &integer, "1", false},
        {&lhs, '/', &zero, "division by zero", true},
        {&lhs, '%', &zero, "modulo by zero", true},
        {&lhs, '^', &integer, "unsupported DECIMAL operation", true},
        {&lhs, '+', &number, "DECIMAL arithmetic accepts only DECIMAL and INTEGER operands", true},
        {nullptr, '+', &lhs, "DECIMAL arithmetic accepts only DECIMAL and INTEGER operands", true},
    };
    for (const Case &c : cases) {
        // Starts as an INTEGER so that a failing call has to reset it to null and cannot simply
        // leave it alone.
        ov_value result = ov_value_integer(99);
        char unset[] = "unset";
        char *error = unset;  // the call must overwrite it on every path
        const bool done = ov_decimal_binary(c.lhs, c.rhs, c.op, &result, &error);
        EXPECT_EQ(done, !c.fails) << c.expected;
        if (c.fails) {
            EXPECT_EQ(result.kind, OV_VALUE_NULL);
            // Stops before the comparison and the free below if there is no message. The text
            // belongs to the caller, which frees it.
            ASSERT_NE(error, nullptr);
            EXPECT_STREQ(error, c.expected);
            free(error);
        } else {
            EXPECT_EQ(error, nullptr);
            EXPECT_EQ(take_text(&result), c.expected);
        }
    }
    // The cap message, and success reported without a result slot or message slot.
    ov_value big = dec(repeat('9', 2049).c_str());
    ov_value result{};
    char *error = nullptr;
    // Two operands of 2049 digits add up to 4098, past the limit for a product.
    EXPECT_FALSE(ov_decimal_binary(&big, &big, '*', &result, &error));
    EXPECT_STREQ(error, "DECIMAL result exceeds the 4096-digit safety limit");
    free(error);
    // Without a result slot the caller has nothing to release, so a DECIMAL made and kept inside
    // the call would show up as a leak when the runtime is destroyed.
    EXPECT_TRUE(ov_decimal_binary(&lhs, &integer, '+', nullptr, nullptr));
    EXPECT_FALSE(ov_decimal_binary(&lhs, &zero, '/', nullptr, nullptr));
    ov_value_release(&big);
    ov_value_release(&lhs);
    ov_value_release(&zero);
}

TEST_F(DecimalValue, IntegerLimitsBecomeExactDecimals) {
    ov_value min = ov_value_integer(INT64_MIN);
    ov_value max = ov_value_integer(INT64_MAX);
    ov_value one = ov_value_integer(1);
    ov_value result{};
    char *error = nullptr;
    // The result lies one below the int64_t range. It comes out exact because INTEGER operands are
    // turned into DECIMAL before the operation.
    ASSERT_TRUE(ov_decimal_binary(&min, &one, '-', &result, &error));
    EXPECT_EQ(take_text(&result), "-9223372036854775809");
    ASSERT_TRUE(ov_decimal_binary(&max, &max, '*', &result, &error));
    EXPECT_EQ(take_text(&result), "85070591730234615847396907784232501249");
    // The positive counterpart of INT64_MIN does not fit in an INTEGER, so negate and abs return a
    // DECIMAL here.
    ASSERT_TRUE(ov_decimal_negate(&min, &result));
    EXPECT_EQ(take_text(&result), "9223372036854775808");
    ASSERT_TRUE(ov_decimal_abs(&min, &result));
    EXPECT_EQ(take_text(&result), "9223372036854775808");
    ASSERT_TRUE(ov_decimal_round_places(&max, 2, &result));
    EXPECT_EQ(take_text(&result), "9223372036854775807");
    // Keeps just the leading digit of 9223372036854775807. The next digit is 2, so it rounds down
    // to 9 x 10^18.
    ASSERT_TRUE(ov_decimal_round_places(&max, -18, &result));
    EXPECT_EQ(take_text(&result), "9000000000000000000");
    ASSERT_TRUE(ov_decimal_floor_value(&min, &result));
    EXPECT_EQ(take_text(&result), "-9223372036854775808");

    int64_t out = 0;
    EXPECT_TRUE(ov_decimal_truncate_to_integer(&min, &out));
    EXPECT_EQ(out, INT64_MIN);
    // Without an output slot the call fails even though the value fits, unlike the operations
    // above that accept a null result.
    EXPECT_FALSE(ov_decimal_truncate_to_integer(&min, nullptr));
    ov_value above = dec("9223372036854775808");
    ov_value number = ov_value_number(1.0);
    out = 7;
    EXPECT_FALSE(ov_decimal_truncate_to_integer(&above, &out));
    EXPECT_FALSE(ov_decimal_truncate_to_integer(&number, &out));
    // Neither the value out of range nor the floating operand may write to the output.
    EXPECT_EQ(out, 7);
    ov_value below = dec("-9223372036854775808.5");
    EXPECT_TRUE(ov_decimal_truncate_to_integer(&below, &out));
    EXPECT_EQ(out, INT64_MIN);
    ov_value_release(&above);
    ov_value_release(&below);
}

TEST_F(DecimalValue, UnaryOperationsRefuseOtherKinds) {
    ov_value number = ov_value_number(1.5);
    ov_value text = ov_value_string("1.5");
    using Unary = bool (*)(const ov_value *, ov_value *);
    // The two functions that take a number of places are wrapped in lambdas that fix it at 0. The
    // lambdas capture nothing, so they convert to the plain function pointer type.
    const Unary operations[] = {
        ov_decimal_negate,
        ov_decimal_abs,
        ov_decimal_floor_value,
        ov_decimal_ceil_value,
        [](const ov_value *v, ov_value *r) { return ov_decimal_round_places(v, 0, r); },
        [](const ov_value *v, ov_value *r) { return ov_decimal_truncate_places(v, 0, r); },
    };
    for (Unary operation : operations) {
        const ov_value *non_numeric[] = {&number, &text, nullptr};
        for (const ov_value *operand : non_numeric) {
            // A preset INTEGER, so each refusal must be seen to replace it with null.
            ov_value result = ov_value_integer(5);
            EXPECT_FALSE(operation(operand, &result));
            EXPECT_EQ(result.kind, OV_VALUE_NULL);
        }
    }
    ov_value value = dec("-2.5");
    ov_value zero = dec("0");
    ov_value result{};
    ASSERT_TRUE(ov_decimal_negate(&value, &result));
    EXPECT_EQ(take_text(&result), "2.5");
    ASSERT_TRUE(ov_decimal_negate(&zero, &result));
    EXPECT_EQ(take_text(&result), "0");
    ASSERT_TRUE(ov_decimal_abs(&value, &result));
    EXPECT_EQ(take_text(&result), "2.5");
    // -2.5 separates the four operations below: rounding goes away from zero to -3, truncating
    // goes toward zero to -2, floor gives -3 and ceiling gives -2.
    ASSERT_TRUE(ov_decimal_round_places(&value, 0, &result));
    EXPECT_EQ(take_text(&result), "-3");
    ASSERT_TRUE(ov_decimal_truncate_places(&value, 0, &result));
    EXPECT_EQ(take_text(&result), "-2");
    ASSERT_TRUE(ov_decimal_floor_value(&value, &result));
    EXPECT_EQ(take_text(&result), "-3");
    ASSERT_TRUE(ov_decimal_ceil_value(&value, &result));
    EXPECT_EQ(take_text(&result), "-2");
    // The return value still reports whether the operation works when the result is not wanted, so
    // the place limit in the next call fails in the same way.
    EXPECT_TRUE(ov_decimal_ceil_value(&value, nullptr));
    EXPECT_FALSE(ov_decimal_round_places(&value, INT32_MIN, nullptr));
    ov_value_release(&value);
    ov_value_release(&zero);
    ov_value_release(&text);
}

// Equality and the general text form reach DECIMAL through this interface.
TEST_F(DecimalValue, TakesPartInEqualityAndTextForm) {
    ov_value a = dec("3.000");
    ov_value b = dec("3");
    ov_value three = ov_value_integer(3);
    ov_value number = ov_value_number(3.0);
    ov_value other = dec("3.01");
    EXPECT_TRUE(ov_value_equal(&a, &b));
    EXPECT_TRUE(ov_value_equal(&a, &three));
    EXPECT_TRUE(ov_value_equal(&three, &a));
    // A DECIMAL equals an INTEGER of the same value in both orders, but not a floating number,
    // even though 3.0 is exactly 3.
    EXPECT_FALSE(ov_value_equal(&a, &number));
    EXPECT_FALSE(ov_value_equal(&a, &other));
    ov_value tiny = dec("-.005");
    char *text = ov_value_to_string(&tiny);
    EXPECT_STREQ(text, "-0.005");
    // Text from ov_value_to_string is returned through its own release function and not through
    // free.
    ov_value_string_free(text);
    ov_value_release(&a);
    ov_value_release(&b);
    ov_value_release(&other);
    ov_value_release(&tiny);
}

}  // namespace
