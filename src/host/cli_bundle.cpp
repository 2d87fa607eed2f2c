// The bundle commands' place until the application-bundle layer is part of the build: no
// bundle opens, so every bundle command ends with status 1 after saying why.
#include "host/cli_bundle.h"

#include <cstdio>

ov_bundle *open_bundle(const char *) {
    std::fputs("zarnovm: application bundles are not part of this build\n", stderr);
    return nullptr;
}

void zarnovm_bundle_close(ov_bundle *) {}

const char *zarnovm_bundle_kind(const ov_bundle *) {
    return "";
}

bool zarnovm_bundle_web_open_browser(const ov_bundle *) {
    return true;
}

bool zarnovm_bundle_web_exit_on_disconnect(const ov_bundle *) {
    return true;
}

int process_loaded_bundle(ov_bundle *, bool, bool, const ov_web_config *) {
    return 1;
}
