// What the command line needs from the backend service: the `serve` command.
#pragma once

#include <cstdint>

// Runs the `serve` command: words[0] is "serve", words[1] the application path (.zbc or
// .zapp), then the options. Returns the exit status: 0, 1, or 2 for a usage error. The backend
// service is not part of this build yet: until it is, the command prints
// "zarnovm serve: the backend service is not part of this build" and returns 1.
int32_t zarno_backend_cli_main(int32_t count, const char *const *words);
