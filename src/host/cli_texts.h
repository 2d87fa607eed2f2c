// The fixed texts of the zarnovm command line: the version line, the help, the engine and
// provider reports, and the host wording that the standalone executable shares with it.
//
// Every wording that names the operating system, the executable format or the way a
// standalone executable is built is defined here once, so that the command line, standalone
// mode and their tests cannot drift apart. The usage text keeps its line count whatever the
// host, because tools that wrap zarnovm cut the help by lines.
#pragma once

#include <cstdio>

// The version of the host program, independent of the library's ABI words.
inline constexpr const char ZARNOVM_VERSION[] = "1.1.0";

// The adapter part of the version line: which host layer, which VM ABI revision and which
// GUI ABI this build was made for.
inline constexpr const char ZARNOVM_ADAPTER_TEXT[] =
    "Zarno Linux adapter / ABI-1.12-01 / GUI ABI 1.10";

// The ABI pairs of the engine text. They are constants of the text: the database and WebSocket
// pairs equal what those subsystems report, and a test holds them together.
struct zarnovm_abi_pair {
    unsigned major;
    unsigned minor;
};
inline constexpr zarnovm_abi_pair ZARNOVM_VM_ABI = {1, 12};
inline constexpr zarnovm_abi_pair ZARNOVM_BYTECODE_FORMAT = {1, 3};
inline constexpr zarnovm_abi_pair ZARNOVM_BUNDLE_FORMAT = {1, 3};
inline constexpr zarnovm_abi_pair ZARNOVM_WEB_ABI = {1, 0};
inline constexpr zarnovm_abi_pair ZARNOVM_DATABASE_ABI = {1, 3};
inline constexpr zarnovm_abi_pair ZARNOVM_WEBSOCKET_ABI = {1, 0};
inline constexpr zarnovm_abi_pair ZARNOVM_GUI_ABI = {1, 10};

// The usage text, one line per element without its newline; the first line is empty.
extern const char *const zarnovm_usage_lines[];
extern const unsigned zarnovm_usage_line_count;

// Host wording used outside the help.
inline constexpr const char ZARNOVM_PROVIDERS_TITLE[] = "Zarno Linux Phase 8 providers";
inline constexpr const char ZARNOVM_PROFILE_BUNDLE_REFUSED[] =
    "zarnovm: bundle profiling is not part of Linux port Phase 6\n";

// "zarnovm 1.1.0 (Linux x86_64, built with GCC; <adapter>)\n".
void print_version(FILE *stream);
// The version line, then the usage text.
void print_usage(FILE *stream);
// The engine name and the ABI pairs, two lines.
void print_engine(FILE *stream);
// The provider report: title, ABI words, library versions, one line per database provider.
void print_providers(FILE *stream);
