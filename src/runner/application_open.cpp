// Opening an application, step by step in the order the record names them: open, verify,
// linker, static natives, every module entry in entry order, link, virtual machine, session,
// databases. The first failure stops the walk; what was made is closed in reverse order.
#include "runner/application.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/bundle.h"
#include "runner/bundle_databases.h"
#include "runtime/platform/text_copy.h"
#include "vm/bytecode.h"
#include "vm/linker.h"
#include "vm/vm.h"
#include "vm/vm_session.h"

namespace {

// Records the failed step with the failing layer's own status, code and message.
bool fail(ov_application_error *error, uint32_t step, uint32_t status, const char *code,
          const char *message, const char *subject = nullptr) {
    // Every text is copied, so the caller may free its own error record straight afterwards. The
    // record must have been initialised, because the old message and subject are freed before they
    // are replaced. Returning false lets a caller write return fail(...) in one step.
    error->step = step;
    error->status = status;
    // Cut to fit the 16-byte field: at most 15 characters and the terminator survive. A NULL code
    // becomes an empty string, so readers can test code[0] directly.
    std::snprintf(error->code, sizeof error->code, "%s", code != nullptr ? code : "");
    std::free(error->message);
    std::free(error->subject);
    // An empty message is stored as NULL, so a reader has one case for no message and can supply
    // its own wording.
    error->message = message != nullptr && message[0] != '\0' ? ov_try_strdup(message) : nullptr;
    error->subject = ov_try_strdup(subject);
    return false;
}

bool fail_link(ov_application_error *error, uint32_t step, const ov_vm_link_error &link_error,
               const char *subject = nullptr) {
    return fail(error, step, link_error.status, link_error.code, link_error.message, subject);
}

// The module joins the linker, which keeps its own reference; ours goes either way.
bool add_module(ov_application *application, ov_bytecode_module *module,
                ov_application_error *error) {
    ov_vm_link_error link_error;
    ov_vm_link_error_init(&link_error);
    const bool added =
        ov_vm_linker_add_module(application->linker, module, &link_error) == OV_VM_LINK_OK;
    // The name is read from the module, so the failure is recorded before the module is freed
    // below.
    if (!added)
        fail_link(error, OV_APPLICATION_STEP_ADD_MODULE, link_error,
                  ov_bytecode_module_name(module));
    ov_vm_link_error_free(&link_error);
    ov_bytecode_module_free(module);
    if (added)
        ++application->module_count;
    return added;
}

// A file that does not load is reported as the open step, since for this source the module file is
// what gets opened.
bool load_module_file(const ov_application_options *options, ov_application *application,
                      ov_application_error *error) {
    ov_bytecode_load_options load_options;
    ov_bytecode_load_options_init(&load_options);
    ov_bytecode_error load_error;
    ov_bytecode_error_init(&load_error);
    ov_bytecode_module *module = ov_bytecode_load_file(options->path, &load_options, &load_error);
    if (module == nullptr) {
        // The bytecode error contributes its message and offset; no status is taken from it, so
        // the record carries 0. The offset is set after fail(), which leaves that field alone.
        fail(error, OV_APPLICATION_STEP_OPEN, 0, nullptr, load_error.message, options->path);
        error->offset = load_error.offset;
        ov_bytecode_error_free(&load_error);
        return false;
    }
    ov_bytecode_error_free(&load_error);
    // The name is copied before add_module releases our reference to the module. The empty
    // fallback stands in for a missing name, so NULL here is handled as exhausted memory.
    application->entry_module = ov_try_strdup(ov_bytecode_module_name(module), "");
    if (application->entry_module == nullptr) {
        ov_bytecode_module_free(module);
        return fail(error, OV_APPLICATION_STEP_OUT_OF_MEMORY, 0, nullptr, nullptr);
    }
    return add_module(application, module, error);
}

// Picks the name that module errors will show. For an entry with path lib/a, ENTRY gives lib/a,
// BUNDLE gives the bundle's origin and PATH gives options.path. The returned text is borrowed, not
// allocated.
const char *load_origin(const ov_application_options *options, const ov_bundle *bundle,
                        const ov_bundle_entry_info &info) {
    switch (options->origin) {
        case OV_APPLICATION_ORIGIN_ENTRY:
            return info.path != nullptr && info.path[0] != '\0' ? info.path
                                                                : ov_bundle_origin(bundle);
        case OV_APPLICATION_ORIGIN_PATH:
            return options->path;
        default:
            return ov_bundle_origin(bundle);
    }
}

// Walks the entries by index, loading and adding each module as it is met. Modules added before a
// bad one stay in the linker until ov_application_open closes the application.
bool load_bundle_modules(const ov_application_options *options, ov_application *application,
                         ov_application_error *error) {
    const ov_bundle *bundle = application->bundle;
    ov_bytecode_load_options load_options;
    ov_bytecode_load_options_init(&load_options);
    const uint64_t count = ov_bundle_entry_count(bundle);
    for (uint64_t i = 0; i < count; ++i) {
        ov_bundle_entry_info info{};
        // Entries of another kind, and those the bundle does not return, are passed over without
        // failing the open.
        if (!ov_bundle_entry_at(bundle, i, &info) || info.kind != OV_BUNDLE_ENTRY_MODULE)
            continue;
        uint64_t size = 0;
        const uint8_t *bytes = ov_bundle_entry_data(bundle, i, &size);
        ov_bytecode_error load_error;
        ov_bytecode_error_init(&load_error);
        // The entry's digest was checked against its bytes when the bundle opened.
        ov_bytecode_module *module = ov_bytecode_load_memory_identified(
            bytes, size, info.sha256, load_origin(options, bundle, info), &load_options,
            &load_error);
        if (module == nullptr) {
            fail(error, OV_APPLICATION_STEP_LOAD_MODULE, 0, nullptr, load_error.message,
                 info.path);
            error->offset = load_error.offset;
            ov_bytecode_error_free(&load_error);
            return false;
        }
        ov_bytecode_error_free(&load_error);
        if (!add_module(application, module, error))
            return false;
    }
    // Tested after the loop because the count is known only then. With five entries of which none
    // is a module the count is 0: the open fails here when require_modules is set, and otherwise
    // goes on to link.
    if (options->require_modules && application->module_count == 0)
        return fail(error, OV_APPLICATION_STEP_NO_MODULES, 0, nullptr, nullptr);
    return true;
}

// Each step runs only while ok holds, so that bundle_error is freed in one place on every path. A
// bundle opened here and then refused is closed by ov_application_open.
bool open_bundle(const ov_application_options *options, ov_application *application,
                 ov_application_error *error) {
    ov_bundle_error bundle_error;
    ov_bundle_error_init(&bundle_error);
    bool ok = true;
    if (options->source == OV_APPLICATION_BUNDLE_FILE) {
        application->bundle = ov_bundle_open(options->path, &bundle_error);
        // Ownership follows a successful open only; it is what makes ov_application_close close
        // this bundle and leave a borrowed one alone.
        application->owns_bundle = application->bundle != nullptr;
        if (application->bundle == nullptr)
            ok = fail(error, OV_APPLICATION_STEP_OPEN, bundle_error.status, bundle_error.code,
                      bundle_error.message, options->path);
    } else {
        application->bundle = options->bundle;
    }
    // NULL gets this far only for a borrowed bundle, as a failed open has already cleared ok.
    if (ok && application->bundle == nullptr)
        ok = fail(error, OV_APPLICATION_STEP_OPEN, OV_BUNDLE_INVALID_ARGUMENT, nullptr, nullptr);
    if (ok && options->verify &&
        !ov_bundle_verify(application->bundle, options->verify_policy, &bundle_error))
        ok = fail(error, OV_APPLICATION_STEP_VERIFY, bundle_error.status, bundle_error.code,
                  bundle_error.message);
    ov_bundle_error_free(&bundle_error);
    if (ok) {
        application->entry_module = ov_try_strdup(ov_bundle_entry_module(application->bundle), "");
        if (application->entry_module == nullptr)
            ok = fail(error, OV_APPLICATION_STEP_OUT_OF_MEMORY, 0, nullptr, nullptr);
    }
    return ok;
}

// The static native modules are bound before any bytecode module is added. A linker whose binding
// fails stays in application->linker, from where the close after the failure destroys it.
bool create_linker(const ov_application_options *options, const ov_vm_config *vm_config,
                   ov_application *application, ov_application_error *error) {
    ov_vm_link_error link_error;
    ov_vm_link_error_init(&link_error);
    ov_vm_linker_config linker_config;
    ov_vm_linker_config_init(&linker_config);
    application->linker = ov_vm_linker_create(&linker_config, &link_error);
    bool ok = application->linker != nullptr;
    if (!ok)
        fail_link(error, OV_APPLICATION_STEP_CREATE_LINKER, link_error);
    if (ok && options->bind_static_natives) {
        const ov_static_native_module_registry *registry = nullptr;
        // The caller's config states its own size, and one too short to hold registry must not
        // have that field read. For illustration, an 8-byte pointer at offset 40 needs a size of
        // at least 48; with 40, registry stays NULL and the defaults are bound.
        if (vm_config->size >= offsetof(ov_vm_config, registry) + sizeof vm_config->registry)
            registry = vm_config->registry;
        ok = ov_vm_linker_bind_static_native_modules(application->linker, registry,
                                                     &link_error) == OV_VM_LINK_OK;
        if (!ok)
            fail_link(error, OV_APPLICATION_STEP_BIND_NATIVES, link_error);
    }
    ov_vm_link_error_free(&link_error);
    return ok;
}

bool link(ov_application *application, ov_application_error *error) {
    ov_vm_link_error link_error;
    ov_vm_link_error_init(&link_error);
    const bool ok = ov_vm_linker_link(application->linker, &link_error) == OV_VM_LINK_OK;
    if (!ok)
        fail_link(error, OV_APPLICATION_STEP_LINK, link_error);
    ov_vm_link_error_free(&link_error);
    return ok;
}

// The machine, and a session on the entry module whose public DATABASE variables the bundle
// set-up (bundle_databases.cpp) fills from the bundle's declared components.
bool start(const ov_application_options *options, const ov_vm_config *vm_config,
           ov_application *application, ov_application_error *error) {
    ov_status created = OV_STATUS_OK;
    application->vm = ov_vm_create(vm_config, &created);
    if (application->vm == nullptr)
        return fail(error, OV_APPLICATION_STEP_CREATE_VM, created, nullptr, nullptr);
    const bool has_databases =
        application->bundle != nullptr && bundle_has_database_components(application->bundle);
    // Success with a machine but no session: ov_bundle_run, for example, then finds session NULL
    // and executes through the linker.
    if (options->session == OV_APPLICATION_SESSION_FOR_DATABASES && !has_databases)
        return true;
    ov_vm_session_config session_config;
    ov_vm_session_config_init(&session_config);
    ov_vm_session_error session_error;
    ov_vm_session_error_init(&session_error);
    application->session =
        ov_vm_session_create(application->vm, application->linker, application->entry_module,
                             &session_config, &session_error);
    if (application->session == nullptr) {
        fail(error, OV_APPLICATION_STEP_SESSION, session_error.status, session_error.code,
             session_error.message);
        ov_vm_session_error_free(&session_error);
        return false;
    }
    ov_vm_session_error_free(&session_error);
    if (application->bundle == nullptr)
        return true;
    zarno_database_error database_error;
    zarno_database_error_init(&database_error);
    // Comes after the session because the values are written into its public variables. The NULL
    // path selects the environment variables or the default file. On failure the session and
    // machine stay in application for the caller's cleanup.
    const bool ok = zarno_database_initialize_bundle_session(
        application->bundle, application->session, nullptr, &application->database_path,
        &database_error);
    if (!ok)
        fail(error, OV_APPLICATION_STEP_DATABASES, database_error.status, database_error.code,
             database_error.message);
    zarno_database_error_free(&database_error);
    return ok;
}

}  // namespace

// The zeroing is a precondition of fail(), which frees message and subject before it replaces
// them, so they must start as NULL.
ov_application_error *ov_application_error_init(ov_application_error *error) {
    if (error != nullptr)
        std::memset(error, 0, sizeof *error);
    return error;
}

void ov_application_error_free(ov_application_error *error) {
    if (error == nullptr)
        return;
    std::free(error->message);
    std::free(error->subject);
    std::memset(error, 0, sizeof *error);
}

bool ov_application_open(const ov_application_options *options, ov_application *application,
                         ov_application_error *error) {
    // Emptied before the first step so that ov_application_close can run after a failure at any
    // point: fields not reached yet are NULL or 0.
    std::memset(application, 0, sizeof *application);
    ov_vm_config defaults;
    const ov_vm_config *vm_config =
        options->vm_config != nullptr ? options->vm_config : ov_vm_config_init(&defaults);
    // For a module file open_bundle is skipped and bundle stays NULL, which start() later tests.
    bool ok = options->source == OV_APPLICATION_MODULE_FILE || open_bundle(options, application, error);
    ok = ok && create_linker(options, vm_config, application, error);
    if (ok)
        ok = options->source == OV_APPLICATION_MODULE_FILE
                 ? load_module_file(options, application, error)
                 : load_bundle_modules(options, application, error);
    ok = ok && link(application, error);
    if (ok && options->session != OV_APPLICATION_NO_SESSION)
        ok = start(options, vm_config, application, error);
    // One cleanup serves all the steps. The error record owns copies of its texts, so it remains
    // readable once the application is gone.
    if (!ok)
        ov_application_close(application);
    return ok;
}

void ov_application_close(ov_application *application) {
    if (application == nullptr)
        return;
    // Destruction runs from user to used: session, machine, linker, then bundle. Errors from the
    // first two are dropped here, which is why run_teardown destroys them itself before calling
    // this.
    if (application->session != nullptr) {
        ov_vm_session_error ignored;
        ov_vm_session_error_init(&ignored);
        (void)ov_vm_session_destroy(application->session, &ignored);
        ov_vm_session_error_free(&ignored);
    }
    if (application->vm != nullptr)
        (void)ov_vm_destroy(application->vm);
    ov_vm_linker_destroy(application->linker);
    if (application->owns_bundle)
        ov_bundle_close(application->bundle);
    std::free(application->entry_module);
    std::free(application->database_path);
    std::memset(application, 0, sizeof *application);
}
