// The backend service: one application run as an HTTP/JSON server with a bounded queue of
// accepted connections, a fixed set of worker threads (each with its own virtual machine and
// persistent session on one shared linked program), routes to exported routines, a health
// endpoint and an optional background service thread.
//
// Every public operation of a host runs on the thread that created it (the owner); the worker
// and service threads enter only through their thread functions. Error records and the
// statistics record belong to the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

enum zarno_backend_status : uint32_t {
    ZARNO_BACKEND_OK = 0,
    ZARNO_BACKEND_INVALID_ARGUMENT = 1,
    ZARNO_BACKEND_CONFIG_ERROR = 2,
    ZARNO_BACKEND_IO_ERROR = 3,
    ZARNO_BACKEND_SOCKET_ERROR = 4,
    ZARNO_BACKEND_MODULE_ERROR = 5,
    ZARNO_BACKEND_VM_ERROR = 6,
    ZARNO_BACKEND_HTTP_ERROR = 7,
    ZARNO_BACKEND_LIMIT_EXCEEDED = 8,
    ZARNO_BACKEND_BUSY = 9,
    ZARNO_BACKEND_STOPPED = 10,
    ZARNO_BACKEND_OUT_OF_MEMORY = 11,
    ZARNO_BACKEND_INTERNAL_ERROR = 12,
};

inline constexpr uint32_t ZARNO_BACKEND_ABI_VERSION = 0x10000u;

// Caller-owned; zarno_backend_error_init before use, zarno_backend_error_free after.
struct zarno_backend_error {
    uint32_t size;    // the record's size
    uint32_t status;  // zarno_backend_status
    int32_t native;   // system or resolver error number, 0 for none
    char code[16];    // "ZBE15nn"
    char *message;    // owned by the record, or null
};

// Filled by zarno_backend_host_get_stats; the caller sets `size`.
struct zarno_backend_stats {
    uint32_t size;
    uint64_t accepted;
    uint64_t queued;
    uint64_t in_flight;
    uint64_t completed;
    uint64_t rejected;
    uint64_t client_errors;
    uint64_t server_errors;
    uint64_t bytes_received;
    uint64_t bytes_sent;
    uint64_t workers;
    uint64_t queue_capacity;
    uint64_t queue_depth;
    uint8_t running;
    uint8_t stopping;
};

struct zarno_backend_host;

uint32_t zarno_backend_abi_version(void);
bool zarno_backend_abi_is_compatible(uint32_t version);
// "ok" ... "internal error"; "unknown backend status" above 12.
const char *zarno_backend_status_name(uint32_t status);
zarno_backend_error *zarno_backend_error_init(zarno_backend_error *error);
void zarno_backend_error_free(zarno_backend_error *error);
// "zarno backend: <message>[ [<code>]][ (native <n>)]\n" to `stream` (standard error when null);
// nothing for a null record or status 0.
void zarno_backend_error_print(const zarno_backend_error *error, FILE *stream);

// Reads the configuration, opens and links the application. `log` (borrowed) receives the log
// lines; standard error when null. Null with the error filled on failure.
[[nodiscard]] zarno_backend_host *zarno_backend_host_create(const char *application_path,
                                                            const char *config_path, FILE *log,
                                                            zarno_backend_error *error);
// Opens the listener and starts the workers (and the service); 0 on success.
[[nodiscard]] uint32_t zarno_backend_host_start(zarno_backend_host *host,
                                                zarno_backend_error *error);
// One accept pass waiting at most `wait_ms` (0 means 100) for the listener: 0 when nothing more
// is to be done now, 10 when the host is stopping (nothing recorded), else an error status.
[[nodiscard]] uint32_t zarno_backend_host_poll(zarno_backend_host *host, uint32_t wait_ms,
                                               zarno_backend_error *error);
// Graceful stop; 0 for a host that never started or was stopped already.
uint32_t zarno_backend_host_stop(zarno_backend_host *host, zarno_backend_error *error);
void zarno_backend_host_destroy(zarno_backend_host *host);  // stops first; null ignored

bool zarno_backend_host_is_running(const zarno_backend_host *host);
uint16_t zarno_backend_host_port(const zarno_backend_host *host);
const char *zarno_backend_host_bind_address(const zarno_backend_host *host);  // "" for none
bool zarno_backend_host_uses_tls(const zarno_backend_host *host);
[[nodiscard]] bool zarno_backend_host_get_stats(zarno_backend_host *host,
                                                zarno_backend_stats *stats);
