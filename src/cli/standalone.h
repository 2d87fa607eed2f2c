// Standalone mode beyond its dispatch (cli/cli_standalone.h): opening and
// checking the bundle embedded in the executable, and the two inspection
// commands. Every function takes the view it works on, so a bundle held
// anywhere in memory can stand in for the embedded one.
#pragma once

#include "cli/cli_standalone.h"

struct ov_bundle;

// The opened bundle, or null after printing why (an empty view, or the bundle
// error). The origin is the executable's canonical path, or
// "<current-linux-executable>" when that cannot be had.
[[nodiscard]] ov_bundle *open_embedded_bundle(const zarno_embedded_bundle_view *view);
// True when the bundle meets the default verify policy and can run on this
// host; otherwise false after the message. Verification comes first here.
[[nodiscard]] bool verify_loaded_embedded_bundle(const ov_bundle *bundle);
// The exit status of "--standalone-verify".
int embedded_verify(const zarno_embedded_bundle_view *view);
