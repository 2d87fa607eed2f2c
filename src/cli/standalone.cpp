// Standalone mode: a verified bundle linked into a build of zarnovm as the
// ELF section ".zarno.zapp" (cmake/standalone.cmake). Nothing is appended to
// the executable after linking; the generated assembler file places the
// bundle between two symbols, which this file declares weak so that a plain
// zarnovm, where nobody defines them, links with both at address 0 and runs
// in normal mode.
//
// The bytes are mapped read-only with the executable and never freed or
// copied here: every command opens its own bundle from them (the bundle layer
// copies the image) and closes it before returning.
#include "cli/standalone.h"

#include <stdio.h>
#include <string.h>

#include "host/bundle.h"
#include "cli/cli.h"
#include "cli/cli_bundle.h"
#include "cli/cli_texts.h"
#include "modules/registry.h"
#include "runtime/platform/platform.h"
#include "vm/vm.h"
#include "web/web_host.h"

extern "C" {
// Turns the linked bytes into a view and answers a standalone executable's command line from it.
// zarno_macos_current_embedded_bundle fills the view, and zarnovm_standalone_dispatch either
// answers a single recognised option or passes the arguments on to run_embedded. Running, info and
// verify share one order: open_embedded_bundle, verify_loaded_embedded_bundle, use,
// ov_bundle_close; failing to open or to pass the check gives status 1. Help, version, providers
// and engine are answered without opening the bundle.
extern const uint8_t zarno_embedded_zapp_begin[] __attribute__((weak));
extern const uint8_t zarno_embedded_zapp_end[] __attribute__((weak));
}

namespace {

// Bytes of the stack buffer for the origin path, terminating NUL included.
constexpr size_t kExecutablePathCapacity = 16384;

bool equals(const char *a, const char *b) {
    return strcmp(a, b) == 0;
}

void print_standalone_help() {
    for (unsigned i = 0; i < zarnovm_standalone_help_line_count; ++i) {
        fputs(zarnovm_standalone_help_lines[i], stdout);
        fputc('\n', stdout);
    }
}

// Web options of a standalone web-gui application, over every remaining
// argument; 0 when all were understood, else 2 after the message.
int parse_web_options(int count, char **arguments, ov_web_config *config) {
    // Options apply from left to right, so with "--port 80 --port 90" the port ends as 90. Fields
    // set before a refused option stay changed; run_embedded then skips the start, so that
    // half-filled config is not used.
    for (int i = 0; i < count; ++i) {
        const char *option = arguments[i];
        if (equals(option, "--no-browser")) {
            config->open_browser = 0;
        } else if (equals(option, "--no-url")) {
            config->print_url = 0;
        } else if (equals(option, "--keep-running")) {
            config->exit_on_disconnect = 0;
        } else if (equals(option, "--trace")) {
            config->trace = 1;
        } else if (equals(option, "--port") || equals(option, "--timeout-ms")) {
            // The value is the next argument, so one must remain: with count 1 and "--port" at
            // index 0, 1 >= 1 refuses before arguments[1] is read.
            if (i + 1 >= count) {
                fprintf(stderr, "application: %s requires a value\n", option);
                return 2;
            }
            // Moves past the value here, so that the loop's own increment lands on the next
            // option.
            const char *text = arguments[++i];
            bool port = equals(option, "--port");
            uint64_t value = 0;
            // Each limit is the largest value of the field it guards, uint16_t or uint32_t, so the
            // casts below lose nothing: 65536 is refused as a port but accepted as a timeout.
            if (text[0] == '\0' ||
                !zarnovm_parse_unsigned(text, port ? 65535 : 4294967295u, &value)) {
                fprintf(stderr, "application: invalid numeric value '%s'\n", text);
                return 2;
            }
            if (port)
                config->port = (uint16_t)value;
            else
                config->idle_timeout_ms = (uint32_t)value;
        } else {
            fprintf(stderr, "application: unsupported option '%s'\n", option);
            return 2;
        }
    }
    return 0;
}

// Runs the embedded application with `count` arguments.
int run_embedded(const zarno_embedded_bundle_view *view, int count, char **arguments) {
    ov_bundle *bundle = open_embedded_bundle(view);
    if (bundle == nullptr)
        return 1;
    int status;
    // The check comes before the application kind is read, so a bundle that fails it never reaches
    // option parsing or the start.
    if (!verify_loaded_embedded_bundle(bundle)) {
        status = 1;
    } else if (ov_bundle_is_web_gui_application(bundle)) {
        ov_web_config config;
        ov_web_config_init(&config);
        // The bundle's own settings replace the defaults first and the command line is parsed
        // after them, so "--no-browser" wins over a bundle that asks for a browser.
        config.open_browser = ov_bundle_web_open_browser(bundle) ? 1 : 0;
        config.exit_on_disconnect = ov_bundle_web_exit_on_disconnect(bundle) ? 1 : 0;
        status = parse_web_options(count, arguments, &config);
        if (status == 0)
            status = process_loaded_bundle(bundle, true, false, &config);
    } else if (!zarno_registry_set_arguments((uint32_t)count, arguments)) {
        fputs("application: command-line arguments exceed supported limits\n", stderr);
        status = 2;
    } else {
        // Without a web host the arguments travel through the registry, which the condition above
        // has already filled; the null pointer says that there is no web configuration.
        status = process_loaded_bundle(bundle, true, false, nullptr);
    }
    // Every path after a successful open meets here, so the bundle is closed exactly once whatever
    // the status.
    ov_bundle_close(bundle);
    return status;
}

}  // namespace

bool zarno_macos_current_embedded_bundle(zarno_embedded_bundle_view *view) {
    if (view == nullptr)
        return false;
    // Emptied before the symbols are looked at, so a false return leaves a view that
    // open_embedded_bundle refuses.
    view->data = nullptr;
    view->size = 0;
    const uint8_t *begin = zarno_embedded_zapp_begin;
    const uint8_t *end = zarno_embedded_zapp_end;
    // Undefined weak symbols give null here. Requiring end above begin also keeps the unsigned
    // size below from wrapping to a huge value.
    if (begin == nullptr || end == nullptr || end <= begin)
        return false;
    view->data = begin;
    view->size = (uint64_t)(end - begin);
    return true;
}

ov_bundle *open_embedded_bundle(const zarno_embedded_bundle_view *view) {
    if (view == nullptr || view->data == nullptr || view->size == 0) {
        fputs("zarnovm: the current executable has no embedded Zarno application\n", stderr);
        return nullptr;
    }
    char origin[kExecutablePathCapacity];
    if (!ov_platform_executable_path(origin, sizeof origin))
        snprintf(origin, sizeof origin, "%s", ZARNOVM_CURRENT_EXECUTABLE);
    ov_bundle_error error;
    ov_bundle_error_init(&error);
    ov_bundle *bundle = ov_bundle_open_memory(view->data, view->size, origin, &error);
    // The error must be printed before it is freed below; the free runs on success as well.
    if (bundle == nullptr)
        ov_bundle_error_print(&error, stderr);
    ov_bundle_error_free(&error);
    return bundle;
}

bool verify_loaded_embedded_bundle(const ov_bundle *bundle) {
    ov_bundle_verify_policy policy;
    ov_bundle_verify_policy_init(&policy);
    ov_bundle_error error;
    ov_bundle_error_init(&error);
    bool verified = ov_bundle_verify(bundle, &policy, &error);
    if (!verified)
        ov_bundle_error_print(&error, stderr);
    // Released before the result is acted on, so neither return below has anything left to clean
    // up.
    ov_bundle_error_free(&error);
    if (!verified)
        return false;
    if (!ov_bundle_can_run_on_current_platform(bundle)) {
        fprintf(stderr, "zarnovm: embedded application target %s-%s is not runnable on %s-%s\n",
                ov_bundle_target_operating_system(bundle), ov_bundle_target_architecture(bundle),
                ov_platform_os_id(), ov_platform_arch_name());
        return false;
    }
    return true;
}

namespace {

// The exit status of "--standalone-info".
int embedded_info(const zarno_embedded_bundle_view *view) {
    ov_bundle *bundle = open_embedded_bundle(view);
    if (bundle == nullptr)
        return 1;
    if (!verify_loaded_embedded_bundle(bundle)) {
        ov_bundle_close(bundle);
        return 1;
    }
    // Room for 64 hex digits and the terminating NUL.
    char id[65];
    ov_bundle_id_hex(bundle, id);
    // The arguments must follow the format's conversions in order and type, hence the cast of the
    // 64-bit size. The texts come from the open bundle, so it is closed only after printing.
    printf(ZARNOVM_STANDALONE_INFO_FORMAT, ov_bundle_application_name(bundle),
           ov_bundle_application_version(bundle), ZARNOVM_EMBEDDED_SECTION, (size_t)view->size,
           ov_bundle_application_kind(bundle), ov_bundle_entry_module(bundle),
           ov_bundle_entry_routine(bundle), ov_bundle_target_operating_system(bundle),
           ov_bundle_target_architecture(bundle), ov_bundle_is_portable(bundle) ? "yes" : "no", id);
    ov_bundle_close(bundle);
    return 0;
}

}  // namespace

int embedded_verify(const zarno_embedded_bundle_view *view) {
    ov_bundle *bundle = open_embedded_bundle(view);
    if (bundle == nullptr)
        return 1;
    // Starts as failure and becomes 0 only once the bundle has passed the check and its id has
    // been printed.
    int status = 1;
    if (verify_loaded_embedded_bundle(bundle)) {
        char id[65];
        ov_bundle_id_hex(bundle, id);
        printf(ZARNOVM_STANDALONE_VERIFY_FORMAT, ZARNOVM_EMBEDDED_SECTION, (size_t)view->size, id);
        status = 0;
    }
    ov_bundle_close(bundle);
    return status;
}

int zarnovm_standalone_dispatch(const zarno_embedded_bundle_view *view, int count,
                                char **arguments) {
    // arguments[0] is the program name, so 2 means exactly one argument. "app --version" is
    // answered here, while "app --version x" goes to the application with both arguments. An
    // application therefore never sees one of these words as its only argument.
    if (count == 2) {
        const char *argument = arguments[1];
        if (equals(argument, "--help") || equals(argument, "-h")) {
            print_standalone_help();
            return 0;
        }
        if (equals(argument, "--version")) {
            print_version(stdout);
            return 0;
        }
        if (equals(argument, "--standalone-info"))
            return embedded_info(view);
        if (equals(argument, "--standalone-verify"))
            return embedded_verify(view);
        if (equals(argument, "--providers") || equals(argument, "providers")) {
            print_providers(stdout);
            return 0;
        }
        if (equals(argument, "--engine") || equals(argument, "engine")) {
            printf(ZARNOVM_STANDALONE_ENGINE_FORMAT, ov_vm_engine_name(), ZARNOVM_VM_ABI.major,
                   ZARNOVM_VM_ABI.minor, ZARNOVM_EMBEDDED_SECTION);
            return 0;
        }
    }
    // Drops the program name: for "app a b", count 3 becomes 2 and the first argument passed is
    // "a".
    return run_embedded(view, count - 1, arguments + 1);
}
