// The `web` command: reads the web options, opens the bundle, checks that it is a web-gui
// bundle and hands it to the bundle layer to verify or run.
//
// An explicit --no-browser or --keep-running wins over the bundle's own setting; otherwise the
// bundle decides, because an application may be meant to run without a browser window.
#include <cstdio>
#include <cstring>

#include "cli/cli.h"
#include "cli/cli_bundle.h"
#include "cli/cli_internal.h"
#include "web/web_host.h"

namespace {

struct web_options {
    ov_web_config config;
    const char *path = nullptr;
    bool verify = false;
    bool browser_given = false;       // --no-browser seen
    bool keep_running_given = false;  // --keep-running seen
};

// Reads the value after a numeric option; false after printing the message (status 2).
bool take_number(int count, char **arguments, int *index, uint64_t max, uint64_t *out) {
    const char *option = arguments[*index];
    if (*index + 1 >= count) {
        std::fprintf(stderr, "zarnovm web: %s requires a value\n", option);
        return false;
    }
    const char *value = arguments[++*index];
    if (!zarnovm_parse_unsigned(value, max, out)) {
        std::fprintf(stderr, "zarnovm web: invalid numeric value '%s'\n", value);
        return false;
    }
    return true;
}

// False after printing the message of a usage error.
bool parse_web_options(int count, char **arguments, web_options *options) {
    ov_web_config &config = options->config;
    for (int i = 0; i < count; ++i) {
        const char *argument = arguments[i];
        uint64_t number = 0;
        if (std::strcmp(argument, "--no-browser") == 0) {
            config.open_browser = 0;
            options->browser_given = true;
        } else if (std::strcmp(argument, "--no-url") == 0) {
            config.print_url = 0;
        } else if (std::strcmp(argument, "--keep-running") == 0) {
            config.exit_on_disconnect = 0;
            options->keep_running_given = true;
        } else if (std::strcmp(argument, "--trace") == 0) {
            config.trace = 1;
        } else if (std::strcmp(argument, "--verify") == 0) {
            options->verify = true;
        } else if (std::strcmp(argument, "--port") == 0) {
            if (!take_number(count, arguments, &i, UINT16_MAX, &number)) {
                return false;
            }
            config.port = static_cast<uint16_t>(number);
        } else if (std::strcmp(argument, "--timeout-ms") == 0) {
            if (!take_number(count, arguments, &i, UINT32_MAX, &number)) {
                return false;
            }
            config.idle_timeout_ms = static_cast<uint32_t>(number);
        } else if (argument[0] == '-') {
            std::fprintf(stderr, "zarnovm web: unknown option '%s'\n", argument);
            return false;
        } else if (options->path != nullptr) {
            std::fputs("zarnovm web: only one application bundle may be supplied\n", stderr);
            return false;
        } else {
            options->path = argument;
        }
    }
    if (options->path == nullptr) {
        std::fputs("zarnovm web: an application.zapp path is required\n", stderr);
        return false;
    }
    return true;
}

}  // namespace

int web_command(int count, char **arguments) {
    web_options options;
    ov_web_config_init(&options.config);
    if (!parse_web_options(count, arguments, &options)) {
        return 2;
    }
    ov_bundle *bundle = open_bundle(options.path);
    if (bundle == nullptr) {
        return 1;
    }
    const char *kind = zarnovm_bundle_kind(bundle);
    if (std::strcmp(kind, "web-gui") != 0) {
        std::fprintf(stderr, "zarnovm web: bundle kind is '%s', not 'web-gui'\n", kind);
        zarnovm_bundle_close(bundle);
        return 1;
    }
    if (!options.browser_given) {
        options.config.open_browser = zarnovm_bundle_web_open_browser(bundle) ? 1 : 0;
    }
    if (!options.keep_running_given) {
        options.config.exit_on_disconnect = zarnovm_bundle_web_exit_on_disconnect(bundle) ? 1 : 0;
    }
    const int status = process_loaded_bundle(bundle, !options.verify, false, &options.config);
    zarnovm_bundle_close(bundle);
    return status;
}
