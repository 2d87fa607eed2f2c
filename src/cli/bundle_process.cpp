// The host's road for a bundle given on the command line or embedded in the
// executable: describe it, verify it, or check, verify and run it, followed
// by the service it asks to start.
//
// Order of a run, each step able to end it: platform check, verification
// under the default policy, the service autostart file (checked before
// anything runs, so a bundle with a bad file never starts), the VM limits
// from the environment, then the web GUI host or the console run, and last
// the service.
#include <stdio.h>
#include <string.h>

#include "host/bundle.h"
#include "cli/cli.h"
#include "cli/cli_bundle.h"
#include "cli/cli_internal.h"
#include "cli/cli_texts.h"
#include "cli/service_autostart.h"
#include "runner/bundle_run.h"
#include "runtime/platform/platform.h"
#include "runtime/platform/system_env.h"
#include "vm/vm.h"
#include "web/web_host.h"

namespace {

const char *yes_no(bool value) {
    return value ? "yes" : "no";
}

// The inspection output of `info`: no verification, no platform check.
int describe_bundle(const ov_bundle *bundle) {
    char id[65];
    ov_bundle_id_hex(bundle, id);
    printf(
        "Zarno application bundle %s %s\n  kind: %s\n  entry: %s::%s\n  target: %s-%s\n"
        "  portable bytecode application: %s\n  runnable on this host: %s\n  entries: %zu\n"
        "  id: %s\n",
        ov_bundle_application_name(bundle), ov_bundle_application_version(bundle),
        ov_bundle_application_kind(bundle), ov_bundle_entry_module(bundle),
        ov_bundle_entry_routine(bundle), ov_bundle_target_operating_system(bundle),
        ov_bundle_target_architecture(bundle), yes_no(ov_bundle_is_portable(bundle)),
        yes_no(ov_bundle_can_run_on_current_platform(bundle)),
        (size_t)ov_bundle_entry_count(bundle), id);
    if (ov_bundle_is_web_gui_application(bundle)) {
        printf(
            "  web entry resource: %s\n  web runtime resource: %s\n  web launch mode: %s\n"
            "  web open browser: %s\n  web exit on disconnect: %s\n",
            ov_bundle_web_entry_resource(bundle), ov_bundle_web_runtime_resource(bundle),
            ov_bundle_web_launch_mode(bundle), yes_no(ov_bundle_web_open_browser(bundle)),
            yes_no(ov_bundle_web_exit_on_disconnect(bundle)));
        if (ov_bundle_web_bridge_module(bundle)[0] != '\0') {
            printf("  web raw bridge: %s::%s (ABI %s)\n", ov_bundle_web_bridge_module(bundle),
                   ov_bundle_web_bridge_routine(bundle), ov_bundle_web_bridge_version(bundle));
        }
        if (ov_bundle_web_has_form_runtime(bundle)) {
            printf(
                "  web main form: %s\n  web main resource: %s\n  web slots module: %s\n"
                "  web form bridge ABI: %s\n",
                ov_bundle_web_main_form(bundle), ov_bundle_web_main_resource(bundle),
                ov_bundle_web_slots_module(bundle), ov_bundle_web_form_bridge_version(bundle));
        }
    }
    return 0;
}

// The autostart scan: false after the message when the bundle carries an
// invalid file or one it may not carry; *found tells whether there is one.
bool scan_autostart(const ov_bundle *bundle, service_autostart_config *config, bool *found) {
    *found = false;
    uint64_t index = 0;
    if (!ov_bundle_find_entry(bundle, OV_BUNDLE_AUTOSTART_PATH, &index))
        return true;
    uint64_t size = 0;
    const uint8_t *bytes = ov_bundle_entry_data(bundle, index, &size);
    // A service keeps its state beside a bundle file: the backend opens the
    // bundle again from its origin, which must therefore be a .zapp path
    // (an embedded bundle's origin is the executable).
    if (!zarnovm_service_autostart_parse(bytes, size, config) ||
        ov_bundle_is_gui_application(bundle) || ov_bundle_is_web_gui_application(bundle) ||
        !path_is_bundle(ov_bundle_origin(bundle))) {
        fputs(
            "zarnovm: invalid service/autostart.conf; a console .zapp requires one "
            "[service] section, state_id and a config_file basename\n",
            stderr);
        return false;
    }
    *found = true;
    return true;
}

int run_web_gui(ov_bundle *bundle, const ov_vm_config *vm_config, const ov_web_config *web) {
    zarno_macos_install_shutdown_handlers();
    uint32_t exit_status = 1;
    ov_web_error web_error;
    ov_web_error_init(&web_error);
    if (ov_web_bundle_run(bundle, vm_config, web, &exit_status, &web_error) != OV_WEB_OK) {
        ov_web_error_print(&web_error, stderr);
        exit_status = 1;
    }
    ov_web_error_free(&web_error);
    return static_cast<int>(exit_status);
}

int run_console(ov_bundle *bundle, const ov_vm_config *vm_config) {
    ov_bundle_run_result result;
    ov_bundle_run_result_init(&result);
    ov_bundle_error error;
    ov_bundle_error_init(&error);
    int status;
    if (ov_bundle_run(bundle, vm_config, &result, &error) != OV_BUNDLE_OK) {
        ov_bundle_error_print(&error, stderr);
        status = 1;
    } else {
        status = result.exit_status;
    }
    ov_bundle_error_free(&error);
    ov_bundle_run_result_free(&result);
    return status;
}

}  // namespace

ov_bundle *open_bundle(const char *path) {
    ov_bundle_error error;
    ov_bundle_error_init(&error);
    ov_bundle *bundle = ov_bundle_open(path, &error);
    if (bundle == nullptr)
        ov_bundle_error_print(&error, stderr);
    ov_bundle_error_free(&error);
    return bundle;
}

void zarnovm_bundle_close(ov_bundle *bundle) {
    ov_bundle_close(bundle);
}

const char *zarnovm_bundle_kind(const ov_bundle *bundle) {
    return ov_bundle_application_kind(bundle);
}

bool zarnovm_bundle_web_open_browser(const ov_bundle *bundle) {
    return ov_bundle_web_open_browser(bundle);
}

bool zarnovm_bundle_web_exit_on_disconnect(const ov_bundle *bundle) {
    return ov_bundle_web_exit_on_disconnect(bundle);
}

int process_loaded_bundle(ov_bundle *bundle, bool run, bool info, const ov_web_config *web) {
    if (info)
        return describe_bundle(bundle);
    if (run && !ov_bundle_can_run_on_current_platform(bundle)) {
        fprintf(stderr, "zarnovm: application target %s-%s is not runnable on %s-%s\n",
                ov_bundle_target_operating_system(bundle), ov_bundle_target_architecture(bundle),
                ov_platform_os_id(), ov_platform_arch_name());
        return 1;
    }
    ov_bundle_error error;
    ov_bundle_error_init(&error);
    bool verified = ov_bundle_verify(bundle, nullptr, &error);
    if (!verified)
        ov_bundle_error_print(&error, stderr);
    ov_bundle_error_free(&error);
    if (!verified)
        return 1;
    if (!run) {
        char id[65];
        ov_bundle_id_hex(bundle, id);
        printf("Bundle verification OK: %s %s (entry %s::%s, id %s)\n",
               ov_bundle_application_name(bundle), ov_bundle_application_version(bundle),
               ov_bundle_entry_module(bundle), ov_bundle_entry_routine(bundle), id);
        return 0;
    }
    service_autostart_config autostart;
    bool has_autostart = false;
    if (!scan_autostart(bundle, &autostart, &has_autostart))
        return 1;
    ov_vm_config vm_config;
    if (!ov_application_vm_config_init(&vm_config))
        return 2;
    int status;
    if (ov_bundle_is_gui_application(bundle)) {
        fputs(ZARNOVM_GUI_BUNDLE_REFUSED, stderr);
        return 1;
    }
    if (ov_bundle_is_web_gui_application(bundle))
        status = run_web_gui(bundle, &vm_config, web);
    else
        status = run_console(bundle, &vm_config);
    // Output of the application comes before anything the service prints.
    fflush(stdout);
    if (status == 0 && has_autostart)
        status = service_autostart_run(bundle, autostart.state_id, autostart.config_file);
    return status;
}
