// Text-format result cells as values, by the column's type OID.
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "database/postgres/postgres_client.h"
#include "runtime/decimal.h"
#include "runtime/json.h"

namespace {

// Maps PostgreSQL's text output to typed values, choosing the parser by the column's type OID. A
// number, JSON or decimal that does not parse completely leaves the switch and is returned as
// plain text, as are types not listed here, so the content is kept.
enum : uint32_t {
    kBool = 16,
    kInt8 = 20,
    kInt2 = 21,
    kInt4 = 23,
    kJson = 114,
    kFloat4 = 700,
    kFloat8 = 701,
    kDate = 1082,
    kTimestamp = 1114,
    kTimestampTz = 1184,
    kNumeric = 1700,
    kJsonb = 3802,
};

}  // namespace

ov_value zarno_postgresql_cell_value(uint32_t type_oid, const char *text, int length) {
    // SQL NULL reaches this function as a null pointer; an empty text is a value of its own.
    if (text == nullptr || length < 0) {
        return ov_value_null();
    }
    const uint64_t size = static_cast<uint64_t>(length);
    switch (type_oid) {
        case kBool:
            return ov_value_logical(length > 0 &&
                                    (text[0] == '1' || text[0] == 't' || text[0] == 'T'));
        case kInt8:
        case kInt2:
        case kInt4: {
            char *end = nullptr;
            errno = 0;
            const long long parsed = std::strtoll(text, &end, 10);
            // The whole cell must be consumed without overflow: "42" passes, "42x" stays text.
            if (length > 0 && errno == 0 && end == text + length) {
                return ov_value_integer(parsed);
            }
            break;
        }
        case kFloat4:
        case kFloat8: {
            char *end = nullptr;
            errno = 0;
            const double parsed = std::strtod(text, &end);
            // PostgreSQL can send NaN and Infinity, which strtod accepts; the finite test keeps
            // them as text.
            if (length > 0 && errno == 0 && end == text + length && std::isfinite(parsed)) {
                return ov_value_number(parsed);
            }
            break;
        }
        case kJson:
        case kJsonb: {
            ov_value decoded = ov_value_null();
            // No message is requested, because a failed decode is not reported as an error.
            if (ov_json_decode_value(text, &decoded, nullptr)) {
                return decoded;
            }
            break;
        }
        case kDate:
            return ov_value_date(text);  // libpq ends every value with a NUL
        case kTimestamp:
        case kTimestampTz:
            return ov_value_datetime(text);
        case kNumeric: {
            bool ok = false;
            ov_value decimal = ov_value_decimal_n(text, size, &ok);
            if (ok) {
                return decimal;
            }
            break;
        }
        default:
            break;
    }
    return ov_value_string_n(text, size);
}
