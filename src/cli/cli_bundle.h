// The bundle layer as the command line reaches it: opening a bundle file, its kind and web
// settings, and processing an opened bundle (describe, verify, run). The bundle layer
// implements them in bundle_process.cpp.
#pragma once

struct ov_bundle;
struct ov_web_config;

// Opens a bundle file; on failure prints the bundle error to standard error and gives NULL.
[[nodiscard]] ov_bundle *open_bundle(const char *path);
void zarnovm_bundle_close(ov_bundle *bundle);  // NULL ignored

// "console", "gui" or "web-gui".
const char *zarnovm_bundle_kind(const ov_bundle *bundle);
// The bundle's own web.open-browser and web.exit-on-disconnect settings.
bool zarnovm_bundle_web_open_browser(const ov_bundle *bundle);
bool zarnovm_bundle_web_exit_on_disconnect(const ov_bundle *bundle);

// Describes the bundle (`info`), verifies it (neither flag) or checks, verifies and runs it
// (`run`, with the web configuration of the `web` command or of standalone mode when there is
// one); returns the exit status. The bundle stays open.
int process_loaded_bundle(ov_bundle *bundle, bool run, bool info, const ov_web_config *web);
