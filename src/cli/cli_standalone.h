// Standalone mode as the command line reaches it: the lookup of an application bundle linked
// into the running executable, and the dispatch of the arguments when one is there.
// Both are implemented in standalone.cpp.
#pragma once

#include <cstdint>

// The embedded bundle's bytes, mapped read-only with the executable; never freed or copied.
struct zarno_embedded_bundle_view {
    const uint8_t *data;
    uint64_t size;
};

// True when the running executable carries a non-empty embedded bundle, with the view filled;
// false with the view cleared otherwise, or when no view is given.
[[nodiscard]] bool zarno_macos_current_embedded_bundle(zarno_embedded_bundle_view *view);

// Runs the embedded application or one of the standalone commands. `count` counts the program
// path (element 0) as in normal mode; the `--db-env` pairs are already gone. Returns the exit
// status.
int zarnovm_standalone_dispatch(const zarno_embedded_bundle_view *view, int count,
                                char **arguments);
