// The REST contract's method table and body rule.
#include "network/url/rest_contract.h"

#include "runtime/platform/platform.h"

namespace {

// Looks up request methods in one constant table, in both directions: from number to name and from
// bytes to number. The body rule reads its flag by the same number, so the three public functions
// rely on a method's number being its row index. Each refusal returns false and writes its two
// texts only when the caller passed a pair.
struct method_row {
    const char *name;
    size_t length;
    bool body_allowed;
};

// Indexed by method number.
constexpr method_row kMethods[] = {
    {nullptr, 0, false}, {"GET", 3, false},   {"POST", 4, true},  {"PUT", 3, true},
    {"PATCH", 5, true},  {"DELETE", 6, true}, {"HEAD", 4, false}, {"OPTIONS", 7, false},
};
constexpr uint32_t kMethodCount = sizeof(kMethods) / sizeof(kMethods[0]);
// Catches a row added without moving ZARNO_REST_OPTIONS, or the reverse. The order of the rows is
// not checked.
static_assert(kMethodCount == ZARNO_REST_OPTIONS + 1);

void clear(zarno_builtin_error *pair) {
    if (pair != nullptr) {
        pair->code = "";
        pair->message = "";
    }
}

bool refuse(zarno_builtin_error *pair, const char *code, const char *message) {
    if (pair != nullptr) {
        pair->code = code;
        pair->message = message;
    }
    return false;
}

bool matches(const char *bytes, size_t length, const method_row &row) {
    return ov_ascii_iequal_bytes(bytes, length, row.name, row.length);
}

}  // namespace

const char *zarno_rest_contract_method_name(uint32_t number) {
    return number >= 1 && number < kMethodCount ? kMethods[number].name : nullptr;
}

bool zarno_rest_contract_method(const char *bytes, size_t length, uint32_t *out_number,
                                zarno_builtin_error *pair) {
    clear(pair);
    if (out_number == nullptr) {
        return refuse(pair, "ZUR1000", "REST contract output is required");
    }
    *out_number = ZARNO_REST_NONE;
    // The shortest name has 3 bytes and the longest 7, so other lengths go straight to the
    // refusal. A longer method name needs this range widened.
    if (bytes != nullptr && length >= 3 && length <= 7) {
        for (uint32_t number = 1; number < kMethodCount; ++number) {
            if (matches(bytes, length, kMethods[number])) {
                *out_number = number;
                return true;
            }
        }
    }
    return refuse(pair, "ZUR8001",
                  "URLREQUEST method must be GET, POST, PUT, PATCH, DELETE, HEAD or OPTIONS");
}

bool zarno_rest_contract_body(uint32_t number, bool body_is_null, zarno_builtin_error *pair) {
    clear(pair);
    // Must come before the table read: 8 would index past the last row.
    if (number < 1 || number >= kMethodCount) {
        return refuse(pair, "ZUR8001", "URLREQUEST method is invalid");
    }
    if (!body_is_null && !kMethods[number].body_allowed) {
        return refuse(pair, "ZUR8002", "URLREQUEST requires a NULL body for GET, HEAD and OPTIONS");
    }
    return true;
}
