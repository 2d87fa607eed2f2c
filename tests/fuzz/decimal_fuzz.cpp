// DECIMAL literals arrive in bytecode constants and in text that modules and database
// providers convert. The input is split at its first NUL into two texts; when both parse, every
// operation runs on them and its results must be normal, read back unchanged and agree with each
// other. The byte after the second text's NUL (when present) gives the place count for rounding.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/decimal_parts.h"

using namespace ov_decimal_impl;

namespace {

void check(bool condition) {
    if (!condition) {
        abort();
    }
}

// Normal form, the cap, and a text form that parses back to the same parts.
void check_result(const ov_decimal_parts *parts) {
    check(parts->digit_count >= 1 && parts->digit_count <= OV_DECIMAL_MAX_DIGITS);
    check(strlen(parts->digits) == parts->digit_count);
    check(parts->digits[0] != '0' || parts->digit_count == 1);
    check(parts->scale == 0 || parts->digits[parts->digit_count - 1] != '0');
    if (parts->digits[0] == '0') {
        check(parts->sign == 0 && parts->scale == 0);
    }
    char *text = parts_to_text(parts);
    ov_decimal_parts back{};
    // A text of more than 4096 digits (a small value with a large scale) cannot be read back.
    if (decimal_parse_parts(text, strlen(text), &back)) {
        check(back.sign == parts->sign && back.scale == parts->scale &&
              back.digit_count == parts->digit_count &&
              memcmp(back.digits, parts->digits, parts->digit_count) == 0);
    }
    parts_free(&back);
    free(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string input(reinterpret_cast<const char *>(data), size);
    const size_t split = input.find('\0');
    const std::string left = input.substr(0, split);
    std::string rest = split == std::string::npos ? "" : input.substr(split + 1);
    const size_t second_split = rest.find('\0');
    int32_t places = 2;
    if (second_split != std::string::npos && second_split + 1 < rest.size()) {
        places = static_cast<int8_t>(rest[second_split + 1]);
    }
    rest = rest.substr(0, second_split);

    ov_decimal_parts a{};
    ov_decimal_parts b{};
    if (!decimal_parse_parts(left.data(), left.size(), &a)) {
        return 0;
    }
    check_result(&a);
    for (const bool round : {true, false}) {
        ov_decimal_parts q{};
        if (decimal_quantize_places(&a, places, round, &q)) {
            check_result(&q);
        }
        parts_free(&q);
    }
    int64_t integer = 0;
    (void)decimal_parts_to_int64(&a, &integer);
    if (decimal_parse_parts(rest.data(), rest.size(), &b)) {
        check_result(&b);
        bool ok_ab = false;
        bool ok_ba = false;
        const int ab = decimal_compare_parts(&a, &b, &ok_ab);
        const int ba = decimal_compare_parts(&b, &a, &ok_ba);
        check(ok_ab == ok_ba && ab == -ba);
        for (const char op : {'+', '-', '*', '/', '%'}) {
            ov_decimal_parts out{};
            if (decimal_binary_parts(&a, &b, op, &out) == decimal_fault::none) {
                check_result(&out);
                // The order agrees with the sign of a - b, and (a - b) + b gives a back
                // whenever both steps stay under the cap.
                if (op == '-') {
                    const int sign = parts_is_zero(&out) ? 0 : (out.sign == 1 ? -1 : 1);
                    check(!ok_ab || ab == sign);
                    ov_decimal_parts sum{};
                    if (decimal_binary_parts(&out, &b, '+', &sum) == decimal_fault::none) {
                        bool same = false;
                        check(decimal_compare_parts(&sum, &a, &same) == 0 || !same);
                    }
                    parts_free(&sum);
                }
            }
            parts_free(&out);
        }
    }
    parts_free(&a);
    parts_free(&b);
    return 0;
}
