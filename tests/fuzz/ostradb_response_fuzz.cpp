// An OstraDB response frame body comes from a server this host does not control. Whatever the
// bytes, the judgement must end in a response MAP or a recorded error, and the row finding and
// the four result shapes must work on whatever MAP was accepted; nothing may leak.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "database/ostradb/ostradb_client.h"
#include "database/ostradb/ostradb_statements.h"
#include "runtime/runtime.h"
#include "runtime/value.h"

namespace {

ov_runtime *fuzz_runtime() {
    static ov_runtime *runtime = [] {
        ov_status status = OV_STATUS_OK;
        ov_runtime *created = ov_runtime_create(nullptr, &status);
        ov_execution_context *context = ov_execution_context_create(created, &status);
        if (created == nullptr || context == nullptr ||
            ov_execution_context_enter(context) != OV_STATUS_OK) {
            abort();
        }
        return created;
    }();
    return runtime;
}

uint64_t live_values(ov_runtime *runtime) {
    ov_runtime_stats stats{};
    stats.size = sizeof stats;
    if (ov_runtime_get_stats(runtime, &stats) != OV_STATUS_OK) {
        abort();
    }
    return stats.live_values;
}

void require(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ov_runtime *runtime = fuzz_runtime();
    const uint64_t before = live_values(runtime);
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
    require(live_values(runtime) == before);
    return 0;
}
