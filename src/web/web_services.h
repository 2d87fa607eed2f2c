// What the command line needs from the web GUI host: its configuration and error records and
// the runner of a web-gui bundle.
//
// The records are the web host's own and complete; the runner itself belongs to the web GUI
// host, which is not part of this build yet: until it is, ov_web_bundle_run reports so through
// the error record (status "internal error", code "OVW8013").
#pragma once

#include <cstdint>
#include <cstdio>

struct ov_bundle;
struct ov_vm_config;

inline constexpr uint32_t OV_WEB_ABI_VERSION = 0x00010000u;

enum ov_web_status : uint32_t {
    OV_WEB_OK = 0,
    OV_WEB_INVALID_ARGUMENT = 1,
    OV_WEB_ABI_MISMATCH = 2,
    OV_WEB_IO_ERROR = 3,
    OV_WEB_SOCKET_ERROR = 4,
    OV_WEB_SECURITY_ERROR = 5,
    OV_WEB_PROTOCOL_ERROR = 6,
    OV_WEB_LIMIT_EXCEEDED = 7,
    OV_WEB_ASSET_NOT_FOUND = 8,
    OV_WEB_BRIDGE_ERROR = 9,
    OV_WEB_BROWSER_ERROR = 10,
    OV_WEB_BUNDLE_ERROR = 11,
    OV_WEB_STOPPED = 12,
    OV_WEB_INTERNAL_ERROR = 13,
};

// Caller-owned; ov_web_config_init fills the defaults. The command line sets the port, the four
// flags and the idle time-out.
struct ov_web_config {
    uint32_t size;               // the record's size; a smaller record is refused
    uint32_t abi_version;        // exactly OV_WEB_ABI_VERSION
    const char *bind_address;    // borrowed; "127.0.0.1" or "localhost" (NULL: "127.0.0.1")
    uint16_t port;               // 0: the system picks a free port
    uint8_t open_browser;        // 1: open the default browser at start
    uint8_t print_url;           // 1: print the application URL at start
    uint8_t exit_on_disconnect;  // 1: stop when the last client is gone past the grace period
    uint8_t trace;               // 1: trace lines to `log`
    uint32_t idle_timeout_ms;    // 0: never
    uint32_t poll_interval_ms;   // 0: 50
    uint64_t max_request_bytes;  // 0: 65536
    uint64_t max_message_bytes;  // 0: 1048576
    const char *token_override;  // borrowed; NULL or 64 hexadecimal digits
    FILE *log;                   // borrowed; NULL: standard error
};

// Defaults: size, ABI word, "127.0.0.1", port 0, open browser 1, print URL 1, exit on
// disconnect 1, trace 0, idle time-out 0, poll interval 50, request 65536 and message 1048576
// bytes, no token override, standard error. Returns `config`; NULL stays NULL.
ov_web_config *ov_web_config_init(ov_web_config *config);

// Caller-owned; a later error replaces an earlier one.
struct ov_web_error {
    uint32_t size;    // set by ov_web_error_init
    uint32_t status;  // ov_web_status
    char code[16];    // "OVW80" and the status's two digits; empty when none
    char *message;    // heap, owned by the record
};

ov_web_error *ov_web_error_init(ov_web_error *error);  // NULL ignored
void ov_web_error_free(ov_web_error *error);           // frees the message, clears the record
// "ok" ... "internal error"; "unknown web status" above 13.
const char *ov_web_status_name(uint32_t status);
// Nothing for NULL or status 0; else "web: error <code>: <message>\n" to `stream` (standard
// error when NULL), with "OVW8000" for an empty code and the status name for a missing message.
void ov_web_error_print(const ov_web_error *error, FILE *stream);

// Runs a web-gui bundle that the caller opened, verified and checked for this host, and serves
// it until the web host stops. *exit_code is 1 first; 0 with the run's exit code when the run
// ended normally, else a web status with the error filled.
[[nodiscard]] uint32_t ov_web_bundle_run(ov_bundle *bundle, const ov_vm_config *vm_config,
                                         const ov_web_config *web_config, int *exit_code,
                                         ov_web_error *error);
