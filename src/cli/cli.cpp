// Start-up, the --db-env scan and the normal-mode dispatch of zarnovm.
//
// The argument copy: element 0 is the program path, then the process arguments in order with
// every "--db-env PATH" pair taken out, then a NULL. `n` below counts the program path, so n = 1
// means no argument is left. The copy owns no strings: it points into argv.
#include "cli/cli.h"
#include "modules/registry.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "backend/backend_services.h"
#include "host/bundle.h"
#include "cli/cli_bundle.h"
#include "cli/cli_internal.h"
#include "cli/cli_standalone.h"
#include "cli/cli_texts.h"
#include "runtime/platform/platform.h"
#include "runtime/platform/system_env.h"

namespace {

bool equals(const char *a, const char *b) {
    return std::strcmp(a, b) == 0;
}

// Opens, processes and closes a bundle file: `info` prints its description, `run` runs it, and
// neither verifies it.
int process_bundle(const char *path, bool run, bool info) {
    ov_bundle *bundle = open_bundle(path);
    if (bundle == nullptr) {
        return 1;
    }
    const int status = process_loaded_bundle(bundle, run, info, nullptr);
    zarnovm_bundle_close(bundle);
    return status;
}

// Takes every "--db-env PATH" pair out of argv into ZARNO_DB_ENV (the last pair wins) and copies
// the other arguments in order. The value after "--db-env" is never read as an option itself.
// False after printing the message of a missing or empty PATH or a failed setenv.
bool scan_db_env(int argc, char **argv, char **copy, int *count_out) {
    int n = 0;
    copy[n++] = argv[0];
    for (int i = 1; i < argc; ++i) {
        if (argv[i] == nullptr) {
            continue;
        }
        if (!equals(argv[i], "--db-env")) {
            copy[n++] = argv[i];
            continue;
        }
        if (i + 1 >= argc || argv[i + 1] == nullptr || argv[i + 1][0] == '\0') {
            std::fputs("zarnovm: --db-env requires a nonempty path\n", stderr);
            return false;
        }
        const char *path = argv[++i];
        if (setenv("ZARNO_DB_ENV", path, 1) != 0) {
            std::fprintf(stderr, "zarnovm: cannot set ZARNO_DB_ENV to '%s': %s\n", path,
                         std::strerror(errno));
            return false;
        }
    }
    copy[n] = nullptr;
    *count_out = n;
    return true;
}

// A bundle path followed by more words: the words are web options for a web-gui bundle and the
// application's arguments for a console bundle.
int run_bundle_with_arguments(int n, char **args) {
    ov_bundle *bundle = open_bundle(args[1]);
    if (bundle == nullptr) {
        return 1;
    }
    int status;
    const char *kind = zarnovm_bundle_kind(bundle);
    if (equals(kind, "web-gui")) {
        zarnovm_bundle_close(bundle);
        return web_command(n - 1, args + 1);
    }
    if (equals(kind, "gui")) {
        std::fputs("zarnovm: application arguments are supported for console .zapp applications\n",
                   stderr);
        status = 2;
    } else if (!zarno_registry_set_arguments(static_cast<uint32_t>(n - 2), args + 2)) {
        std::fputs("zarnovm: application arguments exceed supported limits\n", stderr);
        status = 2;
    } else {
        status = process_loaded_bundle(bundle, true, false, nullptr);
    }
    zarnovm_bundle_close(bundle);
    return status;
}

// A command word followed by exactly one target: the inspection commands.
int inspect(const char *word, const char *target, bool *known) {
    *known = true;
    const bool bundle = path_is_bundle(target);
    if (equals(word, "verify") || equals(word, "--verify")) {
        return bundle ? process_bundle(target, false, false) : verify_module(target);
    }
    if (equals(word, "info") || equals(word, "--info") || equals(word, "--bundle-info")) {
        return bundle ? process_bundle(target, false, true) : info_module(target);
    }
    if (equals(word, "disasm") || equals(word, "disassemble") || equals(word, "--disassemble")) {
        // A bundle is refused by the loader with its own message.
        return disassemble_module(target);
    }
    if (equals(word, "profile") || equals(word, "--profile")) {
        if (bundle) {
            std::fputs(ZARNOVM_PROFILE_BUNDLE_REFUSED, stderr);
            return 2;
        }
        return execute_module(target, true);
    }
    *known = false;
    return 2;
}

int normal_dispatch(int n, char **args) {
    if (n == 1) {
        print_usage(stdout);
        return 0;
    }
    const char *first = args[1];
    if (n == 2) {
        if (equals(first, "--help") || equals(first, "-h")) {
            print_usage(stdout);
            return 0;
        }
        if (equals(first, "--version")) {
            print_version(stdout);
            return 0;
        }
        if (equals(first, "--engine") || equals(first, "engine")) {
            zarnovm_print_engine(stdout);
            return 0;
        }
        if (equals(first, "--providers") || equals(first, "providers")) {
            print_providers(stdout);
            return 0;
        }
    }
    if (equals(first, "serve")) {
        return zarno_backend_cli_main(n - 1, args + 1);
    }
    if (equals(first, "web")) {
        return web_command(n - 2, args + 2);
    }
    if (n == 2) {
        return path_is_bundle(first) ? process_bundle(first, true, false)
                                     : execute_module(first, false);
    }
    if (path_is_bundle(first)) {
        return run_bundle_with_arguments(n, args);
    }
    if (n == 3) {
        bool known = false;
        const int status = inspect(first, args[2], &known);
        if (known) {
            return status;
        }
    }
    print_usage(stderr);
    return 2;
}

// No argument at all: an embedded application runs with none, else the help.
int dispatch_without_arguments(char **args) {
    zarno_embedded_bundle_view view;
    if (zarno_macos_current_embedded_bundle(&view)) {
        return zarnovm_standalone_dispatch(&view, 1, args);
    }
    print_usage(stdout);
    return 0;
}

}  // namespace

bool path_is_bundle(const char *path) {
    return ov_bundle_path_is_bundle(path);
}

int zarnovm_main(int argc, char **argv) {
    // The store is empty in a new process; clearing it first makes "no application arguments"
    // hold even when the start-up below fails halfway.
    if (!zarno_registry_set_arguments(0, nullptr)) {
        return 2;
    }
    ov_platform_process_initialize();
    zarno_macos_prepare_runtime_environment();
    // Every virtual machine of the process serves the library modules' built-ins and values.
    zarno_registry_install();
    if (argc < 1 || argv == nullptr) {
        ov_platform_process_shutdown();
        return 2;
    }
    char **args = static_cast<char **>(std::calloc(static_cast<size_t>(argc) + 1, sizeof(char *)));
    if (args == nullptr) {
        std::fputs("zarnovm: out of memory while parsing command-line options\n", stderr);
        ov_platform_process_shutdown();
        return 2;
    }
    int status;
    int n = 1;
    if (argc == 1) {
        args[0] = argv[0];
        status = dispatch_without_arguments(args);
    } else if (!scan_db_env(argc, argv, args, &n)) {
        status = 2;
    } else {
        zarno_embedded_bundle_view view;
        status = zarno_macos_current_embedded_bundle(&view)
                     ? zarnovm_standalone_dispatch(&view, n, args)
                     : normal_dispatch(n, args);
    }
    std::free(args);
    ov_platform_process_shutdown();
    return status;
}
