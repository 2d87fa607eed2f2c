// Entry points of the VornDB client; not built yet, so it claims no name. The error record and
// the status names work already.
#include "database/vorndb/vorndb.h"

#include "modules/module_stub.h"

namespace {

constexpr const char *kStatusNames[] = {
    "OK",           "INVALID_ARGUMENT", "CONFIG_ERROR",  "IO_ERROR",      "NOT_CONNECTED",
    "REMOTE_ERROR", "PROTOCOL_ERROR",   "RUNTIME_ERROR", "OUT_OF_MEMORY",
};
constexpr uint32_t kRuntimeError = 7;

}  // namespace

zarno_vorndb_error *zarno_vorndb_error_init(zarno_vorndb_error *error) {
    return zarno_stub::init_record(error);
}

void zarno_vorndb_error_free(zarno_vorndb_error *error) {
    zarno_stub::free_record(error);
}

const char *zarno_vorndb_status_name(uint32_t status) {
    return zarno_stub::status_name(kStatusNames, status, "UNKNOWN");
}

bool zarno_vorndb_is_builtin(const char *) {
    return false;
}

bool zarno_vorndb_builtin_invoke_at(ov_execution_context *, const char *, const ov_value *,
                                    uint64_t, const char *, ov_value *out,
                                    zarno_vorndb_error *error) {
    zarno_stub::set_out_null(out);
    zarno_stub::fill_record(error, kRuntimeError, "the VornDB client");
    return false;
}
