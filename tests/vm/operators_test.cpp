// Operators, comparisons, FOR loop steps and declared-type checks.
//
// Cases are rows of (operator, operands, expected outcome), the outcome written as text:
// "INTEGER 5", "NUMBER 3.5" (17 significant digits, so -0 and rounding show), "DECIMAL 1.50",
// "STRING \"ab\"", "LOGICAL true" or "ERROR OVR3004: message". Every binary, unary and FOR row
// runs through both the inline entry point and the general function, which must agree.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "runtime/decimal.h"
#include "runtime/native_resource.h"
#include "runtime/support/entered_runtime.h"
#include "runtime/value.h"
#include "vm/ir.h"
#include "vm/operators.h"
#include "vm/types.h"

namespace {

// Operand kinds a row can name. The order matters for failure messages alone, where
// describe_operand prints the position of kinds it has no text for, so LOGICAL shows as "kind 2".
enum class K {
    Missing,  // no value at all (a null pointer)
    Null,
    Logical,
    Integer,
    Number,
    Decimal,
    String,
    Date,
    DateTime,
    Array,
    Map,
    Object,
    Error,
    Native,
    Block,
};

// An operand as a table row spells it.
struct V {
    // The kind decides which other field counts: i for Integer and Logical, d for Number, t for
    // Decimal and the text kinds. The remaining kinds use none of them, and make() ignores
    // whatever does not apply.
    K k;
    int64_t i = 0;
    double d = 0;
    const char *t = nullptr;
};

// Short constructors keep a table row close to the expression it tests: {"+", I(2), I(3), ...}
// reads as 2 + 3.
V I(int64_t i) {
    return {K::Integer, i};
}
V N(double d) {
    return {K::Number, 0, d};
}
// Takes text, not a double, so that a value such as 0.1 reaches the DECIMAL parser exactly as
// written.
V D(const char *t) {
    return {K::Decimal, 0, 0, t};
}
V S(const char *t) {
    return {K::String, 0, 0, t};
}
V Date(const char *t) {
    return {K::Date, 0, 0, t};
}
V Stamp(const char *t) {
    return {K::DateTime, 0, 0, t};
}
// Takes a whole word instead of a bool so that rows can set bits above the low byte. L(0x100) has
// to count as false and L(0x101) as true.
V L(int64_t word) {
    return {K::Logical, word};
}
const V kNull{K::Null};
// Differs from kNull in what the tested function receives: hold() turns this one into a null
// pointer, while kNull is a real NULL value.
const V kMissing{K::Missing};
const V kArray{K::Array};
const V kMap{K::Map};
const V kObject{K::Object};
const V kError{K::Error};
const V kNative{K::Native};
const V kBlock{K::Block};

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Seventeen significant digits are enough to tell any two doubles apart, so comparing texts is as
// strict as comparing values, and negative zero prints as "-0". The longest finite result, such as
// -1.7976931348623157e+308, has 24 characters and fits the buffer easily.
std::string number_text(double d) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.17g", d);
    return buffer;
}

// The outcome as text; releases its value.
std::string describe(ov_vm_outcome *outcome) {
    std::string text;
    ov_value *value = &outcome->value;
    // When threw is set, value holds the thrown value instead of a result. A thrown value that is
    // not an error has no code or message, hence its separate text.
    if (outcome->threw != 0) {
        const ov_error_node *error = ov_value_as_error(value);
        text = error == nullptr ? "THROWN non-error"
                                : std::string("ERROR ") + error->code + ": " + error->message;
    } else {
        switch (value->kind) {
            case OV_VALUE_LOGICAL:
                // The truth of a LOGICAL is in its low byte, so the higher bits are masked off
                // before the test.
                text = (value->as.logical & 0xFF) != 0 ? "LOGICAL true" : "LOGICAL false";
                break;
            case OV_VALUE_INTEGER:
                text = "INTEGER " + std::to_string(value->as.integer);
                break;
            case OV_VALUE_NUMBER:
                text = "NUMBER " + number_text(value->as.number);
                break;
            case OV_VALUE_DECIMAL: {
                // The digits come back in allocated memory that the caller must free, so they are
                // copied into text first.
                char *digits = ov_decimal_to_string(value);
                text = std::string("DECIMAL ") + digits;
                std::free(digits);
                break;
            }
            case OV_VALUE_STRING:
                // The string is built from pointer and length, because a STRING may contain zero
                // bytes and reading up to the first one would cut it short.
                text = "STRING \"" +
                       std::string(ov_value_string_data(value),
                                   static_cast<size_t>(ov_value_string_length(value))) +
                       "\"";
                break;
            default:
                // The remaining kinds are reduced to their name, so two outcomes of such a kind
                // read the same even if their contents differ.
                text = ov_value_kind_name(value->kind);
                break;
        }
    }
    // The release comes last because the error's code and message and the string data above are
    // read from this value. A caller must not use or release the outcome's value again afterwards.
    ov_value_release(value);
    return text;
}

// Labels a failing row and takes no part in the checks. Decimals and texts share the T(...) form,
// so the kind of such an operand has to be looked up in the table.
std::string describe_operand(const V &v) {
    switch (v.k) {
        case K::Integer:
            return "I(" + std::to_string(v.i) + ")";
        case K::Number:
            return "N(" + number_text(v.d) + ")";
        case K::Decimal:
        case K::String:
        case K::Date:
        case K::DateTime:
            return std::string("T(") + (v.t != nullptr ? v.t : "") + ")";
        default:
            return "kind " + std::to_string(static_cast<int>(v.k));
    }
}

// Turns table operands into runtime values while the inherited runtime is entered. Tests use
// make() when an operand must exist and hold() when it may be missing, pass span_ as the source
// position, and release the operands themselves; the outcomes are released by describe() in the
// table tests.
class Operators : public EnteredRuntime {
protected:
    // A new value for the row's operand (one reference; release it).
    ov_value make(const V &v) {
        // Missing and Null both become a NULL value here. The difference is kept by Held, which
        // hides the value behind a null pointer for the missing case.
        switch (v.k) {
            case K::Missing:
            case K::Null:
                return ov_value_null();
            case K::Logical:
                return ov_value_logical(static_cast<uint32_t>(v.i));
            case K::Integer:
                return ov_value_integer(v.i);
            case K::Number:
                return ov_value_number(v.d);
            case K::Decimal: {
                bool ok = false;
                ov_value value = ov_value_decimal(v.t, &ok);
                // The expectation does not stop the test, so a row with a malformed number is
                // reported by its text and the value is still returned for the caller to release.
                EXPECT_TRUE(ok) << v.t;
                return value;
            }
            case K::String:
                return ov_value_string(v.t);
            case K::Date:
                // Some rows pass text that is no calendar date, such as Date("a"), because
                // comparisons and type checks are tested on the kind and the bytes alone.
                return ov_value_date(v.t);
            case K::DateTime:
                return ov_value_datetime(v.t);
            case K::Array:
                return ov_value_array();
            case K::Map:
                return ov_value_map();
            case K::Object:
                return ov_value_object(nullptr);
            case K::Error:
                return ov_value_error("OVR3000", nullptr, "boom");
            case K::Native: {
                ov_native_resource_info info{};
                // The descriptor states its own size. The type name is one no module claims, which
                // DeclaredTypeTable and RuntimeTypeKinds rely on when they expect the resource to
                // have type ANY.
                info.size = sizeof info;
                info.type_name = "test.unclaimed";
                info.payload = &info;
                // Starts as a failure so that the check below passes only if the create call
                // itself reports success.
                ov_status status = OV_STATUS_INTERNAL_ERROR;
                ov_value value = ov_native_resource_create(context_, &info, &status);
                EXPECT_EQ(status, OV_STATUS_OK);
                return value;
            }
            case K::Block:
                return ov_value_codeblock(nullptr, nullptr, nullptr, 0);
        }
        // Reached only for a kind outside the enumeration, since the cases above all return.
        return ov_value_null();
    }

    // Operand storage for one evaluation: the pointer is null for a missing value.
    struct Held {
        // The value is stored even when missing is set, so a test can release value in the same
        // way for each operand without asking which case it has.
        ov_value value{};
        bool missing = false;
        // The pointer refers to this object's own member, so it holds only as long as this Held
        // does. The tests therefore keep their Held in named locals until the outcomes have been
        // checked.
        const ov_value *get() const { return missing ? nullptr : &value; }
    };

    // Creates the value first and marks it as missing separately; for K::Missing the stored value
    // is a NULL that the tested function does not see.
    Held hold(const V &v) {
        Held held;
        held.missing = v.k == K::Missing;
        held.value = make(v);
        return held;
    }

    ov_ir_span span_{const_cast<char *>("ops.zs"), 40, 3, 9, 1};
};

// ---------------------------------------------------------------------------
// Operator codes.

TEST(OperatorCodes, TextsMapToCodesOnce) {
    struct row {
        const char *text;
        ov_vm_operator unary;
        ov_vm_operator binary;
    };
    // Unary and binary lookups are separate, which is why "-" and "+" have a code in both columns
    // and others in at most one. Matching takes the whole text: "NOT." lacks its first dot and "+
    // " has a trailing space, so neither is found. The words ignore case, and a null pointer gives
    // NONE.
    const row rows[] = {
        {"NOT", OV_VM_OPERATOR_NOT, OV_VM_OPERATOR_NONE},
        {"not", OV_VM_OPERATOR_NOT, OV_VM_OPERATOR_NONE},
        {".NOT.", OV_VM_OPERATOR_NOT, OV_VM_OPERATOR_NONE},
        {".nOt.", OV_VM_OPERATOR_NOT, OV_VM_OPERATOR_NONE},
        {"NOT.", OV_VM_OPERATOR_NONE, OV_VM_OPERATOR_NONE},
        {"-", OV_VM_OPERATOR_NEGATE, OV_VM_OPERATOR_SUBTRACT},
        {"+", OV_VM_OPERATOR_PLUS, OV_VM_OPERATOR_ADD},
        {"--", OV_VM_OPERATOR_NONE, OV_VM_OPERATOR_NONE},
        {"-1", OV_VM_OPERATOR_NONE, OV_VM_OPERATOR_NONE},
        {"+ ", OV_VM_OPERATOR_NONE, OV_VM_OPERATOR_NONE},
        {"=", OV_VM_OPERATOR_NONE, OV_VM_OPERATOR_EQUAL},
        {"==", OV_VM_OPERATOR_NONE, OV_VM_OPERATOR_EQUAL},
        {"!=", OV_VM_OPERATOR_NONE, OV_VM_OPERATOR_NOT_EQUAL},
        {"#", OV_VM_OPERATOR_NONE, OV_VM_OPERATOR_NOT_EQUAL},
        {"<>", OV_VM_OPERATOR_NONE, OV_VM_OPERATOR_NOT_EQUAL},
        {"<", OV_VM_OPERATOR_NONE, OV_VM_OPERATOR_LESS},
        {"<=", OV_VM_OPERATOR_NONE, OV_VM_OPERATOR_LESS_EQUAL},
        {">", OV_VM_OPERATOR_NONE, OV_VM_OPERATOR_GREATER},
        {">=", OV_VM_OPERATOR_NONE, OV_VM_OPERATOR_GREATER_EQUAL},
        {"*", OV_VM_OPERATOR_NONE, OV_VM_OPERATOR_MULTIPLY},
        {"/", OV_VM_OPERATOR_NONE, OV_VM_OPERATOR_DIVIDE},
        {"%", OV_VM_OPERATOR_NONE, OV_VM_OPERATOR_MODULO},
        {"=<", OV_VM_OPERATOR_NONE, OV_VM_OPERATOR_NONE},
        {"AND", OV_VM_OPERATOR_NONE, OV_VM_OPERATOR_NONE},
        {"**", OV_VM_OPERATOR_NONE, OV_VM_OPERATOR_NONE},
        {"", OV_VM_OPERATOR_NONE, OV_VM_OPERATOR_NONE},
        {nullptr, OV_VM_OPERATOR_NONE, OV_VM_OPERATOR_NONE},
    };
    for (const row &r : rows) {
        // A null text must be replaced before it is printed, since streaming a null character
        // pointer is undefined behaviour.
        const char *shown = r.text != nullptr ? r.text : "(null)";
        EXPECT_EQ(ov_vm_unary_operator_code(r.text), r.unary) << shown;
        EXPECT_EQ(ov_vm_binary_operator_code(r.text), r.binary) << shown;
    }
}

TEST(OperatorCodes, ByInstruction) {
    ov_ir_instruction instruction{};
    // One text serves the first two checks, so the opcode alone has to decide between negation and
    // subtraction.
    instruction.text = const_cast<char *>("-");
    instruction.opcode = OV_IR_UNARY;
    EXPECT_EQ(ov_vm_operator_for_instruction(&instruction), OV_VM_OPERATOR_NEGATE);
    instruction.opcode = OV_IR_BINARY;
    EXPECT_EQ(ov_vm_operator_for_instruction(&instruction), OV_VM_OPERATOR_SUBTRACT);
    // A FOR increment carries no operator text and still means addition, so its code has to come
    // from the opcode.
    instruction.opcode = OV_IR_FOR_INCREMENT;
    instruction.text = nullptr;
    EXPECT_EQ(ov_vm_operator_for_instruction(&instruction), OV_VM_OPERATOR_ADD);
    // Here the text alone would be a valid operator, but the opcode is not one that evaluates
    // operators, so the result must be NONE.
    instruction.opcode = OV_IR_MEMBER_GET;
    instruction.text = const_cast<char *>("+");
    EXPECT_EQ(ov_vm_operator_for_instruction(&instruction), OV_VM_OPERATOR_NONE);
    EXPECT_EQ(ov_vm_operator_for_instruction(nullptr), OV_VM_OPERATOR_NONE);

    // Runs over the codes below the count, so one added to the enumeration without a spelling
    // fails here. The count itself lies just outside the range and must give "?".
    for (uint32_t code = 0; code < OV_VM_OPERATOR_COUNT; ++code) {
        EXPECT_STRNE(ov_vm_operator_spelling(code), "") << code;
    }
    EXPECT_STREQ(ov_vm_operator_spelling(OV_VM_OPERATOR_COUNT), "?");
}

TEST(OperatorCodes, IntegerMultiply) {
    struct row {
        int64_t a, b;
        bool ok;
        int64_t product;
    };
    // The rows sit on both sides of the limit. 3037000499 squared is 9223372030926249001 and fits,
    // while one more overflows. 4294967296 * -2147483648 is exactly INT64_MIN and is allowed, but
    // the same product with a positive sign is one too large. INT64_MIN * -1 fails for the same
    // reason.
    const row rows[] = {
        {0, INT64_MIN, true, 0},
        {INT64_MIN, 0, true, 0},
        {INT64_MIN, 1, true, INT64_MIN},
        {INT64_MIN, -1, false, 0},
        {-1, INT64_MIN, false, 0},
        {INT64_MAX, -1, true, -INT64_MAX},
        {3037000499, 3037000499, true, 9223372030926249001},
        {3037000500, 3037000500, false, 0},
        {-3037000500, 3037000500, false, 0},
        {4294967296, -2147483648, true, INT64_MIN},
        {4294967296, 2147483648, false, 0},
    };
    for (const row &r : rows) {
        // Starts at 7, a product no row expects, to show that a failed multiplication leaves the
        // output variable untouched.
        int64_t product = 7;
        EXPECT_EQ(integer_multiply(r.a, r.b, &product), r.ok) << r.a << " * " << r.b;
        EXPECT_EQ(product, r.ok ? r.product : 7) << r.a << " * " << r.b;
    }
}

// ---------------------------------------------------------------------------
// Binary operators.

struct binary_row {
    // Text fields are bare pointers, so a message that is composed at run time must be held in a
    // string that outlives the table.
    const char *op;
    V left;
    V right;
    const char *expected;
};

// Format text with the operator, the left kind and the right kind, in that order. The kinds are in
// operand order, so swapping the operands of a row changes its message.
const char *const kTypeMessage =
    "operator %s requires numeric operands (or two STRING values for +); received %s and %s";

// Builds the text describe() gives for such an error, including the code, so the two can be
// compared directly.
std::string type_error(const char *op, const char *left, const char *right) {
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, kTypeMessage, op, left, right);
    return std::string("ERROR OVR3004: ") + buffer;
}

TEST_F(Operators, BinaryTable) {
    // Named variables are needed because the rows keep c_str() pointers. A temporary string would
    // be destroyed at the end of the table's initialization and leave its row with a dangling
    // pointer.
    const std::string str_int = type_error("+", "STRING", "INTEGER");
    const std::string str_str_minus = type_error("-", "STRING", "STRING");
    const std::string date_str = type_error("+", "DATE", "STRING");
    const std::string null_logical = type_error("*", "NULL", "LOGICAL");
    const std::string int_array = type_error("%", "INTEGER", "ARRAY");
    // Squaring a number of 3000 nines gives 6000 digits, well past the 4096-digit limit, while the
    // operand itself is still accepted.
    const std::string nines(3000, '9');
    // Several rows would pass wrongly if INTEGER were converted to NUMBER first: 9007199254740993
    // rounds to 9007199254740992 as a double, and INT64_MAX rounds up to 9223372036854775808. A
    // NUMBER result of zero is expected without a sign, as in -1.0 * 0. NaN is unequal to itself,
    // yet in ordering it ties with another NUMBER and stands where 0 would beside an INTEGER.
    const binary_row rows[] = {
        // INTEGER arithmetic: exact, "/" always gives NUMBER, "%" truncates.
        {"+", I(2), I(3), "INTEGER 5"},
        {"-", I(2), I(5), "INTEGER -3"},
        {"*", I(-4), I(5), "INTEGER -20"},
        {"/", I(7), I(2), "NUMBER 3.5"},
        {"/", I(6), I(3), "NUMBER 2"},
        {"/", I(0), I(-5), "NUMBER 0"},
        {"/", I(INT64_MIN), I(-1), "NUMBER 9.2233720368547758e+18"},
        {"%", I(7), I(2), "INTEGER 1"},
        {"%", I(-7), I(2), "INTEGER -1"},
        {"%", I(7), I(-2), "INTEGER 1"},
        {"%", I(7), I(-1), "INTEGER 0"},
        {"%", I(INT64_MIN), I(-1), "INTEGER 0"},
        {"%", I(INT64_MIN), I(INT64_MAX), "INTEGER -1"},
        {"+", I(INT64_MAX), I(1), "ERROR OVR3006: INTEGER overflow in operator +"},
        {"+", I(INT64_MIN), I(-1), "ERROR OVR3006: INTEGER overflow in operator +"},
        {"-", I(INT64_MIN), I(1), "ERROR OVR3006: INTEGER overflow in operator -"},
        {"-", I(0), I(INT64_MIN), "ERROR OVR3006: INTEGER overflow in operator -"},
        {"*", I(INT64_MIN), I(-1), "ERROR OVR3006: INTEGER overflow in operator *"},
        {"*", I(0), I(INT64_MIN), "INTEGER 0"},
        {"*", I(3037000500), I(3037000500), "ERROR OVR3006: INTEGER overflow in operator *"},
        // Zero divisors, both signs of a NUMBER zero.
        {"/", I(1), I(0), "ERROR OVR3005: division by zero"},
        {"%", I(1), I(0), "ERROR OVR3005: modulo by zero"},
        {"/", N(1.0), N(-0.0), "ERROR OVR3005: division by zero"},
        {"/", I(1), N(0.0), "ERROR OVR3005: division by zero"},
        {"%", N(1.5), I(0), "ERROR OVR3005: modulo by zero"},
        {"%", N(kNaN), N(-0.0), "ERROR OVR3005: modulo by zero"},
        // NUMBER arithmetic and mixed INTEGER/NUMBER.
        {"%", N(7.5), I(2), "NUMBER 1.5"},
        {"%", N(-7.5), N(2.0), "NUMBER -1.5"},
        {"+", N(0.1), N(0.2), "NUMBER 0.30000000000000004"},
        {"+", I(1), N(0.5), "NUMBER 1.5"},
        {"-", N(0.5), N(0.5), "NUMBER 0"},
        {"*", N(-1.0), I(0), "NUMBER 0"},
        {"%", N(-4.0), N(2.0), "NUMBER 0"},
        {"/", I(1), N(3.0), "NUMBER 0.33333333333333331"},
        {"*", N(1e308), I(10),
         "ERROR OVR3006: numeric result of operator * is outside the supported range"},
        {"/", N(1.0), N(1e-320),
         "ERROR OVR3006: numeric result of operator / is outside the supported range"},
        {"-", N(kNaN), N(1.0),
         "ERROR OVR3006: numeric result of operator - is outside the supported range"},
        {"+", N(kInf), I(1),
         "ERROR OVR3006: numeric result of operator + is outside the supported range"},
        {"%", N(kInf), N(2.0),
         "ERROR OVR3006: numeric result of operator % is outside the supported range"},
        // DECIMAL meets INTEGER exactly and never meets NUMBER.
        {"+", D("1.5"), I(2), "DECIMAL 3.5"},
        {"*", I(3), D("0.25"), "DECIMAL 0.75"},
        {"-", D("0.1"), D("0.3"), "DECIMAL -0.2"},
        {"/", D("1"), D("3"), "DECIMAL 0.333333333333333333"},
        {"%", D("-7.5"), I(2), "DECIMAL -1.5"},
        {"+", D("1"), N(1.0),
         "ERROR OVR3004: DECIMAL and binary NUMBER values cannot be mixed; convert explicitly"},
        {"/", N(1.0), D("1"),
         "ERROR OVR3004: DECIMAL and binary NUMBER values cannot be mixed; convert explicitly"},
        {"/", D("1"), I(0), "ERROR OVR3005: division by zero"},
        {"%", D("1"), D("0.000"), "ERROR OVR3005: modulo by zero"},
        {"*", D(nines.c_str()), D(nines.c_str()),
         "ERROR OVR3006: DECIMAL result exceeds the 4096-digit safety limit"},
        // Texts: only "+" of two STRING values.
        {"+", S("ab"), S("cd"), "STRING \"abcd\""},
        {"+", S(""), S(""), "STRING \"\""},
        {"+", S("a"), I(1), str_int.c_str()},
        {"-", S("a"), S("b"), str_str_minus.c_str()},
        {"+", Date("2024-01-01"), S("x"), date_str.c_str()},
        {"*", kNull, L(1), null_logical.c_str()},
        {"%", I(1), kArray, int_array.c_str()},
        // Equality.
        {"=", I(1), N(1.0), "LOGICAL true"},
        {"==", N(1.0), I(1), "LOGICAL true"},
        {"=", I(INT64_MAX), N(9223372036854775808.0), "LOGICAL false"},
        {"<>", I(1), N(1.5), "LOGICAL true"},
        {"#", I(1), I(1), "LOGICAL false"},
        {"!=", S("a"), S("a"), "LOGICAL false"},
        {"=", S("a"), Date("a"), "LOGICAL false"},
        {"=", kNull, kNull, "LOGICAL true"},
        {"=", kNull, I(0), "LOGICAL false"},
        {"=", N(kNaN), N(kNaN), "LOGICAL false"},
        {"!=", N(kNaN), N(kNaN), "LOGICAL true"},
        {"=", L(1), L(0x101), "LOGICAL true"},
        {"=", D("1.0"), I(1), "LOGICAL true"},
        {"=", D("1"), N(1.0),
         "ERROR OVR3004: DECIMAL and binary NUMBER values cannot be compared without explicit "
         "conversion"},
        {"<>", N(2.0), D("1"),
         "ERROR OVR3004: DECIMAL and binary NUMBER values cannot be compared without explicit "
         "conversion"},
        {"=", kArray, kArray, "LOGICAL true"},
        {"=", kArray, kMap, "LOGICAL false"},
        // Ordering: exact across INTEGER and NUMBER, texts by unsigned bytes.
        {"<", I(1), I(2), "LOGICAL true"},
        {">=", I(1), I(2), "LOGICAL false"},
        {"<", I(9007199254740993), N(9007199254740992.0), "LOGICAL false"},
        {">", I(9007199254740993), N(9007199254740992.0), "LOGICAL true"},
        {"<", N(9007199254740992.0), I(9007199254740993), "LOGICAL true"},
        {"<", I(INT64_MAX), N(9223372036854775808.0), "LOGICAL true"},
        {">", I(INT64_MIN), N(-9223372036854775808.0), "LOGICAL false"},
        {">=", I(INT64_MIN), N(-9223372036854775808.0), "LOGICAL true"},
        {">", I(INT64_MIN), N(-1e300), "LOGICAL true"},
        {"<", I(2), N(2.5), "LOGICAL true"},
        {">", I(-2), N(-2.5), "LOGICAL true"},
        {"<=", N(kNaN), N(1.0), "LOGICAL true"},
        {">=", N(kNaN), N(1.0), "LOGICAL true"},
        {"<", N(kNaN), N(1.0), "LOGICAL false"},
        {"<", N(kNaN), I(1), "LOGICAL true"},
        {">", N(kNaN), I(-1), "LOGICAL true"},
        {">=", I(0), N(kNaN), "LOGICAL true"},
        {"<=", S("abc"), Date("abc"), "LOGICAL true"},
        {">=", S("abc"), Date("abc"), "LOGICAL true"},
        {"<", S("ab"), S("abc"), "LOGICAL true"},
        {"<", S("b"), S("abc"), "LOGICAL false"},
        {">", S("\xc3\xa9"), Stamp("z"), "LOGICAL true"},
        {"<", D("1.5"), I(2), "LOGICAL true"},
        {">=", I(2), D("2.000"), "LOGICAL true"},
        {"<", D("1"), N(2.0), "ERROR OVR3004: operator < cannot compare DECIMAL and NUMBER"},
        {"<=", L(1), L(0), "ERROR OVR3004: operator <= cannot compare LOGICAL and LOGICAL"},
        {">", S("1"), I(0), "ERROR OVR3004: operator > cannot compare STRING and INTEGER"},
        {">=", kNull, kNull, "ERROR OVR3004: operator >= cannot compare NULL and NULL"},
        {"<", D("1"), S("2"), "ERROR OVR3004: operator < cannot compare DECIMAL and STRING"},
        // Unsupported spellings, a unary one among them.
        {"**", I(1), I(2), "ERROR OVR3009: unsupported binary operator '**'"},
        {"NOT", L(1), L(1), "ERROR OVR3009: unsupported binary operator 'NOT'"},
        {"", I(1), I(2), "ERROR OVR3009: unsupported binary operator ''"},
    };
    for (const binary_row &r : rows) {
        // Unknown spellings, and "NOT", which is unary, come back as NONE. The original text is
        // passed along with the code because the error message has to quote it.
        const ov_vm_operator code = ov_vm_binary_operator_code(r.op);
        // Left and right are made separately, so the row comparing two arrays has two of them,
        // both empty, and still expects equality.
        ov_value left = make(r.left);
        ov_value right = make(r.right);
        ov_vm_outcome inline_outcome{};
        evaluate_binary_values(&inline_outcome, code, r.op, &left, &right, &span_);
        ov_vm_outcome general{};
        // The same operands are used a second time, so this also relies on the inline call leaving
        // them intact.
        ov_evaluate_binary_values_general(&general, code, r.op, &left, &right, &span_);
        const std::string where =
            describe_operand(r.left) + " " + r.op + " " + describe_operand(r.right);
        // Both outcomes are compared with the expected text and not just with each other, so an
        // error shared by the two paths is still caught.
        EXPECT_EQ(describe(&inline_outcome), r.expected) << where;
        EXPECT_EQ(describe(&general), r.expected) << where;
        ov_value_release(&left);
        ov_value_release(&right);
    }
}

TEST_F(Operators, ConcatenationKeepsEveryByte) {
    // The lengths are given explicitly because both texts contain a zero byte: three bytes plus
    // two must give five. After \0 comes a letter on purpose of the syntax; a digit from 0 to 7
    // would be read as part of the same octal escape.
    ov_value left = ov_value_string_n("a\0b", 3);
    ov_value right = ov_value_string_n("\0c", 2);
    ov_vm_outcome outcome{};
    evaluate_binary_values(&outcome, OV_VM_OPERATOR_ADD, "+", &left, &right, &span_);
    // Stops here on failure, because an error or a value of another kind has no string data to
    // read below.
    ASSERT_EQ(outcome.threw, 0u);
    ASSERT_EQ(outcome.value.kind, OV_VALUE_STRING);
    EXPECT_EQ(std::string(ov_value_string_data(&outcome.value),
                          static_cast<size_t>(ov_value_string_length(&outcome.value))),
              std::string("a\0b\0c", 5));
    ov_value_release(&outcome.value);
    ov_value_release(&left);
    ov_value_release(&right);
}

// The inline paths decide INTEGER and NUMBER pairs themselves; they must agree with the
// general function on every operator, boundary values included.
TEST_F(Operators, InlinePathsAgreeWithGeneral) {
    // Values where an inline shortcut is likely to differ: both ends of the range, factors around
    // the multiplication limit, a negative odd dividend, and 9007199254740993, which a double
    // cannot hold.
    const int64_t integers[] = {0,          1,           -1,        2,         -7,
                                3037000499, -3037000500, INT64_MAX, INT64_MIN, 9007199254740993};
    // Covers both zeros, sums and products that overflow, a divisor so small that 1.0 / 1e-320
    // overflows, NaN and the infinities, and 9223372036854775808, the first value above INT64_MAX.
    const double numbers[] = {0.0,
                              -0.0,
                              0.5,
                              -2.5,
                              1e308,
                              -1e308,
                              9007199254740992.0,
                              kNaN,
                              kInf,
                              -kInf,
                              1e-320,
                              9223372036854775808.0};
    std::vector<ov_value> values;
    for (int64_t i : integers) {
        values.push_back(ov_value_integer(i));
    }
    for (double d : numbers) {
        values.push_back(ov_value_number(d));
    }
    // Eleven operators over 22 values on each side give 22 * 22 * 11 = 5324 evaluations per path.
    // A new binary operator has to be added here by hand to be covered.
    const ov_vm_operator codes[] = {
        OV_VM_OPERATOR_EQUAL,      OV_VM_OPERATOR_NOT_EQUAL, OV_VM_OPERATOR_LESS,
        OV_VM_OPERATOR_LESS_EQUAL, OV_VM_OPERATOR_GREATER,   OV_VM_OPERATOR_GREATER_EQUAL,
        OV_VM_OPERATOR_ADD,        OV_VM_OPERATOR_SUBTRACT,  OV_VM_OPERATOR_MULTIPLY,
        OV_VM_OPERATOR_DIVIDE,     OV_VM_OPERATOR_MODULO,
    };
    for (const ov_value &left : values) {
        for (const ov_value &right : values) {
            for (ov_vm_operator code : codes) {
                // Errors quote the operator text, so both paths get the same standard spelling and
                // their messages can be compared.
                const char *op = ov_vm_operator_spelling(code);
                ov_vm_outcome fast{};
                evaluate_binary_values(&fast, code, op, &left, &right, &span_);
                ov_vm_outcome general{};
                ov_evaluate_binary_values_general(&general, code, op, &left, &right, &span_);
                // No expected value is given here; the check is agreement only, and BinaryTable
                // settles what is right. Comparing texts covers the kind, the error code and
                // message, and the sign of a zero.
                EXPECT_EQ(describe(&fast), describe(&general)) << op;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Unary operators.

TEST_F(Operators, UnaryTable) {
    struct row {
        const char *op;
        V operand;
        const char *expected;
    };
    // Negating zero gives an unsigned zero for either sign, while unary plus keeps -0 as it is.
    // INT64_MIN has no positive counterpart, so negating it overflows. Messages quote the operator
    // as written, which is why "not" and ".NOT." appear in different forms, and DECIMAL results
    // drop trailing zeros: 1.50 becomes -1.5.
    const row rows[] = {
        {"NOT", L(1), "LOGICAL false"},
        {"not", L(0), "LOGICAL true"},
        {".not.", L(1), "LOGICAL false"},
        {".NoT.", L(0x100), "LOGICAL true"},  // truth is the low byte
        {"not", I(1), "ERROR OVR3004: operator not requires a LOGICAL operand, received INTEGER"},
        {".NOT.", kNull, "ERROR OVR3004: operator .NOT. requires a LOGICAL operand, received NULL"},
        {"-", I(5), "INTEGER -5"},
        {"-", I(INT64_MAX), "INTEGER -9223372036854775807"},
        {"-", I(INT64_MIN), "ERROR OVR3006: INTEGER overflow in unary -"},
        {"-", N(2.5), "NUMBER -2.5"},
        {"-", N(0.0), "NUMBER 0"},
        {"-", N(-0.0), "NUMBER 0"},
        {"-", N(kInf), "ERROR OVR3006: numeric result of unary - is outside the supported range"},
        {"-", N(kNaN), "ERROR OVR3006: numeric result of unary - is outside the supported range"},
        {"-", D("1.50"), "DECIMAL -1.5"},
        {"-", D("-0.25"), "DECIMAL 0.25"},
        {"-", D("0"), "DECIMAL 0"},
        {"-", S("x"), "ERROR OVR3004: unary - requires a numeric operand, received STRING"},
        {"-", L(1), "ERROR OVR3004: unary - requires a numeric operand, received LOGICAL"},
        {"+", I(5), "INTEGER 5"},
        {"+", N(-0.0), "NUMBER -0"},  // a copy, unchanged
        {"+", D("2.50"), "DECIMAL 2.5"},
        {"+", L(1), "ERROR OVR3004: unary + requires a numeric operand, received LOGICAL"},
        {"+", Date("2024-01-01"),
         "ERROR OVR3004: unary + requires a numeric operand, received DATE"},
        {"--", I(1), "ERROR OVR3009: unsupported unary operator '--'"},
        {"-1", I(1), "ERROR OVR3009: unsupported unary operator '-1'"},
        {"!", L(1), "ERROR OVR3009: unsupported unary operator '!'"},
        {"*", I(1), "ERROR OVR3009: unsupported unary operator '*'"},
    };
    for (const row &r : rows) {
        // The unary lookup gives NONE for "*" although it is a valid binary operator, so the row
        // must end in the unsupported operator error.
        const ov_vm_operator code = ov_vm_unary_operator_code(r.op);
        ov_value operand = make(r.operand);
        ov_vm_outcome inline_outcome{};
        // As in the binary table, the operand is shared by the two calls and released once, after
        // both outcomes have been described.
        evaluate_unary_value(&inline_outcome, code, r.op, &operand, &span_);
        ov_vm_outcome general{};
        ov_evaluate_unary_value_general(&general, code, r.op, &operand, &span_);
        const std::string where = std::string(r.op) + " " + describe_operand(r.operand);
        EXPECT_EQ(describe(&inline_outcome), r.expected) << where;
        EXPECT_EQ(describe(&general), r.expected) << where;
        ov_value_release(&operand);
    }
}

// ---------------------------------------------------------------------------
// compare_values.

TEST_F(Operators, CompareValues) {
    struct row {
        V left;
        V right;
        // False means the two kinds have no order between them. Equality is a separate question:
        // two maps are not comparable here, though BinaryTable compares arrays with "=".
        bool comparable;
        int order;
    };
    // The NUMBER beside 3 is the next double above it, and -9223372036854777856 is the next one
    // below INT64_MIN, so a rounded comparison would call them equal. Dates and timestamps are
    // compared as text: "2024-01-02" is a prefix of "2024-01-02 00:00" and therefore less. "\x80"
    // follows "\x7f" because bytes are unsigned.
    const row rows[] = {
        {I(9007199254740993), N(9007199254740992.0), true, 1},
        {N(9007199254740992.0), I(9007199254740993), true, -1},
        {I(INT64_MAX), N(9223372036854775808.0), true, -1},
        {I(INT64_MIN), N(-9223372036854775808.0), true, 0},
        {I(INT64_MIN), N(-9223372036854777856.0), true, 1},
        {I(3), N(3.0), true, 0},
        {I(3), N(3.0000000000000004), true, -1},
        {I(-3), N(-3.0000000000000004), true, 1},
        {I(0), N(-0.0), true, 0},
        {I(5), N(kNaN), true, 1},
        {N(kNaN), I(0), true, 0},
        {N(kNaN), N(-kInf), true, 0},
        {N(kInf), I(INT64_MAX), true, 1},
        {D("2.5"), D("2.50"), true, 0},
        {D("-1"), I(0), true, -1},
        {D("1"), N(1.0), false, 0},
        {N(1.0), D("1"), false, 0},
        {S(""), S(""), true, 0},
        {S("a"), S(""), true, 1},
        {Stamp("2024-01-02"), Date("2024-01-02 00:00"), true, -1},
        {S("\x7f"), S("\x80"), true, -1},
        {kNull, I(1), false, 0},
        {kMap, kMap, false, 0},
        {S("1"), I(1), false, 0},
        {kObject, kObject, false, 0},
    };
    for (const row &r : rows) {
        ov_value left = make(r.left);
        ov_value right = make(r.right);
        // Starts at 99 so that rows expecting false also check the output: compare_values must set
        // order to 0 even when the values cannot be compared.
        int order = 99;
        EXPECT_EQ(compare_values(&left, &right, &order), r.comparable)
            << describe_operand(r.left) << " vs " << describe_operand(r.right);
        EXPECT_EQ(order, r.order) << describe_operand(r.left) << " vs "
                                  << describe_operand(r.right);
        ov_value_release(&left);
        ov_value_release(&right);
    }
}

// x86-64's long double holds every INTEGER and every finite NUMBER exactly, so it gives the
// true order to check the exact INTEGER/NUMBER comparison against.
TEST(CompareValuesExact, RandomIntegersAgainstNumbers) {
    // Sixty-four mantissa bits are what an INTEGER needs to convert exactly. Where long double is
    // no wider than double, the reference order itself would be rounded, so the build stops
    // instead.
    static_assert(LDBL_MANT_DIG >= 64, "needs an extended long double");
    // The fixed seed repeats the same sequence on each run, so a failing pair can be reproduced.
    std::mt19937_64 random(20240917);
    for (int round = 0; round < 200000; ++round) {
        int64_t i = static_cast<int64_t>(random());
        if (round % 3 == 0) {
            // Plain 64-bit random numbers are nearly all huge. Shifting a third of them right by 0
            // to 63 bits brings in small magnitudes as well and keeps the sign.
            i >>= random() % 64;
        }
        double x = 0;
        // The cycle of four kinds of x and the shift on each third round have no common factor, so
        // within twelve rounds each kind meets both shifted and unshifted integers.
        switch (round % 4) {
            case 0:  // a neighbour of i itself
                // One step up or down from the rounded i gives the closest pairs that still
                // differ, where a comparison that loses precision goes wrong first.
                x = std::nextafter(static_cast<double>(i),
                                   (random() & 1) != 0 ? HUGE_VAL : -HUGE_VAL);
                break;
            case 1:
                x = static_cast<double>(i);
                break;
            case 2:
                // Moves x by -3 to +3. For a small i that is a real difference, while for a large
                // one the sum may round to the same double or to a neighbour.
                x = static_cast<double>(i) + static_cast<double>(random() % 7) - 3.0;
                break;
            default:
                // The shift leaves 53 bits, which a double holds exactly. The exponent runs from
                // -80 to 59, so x ranges from tiny fractions to values far beyond the INTEGER
                // range.
                x = std::ldexp(static_cast<double>(static_cast<int64_t>(random() >> 11)),
                               static_cast<int>(random() % 140) - 80);
                break;
        }
        const long double li = static_cast<long double>(i);
        const long double lx = static_cast<long double>(x);
        const int truth = li < lx ? -1 : (li > lx ? 1 : 0);
        const ov_value left = ov_value_integer(i);
        const ov_value right = ov_value_number(x);
        int order = 99;
        // Fatal checks end the test at the first mismatch, which avoids a flood of messages from
        // 200000 rounds.
        ASSERT_TRUE(compare_values(&left, &right, &order));
        ASSERT_EQ(order, truth) << i << " vs " << number_text(x);
        // The swapped call takes NUMBER on the left and must give the opposite sign, so both
        // operand orders are checked against the same truth.
        ASSERT_TRUE(compare_values(&right, &left, &order));
        ASSERT_EQ(order, -truth) << number_text(x) << " vs " << i;
    }
}

// ---------------------------------------------------------------------------
// FOR loops.

TEST_F(Operators, ForTestTable) {
    struct row {
        // The outcome is LOGICAL true when the loop body is to run with this current value, and
        // false when the loop is finished.
        V current, end, step;
        const char *expected;
    };
    const char *const kNotNumeric =
        "ERROR OVR3004: FOR start, end, and step values must be numeric";
    const char *const kMix =
        "ERROR OVR3004: DECIMAL FOR loops cannot mix DECIMAL with binary NUMBER values";
    const char *const kZero = "ERROR OVR3005: FOR STEP cannot be zero";
    // A positive step continues while current <= end and a negative one while current >= end, so 3
    // to 3 still runs and 0 to 1 step -1 does not. One DECIMAL among the three makes it a DECIMAL
    // loop, and a NUMBER in another position is then refused. With end 9007199254740992.0, a
    // current value of 9007199254740993 is already past it, which needs the exact comparison.
    const row rows[] = {
        {I(1), I(3), I(1), "LOGICAL true"},
        {I(3), I(3), I(1), "LOGICAL true"},
        {I(4), I(3), I(1), "LOGICAL false"},
        {I(3), I(1), I(-1), "LOGICAL true"},
        {I(0), I(1), I(-1), "LOGICAL false"},
        {I(1), I(3), I(0), kZero},
        {N(1.5), I(2), N(0.5), "LOGICAL true"},
        {I(5), N(4.5), I(1), "LOGICAL false"},
        {I(9007199254740993), N(9007199254740992.0), I(1), "LOGICAL false"},
        {N(1.0), N(2.0), N(-0.0), kZero},
        {N(1.0), N(2.0), N(kNaN), "LOGICAL false"},  // a NaN step counts as negative
        {N(3.0), N(2.0), N(kNaN), "LOGICAL true"},
        // DECIMAL loops.
        {D("1"), I(3), I(1), "LOGICAL true"},
        {I(1), D("2.5"), I(1), "LOGICAL true"},
        {I(3), D("2.5"), I(1), "LOGICAL false"},
        {I(3), I(1), D("-0.5"), "LOGICAL true"},
        {D("2.5"), D("2.50"), D("0.1"), "LOGICAL true"},
        {D("1"), I(3), D("0.00"), kZero},
        {D("1"), N(3.0), I(1), kMix},
        {D("1"), I(3), N(1.0), kMix},
        {N(1.0), D("3"), I(1), kMix},
        {N(1.0), I(3), D("1"), kMix},
        {I(1), D("3"), N(1.0), kMix},
        // Missing and non-numeric values.
        {kMissing, I(3), I(1), kNotNumeric},
        {I(1), kMissing, I(1), kNotNumeric},
        {I(1), I(3), kMissing, kNotNumeric},
        {S("1"), I(3), I(1), kNotNumeric},
        {I(1), kNull, I(1), kNotNumeric},
        {I(1), I(3), L(1), kNotNumeric},
    };
    for (const row &r : rows) {
        Held current = hold(r.current);
        Held end = hold(r.end);
        Held step = hold(r.step);
        ov_vm_outcome inline_outcome{};
        // get() passes a null pointer for a missing operand, and both paths must answer that with
        // the same error as for a value that is not numeric.
        for_test_value(&inline_outcome, current.get(), end.get(), step.get(), &span_);
        ov_vm_outcome general{};
        ov_for_test_value_general(&general, current.get(), end.get(), step.get(), &span_);
        const std::string where = describe_operand(r.current) + " to " + describe_operand(r.end) +
                                  " step " + describe_operand(r.step);
        EXPECT_EQ(describe(&inline_outcome), r.expected) << where;
        EXPECT_EQ(describe(&general), r.expected) << where;
        ov_value_release(&current.value);
        ov_value_release(&end.value);
        ov_value_release(&step.value);
    }
}

TEST_F(Operators, ForIncrementTable) {
    struct row {
        V current, step;
        const char *expected;
    };
    // A missing current value is reported as NULL, as if the addition had received a real NULL
    // operand.
    const std::string missing_message = type_error("+", "NULL", "INTEGER");
    // Doubles near 1e16 are 2 apart, so adding 0.5 or 1 rounds back to 1e16 and the loop would
    // never end; that is reported as an error. Adding 2 reaches the next double and is accepted.
    // Overflow is a separate case with its own message: 1.7e308 + 1e308 exceeds the largest
    // double.
    const row rows[] = {
        {I(1), I(2), "INTEGER 3"},
        {I(1), I(-2), "INTEGER -1"},
        {I(INT64_MAX), I(1), "ERROR OVR3006: INTEGER overflow in operator +"},
        {I(INT64_MIN), I(-1), "ERROR OVR3006: INTEGER overflow in operator +"},
        {N(1.0), N(0.5), "NUMBER 1.5"},
        {I(1), N(0.5), "NUMBER 1.5"},
        {N(1e16), N(0.5), "ERROR OVR3006: invalid NUMBER increment in FOR loop"},
        {N(1e16), I(1), "ERROR OVR3006: invalid NUMBER increment in FOR loop"},
        {N(1e16), I(2), "NUMBER 10000000000000002"},
        // An INTEGER current value is never "unchanged" by a NUMBER step; the next test of
        // the loop sees a NUMBER and the following increment catches a vanishing step.
        {I(9007199254740992), N(0.5), "NUMBER 9007199254740992"},
        {N(1.7e308), N(1e308),
         "ERROR OVR3006: numeric result of operator + is outside the supported range"},
        {D("1.5"), I(1), "DECIMAL 2.5"},
        {D("1"), D("0.25"), "DECIMAL 1.25"},
        {D("1"), N(0.5),
         "ERROR OVR3004: DECIMAL and binary NUMBER values cannot be mixed; convert explicitly"},
        {kMissing, I(1), missing_message.c_str()},
    };
    for (const row &r : rows) {
        Held current = hold(r.current);
        Held step = hold(r.step);
        const std::string expected = r.expected;
        ov_vm_outcome inline_outcome{};
        // No operator text is passed, yet the errors must name operator +, the same as for a
        // written addition.
        for_increment_value(&inline_outcome, current.get(), step.get(), &span_);
        ov_vm_outcome general{};
        ov_for_increment_value_general(&general, current.get(), step.get(), &span_);
        const std::string where = describe_operand(r.current) + " + " + describe_operand(r.step);
        EXPECT_EQ(describe(&inline_outcome), expected) << where;
        EXPECT_EQ(describe(&general), expected) << where;
        ov_value_release(&current.value);
        ov_value_release(&step.value);
    }
}

// ---------------------------------------------------------------------------
// Errors: located at the span, whole messages, no call stack yet.

TEST_F(Operators, ErrorsCarryTheSpanAndNoCallStack) {
    struct row {
        ov_ir_span span;
        // Selects between the row's span and a null pointer. A default span would not do, because
        // the last row tests the call without a span.
        bool use_span;
        const char *source;
        int32_t line, column;
        uint64_t offset;
    };
    const row rows[] = {
        {{const_cast<char *>("ops.zs"), 40, 3, 9, 1}, true, "ops.zs", 3, 9, 40},
        {{const_cast<char *>("m.zs"), 7, 0, -4, 1}, true, "m.zs", 1, 1, 7},
        {{nullptr, 5, 2, 2, 1}, true, "<source>", 2, 2, 5},
        {{}, false, "<source>", 1, 1, 0},
    };
    for (const row &r : rows) {
        ov_value one = ov_value_integer(1);
        ov_value zero = ov_value_integer(0);
        ov_vm_outcome outcome{};
        // Dividing 1 by 0 is simply a short way to get an error; the rows are about its location,
        // not about the division.
        evaluate_binary_values(&outcome, OV_VM_OPERATOR_DIVIDE, "/", &one, &zero,
                               r.use_span ? &r.span : nullptr);
        // The fatal checks here and below protect the reads that follow, which go through the
        // error pointer. The value is released after them because the location belongs to it.
        ASSERT_EQ(outcome.threw, 1u);
        const ov_error_node *error = ov_value_as_error(&outcome.value);
        ASSERT_NE(error, nullptr);
        EXPECT_STREQ(error->location.source_name, r.source);
        EXPECT_EQ(error->location.line, r.line);
        EXPECT_EQ(error->location.column, r.column);
        EXPECT_EQ(error->location.offset, r.offset);
        EXPECT_EQ(error->frame_count, 0u);
        ov_value_release(&outcome.value);
    }
}

TEST_F(Operators, LongOperatorTextIsQuotedWhole) {
    // Five thousand characters would expose a message built in a fixed buffer, since the expected
    // text contains the operator from the first character to the last.
    const std::string text(5000, '^');
    ov_value one = ov_value_integer(1);
    ov_vm_outcome outcome{};
    evaluate_binary_values(&outcome, ov_vm_binary_operator_code(text.c_str()), text.c_str(), &one,
                           &one, &span_);
    EXPECT_EQ(describe(&outcome), "ERROR OVR3009: unsupported binary operator '" + text + "'");
    // The outcome can be used again because describe() has already released the value from the
    // binary call.
    evaluate_unary_value(&outcome, ov_vm_unary_operator_code(text.c_str()), text.c_str(), &one,
                         &span_);
    EXPECT_EQ(describe(&outcome), "ERROR OVR3009: unsupported unary operator '" + text + "'");
}

// ---------------------------------------------------------------------------
// Declared types.

TEST_F(Operators, DeclaredTypeTable) {
    struct row {
        // The declared type kind, tested against a value that is given as a pointer, so a missing
        // value can be checked as well.
        uint32_t declared;
        V value;
        bool accepted;
    };
    // A missing value is judged like NULL: OBJECT accepts both and STRING neither. An INTEGER is
    // accepted for NUMBER, but not the reverse, and DECIMAL takes an INTEGER but no NUMBER. Dates
    // are not taken as STRING, nor a DATE as DATETIME. An ERROR value counts as an OBJECT, which
    // matches the kind RuntimeTypeKinds expects for it.
    const row rows[] = {
        {OV_TYPE_ERROR, Date("x"), true},
        {OV_TYPE_UNKNOWN, kObject, true},
        {OV_TYPE_ANY, kNative, true},
        {OV_TYPE_ANY, kMissing, true},
        // JSON: values with a JSON form only.
        {OV_TYPE_JSON, kArray, true},
        {OV_TYPE_JSON, kMap, true},
        {OV_TYPE_JSON, kNull, true},
        {OV_TYPE_JSON, kMissing, true},
        {OV_TYPE_JSON, D("1.5"), true},
        {OV_TYPE_JSON, N(1.5), true},
        {OV_TYPE_JSON, S("x"), true},
        {OV_TYPE_JSON, L(1), true},
        {OV_TYPE_JSON, Date("2024-01-01"), false},
        {OV_TYPE_JSON, Stamp("2024-01-01 10:00"), false},
        {OV_TYPE_JSON, kObject, false},
        {OV_TYPE_JSON, kBlock, false},
        {OV_TYPE_JSON, kNative, false},
        // DECIMAL: exact numbers only.
        {OV_TYPE_DECIMAL, I(1), true},
        {OV_TYPE_DECIMAL, D("1"), true},
        {OV_TYPE_DECIMAL, N(1.0), false},
        {OV_TYPE_DECIMAL, kNull, false},
        {OV_TYPE_DECIMAL, kNative, false},
        // The static rule for everything else.
        {OV_TYPE_NUMBER, I(1), true},
        {OV_TYPE_NUMBER, N(1.0), true},
        {OV_TYPE_NUMBER, D("1"), false},
        {OV_TYPE_INTEGER, N(1.0), false},
        {OV_TYPE_STRING, kNull, false},
        {OV_TYPE_STRING, kMissing, false},
        {OV_TYPE_STRING, Date("2024-01-01"), false},
        {OV_TYPE_DATETIME, Date("2024-01-01"), false},
        {OV_TYPE_DATE, Date("2024-01-01"), true},
        {OV_TYPE_OBJECT, kNull, true},
        {OV_TYPE_OBJECT, kMissing, true},
        {OV_TYPE_OBJECT, kObject, true},
        {OV_TYPE_OBJECT, kError, true},
        {OV_TYPE_OBJECT, kMap, false},
        {OV_TYPE_CODEBLOCK, kBlock, true},
        {OV_TYPE_CODEBLOCK, kObject, false},
        {OV_TYPE_DATABASE, kNull, true},
        {OV_TYPE_LOGICAL, kNull, false},
        // A resource no module claims is ANY: accepted everywhere but JSON and DECIMAL.
        {OV_TYPE_DATABASE, kNative, true},
        {OV_TYPE_STRING, kNative, true},
        {OV_TYPE_INTEGER, kNative, true},
    };
    for (const row &r : rows) {
        Held held = hold(r.value);
        EXPECT_EQ(runtime_type_assignable(r.declared, held.get()), r.accepted)
            << ov_type_name(r.declared) << " <- kind " << static_cast<int>(r.value.k);
        ov_value_release(&held.value);
    }
}

TEST_F(Operators, RuntimeTypeKinds) {
    struct row {
        V value;
        uint32_t kind;
    };
    // Two groups share a result: missing and NULL both map to the NULL type, and errors map to
    // OBJECT like ordinary objects. The native resource gives ANY, which is why the table above
    // accepts it for STRING and INTEGER.
    const row rows[] = {
        {kMissing, OV_TYPE_NULL},  {kNull, OV_TYPE_NULL},     {L(1), OV_TYPE_LOGICAL},
        {I(1), OV_TYPE_INTEGER},   {N(1), OV_TYPE_NUMBER},    {D("1"), OV_TYPE_DECIMAL},
        {S("s"), OV_TYPE_STRING},  {Date("d"), OV_TYPE_DATE}, {Stamp("t"), OV_TYPE_DATETIME},
        {kArray, OV_TYPE_ARRAY},   {kMap, OV_TYPE_MAP},       {kBlock, OV_TYPE_CODEBLOCK},
        {kObject, OV_TYPE_OBJECT}, {kError, OV_TYPE_OBJECT},  {kNative, OV_TYPE_ANY},
    };
    for (const row &r : rows) {
        Held held = hold(r.value);
        EXPECT_EQ(ov_runtime_value_type_kind(held.get()), r.kind) << static_cast<int>(r.value.k);
        ov_value_release(&held.value);
    }
    // A kind outside the enumeration must fall back to ANY instead of being read as some
    // neighbouring kind. Only the kind field is set; the value refers to nothing, so there is
    // nothing to release.
    ov_value strange{};
    strange.kind = static_cast<ov_value_kind>(99);
    EXPECT_EQ(ov_runtime_value_type_kind(&strange), OV_TYPE_ANY);
}

}  // namespace
