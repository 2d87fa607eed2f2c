// A VornDB server's answer to a request, from a server the client cannot trust. The first byte
// picks the request: odd for a query, even for an execute. Beyond "no crash": a failure always
// leaves a code and no value, a success never leaves a code.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "database/vorndb/vorndb_internal.h"
#include "runtime/runtime.h"

namespace {

void require(bool condition) {
    if (!condition)
        __builtin_trap();
}

// Decoded rows are values of an entered runtime of the fuzzer's own, made once.
void enter_runtime() {
    static const bool entered = [] {
        ov_status status = OV_STATUS_OK;
        ov_runtime *runtime = ov_runtime_create(nullptr, &status);
        ov_execution_context *context = ov_execution_context_create(runtime, &status);
        require(runtime != nullptr && context != nullptr &&
                ov_execution_context_enter(context) == OV_STATUS_OK);
        return true;
    }();
    (void)entered;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) {
        return 0;
    }
    enter_runtime();
    zarno_vorndb_error error;
    zarno_vorndb_error_init(&error);
    ov_value result = ov_value_null();
    const uint8_t operation = (data[0] & 1) != 0 ? ZFD_OP_QUERY : ZFD_OP_EXECUTE;
    const bool ok = zfd_decode_response(data + 1, size - 1, operation, &result, &error);
    require(ok == (error.code[0] == '\0'));
    require(ok || result.kind == OV_VALUE_NULL);
    ov_value_release(&result);
    zarno_vorndb_error_free(&error);
    return 0;
}
