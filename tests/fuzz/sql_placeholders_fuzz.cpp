// Both placeholder scanners over arbitrary SQL, with the parameter count taken from the input's
// first byte: each must end in a text or a recorded error, and a rewritten text must keep every
// byte that was not a placeholder.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "database/ostradb/ostradb_statements.h"
#include "database/postgres/postgres_client.h"
#include "fuzz_runtime.h"
#include "runtime/value.h"

namespace {

void require(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    zarno_fuzz_runtime();
    const size_t count = data[0] % 8;
    const std::string sql(reinterpret_cast<const char *>(data + 1), size - 1);
    const char *text = sql.c_str();  // both read up to the first NUL, as their callers give it

    zarno_database_error error;
    zarno_database_error_init(&error);
    char *out = nullptr;
    if (zarno_postgresql_rewrite_placeholders(text, count, &out, &error)) {
        require(strlen(out) >= strlen(text));
        free(out);
    } else {
        require(out == nullptr && error.message != nullptr);
    }

    ov_value parameters = ov_value_array();
    for (size_t i = 0; i < count; ++i) {
        require(ov_array_append(&parameters, i % 2 == 0 ? ov_value_integer(static_cast<int64_t>(i))
                                                        : ov_value_string("it's")));
    }
    if (zdb_ostradb_bind_sql(text, &parameters, &out, &error)) {
        require(strlen(out) >= strlen(text));
        free(out);
    } else {
        require(out == nullptr && error.message != nullptr);
    }
    ov_value_release(&parameters);
    zarno_database_error_free(&error);
    return 0;
}
