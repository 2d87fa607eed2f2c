// A PostgreSQL result cell, as libpq hands it over in text format, turned into a value by its
// column's type OID. The first byte picks the OID (the converted types and one that is not
// converted); the rest is the cell's text, cut at its first NUL as libpq's text cells are.
// Whatever the text, the value is of a kind its type allows, a refused text comes back as the
// same bytes in a STRING, and every value made is released again.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <cmath>
#include <string>

#include "database/postgres/postgres_client.h"
#include "fuzz_runtime.h"
#include "runtime/value.h"

namespace {

constexpr uint32_t kOids[] = {16, 20, 21, 23, 114, 700, 701, 1082, 1114, 1184, 1700, 3802, 25};

bool same_text(const ov_value &value, const std::string &text) {
    return ov_value_string_length(&value) == text.size() &&
           memcmp(ov_value_string_data(&value), text.data(), text.size()) == 0;
}

bool allowed(uint32_t oid, const ov_value &value, const std::string &text) {
    const bool as_string = value.kind == OV_VALUE_STRING && same_text(value, text);
    switch (oid) {
        case 16:
            return value.kind == OV_VALUE_LOGICAL &&
                   ((value.as.logical & 0xffu) != 0) ==
                       (!text.empty() && (text[0] == '1' || text[0] == 't' || text[0] == 'T'));
        case 20:
        case 21:
        case 23:
            return value.kind == OV_VALUE_INTEGER || as_string;
        case 700:
        case 701:
            return (value.kind == OV_VALUE_NUMBER && std::isfinite(value.as.number)) || as_string;
        case 114:
        case 3802:
            return true;  // any decoded JSON value, or the text when it does not decode
        case 1082:
            return value.kind == OV_VALUE_DATE && same_text(value, text);
        case 1114:
        case 1184:
            return value.kind == OV_VALUE_DATETIME && same_text(value, text);
        case 1700:
            return value.kind == OV_VALUE_DECIMAL || as_string;
        default:
            return as_string;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 1 << 16) {
        return 0;
    }
    ov_runtime *runtime = zarno_fuzz_runtime();
    const uint64_t live = zarno_fuzz_live_values(runtime);
    const uint32_t oid = kOids[data[0] % (sizeof(kOids) / sizeof(kOids[0]))];
    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    text.resize(strnlen(text.c_str(), text.size()));
    ov_value value = zarno_postgresql_cell_value(oid, text.c_str(), static_cast<int>(text.size()));
    if (!allowed(oid, value, text)) {
        abort();
    }
    ov_value_release(&value);
    ov_value none = zarno_postgresql_cell_value(oid, nullptr, 0);
    if (none.kind != OV_VALUE_NULL) {
        abort();
    }
    if (zarno_fuzz_live_values(runtime) != live) {
        abort();
    }
    return 0;
}
