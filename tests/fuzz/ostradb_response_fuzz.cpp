// An OstraDB response frame body comes from a server this host does not control. Whatever the
// bytes, the judgement must end in a response MAP or a recorded error, and the row finding and
// the four result shapes must work on whatever MAP was accepted; nothing may leak.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "database/ostradb/ostradb_client.h"
#include "database/ostradb/ostradb_statements.h"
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
    ov_runtime *runtime = zarno_fuzz_runtime();
    const uint64_t before = zarno_fuzz_live_values(runtime);
    const std::string body(reinterpret_cast<const char *>(data), size);
    zarno_database_error error;
    zarno_database_error_init(&error);
    ov_value response = ov_value_null();
    bool answered = false;
    const bool ok =
        zarno_ostradb_judge_response(body.c_str(), body.size(), &response, &answered, &error);
    require(ok == (response.kind == OV_VALUE_MAP));
    require(ok || (error.code[0] != '\0' && error.message != nullptr));
    if (ok) {
        static const char *const kKeys[] = {"affected_rows", "changes"};
        (void)zdb_ostradb_response_integer(&response, kKeys, 2);
        const bool shapes[4][4] = {{false, false, false, false},
                                   {true, false, false, false},
                                   {false, true, false, false},
                                   {false, false, true, true}};
        for (const auto &s : shapes) {
            ov_value out = ov_value_null();
            require(zdb_ostradb_shape_response(&response, s[0], s[1], s[2], s[3], &out, &error));
            ov_value_release(&out);
        }
    }
    ov_value_release(&response);
    zarno_database_error_free(&error);
    require(zarno_fuzz_live_values(runtime) == before);
    return 0;
}
