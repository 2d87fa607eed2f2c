// Build-time helper of the tests: makes a console application bundle from
// bytecode files, so that the standalone tests can embed a real bundle.
//
//   make_bundle OUTPUT NAME VERSION ENTRY-MODULE MODULE.zbc...
#include <stdio.h>

#include "host/bundle.h"

int main(int argc, char **argv) {
    if (argc < 6) {
        fputs("usage: make_bundle OUTPUT NAME VERSION ENTRY-MODULE MODULE.zbc...\n", stderr);
        return 2;
    }
    ov_bundle_module_spec modules[64];
    int count = argc - 5;
    if (count > 64) {
        fputs("make_bundle: at most 64 modules\n", stderr);
        return 2;
    }
    for (int i = 0; i < count; ++i)
        modules[i] = {sizeof(ov_bundle_module_spec), argv[5 + i]};
    ov_bundle_create_options options;
    ov_bundle_create_options_init(&options);
    options.application_name = argv[2];
    options.application_version = argv[3];
    options.entry_module = argv[4];
    options.modules = modules;
    options.module_count = (uint64_t)count;
    ov_bundle_error error;
    ov_bundle_error_init(&error);
    bool created = ov_bundle_create(&options, argv[1], &error);
    if (!created)
        ov_bundle_error_print(&error, stderr);
    ov_bundle_error_free(&error);
    return created ? 0 : 1;
}
