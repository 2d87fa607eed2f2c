// Private interface between the files of the zarnovm command line.
//
// The argument lists handed around here point into the process's argument vector; none of
// these functions copies or frees them.
#pragma once

#include <cstdint>

struct ov_bundle;
struct ov_bytecode_module;
struct ov_web_config;

// True when the path is longer than 4 bytes and ends in ".zapp" or ".oapp" in any letter case.
// Nothing else about the file is examined.
bool path_is_bundle(const char *path);

// The `web` command over the words after "web" (or starting at the bundle path when a web-gui
// bundle was named directly); returns the exit status.
int web_command(int count, char **arguments);

// Module commands; each returns the exit status.
[[nodiscard]] ov_bytecode_module *load_module(const char *path);  // error printed on failure
int execute_module(const char *path, bool profile);
int verify_module(const char *path);
int info_module(const char *path);
int disassemble_module(const char *path);
