// What the command line needs from the backend service: the `serve` command.
#pragma once

#include <cstdint>

// Runs the `serve` command: words[0] is "serve", words[1] the application path (.zbc or .zapp),
// then the options. Runs the service in the foreground until SIGINT or SIGTERM or until the host
// stops by itself, and returns the exit status: 0, 1, or 2 for a usage error.
int32_t zarno_backend_cli_main(int32_t count, const char *const *words);
