// The version line, the help and the engine text of zarnovm.
#include "cli/cli_texts.h"

#include "runtime/platform/platform.h"
#include "vm/vm.h"

// Keeps the help texts as arrays of lines and writes the version line, the usage text and the
// engine report to a stream the caller picks. The usage printer starts with the version printer,
// then walks its array up to a count computed from that same array. Version and ABI numbers are
// constants from the header, while the system, architecture, compiler and engine names come from
// calls made at print time. The stream stays the caller's: nothing here closes or flushes it.
const char *const zarnovm_usage_lines[] = {
    "",
    "Portable ZarnoVM application host with ELF embedded deployment",
    "",
    "Execution:",
    "  zarnovm <module.zbc>",
    "  zarnovm <application.zapp> [application arguments]",
    "  zarnovm serve <application.zbc|application.zapp> [--config server.conf]",
    "  zarnovm web <application.zapp> [options]",
    "  <deployed-application> [web options]",
    "",
    "Inspection:",
    "  zarnovm verify <module.zbc|application.zapp>",
    "  zarnovm info <module.zbc|application.zapp>",
    "  zarnovm disasm <module.zbc>",
    "  zarnovm profile <module.zbc>",
    "",
    "Web options:",
    "  --no-browser           Do not launch the default browser",
    "  --no-url               Do not print the tokenized loopback URL",
    "  --port N               Bind to loopback port N; zero selects a port",
    "  --timeout-ms N         Stop after the configured idle interval",
    "  --keep-running         Do not stop when the final client disconnects",
    "  --trace                Trace HTTP and WebSocket activity",
    "  --verify               Verify a web bundle without running it",
    "  --db-env PATH          Use an explicit external db_env.conf file",
    "",
    "Built-in providers:",
    "  SQLite; OstraDB plain/TLS; ws:// and wss:// WebSocket client",
    "",
    "Options:",
    "  --version              Print version information",
    "  --engine               Print VM engine and ABI information",
    "  --providers            Print built-in provider information",
    "  --help                 Print this help",
    "",
    "Built-in providers:",
    "  SQLite; OstraDB plain/TLS; outbound ws:// and wss:// clients.",
    "",
    "Standalone ELF deployment:",
    "  Build a single-executable application with the standalone build.",
    "  The verified .zapp is linked in the ELF section .zarno.zapp; no",
    "  bytes are appended after linking.",
    "",
    "Phase 6 scope:",
    "  Portable .zbc/.zapp execution, browser GUI hosting, SQLite, OstraDB,",
    "  ws/wss, single ELF deployment, and native x86_64 or arm64 release",
    "  construction are active. Notarization remains a later port phase.",
};

// The header declares the array without a bound, so sizeof works only here, after the definition;
// other files have to read this count. The header's extern declaration also gives this const
// external linkage, which it would otherwise lack.
const unsigned zarnovm_usage_line_count =
    sizeof(zarnovm_usage_lines) / sizeof(zarnovm_usage_lines[0]);

// Each element needs its comma: without one, adjacent literals merge into a single line and the
// count drops by one.
const char *const zarnovm_standalone_help_lines[] = {
    "Zarno standalone Linux application",
    "",
    "Usage:",
    "  application",
    "  application --standalone-info",
    "  application --standalone-verify",
    "  application --version",
    "",
    "Web GUI diagnostic options:",
    "  --no-browser --no-url --port N --timeout-ms N --keep-running --trace",
    "",
    "Database configuration:",
    "  --db-env PATH",
};

// With 8-byte pointers this is 104 / 8 = 13, blank lines included.
const unsigned zarnovm_standalone_help_line_count =
    sizeof(zarnovm_standalone_help_lines) / sizeof(zarnovm_standalone_help_lines[0]);

void print_version(FILE *stream) {
    std::fprintf(stream, "zarnovm %s (%s %s, built with %s; %s)\n", ZARNOVM_VERSION,
                 ov_platform_os_name(), ov_platform_arch_name(), ov_platform_compiler_name(),
                 ZARNOVM_ADAPTER_TEXT);
}

void print_usage(FILE *stream) {
    print_version(stream);
    // The empty first element leaves a blank line between the version line and the title.
    for (unsigned i = 0; i < zarnovm_usage_line_count; ++i) {
        // fputs takes the text literally, so a percent sign in a help line needs no escaping, and
        // it adds no newline itself.
        std::fputs(zarnovm_usage_lines[i], stream);
        std::fputc('\n', stream);
    }
}

void zarnovm_print_engine(FILE *stream) {
    // Seven major/minor pairs follow the engine name in the order of the labels. All are unsigned,
    // so a swapped pair would compile and print under the wrong label; {1, 12} in first place
    // gives "ZarnoVM ABI 1.12".
    std::fprintf(stream,
                 "%s\nZarnoVM ABI %u.%u; bytecode format %u.%u; bundle format %u.%u; web ABI "
                 "%u.%u; database ABI %u.%u; WebSocket ABI %u.%u; GUI ABI %u.%u\n",
                 ov_vm_engine_name(), ZARNOVM_VM_ABI.major, ZARNOVM_VM_ABI.minor,
                 ZARNOVM_BYTECODE_FORMAT.major, ZARNOVM_BYTECODE_FORMAT.minor,
                 ZARNOVM_BUNDLE_FORMAT.major, ZARNOVM_BUNDLE_FORMAT.minor, ZARNOVM_WEB_ABI.major,
                 ZARNOVM_WEB_ABI.minor, ZARNOVM_DATABASE_ABI.major, ZARNOVM_DATABASE_ABI.minor,
                 ZARNOVM_WEBSOCKET_ABI.major, ZARNOVM_WEBSOCKET_ABI.minor, ZARNOVM_GUI_ABI.major,
                 ZARNOVM_GUI_ABI.minor);
}
