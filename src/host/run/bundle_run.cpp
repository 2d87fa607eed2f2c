// Running a console bundle: its modules are loaded again from the bundle's
// bytes, linked, and the entry routine runs once on the calling thread, which
// owns the virtual machine (and the session, when the bundle declares
// databases) for the call. Everything made here is destroyed before the call
// returns, in reverse order, whatever happened.
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "database/core/database.h"
#include "host/bundle_internal.h"
#include "host/run/bundle_run.h"
#include "runtime/value.h"
#include "vm/bytecode.h"
#include "vm/link_image.h"
#include "vm/linker.h"
#include "vm/vm.h"
#include "vm/vm_session.h"

namespace {

// Everything one run owns, torn down by run_teardown.
struct bundle_run_state {
    // The null defaults let run_teardown be called from any stage of a run: a session or machine
    // that was not made yet is skipped.
    ov_vm_linker *linker = nullptr;
    // Neither error record has a default value here. ov_bundle_run initializes both before the
    // first step that can fail, because run_teardown frees both on each path.
    ov_vm_link_error link_error;
    ov_vm *vm = nullptr;
    ov_vm_session *session = nullptr;
    ov_vm_session_error session_error;
};

// The returned text may belong to the error record, so it has to be used before
// ov_vm_link_error_free.
const char *link_message(const ov_vm_link_error *error, const char *fallback) {
    return error->message != nullptr && error->message[0] != '\0' ? error->message : fallback;
}

// Falls back on the name of the status, so the report still says what went wrong when the session
// layer left no message.
const char *session_message(const ov_vm_session_error *error) {
    return error->message != nullptr && error->message[0] != '\0'
               ? error->message
               : ov_vm_session_status_name(error->status);
}

// The linker with every capability allowed (opening the bundle already held its
// modules to the capabilities it declares), the static native modules of the
// configuration, and every module entry in entry order.
uint32_t build_linker(const ov_bundle *bundle, const ov_vm_config *config, bundle_run_state *state,
                      ov_bundle_error *error) {
    // On failure the partly built linker stays in `state`; the caller passes that to run_teardown,
    // so nothing is destroyed here.
    ov_vm_linker_config linker_config;
    ov_vm_linker_config_init(&linker_config);
    linker_config.allowed_capabilities = UINT64_MAX;
    state->linker = ov_vm_linker_create(&linker_config, &state->link_error);
    if (state->linker == nullptr) {
        ov_bundle_fail(error, OV_BUNDLE_LINK_ERROR, 0, "%s",
                       link_message(&state->link_error, "cannot create linker"));
        return OV_BUNDLE_LINK_ERROR;
    }
    const ov_static_native_module_registry *registry = nullptr;
    // The caller states the size of its own structure. The registry is read only if that size
    // reaches the end of the field; for a shorter configuration it stays null instead of being
    // read from beyond the caller's memory.
    if (config->size >= offsetof(ov_vm_config, registry) + sizeof config->registry)
        registry = config->registry;
    if (ov_vm_linker_bind_static_native_modules(state->linker, registry, &state->link_error) !=
        OV_VM_LINK_OK) {
        ov_bundle_fail(error, OV_BUNDLE_LINK_ERROR, 0, "%s",
                       link_message(&state->link_error, "cannot bind static native modules"));
        return OV_BUNDLE_LINK_ERROR;
    }
    ov_bytecode_load_options options;
    ov_bytecode_load_options_init(&options);
    const ov_archive *archive = bundle->archive;
    for (uint64_t i = 0; i < archive->entry_count; ++i) {
        const ov_archive_entry *entry = &archive->entries[i];
        // Other kinds of entry, such as native files, are passed over; the linker is given
        // bytecode modules alone.
        if (entry->kind != OV_BUNDLE_ENTRY_MODULE)
            continue;
        ov_bytecode_error bytecode_error;
        ov_bytecode_error_init(&bytecode_error);
        ov_bytecode_module *module = ov_bytecode_load_memory(
            entry->data, entry->size, ov_bundle_origin(bundle), &options, &bytecode_error);
        if (module == nullptr) {
            // Formatted before bytecode_error is freed, as the message is taken from that record.
            // The offset tells where in the module's bytes loading failed.
            ov_bundle_fail(
                error, OV_BUNDLE_INVALID_MODULE, bytecode_error.offset,
                "cannot load bundle module '%s': %s", entry->path,
                bytecode_error.message != nullptr ? bytecode_error.message : "bytecode error");
            ov_bytecode_error_free(&bytecode_error);
            return OV_BUNDLE_INVALID_MODULE;
        }
        ov_bytecode_error_free(&bytecode_error);
        // The linker keeps its own reference; ours goes either way.
        ov_vm_link_status added =
            ov_vm_linker_add_module(state->linker, module, &state->link_error);
        ov_bytecode_module_free(module);
        if (added != OV_VM_LINK_OK) {
            ov_bundle_fail(error, OV_BUNDLE_LINK_ERROR, 0, "%s",
                           link_message(&state->link_error, "module link error"));
            return OV_BUNDLE_LINK_ERROR;
        }
    }
    // Linking comes after the loop, once the bundle's modules have all been added, since it works
    // on the set as a whole.
    if (ov_vm_linker_link(state->linker, &state->link_error) != OV_VM_LINK_OK) {
        ov_bundle_fail(error, OV_BUNDLE_LINK_ERROR, 0, "%s",
                       link_message(&state->link_error, "application link failed"));
        return OV_BUNDLE_LINK_ERROR;
    }
    return OV_BUNDLE_OK;
}

// A bundle with database components runs in a session, whose public DATABASE
// variables the database layer fills before the entry routine runs inside it. A
// failed set-up destroys the session it was given.
bool run_in_session(const ov_bundle *bundle, bundle_run_state *state,
                    ov_vm_execution_result *result, ov_bundle_error *error) {
    // Returns false when the session or its databases could not be set up. True means that the
    // entry routine was called, not that it succeeded: its outcome is in `result`.
    ov_vm_session_config session_config;
    ov_vm_session_config_init(&session_config);
    // The session is built on the machine and the linker, so both must exist before it and outlast
    // it; run_teardown keeps to that order.
    state->session = ov_vm_session_create(state->vm, state->linker, ov_bundle_entry_module(bundle),
                                          &session_config, &state->session_error);
    if (state->session == nullptr) {
        ov_bundle_fail(error, OV_BUNDLE_EXECUTION_ERROR, 0, "cannot create application session: %s",
                       session_message(&state->session_error));
        return false;
    }
    zarno_database_error database_error;
    zarno_database_error_init(&database_error);
    if (!zarno_database_initialize_bundle_session(bundle, state->session, nullptr, nullptr,
                                                  &database_error)) {
        // A failure that carries no status is reported as a runtime error, so the message does not
        // name status 0 as the cause.
        uint32_t status = database_error.status != 0 ? database_error.status
                                                     : (uint32_t)ZARNO_DATABASE_RUNTIME_ERROR;
        // Uses bundle_error_set rather than ov_bundle_fail in order to pass on the database
        // layer's own code; the fixed one stands in when that is empty.
        bundle_error_set(error, OV_BUNDLE_EXECUTION_ERROR, 0,
                         database_error.code[0] != '\0' ? database_error.code : "ZDB4008",
                         "cannot initialize application databases: %s; check ZARNO_DB_ENV or "
                         "db_env.conf beside the application",
                         zarno_database_status_name(status));
        zarno_database_error_free(&database_error);
        return false;
    }
    // Released on this path as well, before the entry routine runs; errors of the call itself go
    // to session_error.
    zarno_database_error_free(&database_error);
    *result = ov_vm_session_call_entry(state->session, ov_bundle_entry_module(bundle),
                                       ov_bundle_entry_routine(bundle), &state->session_error);
    return true;
}

// The execution result into the caller's record; the result is freed.
void take_result(ov_vm_execution_result *execution, ov_bundle_run_result *result) {
    // ov_bundle_run must have cleared both text fields before this, because one of them is
    // overwritten here without being freed.
    result->succeeded = execution->ok != 0;
    result->exit_status = execution->exit_code;
    result->instructions = execution->instructions;
    char *text = ov_value_to_string(&execution->value);
    // The copy is made with strdup because ov_bundle_run_result_free releases the texts with
    // free(), while the runtime's text has its own release function. If either step yields null,
    // the field stays null and the run still counts as it ended.
    char *copy = text != nullptr ? strdup(text) : nullptr;
    ov_value_string_free(text);
    // One value serves both outcomes: the routine's result after a success, the description of the
    // error after a failure.
    if (execution->ok)
        result->result_text = copy;
    else
        result->error_text = copy;
    // Must come last, as the value turned into text above belongs to this result.
    ov_vm_execution_result_free(execution);
}

// Teardown in order, session before the virtual machine before the linker; the
// first unclean destruction becomes the error, replacing none that came before it.
uint32_t run_teardown(bundle_run_state *state, uint32_t status, ov_bundle_error *error) {
    // Destruction goes on after a failure, so a session that does not end cleanly does not keep
    // the machine and linker alive.
    if (state->session != nullptr) {
        ov_vm_session_status destroyed =
            ov_vm_session_destroy(state->session, &state->session_error);
        // The test on `status` keeps the earliest error. If the session fails to end cleanly,
        // status is no longer OV_BUNDLE_OK, and a failure of the machine afterwards does not
        // overwrite the report.
        if (destroyed != OV_VM_SESSION_OK && status == OV_BUNDLE_OK) {
            ov_bundle_fail(error, OV_BUNDLE_EXECUTION_ERROR, 0,
                           "cannot destroy application session cleanly: %s",
                           session_message(&state->session_error));
            status = OV_BUNDLE_EXECUTION_ERROR;
        }
    }
    // Freed outside the block above, since a session that could not be created leaves its reason
    // here too. It comes after session_message has read the text.
    ov_vm_session_error_free(&state->session_error);
    if (state->vm != nullptr) {
        ov_status destroyed = ov_vm_destroy(state->vm);
        if (destroyed != OV_STATUS_OK && status == OV_BUNDLE_OK) {
            ov_bundle_fail(error, OV_BUNDLE_EXECUTION_ERROR, 0, "cannot destroy OVM cleanly: %s",
                           ov_runtime_status_name(destroyed));
            status = OV_BUNDLE_EXECUTION_ERROR;
        }
    }
    // Last of the three, because the machine and the session were both working with what it
    // linked.
    ov_vm_linker_destroy(state->linker);
    ov_vm_link_error_free(&state->link_error);
    return status;
}

}  // namespace

// Has to be called before the first ov_bundle_run, which frees the two texts and would otherwise
// act on undefined pointers. The exit status starts at 1, so a record that no run has filled reads
// as a failure.
ov_bundle_run_result *ov_bundle_run_result_init(ov_bundle_run_result *result) {
    if (result == nullptr)
        return nullptr;
    memset(result, 0, sizeof *result);
    result->size = sizeof(ov_bundle_run_result);
    result->exit_status = 1;
    return result;
}

void ov_bundle_run_result_free(ov_bundle_run_result *result) {
    if (result == nullptr)
        return;
    // The texts are touched only if the record's size says it has those fields. Clearing the
    // record also sets the size to 0, so a second call frees nothing, and the record must be
    // initialized again before another run accepts it.
    if (result->size >= sizeof(ov_bundle_run_result)) {
        free(result->result_text);
        free(result->error_text);
    }
    memset(result, 0, sizeof *result);
}

// The return value and `error` tell whether the run as a whole worked; `result` holds what the
// application itself produced. An entry that succeeds gives OV_BUNDLE_OK whatever its exit code,
// so callers read exit_status as well.
uint32_t ov_bundle_run(ov_bundle *bundle, const ov_vm_config *vm_config,
                       ov_bundle_run_result *result, ov_bundle_error *error) {
    if (bundle == nullptr || result == nullptr || result->size < sizeof(ov_bundle_run_result)) {
        ov_bundle_fail(error, OV_BUNDLE_INVALID_ARGUMENT, 0,
                       "bundle and initialized execution result are required");
        return OV_BUNDLE_INVALID_ARGUMENT;
    }
    // Lets one record serve several runs: the texts of the previous run are released and its
    // outcome reset, so an early failure below cannot show old values.
    free(result->result_text);
    free(result->error_text);
    result->result_text = nullptr;
    result->error_text = nullptr;
    result->succeeded = 0;
    result->exit_status = 1;
    if (ov_bundle_is_gui_application(bundle) || ov_bundle_is_web_gui_application(bundle)) {
        ov_bundle_fail(error, OV_BUNDLE_EXECUTION_ERROR, 0,
                       "GUI application bundles require their GUI-specific runner");
        return OV_BUNDLE_EXECUTION_ERROR;
    }
    ov_vm_config defaults;
    // `defaults` is filled only when the caller gave no configuration, and lives on this stack
    // frame until the run is over.
    const ov_vm_config *config = vm_config != nullptr ? vm_config : ov_vm_config_init(&defaults);

    // From here on each return goes through run_teardown or follows it; a plain return would leak
    // the linker or the machine.
    bundle_run_state state;
    ov_vm_link_error_init(&state.link_error);
    ov_vm_session_error_init(&state.session_error);
    uint32_t status = build_linker(bundle, config, &state, error);
    if (status != OV_BUNDLE_OK)
        return run_teardown(&state, status, error);
    ov_status created = OV_STATUS_OK;
    // The machine is created after linking has succeeded, so a bundle that cannot be linked fails
    // without one. The reason for a null result is left in `created`.
    state.vm = ov_vm_create(config, &created);
    if (state.vm == nullptr) {
        ov_bundle_fail(error, OV_BUNDLE_EXECUTION_ERROR, 0, "cannot create OVM: %s",
                       ov_runtime_status_name(created));
        return run_teardown(&state, OV_BUNDLE_EXECUTION_ERROR, error);
    }
    ov_vm_execution_result execution = {};
    // Database variables need a session to live in before the entry starts; a bundle without them
    // runs straight on the machine.
    if (bundle_has_database_components(bundle)) {
        if (!run_in_session(bundle, &state, &execution, error))
            return run_teardown(&state, OV_BUNDLE_EXECUTION_ERROR, error);
    } else {
        execution = ov_vm_execute_linked(state.vm, state.linker, ov_bundle_entry_module(bundle),
                                         ov_bundle_entry_routine(bundle));
    }
    // The result's value lives in the virtual machine's runtime: it is turned
    // into text and released before the machine goes.
    take_result(&execution, result);
    // Passes OV_BUNDLE_OK even if the application failed, so an unclean teardown is reported ahead
    // of the application's own error. The texts already in `result` stay there either way.
    status = run_teardown(&state, OV_BUNDLE_OK, error);
    if (status != OV_BUNDLE_OK)
        return status;
    if (result->succeeded)
        return OV_BUNDLE_OK;
    // The error text is the copy made by take_result, so it can still be printed although the
    // machine is gone. It is null if the copy could not be made, hence the fallback.
    ov_bundle_fail(error, OV_BUNDLE_EXECUTION_ERROR, 0, "application entry failed: %s",
                   result->error_text != nullptr ? result->error_text : "runtime error");
    return OV_BUNDLE_EXECUTION_ERROR;
}
