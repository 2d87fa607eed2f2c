// Running a web-gui bundle: the web options settled from the caller, the bundle and the
// environment; the modules linked into one persistent session with the bundle's databases;
// the forms with their runtimes and the host-action handler; the entry routine; then the web
// host with the forms or the raw bridge routine until the host stops. Teardown runs in reverse
// order whatever happened.
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "database/core/database.h"
#include "host/bundle.h"
#include "runner/application.h"
#include "runtime/platform/platform.h"
#include "runtime/value.h"
#include "vm/vm.h"
#include "vm/vm_session.h"
#include "web/web_bundle.h"

namespace {

constexpr char kWebFolder[] = "resources/web/";

// Ties one switch of the environment to one byte of ov_web_config, so apply_environment can treat
// them all in a single loop.
struct bool_variable {
    // Error messages use this name, even when the value was set under the twin.
    const char *name;
    const char *twin;
    uint8_t ov_web_config::*field;
    // Set for a variable that says the opposite of its field. ZARNO_WEB_NO_BROWSER=1 parses to 1
    // and stores 0 in open_browser, while the value 0 stores 1 and so turns the browser on.
    bool negate;
};

constexpr bool_variable kBoolVariables[] = {
    {"ZARNO_WEB_NO_BROWSER", "ORVEL_WEB_NO_BROWSER", &ov_web_config::open_browser, true},
    {"ZARNO_WEB_PRINT_URL", "ORVEL_WEB_PRINT_URL", &ov_web_config::print_url, false},
    {"ZARNO_WEB_TRACE", "ORVEL_WEB_TRACE", &ov_web_config::trace, false},
    {"ZARNO_WEB_EXIT_ON_DISCONNECT", "ORVEL_WEB_EXIT_ON_DISCONNECT",
     &ov_web_config::exit_on_disconnect, false},
};

// 1 true, 0 false, -1 not one of the eight texts.
int web_parse_bool_env(const char *text) {
    // The comparison is exact, so "TRUE" or "Yes" gives -1, and apply_environment then ends the
    // run with an error and does not guess.
    for (const char *yes : {"1", "true", "yes", "on"}) {
        if (std::strcmp(text, yes) == 0)
            return 1;
    }
    for (const char *no : {"0", "false", "no", "off"}) {
        if (std::strcmp(text, no) == 0)
            return 0;
    }
    return -1;
}

// strtoul's reading, refusing a range error, no digits, trailing bytes, a sign and values
// above `max`.
bool parse_unsigned(const char *text, unsigned long max, unsigned long *out) {
    // strtoul accepts a minus and negates in unsigned long. Where that type has 32 bits, "-1"
    // would become 4294967295 and pass as a timeout.
    if (text[0] == '-' || text[0] == '+')
        return false;
    // strtoul sets errno on a range error but does not clear it on success, so an old ERANGE would
    // make a good number look bad.
    errno = 0;
    char *end = nullptr;
    unsigned long value = std::strtoul(text, &end, 10);
    // For "80x" the end pointer stops at the x and the text is refused; for an empty or wordy text
    // it never leaves the start. The ERANGE test is still needed beside `max`, because with a
    // 32-bit unsigned long 4294967296 is cut to 4294967295, which equals the timeout's limit.
    if (errno == ERANGE || end == text || *end != '\0' || value > max)
        return false;
    *out = value;
    return true;
}

// Runs last of the settings, so a variable overrides both the bundle and the caller. It stops at
// the first bad value with the earlier ones already stored, which does no harm because the config
// is the runner's own copy and the run ends there.
uint32_t apply_environment(ov_web_config *config, ov_web_error *error) {
    for (const bool_variable &variable : kBoolVariables) {
        const char *value = ov_platform_getenv_compat(variable.name, variable.twin);
        // An empty value leaves the setting alone, for the browser switch as for the others.
        if (value == nullptr || value[0] == '\0')
            continue;
        int parsed = web_parse_bool_env(value);
        if (parsed < 0) {
            ov_web_internal_error_set(error, OV_WEB_INVALID_ARGUMENT, "OVW8001",
                                      "%s has invalid boolean value '%s'", variable.name, value);
            return OV_WEB_INVALID_ARGUMENT;
        }
        config->*variable.field = static_cast<uint8_t>(variable.negate ? !parsed : parsed);
    }
    unsigned long number = 0;
    const char *port = ov_platform_getenv_compat("ZARNO_WEB_PORT", "ORVEL_WEB_PORT");
    if (port != nullptr && port[0] != '\0') {
        // The limit is the largest uint16_t, so the cast below loses nothing: 65535 is kept and
        // 65536 is refused.
        if (!parse_unsigned(port, 65535, &number)) {
            ov_web_internal_error_set(error, OV_WEB_INVALID_ARGUMENT, "OVW8001",
                                      "ZARNO_WEB_PORT must be between 0 and 65535");
            return OV_WEB_INVALID_ARGUMENT;
        }
        config->port = static_cast<uint16_t>(number);
    }
    const char *timeout = ov_platform_getenv_compat("ZARNO_WEB_TIMEOUT_MS", "ORVEL_WEB_TIMEOUT_MS");
    if (timeout != nullptr && timeout[0] != '\0') {
        // The limit is the largest uint32_t, which keeps the cast below exact where unsigned long
        // is wider.
        if (!parse_unsigned(timeout, 4294967295ul, &number)) {
            ov_web_internal_error_set(error, OV_WEB_INVALID_ARGUMENT, "OVW8001",
                                      "ZARNO_WEB_TIMEOUT_MS is invalid");
            return OV_WEB_INVALID_ARGUMENT;
        }
        config->idle_timeout_ms = static_cast<uint32_t>(number);
    }
    return OV_WEB_OK;
}

// Returns one of its two arguments and copies nothing, so the result lives only as long as the
// text it came from.
const char *or_else(const char *text, const char *fallback) {
    return text != nullptr && text[0] != '\0' ? text : fallback;
}

// Records the error and hands the status back, so a caller can return it in one statement. A
// format with a single %s leaves `second` unused.
uint32_t fail(ov_web_error *error, uint32_t status, const char *code, const char *format,
              const char *first, const char *second = nullptr) {
    ov_web_internal_error_set(error, status, code, format, first, second);
    return status;
}

// The failure of opening the application in the web host's own words, codes and statuses.
uint32_t open_failure(const ov_application_error &failed, ov_web_error *error) {
    // Turns the step at which ov_application_open stopped into a web error. The texts in `failed`
    // may be missing, hence a fallback for each of them.
    switch (failed.step) {
        case OV_APPLICATION_STEP_CREATE_LINKER:
            return fail(error, OV_WEB_BUNDLE_ERROR, "OVW8011", "cannot create web module linker: %s",
                        or_else(failed.message, "linker error"));
        case OV_APPLICATION_STEP_BIND_NATIVES:
            return fail(error, OV_WEB_BUNDLE_ERROR, "OVW8011", "cannot bind native modules: %s",
                        or_else(failed.message, "link error"));
        case OV_APPLICATION_STEP_LOAD_MODULE:
            return fail(error, OV_WEB_BUNDLE_ERROR, "OVW8011",
                        "cannot load web bundle module '%s': %s",
                        or_else(failed.subject, "<bytecode>"),
                        or_else(failed.message, "invalid bytecode"));
        case OV_APPLICATION_STEP_ADD_MODULE:
            return fail(error, OV_WEB_BUNDLE_ERROR, "OVW8011", "cannot add web bundle module: %s",
                        or_else(failed.message, "module link error"));
        case OV_APPLICATION_STEP_NO_MODULES:
            return fail(error, OV_WEB_BUNDLE_ERROR, "OVW8011", "cannot link web application: %s",
                        "no valid modules");
        case OV_APPLICATION_STEP_LINK:
            return fail(error, OV_WEB_BUNDLE_ERROR, "OVW8011", "cannot link web application: %s",
                        or_else(failed.message, "no valid modules"));
        // This step is described by its status code, so the text comes from the status name and
        // not from the message.
        case OV_APPLICATION_STEP_CREATE_VM:
            return fail(error, OV_WEB_INTERNAL_ERROR, "OVW8013", "cannot create OVM: %s",
                        ov_runtime_status_name(static_cast<ov_status>(failed.status)));
        case OV_APPLICATION_STEP_SESSION:
            return fail(error, OV_WEB_BUNDLE_ERROR, "OVW8011",
                        "cannot create persistent web session: %s",
                        or_else(failed.message, "session error"));
        // The database's own code is passed on when there is one, so this failure can reach the
        // caller under a code that does not start with OVW.
        case OV_APPLICATION_STEP_DATABASES:
            return fail(error, OV_WEB_BUNDLE_ERROR, or_else(failed.code, "ZDB4008"),
                        "cannot initialize application databases: %s",
                        or_else(failed.message, "database initialization failed"));
        default:
            return fail(error, OV_WEB_INTERNAL_ERROR, "OVW8013", "%s", "cannot allocate web host");
    }
}

// Forms and their host-action handler, for a bundle that carries the form runtime.
uint32_t load_forms(web_bundle_run *run, ov_web_error *error) {
    // Needs the session and form_config in place, because each form's runtime is created from
    // them.
    uint32_t status = web_bundle_load_forms(&run->state, error);
    if (status != OV_WEB_OK)
        return status;
    // The handler keeps the address of run->state, so the run must not move until teardown has
    // taken the handler out again.
    ov_status installed = ov_execution_context_set_host_action_handler(
        ov_vm_session_context(run->state.session), web_bundle_host_action, &run->state);
    if (installed != OV_STATUS_OK)
        return fail(error, OV_WEB_INTERNAL_ERROR, "OVW8013",
                    "cannot install Zarno form-action bridge: %s",
                    ov_runtime_status_name(installed));
    // Tells teardown that there is a handler to remove; a run that failed earlier leaves the
    // context's setting untouched.
    run->handler_installed = true;
    return OV_WEB_OK;
}

}  // namespace

// Expects a fresh run and releases nothing of it on failure, so the caller must call
// zarno_web_bundle_teardown whatever comes back. OV_WEB_OK alone does not mean that the host may
// start: *started is true only when the entry routine returned 0 and all the later steps
// succeeded.
uint32_t zarno_web_bundle_prepare(web_bundle_run *run, ov_bundle *bundle,
                                  const ov_vm_config *vm_config, const ov_web_config *config,
                                  uint32_t *exit_status, bool *started, ov_web_error *error) {
    run->state.bundle = bundle;
    // Comes before the first return, because teardown frees session_error on every path.
    ov_vm_session_error_init(&run->session_error);
    *started = false;
    // One persistent session for the whole run, with the bundle's databases; a bundle without
    // a module is refused rather than linked empty.
    ov_application_options options{};
    options.source = OV_APPLICATION_BUNDLE;
    options.bundle = bundle;
    options.bind_static_natives = 1;
    options.require_modules = 1;
    options.origin = OV_APPLICATION_ORIGIN_ENTRY;
    options.session = OV_APPLICATION_SESSION_ALWAYS;
    options.vm_config = vm_config;
    ov_application_error failed;
    ov_application_error_init(&failed);
    if (!ov_application_open(&options, &run->application, &failed)) {
        // open_failure copies what it needs into `error` while `failed` still owns its texts; only
        // then may they be freed.
        const uint32_t status = open_failure(failed, error);
        ov_application_error_free(&failed);
        return status;
    }
    ov_application_error_free(&failed);
    // The state only borrows the session. The application record is what teardown destroys it
    // through, after which both pointers are cleared.
    run->state.session = run->application.session;
    uint32_t status = OV_WEB_OK;
    if (config->trace && run->application.database_path != nullptr) {
        FILE *log = config->log != nullptr ? config->log : stderr;
        std::fprintf(log, "Zarno database environment: %s\n", run->application.database_path);
        std::fflush(log);
    }
    // Has to be complete before load_forms, as each runtime is created with this config, including
    // one that replaces a closed form's runtime later in the run.
    ov_web_form_config_init(&run->state.form_config);
    run->state.form_config.trace = config->trace;
    run->state.form_config.log = config->log;
    // Forms and the host-action handler come before the entry routine, so a host action raised by
    // that routine already finds its handler.
    if (ov_bundle_web_has_form_runtime(bundle)) {
        status = load_forms(run, error);
        if (status != OV_WEB_OK)
            return status;
    }
    ov_vm_execution_result entry =
        ov_vm_session_call_entry(run->state.session, ov_bundle_entry_module(bundle),
                                 ov_bundle_entry_routine(bundle), &run->session_error);
    if (!entry.ok) {
        char *text = ov_value_to_string(&entry.value);
        // The value's text is preferred, then the session's message, then a fixed text. Both
        // `text` and the result are freed only after the error is written.
        fail(error, OV_WEB_BRIDGE_ERROR, "OVW8009", "web application entry failed: %s",
             or_else(text, or_else(run->session_error.message, "runtime error")));
        ov_value_string_free(text);
        ov_vm_execution_result_free(&entry);
        return OV_WEB_BRIDGE_ERROR;
    }
    // Taken out of the result before the result is freed.
    const int32_t code = entry.exit_code;
    ov_vm_execution_result_free(&entry);
    // A nonzero exit code is the application's own decision to end and not a failure of the
    // runner. With code 3, *exit_status becomes 3, the status is OV_WEB_OK and *started stays
    // false, so ov_web_bundle_run goes straight to teardown and no host is created.
    if (code != 0) {
        if (exit_status != nullptr)
            *exit_status = static_cast<uint32_t>(code);
        *started = false;
        return OV_WEB_OK;
    }
    const char *bridge_module = ov_bundle_web_bridge_module(bundle);
    const char *bridge_routine = ov_bundle_web_bridge_routine(bundle);
    // Both names are needed. Without them the bridge stays NULL, which is normal for a bundle that
    // works with forms or only serves files.
    if (bridge_module[0] != '\0' && bridge_routine[0] != '\0') {
        run->state.bridge = ov_vm_callback_create(run->state.session, bridge_module, bridge_routine,
                                                  &run->session_error);
        if (run->state.bridge == nullptr) {
            ov_web_internal_error_set(error, OV_WEB_BRIDGE_ERROR, "OVW8009",
                                      "cannot resolve web bridge %s::%s: %s", bridge_module,
                                      bridge_routine,
                                      or_else(run->session_error.message, "callback error"));
            return OV_WEB_BRIDGE_ERROR;
        }
        ov_vm_callback_info info{};
        info.size = sizeof info;
        // raw_bridge passes each page message as the single argument, so a routine with another
        // count is refused at the start and not at the first message.
        if (!ov_vm_callback_get_info(run->state.bridge, &info) || info.parameter_count != 1)
            return fail(error, OV_WEB_BRIDGE_ERROR, "OVW8009", "%s",
                        "web bridge routine must accept exactly one STRING argument");
    }
    // The asset provider looks files up in this index, so it must be built before the host can ask
    // for one.
    if (!zarno_web_bundle_index_assets(&run->state))
        return fail(error, OV_WEB_INTERNAL_ERROR, "OVW8013", "%s", "cannot allocate web host");
    *started = true;
    return OV_WEB_OK;
}

// `status` is the result so far. A failure found during teardown replaces it only when it is
// OV_WEB_OK, so the first error stays the one reported.
uint32_t zarno_web_bundle_teardown(web_bundle_run *run, uint32_t status, ov_web_error *error) {
    // The host goes first, because it calls back into run->state for assets and messages.
    ov_web_host_destroy(run->host);
    run->host = nullptr;
    // Done while the session's context still exists, and before the state that the handler points
    // to is emptied.
    if (run->handler_installed) {
        (void)ov_execution_context_set_host_action_handler(
            ov_vm_session_context(run->state.session), nullptr, nullptr);
        run->handler_installed = false;
    }
    // Form runtimes and the bridge callback were both created on the session, so they are released
    // before it is destroyed.
    web_bundle_free_forms(&run->state);
    ov_vm_callback_release(run->state.bridge);
    run->state.bridge = nullptr;
    // Destroyed here and not left to ov_application_close, so that a failure can be reported. The
    // pointer is cleared so that the close below does not meet the session again.
    if (run->application.session != nullptr) {
        ov_vm_session_status destroyed =
            ov_vm_session_destroy(run->application.session, &run->session_error);
        run->application.session = nullptr;
        if (destroyed != OV_VM_SESSION_OK && status == OV_WEB_OK) {
            ov_web_internal_error_set(error, OV_WEB_INTERNAL_ERROR, "OVW8013",
                                      "cannot destroy web session: %s",
                                      or_else(run->session_error.message, "session error"));
            status = OV_WEB_INTERNAL_ERROR;
        }
    }
    // The VM follows its session, under the same rule for errors.
    if (run->application.vm != nullptr) {
        ov_status destroyed = ov_vm_destroy(run->application.vm);
        run->application.vm = nullptr;
        if (destroyed != OV_STATUS_OK && status == OV_WEB_OK) {
            ov_web_internal_error_set(error, OV_WEB_INTERNAL_ERROR, "OVW8013",
                                      "cannot destroy OVM: %s", ov_runtime_status_name(destroyed));
            status = OV_WEB_INTERNAL_ERROR;
        }
    }
    run->state.session = nullptr;
    ov_application_close(&run->application);
    // Comes last, as the session's destruction above may still have written its message here.
    ov_vm_session_error_free(&run->session_error);
    return status;
}

uint32_t ov_web_bundle_run(ov_bundle *bundle, const ov_vm_config *vm_config,
                           const ov_web_config *web_config, uint32_t *exit_status,
                           ov_web_error *error) {
    // Presets failure, so the early returns below need not set it. The entry routine's own nonzero
    // code or a clean end of the host replaces it.
    if (exit_status != nullptr)
        *exit_status = 1;
    if (bundle == nullptr || !ov_bundle_is_web_gui_application(bundle)) {
        ov_web_internal_error_set(error, OV_WEB_INVALID_ARGUMENT, "OVW8001",
                                  "a verified web-gui application bundle is required");
        return OV_WEB_INVALID_ARGUMENT;
    }
    ov_web_config config;
    ov_web_config_init(&config);
    // The settings are laid in order: defaults, the bundle's two switches, the caller's config,
    // then the environment. A caller's config replaces the whole record, these two switches
    // included.
    config.open_browser = ov_bundle_web_open_browser(bundle) ? 1 : 0;
    config.exit_on_disconnect = ov_bundle_web_exit_on_disconnect(bundle) ? 1 : 0;
    if (web_config != nullptr) {
        // The size is checked before the copy below, since a smaller record would be read past its
        // end. A larger one is accepted and only the part known here is copied.
        if (web_config->size < sizeof(ov_web_config) ||
            !ov_web_abi_is_compatible(web_config->abi_version)) {
            ov_web_internal_error_set(error, OV_WEB_ABI_MISMATCH, "OVW8002",
                                      "incompatible web configuration supplied to bundle runner");
            return OV_WEB_ABI_MISMATCH;
        }
        config = *web_config;
        // The copy has this build's layout, so it must state this build's size and version and not
        // those the caller passed in.
        config.size = sizeof config;
        config.abi_version = OV_WEB_ABI_VERSION;
    }
    uint32_t status = apply_environment(&config, error);
    if (status != OV_WEB_OK)
        return status;
    // Lives on this stack frame while the host and the handler hold its address, so every return
    // from here on goes through teardown.
    web_bundle_run run;
    bool started = false;
    status = zarno_web_bundle_prepare(&run, bundle, vm_config, &config, exit_status, &started,
                                      error);
    if (status != OV_WEB_OK || !started)
        return zarno_web_bundle_teardown(&run, status, error);
    const char *entry_resource = ov_bundle_web_entry_resource(bundle);
    const size_t folder = sizeof kWebFolder - 1;
    // The prefix has 14 bytes: "resources/web/index.html" is handed on as "index.html", the form
    // in which the asset index stores its paths. The folder name alone is refused, as nothing
    // would be left to serve.
    if (std::strncmp(entry_resource, kWebFolder, folder) != 0 || entry_resource[folder] == '\0') {
        ov_web_internal_error_set(error, OV_WEB_BUNDLE_ERROR, "OVW8011",
                                  "web entry resource must be under resources/web/");
        return zarno_web_bundle_teardown(&run, OV_WEB_BUNDLE_ERROR, error);
    }
    // With neither a bridge nor forms the message handler would refuse every message, so the host
    // is given none.
    const bool handles_messages = run.state.bridge != nullptr || run.state.form_count != 0;
    run.host = ov_web_host_create(&config, ov_bundle_application_name(bundle),
                                  entry_resource + folder, web_bundle_asset_provider,
                                  handles_messages ? web_bundle_message_handler : nullptr,
                                  &run.state, error);
    if (run.host == nullptr)
        return zarno_web_bundle_teardown(&run, error != nullptr ? error->status : OV_WEB_INTERNAL_ERROR, error);
    status = ov_web_host_run(run.host, error);
    // OV_WEB_STOPPED is a normal end and is reported as success. Any other status goes to teardown
    // unchanged and leaves *exit_status at 1.
    if (status == OV_WEB_OK || status == OV_WEB_STOPPED) {
        status = OV_WEB_OK;
        if (exit_status != nullptr)
            *exit_status = 0;
    }
    return zarno_web_bundle_teardown(&run, status, error);
}
