// Running a console bundle: its modules are loaded again from the bundle's
// bytes, linked, and the entry routine runs once on the calling thread, which
// owns the virtual machine (and the session, when the bundle declares
// databases) for the call. Everything made here is destroyed before the call
// returns, in reverse order, whatever happened.
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include "database/core/database.h"
#include "host/bundle.h"
#include "runner/application.h"
#include "runner/bundle_run.h"
#include "runtime/platform/text_copy.h"
#include "runtime/value.h"
#include "vm/link_image.h"
#include "vm/vm.h"
#include "vm/vm_session.h"

namespace {

// Treats NULL and empty alike, so the result is fit for a %s as long as fallback is. It returns
// one of its arguments and allocates nothing.
const char *or_text(const char *text, const char *fallback) {
    return text != nullptr && text[0] != '\0' ? text : fallback;
}

// The failure of opening the application in the runner's own words and statuses.
uint32_t open_failure(const ov_application_error &failed, ov_bundle_error *error) {
    // ov_bundle_run passes a non-NULL bundle and leaves verify and require_modules at 0, so the
    // open, verify and no-modules steps do not arise for it; running out of memory is what reaches
    // the default case. The returned value equals the status put in error in every case.
    switch (failed.step) {
        case OV_APPLICATION_STEP_CREATE_LINKER:
            ov_bundle_fail(error, OV_BUNDLE_LINK_ERROR, 0, "%s",
                           or_text(failed.message, "cannot create linker"));
            return OV_BUNDLE_LINK_ERROR;
        case OV_APPLICATION_STEP_BIND_NATIVES:
            ov_bundle_fail(error, OV_BUNDLE_LINK_ERROR, 0, "%s",
                           or_text(failed.message, "cannot bind static native modules"));
            return OV_BUNDLE_LINK_ERROR;
        // The one case here that passes on an offset: it tells where in the module reading
        // stopped.
        case OV_APPLICATION_STEP_LOAD_MODULE:
            ov_bundle_fail(error, OV_BUNDLE_INVALID_MODULE, failed.offset,
                           "cannot load bundle module '%s': %s", or_text(failed.subject, ""),
                           or_text(failed.message, "bytecode error"));
            return OV_BUNDLE_INVALID_MODULE;
        case OV_APPLICATION_STEP_ADD_MODULE:
            ov_bundle_fail(error, OV_BUNDLE_LINK_ERROR, 0, "%s",
                           or_text(failed.message, "module link error"));
            return OV_BUNDLE_LINK_ERROR;
        case OV_APPLICATION_STEP_LINK:
            ov_bundle_fail(error, OV_BUNDLE_LINK_ERROR, 0, "%s",
                           or_text(failed.message, "application link failed"));
            return OV_BUNDLE_LINK_ERROR;
        // This step records no message, so the text is derived from the ov_status that
        // ov_vm_create gave.
        case OV_APPLICATION_STEP_CREATE_VM:
            ov_bundle_fail(error, OV_BUNDLE_EXECUTION_ERROR, 0, "cannot create OVM: %s",
                           ov_runtime_status_name(static_cast<ov_status>(failed.status)));
            return OV_BUNDLE_EXECUTION_ERROR;
        case OV_APPLICATION_STEP_SESSION:
            ov_bundle_fail(error, OV_BUNDLE_EXECUTION_ERROR, 0,
                           "cannot create application session: %s",
                           or_text(failed.message, ov_vm_session_status_name(
                                                       static_cast<ov_vm_session_status>(
                                                           failed.status))));
            return OV_BUNDLE_EXECUTION_ERROR;
        case OV_APPLICATION_STEP_DATABASES:
            // Passes the code explicitly so that a database code survives into the bundle error.
            // When the set-up ran out of memory it left status 0 and no code; the report then
            // becomes ZDB4008 with the name of ZARNO_DATABASE_RUNTIME_ERROR.
            ov_bundle_error_set(
                error, OV_BUNDLE_EXECUTION_ERROR, 0,
                failed.code[0] != '\0' ? failed.code : "ZDB4008",
                "cannot initialize application databases: %s; check ZARNO_DB_ENV or "
                "db_env.conf beside the application",
                zarno_database_status_name(
                    failed.status != 0 ? failed.status : (uint32_t)ZARNO_DATABASE_RUNTIME_ERROR));
            return OV_BUNDLE_EXECUTION_ERROR;
        default:
            ov_bundle_fail(error, OV_BUNDLE_EXECUTION_ERROR, 0, "%s",
                           or_text(failed.message, "cannot open the application"));
            return OV_BUNDLE_EXECUTION_ERROR;
    }
}

// The text may belong to error, so it must be used before that record is freed.
const char *session_message(const ov_vm_session_error *error) {
    return error->message != nullptr && error->message[0] != '\0'
               ? error->message
               : ov_vm_session_status_name(error->status);
}

// The execution result into the caller's record; the result is freed.
void take_result(ov_vm_execution_result *execution, ov_bundle_run_result *result) {
    result->succeeded = execution->ok != 0;
    result->exit_status = execution->exit_code;
    result->instructions = execution->instructions;
    // The text is copied because the caller's record is released with free(), while this string
    // has its own release call.
    char *text = ov_value_to_string(&execution->value);
    char *copy = ov_try_strdup(text);
    ov_value_string_free(text);
    // One value serves both outcomes: a successful run yields result_text, a failed one
    // error_text, and the other field stays NULL from the reset in ov_bundle_run. If the copy
    // failed for lack of memory, both are NULL.
    if (execution->ok)
        result->result_text = copy;
    else
        result->error_text = copy;
    ov_vm_execution_result_free(execution);
}

// Teardown in order, session before the virtual machine before the linker; the first unclean
// destruction becomes the error, replacing none that came before it.
uint32_t run_teardown(ov_application *application, uint32_t status, ov_bundle_error *error) {
    if (application->session != nullptr) {
        ov_vm_session_error session_error;
        ov_vm_session_error_init(&session_error);
        ov_vm_session_status destroyed = ov_vm_session_destroy(application->session, &session_error);
        // Cleared so that ov_application_close below does not destroy the session a second time.
        application->session = nullptr;
        // A failure is reported only while status is still OK. If session and machine both end
        // uncleanly, the session's message is kept; the machine is destroyed all the same.
        if (destroyed != OV_VM_SESSION_OK && status == OV_BUNDLE_OK) {
            ov_bundle_fail(error, OV_BUNDLE_EXECUTION_ERROR, 0,
                           "cannot destroy application session cleanly: %s",
                           session_message(&session_error));
            status = OV_BUNDLE_EXECUTION_ERROR;
        }
        ov_vm_session_error_free(&session_error);
    }
    if (application->vm != nullptr) {
        ov_status destroyed = ov_vm_destroy(application->vm);
        application->vm = nullptr;
        if (destroyed != OV_STATUS_OK && status == OV_BUNDLE_OK) {
            ov_bundle_fail(error, OV_BUNDLE_EXECUTION_ERROR, 0, "cannot destroy OVM cleanly: %s",
                           ov_runtime_status_name(destroyed));
            status = OV_BUNDLE_EXECUTION_ERROR;
        }
    }
    // Releases what is left, the linker and the copied names; the bundle was borrowed by this
    // runner and stays open.
    ov_application_close(application);
    return status;
}

}  // namespace

ov_bundle_run_result *ov_bundle_run_result_init(ov_bundle_run_result *result) {
    if (result == nullptr)
        return nullptr;
    memset(result, 0, sizeof *result);
    result->size = sizeof(ov_bundle_run_result);
    // Starts as a failure, so a run that stops early cannot be mistaken for exit status 0.
    result->exit_status = 1;
    return result;
}

void ov_bundle_run_result_free(ov_bundle_run_result *result) {
    if (result == nullptr)
        return;
    // The size marks an initialised record. After the clearing below it is 0, so a second call
    // frees nothing, and ov_bundle_run refuses the record until it is initialised again.
    if (result->size >= sizeof(ov_bundle_run_result)) {
        free(result->result_text);
        free(result->error_text);
    }
    memset(result, 0, sizeof *result);
}

uint32_t ov_bundle_run(ov_bundle *bundle, const ov_vm_config *vm_config,
                       ov_bundle_run_result *result, ov_bundle_error *error) {
    if (bundle == nullptr || result == nullptr || result->size < sizeof(ov_bundle_run_result)) {
        ov_bundle_fail(error, OV_BUNDLE_INVALID_ARGUMENT, 0,
                       "bundle and initialized execution result are required");
        return OV_BUNDLE_INVALID_ARGUMENT;
    }
    // Drops the texts of an earlier run, so one record can serve several runs. From here an early
    // return leaves succeeded at 0 and the exit status at 1.
    free(result->result_text);
    free(result->error_text);
    result->result_text = nullptr;
    result->error_text = nullptr;
    result->succeeded = 0;
    result->exit_status = 1;
    // Refused before a linker or machine exists, so there is nothing to tear down.
    if (ov_bundle_is_gui_application(bundle) || ov_bundle_is_web_gui_application(bundle)) {
        ov_bundle_fail(error, OV_BUNDLE_EXECUTION_ERROR, 0,
                       "GUI application bundles require their GUI-specific runner");
        return OV_BUNDLE_EXECUTION_ERROR;
    }
    // Opening the bundle already held its modules to the capabilities it declares, so the
    // linker allows every capability; the session is made for a bundle with databases only.
    ov_application_options options{};
    options.source = OV_APPLICATION_BUNDLE;
    options.bundle = bundle;
    options.bind_static_natives = 1;
    options.origin = OV_APPLICATION_ORIGIN_BUNDLE;
    options.session = OV_APPLICATION_SESSION_FOR_DATABASES;
    options.vm_config = vm_config;
    ov_application application;
    ov_application_error failed;
    ov_application_error_init(&failed);
    // A failed open has already released what it made, so only the error record needs freeing, and
    // that after open_failure has used its texts.
    if (!ov_application_open(&options, &application, &failed)) {
        const uint32_t status = open_failure(failed, error);
        ov_application_error_free(&failed);
        return status;
    }
    ov_application_error_free(&failed);
    ov_vm_execution_result execution = {};
    // The session is present only when the bundle declares databases; the entry must then run in
    // it, because its public variables hold them.
    if (application.session != nullptr) {
        ov_vm_session_error session_error;
        ov_vm_session_error_init(&session_error);
        execution = ov_vm_session_call_entry(application.session, ov_bundle_entry_module(bundle),
                                             ov_bundle_entry_routine(bundle), &session_error);
        ov_vm_session_error_free(&session_error);
    } else {
        execution = ov_vm_execute_linked(application.vm, application.linker,
                                         ov_bundle_entry_module(bundle),
                                         ov_bundle_entry_routine(bundle));
    }
    // The result's value lives in the virtual machine's runtime: it is turned
    // into text and released before the machine goes.
    take_result(&execution, result);
    // Teardown outranks the run's own outcome: an unclean end is returned even after a successful
    // entry, with result already filled in.
    uint32_t status = run_teardown(&application, OV_BUNDLE_OK, error);
    if (status != OV_BUNDLE_OK)
        return status;
    if (result->succeeded)
        return OV_BUNDLE_OK;
    // A failed entry shows in the result, not in status, so it becomes an error only after
    // teardown. The fallback text covers an error value that could not be copied.
    ov_bundle_fail(error, OV_BUNDLE_EXECUTION_ERROR, 0, "application entry failed: %s",
                   result->error_text != nullptr ? result->error_text : "runtime error");
    return OV_BUNDLE_EXECUTION_ERROR;
}
