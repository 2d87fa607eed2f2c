// Publishing a bundle's declared databases: each component of its components.conf is matched
// with the db_env.conf section of the same id, provider and module (ignoring ASCII case), made
// into a DATABASE value inside the session's context and stored in the PUBLIC variable
// module::id as the configuration spells them. The database layer reads the two files and
// makes each value; where they come from and where the values go is the application's.
#include "runner/bundle_databases.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "database/core/bundle_components.h"
#include "database/core/db_text.h"
#include "host/bundle.h"
#include "runtime/platform/platform.h"
#include "vm/vm_session.h"

namespace {

// The explicit path, else ZARNO_DB_ENV (ORVEL_DB_ENV when unset), else db_env.conf beside
// the bundle.
std::string configuration_path(const char *explicit_path, const char *folder) {
    if (explicit_path != nullptr && explicit_path[0] != '\0') {
        return explicit_path;
    }
    // ORVEL_DB_ENV is read only when ZARNO_DB_ENV is absent. With ZARNO_DB_ENV set to an empty
    // string the other variable is not consulted, and the path becomes folder/db_env.conf.
    const char *variable = std::getenv("ZARNO_DB_ENV");
    if (variable == nullptr) {
        variable = std::getenv("ORVEL_DB_ENV");
    }
    if (variable != nullptr && variable[0] != '\0') {
        return variable;
    }
    return std::string(folder) + "/db_env.conf";
}

// Makes one DATABASE value from its section and stores it in the session. The work happens between
// entering and leaving the session's execution context; once the enter has succeeded there is no
// early return, so the leave is reached whether or not the store worked.
bool publish(ov_vm_session *session, const zarno_database_spec *section,
             zarno_database_error *error) {
    ov_execution_context *context = ov_vm_session_context(session);
    const ov_status entered = ov_execution_context_enter(context);
    if (entered != OV_STATUS_OK) {
        zarno_database_error_set_internal(error, ZARNO_DATABASE_RUNTIME_ERROR,
                                          static_cast<int32_t>(entered), "ZDB4008",
                                          "cannot enter database execution context: %s",
                                          ov_runtime_status_name(entered));
        return false;
    }
    ov_value value = zarno_database_create(context, section, error);
    // A null value is how creation reports failure, and error was handed to it for the details;
    // there is then nothing to store or release.
    bool ok = value.kind != OV_VALUE_NULL;
    if (ok) {
        ov_vm_session_error session_error;
        ov_vm_session_error_init(&session_error);
        const ov_vm_session_status status =
            ov_vm_session_set_public(session, section->module, section->id, &value, &session_error);
        if (status != OV_VM_SESSION_OK) {
            // The message is formatted before session_error is freed, as it may point into that
            // record.
            zarno_database_error_set_internal(
                error, ZARNO_DATABASE_RUNTIME_ERROR, static_cast<int32_t>(status), "ZDB4008",
                "cannot initialize database variable %s::%s: %s", section->module, section->id,
                session_error.message != nullptr ? session_error.message
                                                 : ov_vm_session_status_name(status));
            ok = false;
        }
        ov_vm_session_error_free(&session_error);
        // Our reference is given up whether or not the store succeeded.
        ov_value_release(&value);
    }
    (void)ov_execution_context_leave(context);
    return ok;
}

// The id is not compared because the section was looked up by it; a failed lookup arrives as NULL
// and does not match. Provider ABC and abc agree, while a different module name refuses the
// section.
bool matches(const zarno_database_spec *section, const zdb_required_component &component) {
    return section != nullptr && ov_ascii_iequal(section->provider, component.provider) &&
           ov_ascii_iequal(section->module, component.module);
}

}  // namespace

bool zarno_database_initialize_bundle_session(const ov_bundle *bundle, ov_vm_session *session,
                                              const char *config_path,
                                              char **config_path_used,
                                              zarno_database_error *error) {
    // Cleared first, so the caller holds NULL rather than an old pointer on every path that fails
    // or reads no configuration.
    if (config_path_used != nullptr) {
        *config_path_used = nullptr;
    }
    uint64_t entry = 0;
    if (!ov_bundle_find_entry(bundle, OV_BUNDLE_DATABASE_COMPONENTS_PATH, &entry)) {
        return true;
    }
    uint64_t size = 0;
    const uint8_t *bytes = ov_bundle_entry_data(bundle, entry, &size);
    zdb_required_component *components = nullptr;
    size_t count = 0;
    if (!zdb_required_parse(reinterpret_cast<const char *>(bytes), static_cast<size_t>(size),
                            &components, &count)) {
        return false;  // out of memory: the callers report their default text
    }
    // The components are all checked before the first is published: matches() compares both texts,
    // and incomplete metadata must leave the session without any of these databases.
    for (size_t i = 0; i < count; ++i) {
        if (components[i].provider == nullptr || components[i].module == nullptr) {
            zdb_required_free(components, count);
            zarno_database_error_set_internal(error, ZARNO_DATABASE_CONFIGURATION_ERROR, 0,
                                              "ZDB4003",
                                              "embedded database component metadata is incomplete");
            return false;
        }
    }
    // One folder serves three uses: the default configuration path and both directory arguments of
    // the configuration load.
    char *folder = zdb_path_directory(ov_bundle_origin(bundle));
    const std::string path = configuration_path(config_path, folder);
    struct stat info;
    zarno_database_config *config = nullptr;
    bool ok = true;
    // Only a regular file will do, so a directory at that path gives the same error as a missing
    // file. The test also runs when the component list is empty.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        zarno_database_error_set_internal(error, ZARNO_DATABASE_IO_ERROR, 0, "ZDB4002",
                                          "database configuration '%s' is required by this "
                                          "application",
                                          path.c_str());
        ok = false;
    } else {
        config = zarno_database_config_load(path.c_str(), folder, folder, error);
        ok = config != nullptr;
    }
    // ok stops the loop at the first failure and also keeps it from running without a loaded
    // configuration.
    for (size_t i = 0; ok && i < count; ++i) {
        const zarno_database_spec *section = zarno_database_config_find(config, components[i].id);
        if (!matches(section, components[i])) {
            zarno_database_error_set_internal(error, ZARNO_DATABASE_CONFIGURATION_ERROR, 0,
                                              "ZDB4003",
                                              "database '%s' is missing or inconsistent in '%s'",
                                              components[i].id, path.c_str());
            ok = false;
        } else {
            ok = publish(session, section, error);
        }
    }
    // The sections used in the loop come from config, so it is freed only after the last publish.
    zarno_database_config_free(config);
    zdb_required_free(components, count);
    std::free(folder);
    // The path is handed out only on full success; ov_application keeps it as database_path and
    // frees it on close.
    if (ok && config_path_used != nullptr) {
        *config_path_used = ov_xstrdup(path.c_str());
    }
    return ok;
}
