// Entry points of the database subsystem. The providers are not built yet: no value is a
// DATABASE and connections cannot be made. The provider table, the error record and the status
// names are the subsystem's own and work already.
#include "database/core/database.h"

#include "modules/module_stub.h"

namespace {

constexpr const char *kModule = "the database providers";

struct provider_row {
    const char *name;
    const char *display_name;
    uint32_t flags;
};

constexpr provider_row kProviders[] = {
    {"sqlite", "SQLite", 0x3d},
    {"ostradb", "OstraDB", 0x36},
    {"postgresql", "PostgreSQL", 0x3e},
};

constexpr const char *kStatusNames[] = {
    "ok",
    "invalid argument",
    "I/O error",
    "configuration error",
    "provider error",
    "database not open",
    "SQL error",
    "type error",
    "not found",
    "out of memory",
    "runtime error",
};

void fail(zarno_database_error *error, uint32_t status) {
    zarno_stub::fill_record(error, status, kModule);
}

}  // namespace

uint32_t zarno_database_abi_version(void) {
    return ZARNO_DATABASE_ABI_VERSION;
}

uint32_t zarno_database_provider_count(void) {
    return sizeof(kProviders) / sizeof(kProviders[0]);
}

bool zarno_database_provider_at(uint32_t index, zarno_database_provider_info *info) {
    if (info == nullptr || info->size < sizeof(*info) || index >= zarno_database_provider_count()) {
        return false;
    }
    info->name = kProviders[index].name;
    info->display_name = kProviders[index].display_name;
    info->flags = kProviders[index].flags;
    return true;
}

zarno_database_error *zarno_database_error_init(zarno_database_error *error) {
    return zarno_stub::init_record(error);
}

void zarno_database_error_free(zarno_database_error *error) {
    if (error != nullptr) {
        // The size word stays: the record may be used again without a new init.
        std::free(error->message);
        error->message = nullptr;
        error->status = ZARNO_DATABASE_OK;
        error->native_code = 0;
        error->code[0] = '\0';
    }
}

const char *zarno_database_status_name(uint32_t status) {
    return zarno_stub::status_name(kStatusNames, status, "unknown database status");
}

ov_value zarno_database_create_postgresql(ov_execution_context *, const zarno_database_spec *,
                                          zarno_database_error *error) {
    fail(error, ZARNO_DATABASE_PROVIDER_ERROR);
    ov_value none;
    zarno_stub::set_out_null(&none);
    return none;
}

bool zarno_database_value_is(const ov_value *) {
    return false;
}

bool zarno_database_get_member(const ov_value *, const char *, ov_value *out,
                               zarno_database_error *error) {
    zarno_stub::set_out_null(out);
    fail(error, ZARNO_DATABASE_RUNTIME_ERROR);
    return false;
}

bool zarno_database_invoke(ov_execution_context *, const ov_value *, const char *, const ov_value *,
                           uint64_t, ov_value *out, zarno_database_error *error) {
    zarno_stub::set_out_null(out);
    fail(error, ZARNO_DATABASE_RUNTIME_ERROR);
    return false;
}

bool zarno_database_initialize_bundle_session(const ov_bundle *, ov_vm_session *, const char *,
                                              char **config_path_used,
                                              zarno_database_error *error) {
    if (config_path_used != nullptr) {
        *config_path_used = nullptr;
    }
    fail(error, ZARNO_DATABASE_PROVIDER_ERROR);
    return false;
}
