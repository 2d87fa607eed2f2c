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

// Standalone mode: a verified bundle linked into a build of zarnovm as the ELF section below
// (cmake/standalone.cmake), found at run time through two weak symbols.
inline constexpr const char ZARNOVM_EMBEDDED_SECTION[] = ".zarno.zapp";
// The bundle's origin when the executable's own path cannot be had.
inline constexpr const char ZARNOVM_CURRENT_EXECUTABLE[] = "<current-linux-executable>";
// The engine name, the VM ABI pair and the section.
inline constexpr const char ZARNOVM_STANDALONE_ENGINE_FORMAT[] =
    "%s\nZarnoVM ABI %u.%u; embedded format ELF %s\n";
// Name, version, section, bundle bytes, kind, entry module and routine, target system and
// architecture, "yes"/"no" portable, bundle id.
inline constexpr const char ZARNOVM_STANDALONE_INFO_FORMAT[] =
    "Zarno standalone ELF application %s %s\n"
    "  embedding: ELF section %s\n"
    "  embedded bundle bytes: %zu\n"
    "  kind: %s\n"
    "  entry: %s::%s\n"
    "  target: %s-%s\n"
    "  portable bytecode application: %s\n"
    "  bundle id: %s\n"
    "  launcher integrity: unsigned ELF executable\n"
    "  bundle integrity: verified Zarno .zapp identity and entry hashes\n";
// Section, bundle bytes, bundle id.
inline constexpr const char ZARNOVM_STANDALONE_VERIFY_FORMAT[] =
    "Standalone verification OK: ELF section %s, bundle %zu bytes, id %s\n";
// The standalone help, one line per element without its newline.
extern const char *const zarnovm_standalone_help_lines[];
extern const unsigned zarnovm_standalone_help_line_count;

// A bundle of the native GUI kind given to the host.
inline constexpr const char ZARNOVM_GUI_BUNDLE_REFUSED[] =
    "zarnovm: retained native GUI bundles are outside the Linux port; use a browser-rendered "
    "web-gui .zapp application\n";

// "zarnovm 1.1.0 (Linux x86_64, built with GCC; <adapter>)\n".
void print_version(FILE *stream);
// The version line, then the usage text.
void print_usage(FILE *stream);
// The engine name and the ABI pairs, two lines.
void zarnovm_print_engine(FILE *stream);
// The provider report: title, ABI words, library versions, one line per database provider.
void print_providers(FILE *stream);
