// Standalone mode's place until embedded bundles are part of the build: no executable carries
// one, so the dispatch below is never reached.
#include "host/cli_standalone.h"

#include <cstdio>

bool zarno_macos_current_embedded_bundle(zarno_embedded_bundle_view *view) {
    if (view != nullptr) {
        view->data = nullptr;
        view->size = 0;
    }
    return false;
}

int standalone_dispatch(const zarno_embedded_bundle_view *, int, char **) {
    std::fputs("zarnovm: the current executable has no embedded Zarno application\n", stderr);
    return 1;
}
