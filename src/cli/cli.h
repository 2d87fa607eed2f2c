// The zarnovm command line: process start-up and shut-down, the --db-env scan, the dispatch of
// one command, and the virtual-machine limits every application run by the host takes from the
// environment.
//
// Exit statuses of every command: 0 success, 1 failure (opening, loading, verifying or running
// failed), 2 usage error (unknown command or option, bad option value, application arguments
// over the limits, a bad ZARNO_MAX_STEPS or ZARNO_MAX_CALL_DEPTH, no memory for the argument
// copy); an application that ran to completion gives its own exit code instead.
#pragma once

#include <cstdint>

struct ov_vm_config;

// The whole program: start-up, one command, shut-down; returns the process exit status.
// Runs on the main thread before any other thread exists.
int zarnovm_main(int argc, char **argv);

// ov_vm_config_init, then the instruction budget from ZARNO_MAX_STEPS (else ORVEL_MAX_STEPS):
// unset or empty means no budget, otherwise digits only, 0 meaning no budget; and the
// call-depth limit from ZARNO_MAX_CALL_DEPTH (else ORVEL_MAX_CALL_DEPTH): unset or empty keeps
// 256, otherwise digits only and not 0. A bad value prints "error: <ZARNO_ name> must be ..."
// to the configuration's error stream (standard error when it has none) and gives false;
// callers turn that into exit status 2.
[[nodiscard]] bool ov_application_vm_config_init(ov_vm_config *config);

// Reads a whole text as an unsigned decimal number not above `max`, the way the C library's
// unsigned conversion reads it: optional leading blanks, an optional sign ("-" negates modulo
// 2^64, so only "-0" survives the bound), at least one digit, nothing after the digits, no
// overflow. Blanks are ASCII only, whatever the locale. Shared by every option that takes a
// number (web options in normal and standalone mode), so they accept exactly the same texts.
[[nodiscard]] bool zarnovm_parse_unsigned(const char *text, uint64_t max, uint64_t *out);
