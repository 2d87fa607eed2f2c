// The web GUI host: a loopback HTTP and WebSocket server that shows one web-gui application in
// the user's browser, and the runner that turns a verified web-gui bundle into such an
// application.
//
// The host serves assets under a path made of a random launch token, upgrades one path under
// it to the browser channel, and ends the application when the page asks, when the page is
// gone past a grace period, after an idle time-out or on SIGINT/SIGTERM. Everything runs on the
// thread that calls ov_web_host_run (or ov_web_bundle_run); the only outside input is the stop
// flag set by the signal handler.
//
// The launch token appears only in the URL printed on standard output and in the opener's
// argument. Both are readable by other local users through /proc unless it is mounted with
// hidepid; the token guards against web pages and other local programs that cannot read them.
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

// Caller-owned; ov_web_config_init fills the defaults.
struct ov_web_config {
    uint32_t size;               // the record's size; a smaller record is refused
    uint32_t abi_version;        // exactly OV_WEB_ABI_VERSION
    const char *bind_address;    // borrowed; "127.0.0.1" or "localhost" (NULL: "127.0.0.1")
    uint16_t port;               // 0: the system picks a free port
    uint8_t open_browser;        // 1: open the default browser at start
    uint8_t print_url;           // 1: print the application URL at start
    uint8_t exit_on_disconnect;  // 1: stop when the last channel is gone past the grace period
    uint8_t trace;               // 1: trace lines to `log`
    uint32_t idle_timeout_ms;    // 0: never
    uint32_t poll_interval_ms;   // 0: 50
    uint64_t max_request_bytes;  // 0: 65536; accepted 1024 to 16777216
    uint64_t max_message_bytes;  // 0: 1048576; accepted 1 to 67108864
    const char *token_override;  // borrowed; NULL or exactly 64 hexadecimal digits
    FILE *log;                   // borrowed; NULL: standard error
};

// Defaults: "127.0.0.1", port 0, open browser, print URL and exit on disconnect on, trace off,
// no idle time-out, poll interval 50, 65536 request and 1048576 message bytes, no token
// override, standard error. Returns `config`; NULL stays NULL.
ov_web_config *ov_web_config_init(ov_web_config *config);

uint32_t ov_web_abi_version(void);
bool ov_web_abi_is_compatible(uint32_t version);

// Caller-owned; a later error replaces an earlier one.
struct ov_web_error {
    uint32_t size;    // set by ov_web_error_init
    uint32_t status;  // ov_web_status
    char code[16];    // "OVW80" or "OVW82" and the status's two digits; empty when none
    char *message;    // heap, owned by the record
};

ov_web_error *ov_web_error_init(ov_web_error *error);  // NULL ignored
void ov_web_error_free(ov_web_error *error);           // frees the message, clears the record
// "ok" ... "internal error"; "unknown web status" above 13.
const char *ov_web_status_name(uint32_t status);
// Nothing for NULL or status 0; else "web: error <code>: <message>\n" to `stream` (standard
// error when NULL), with "OVW8000" for an empty code and the status name for a missing message.
void ov_web_error_print(const ov_web_error *error, FILE *stream);

// What an asset provider fills into a record the host has cleared.
struct ov_web_asset {
    const uint8_t *data;       // borrowed from the provider until the response is sent
    uint64_t length;
    const char *content_type;  // borrowed; NULL: from the path's extension
    uint8_t cacheable;         // 1: "private, max-age=3600"; 0: "no-store"
};

// Called on the host's thread with a relative, checked, non-empty path without query. True
// with data (or with length 0) serves the asset; anything else answers 404.
typedef bool (*ov_web_asset_provider)(void *user_data, const char *path, ov_web_asset *asset);

// Called once per text message other than the shutdown request. `message` is a NUL-terminated
// copy, lent for the call. Returns 0 with a reply from the system allocator (sent as one text
// frame and freed by the host); any other status, or no reply, closes that channel.
typedef uint32_t (*ov_web_message_handler)(void *user_data, const char *message, uint64_t length,
                                           char **reply, uint64_t *reply_length,
                                           ov_web_error *error);

struct ov_web_host;

// A new stopped host, or NULL with the error filled. `config` NULL means the defaults; the
// texts and callbacks are checked here, the token made (or taken from the override) once for
// the host's life. `message_handler` may be NULL; `user_data` is handed to both callbacks.
[[nodiscard]] ov_web_host *ov_web_host_create(const ov_web_config *config,
                                              const char *application_name,
                                              const char *entry_asset,
                                              ov_web_asset_provider asset_provider,
                                              ov_web_message_handler message_handler,
                                              void *user_data, ov_web_error *error);
// Binds 127.0.0.1, then prints the URL and opens the browser as configured.
[[nodiscard]] uint32_t ov_web_host_start(ov_web_host *host, ov_web_error *error);
// At most once in the host's life; 0 when it was already opened.
[[nodiscard]] uint32_t ov_web_host_open_browser(ov_web_host *host, ov_web_error *error);
// One pass of the request loop: 0 keep running, 12 the pass stopped the host, else a failure.
[[nodiscard]] uint32_t ov_web_host_poll(ov_web_host *host, uint32_t timeout_ms,
                                        ov_web_error *error);
// Starts the host when needed and runs it until it stops, with SIGINT and SIGTERM stopping it
// (their previous handlers are restored before it returns). 0 after a stop.
[[nodiscard]] uint32_t ov_web_host_run(ov_web_host *host, ov_web_error *error);
void ov_web_host_stop(ov_web_host *host);     // closes every client and the listener
void ov_web_host_destroy(ov_web_host *host);  // stops, wipes the token and URL, frees

bool ov_web_host_is_running(const ov_web_host *host);
uint16_t ov_web_host_port(const ov_web_host *host);
const char *ov_web_host_token(const ov_web_host *host);  // "" for none
const char *ov_web_host_url(const ov_web_host *host);    // "" for none
uint32_t ov_web_host_client_count(const ov_web_host *host);

// Shared by the host, the runner and the web form runtime.
// Records status, code (cut to 15 characters) and the formatted message; NULL record ignored.
void ov_web_internal_error_set(ov_web_error *error, uint32_t status, const char *code,
                               const char *format, ...) __attribute__((format(printf, 4, 5)));
// The bytes as a JSON string literal with its quotes (system heap), or NULL.
char *ov_web_internal_json_string(const char *text, uint64_t length);

// Runs a web-gui bundle that the caller opened, verified and checked for this host, and serves
// it until the web host stops. *exit_status is 1 first; the result is 0 when the run went
// through (the process exit status is then in *exit_status), else a web status with the
// error filled. `vm_config` and `web_config` may be NULL for their defaults.
[[nodiscard]] uint32_t ov_web_bundle_run(ov_bundle *bundle, const ov_vm_config *vm_config,
                                         const ov_web_config *web_config, uint32_t *exit_status,
                                         ov_web_error *error);
