// The web host's life: creation with its launch token, start on 127.0.0.1, the browser, the
// run loop with its signal handlers, stop and destruction. One pass of the loop is in
// web_http.cpp, the browser channel in web_channel.cpp.
#include <openssl/crypto.h>
#include <signal.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "net/net_listen.h"
#include "net/net_stream.h"
#include "runtime/platform/text_copy.h"
#include "runtime/sha256.h"
#include "runtime/platform/platform.h"
#include "runtime/platform/socket.h"
#include "web/web_host_internal.h"

namespace {

// Set only by the signal handler; cleared by ov_web_host_run before it installs the handler.
volatile sig_atomic_t stop_flag = 0;

// Only stores a flag, because little else is allowed inside a signal handler. The loop reads it
// through zarno_web_stop_signalled.
void web_signal_handler(int) {
    stop_flag = 1;
}

// Accepts exactly 64 hexadecimal digits in either case. A 65th character fails at index 64, so an
// overlong string is not read to its end.
bool web_valid_token(const char *token) {
    size_t n = 0;
    for (; token[n] != '\0'; ++n) {
        const char c = token[n];
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex || n >= 64)
            return false;
    }
    return n == 64;
}

// Thirty-two random bytes become 64 hex digits plus a terminator, which fills the 65-byte output.
// If randomness is unavailable, the output is left untouched and creation fails instead of using a
// weaker token.
bool web_generate_token(char out[65]) {
    uint8_t bytes[32];
    if (!ov_socket_random_bytes(bytes, sizeof bytes))
        return false;
    ov_hex_encode(bytes, sizeof bytes, out, 65);
    // A plain memset of a buffer that is not read again may be optimised away; OPENSSL_cleanse is
    // not.
    OPENSSL_cleanse(bytes, sizeof bytes);
    return true;
}

// The format must hold exactly one %s, which receives the system's text for the code. Returning
// the status lets ov_web_host_start record and return a failure in one statement.
uint32_t socket_failure(ov_web_error *error, int code, const char *format) {
    char text[256];
    ov_socket_error_text(code, text, sizeof text);
    ov_web_internal_error_set(error, OV_WEB_SOCKET_ERROR, "OVW8004", format, text);
    return OV_WEB_SOCKET_ERROR;
}

}  // namespace

// The monotonic clock keeps deadlines and idle times unaffected by changes to the wall clock.
uint64_t zarno_web_now_ms(void) {
    return ov_platform_monotonic_time_ns() / 1000000u;
}

// Adds the newline itself, so formats come without one, and flushes after each line so that the
// log is current even if the process ends abruptly.
void zarno_web_trace(const ov_web_host *host, const char *format, ...) {
    if (host == nullptr || !host->trace)
        return;
    FILE *stream = host->log != nullptr ? host->log : stderr;
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stream, format, arguments);
    va_end(arguments);
    std::fputc('\n', stream);
    std::fflush(stream);
}

bool zarno_web_stop_signalled(void) {
    return stop_flag != 0;
}

bool zarno_web_send_all(int socket, const void *bytes, uint64_t length) {
    // One budget for the whole message, not one per system call: a peer that takes a byte now
    // and then would otherwise hold the host's one thread for as long as it likes, and even a
    // peer that takes nothing costs a partial send and then a second full wait.
    ov_net_stream stream{socket, nullptr};
    // The deadline is an absolute monotonic time in nanoseconds. Widening the timeout to 64 bits
    // before multiplying avoids a 32-bit overflow. A timeout gives false like other failures, even
    // when part of the bytes has already left.
    const ov_net_wait wait{
        ov_platform_monotonic_time_ns() + uint64_t{OV_WEB_SEND_TIMEOUT_MS} * 1000000u, 0, false,
        false};
    int detail = 0;
    return ov_net_stream_write(&stream, bytes, static_cast<size_t>(length), wait, &detail) ==
           OV_NET_IO_DONE;
}

// Checks the arguments, then builds a stopped host; no socket is opened until ov_web_host_start.
// The names are copied, while the log stream, the callbacks and user_data are kept as given and
// must outlive their use by the host.
ov_web_host *ov_web_host_create(const ov_web_config *config, const char *application_name,
                                const char *entry_asset, ov_web_asset_provider asset_provider,
                                ov_web_message_handler message_handler, void *user_data,
                                ov_web_error *error) {
    ov_web_config defaults;
    if (config != nullptr) {
        // A larger size is accepted, but a smaller one would mean reading fields beyond the
        // caller's record.
        if (config->size < sizeof(ov_web_config) || config->abi_version != OV_WEB_ABI_VERSION) {
            ov_web_internal_error_set(error, OV_WEB_ABI_MISMATCH, "OVW8002",
                                      "incompatible web configuration");
            return nullptr;
        }
    } else {
        config = ov_web_config_init(&defaults);
    }
    if (application_name == nullptr || application_name[0] == '\0' || entry_asset == nullptr ||
        entry_asset[0] == '\0' || asset_provider == nullptr) {
        ov_web_internal_error_set(error, OV_WEB_INVALID_ARGUMENT, "OVW8001",
                                  "application name, entry asset and asset provider are required");
        return nullptr;
    }
    const char *bind = config->bind_address != nullptr ? config->bind_address : "127.0.0.1";
    // The address is only checked and not stored in the host. Both accepted spellings lead to the
    // same loopback listener and to a URL with 127.0.0.1.
    if (std::strcmp(bind, "127.0.0.1") != 0 && std::strcmp(bind, "localhost") != 0) {
        ov_web_internal_error_set(error, OV_WEB_SECURITY_ERROR, "OVW8005",
                                  "web host may bind only to loopback address 127.0.0.1");
        return nullptr;
    }
    // Zero selects the default before the range check, so a zeroed configuration field is valid.
    // An explicit request limit must lie between 1024 bytes and 16 MiB, and a message limit
    // between 1 byte and 64 MiB.
    const uint64_t request_limit = config->max_request_bytes != 0 ? config->max_request_bytes : 65536;
    const uint64_t message_limit =
        config->max_message_bytes != 0 ? config->max_message_bytes : 1048576;
    if (request_limit < 1024 || request_limit > 16777216 || message_limit < 1 ||
        message_limit > 67108864) {
        ov_web_internal_error_set(error, OV_WEB_INVALID_ARGUMENT, "OVW8001",
                                  "web request or message limits are outside supported bounds");
        return nullptr;
    }
    // Zeroed memory gives the pointers a null value, so ov_web_host_destroy can clean up a host
    // that is only partly built, as the failure paths below rely on.
    auto *host = static_cast<ov_web_host *>(std::calloc(1, sizeof(ov_web_host)));
    if (host == nullptr) {
        ov_web_internal_error_set(error, OV_WEB_INTERNAL_ERROR, "OVW8013",
                                  "cannot allocate web host");
        return nullptr;
    }
    // Descriptor 0 is valid, so a closed socket is marked with -1. This has to happen before the
    // first failure path that destroys the host; otherwise the stop would close descriptor 0.
    host->listener = -1;
    for (ov_web_client &client : host->clients)
        client.socket = -1;
    host->port = config->port;
    host->open_browser = config->open_browser;
    host->print_url = config->print_url;
    host->exit_on_disconnect = config->exit_on_disconnect;
    host->trace = config->trace;
    host->idle_timeout_ms = config->idle_timeout_ms;
    host->poll_interval_ms = config->poll_interval_ms != 0 ? config->poll_interval_ms : 50;
    host->max_request_bytes = request_limit;
    host->max_message_bytes = message_limit;
    host->log = config->log;
    host->asset_provider = asset_provider;
    host->message_handler = message_handler;
    host->user_data = user_data;
    host->application_name = ov_try_strdup(application_name, "");
    host->entry_asset = ov_try_strdup(entry_asset, "");
    if (host->application_name == nullptr || host->entry_asset == nullptr) {
        ov_web_internal_error_set(error, OV_WEB_INTERNAL_ERROR, "OVW8013",
                                  "cannot allocate web host metadata");
        ov_web_host_destroy(host);
        return nullptr;
    }
    if (config->token_override != nullptr) {
        if (!web_valid_token(config->token_override)) {
            ov_web_internal_error_set(error, OV_WEB_INVALID_ARGUMENT, "OVW8001",
                                      "token override must contain exactly 64 hexadecimal characters");
            ov_web_host_destroy(host);
            return nullptr;
        }
        // The 65 bytes include the terminator, which web_valid_token has just proved to be at
        // index 64.
        std::memcpy(host->token, config->token_override, 65);
    } else if (!web_generate_token(host->token)) {
        ov_web_internal_error_set(error, OV_WEB_SECURITY_ERROR, "OVW8005",
                                  "cannot obtain cryptographically secure launch token");
        ov_web_host_destroy(host);
        return nullptr;
    }
    return host;
}

// Opens the listener, resets the state of a run and then announces the URL. A stopped host can be
// started again and keeps its token.
uint32_t ov_web_host_start(ov_web_host *host, ov_web_error *error) {
    if (host == nullptr || host->running) {
        ov_web_internal_error_set(error, OV_WEB_INVALID_ARGUMENT, "OVW8001",
                                  "a stopped web host is required");
        return OV_WEB_INVALID_ARGUMENT;
    }
    char message[256];
    if (!ov_socket_runtime_initialize(message, sizeof message)) {
        ov_web_internal_error_set(error, OV_WEB_SOCKET_ERROR, "OVW8004",
                                  "cannot initialize Windows sockets: %s", message);
        return OV_WEB_SOCKET_ERROR;
    }
    // A single local user's page: sixteen connections may wait to be accepted.
    ov_net_listen_options options{};
    options.port = host->port;
    options.backlog = 16;
    options.reuse_address = true;
    ov_net_listener listener{};
    int code = 0;
    const ov_net_listen_status status = ov_net_listen(&options, &listener, &code);
    if (status == OV_NET_LISTEN_SOCKET_FAILED)
        return socket_failure(error, code, "cannot create loopback socket: %s");
    if (status == OV_NET_LISTEN_INSPECT_FAILED)
        return socket_failure(error, code, "cannot inspect loopback listener: %s");
    if (status != OV_NET_LISTENING)
        return socket_failure(error, code, "cannot bind loopback web host: %s");
    // The port comes from the listener, not from the configuration. The URL and the origin check
    // in web_ws_handshake both use bound_port, so they agree with the port really in use.
    host->listener = listener.socket;
    host->bound_port = listener.port;
    std::snprintf(host->url, sizeof host->url, "http://127.0.0.1:%u/%s/",
                  static_cast<unsigned>(host->bound_port), host->token);
    host->running = 1;
    // ov_web_host_stop leaves stop_requested set, so a restarted host would otherwise begin with a
    // stop already pending.
    host->stop_requested = 0;
    host->message_seen = 0;
    host->reconnect_deadline_ms = 0;
    host->last_activity_ms = zarno_web_now_ms();
    // The trace log may be kept or shared; the token stays out of it.
    zarno_web_trace(host, "web host started: http://127.0.0.1:%u/<token>/",
                    static_cast<unsigned>(host->bound_port));
    if (host->print_url) {
        // Unlike the trace line, this output carries the full URL with the token, which the user
        // needs to open the page by hand.
        std::fprintf(stdout, "Zarno web application: %s\n", host->url);
        std::fflush(stdout);
    }
    if (host->open_browser) {
        uint32_t opened = ov_web_host_open_browser(host, error);
        if (opened != OV_WEB_OK) {
            // A requested browser that cannot be opened makes the whole start fail, so the
            // listener is closed again and the host is left stopped.
            ov_web_host_stop(host);
            return opened;
        }
    }
    return OV_WEB_OK;
}

uint32_t ov_web_host_open_browser(ov_web_host *host, ov_web_error *error) {
    if (host == nullptr || !host->running || host->url[0] == '\0') {
        ov_web_internal_error_set(error, OV_WEB_INVALID_ARGUMENT, "OVW8001",
                                  "a started web host is required before opening a browser");
        return OV_WEB_INVALID_ARGUMENT;
    }
    // Repeated calls succeed without launching a second browser. The flag is set only after a
    // successful launch, so a failed one can be tried again.
    if (host->browser_opened)
        return OV_WEB_OK;
    char message[512];
    if (!ov_socket_open_default_browser(host->url, message, sizeof message)) {
        ov_web_internal_error_set(error, OV_WEB_BROWSER_ERROR, "OVW8010",
                                  "cannot launch default browser: %s", message);
        return OV_WEB_BROWSER_ERROR;
    }
    host->browser_opened = 1;
    zarno_web_trace(host, "default browser opened using the platform launcher");
    return OV_WEB_OK;
}

// May be called repeatedly and on a host that was never started, since closed sockets are -1 and
// freed buffers are null. The token and URL stay readable until ov_web_host_destroy.
void ov_web_host_stop(ov_web_host *host) {
    if (host == nullptr)
        return;
    for (ov_web_client &client : host->clients) {
        if (client.socket >= 0)
            ov_socket_close(client.socket);
        std::free(client.buffer);
        // The reset drops the freed buffer pointer, so a second stop does not free it again. The
        // socket is set to -1 afterwards because 0 would pass for an open one.
        client = ov_web_client{};
        client.socket = -1;
    }
    if (host->listener >= 0)
        ov_socket_close(host->listener);
    host->listener = -1;
    host->running = 0;
    host->stop_requested = 1;
    host->reconnect_deadline_ms = 0;
}

void ov_web_host_destroy(ov_web_host *host) {
    if (host == nullptr)
        return;
    ov_web_host_stop(host);
    // The token, and the URL that contains it, are wiped before the memory returns to the
    // allocator.
    OPENSSL_cleanse(host->token, sizeof host->token);
    OPENSSL_cleanse(host->url, sizeof host->url);
    std::free(host->application_name);
    std::free(host->entry_asset);
    std::free(host);
}

// Starts the host if needed and polls until a pass reports a stop or an error. Signal handlers are
// process-wide, so SIGINT and SIGTERM belong to this loop while it runs.
uint32_t ov_web_host_run(ov_web_host *host, ov_web_error *error) {
    if (host == nullptr) {
        ov_web_internal_error_set(error, OV_WEB_INVALID_ARGUMENT, "OVW8001", "web host is required");
        return OV_WEB_INVALID_ARGUMENT;
    }
    if (!host->running) {
        uint32_t started = ov_web_host_start(host, error);
        if (started != OV_WEB_OK)
            return started;
    }
    // Clears a signal left over from an earlier run, which would otherwise be taken as a stop
    // request for this one.
    stop_flag = 0;
    struct sigaction action {};
    action.sa_handler = web_signal_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a signal ends the pass's wait at once
    struct sigaction previous_int {};
    struct sigaction previous_term {};
    sigaction(SIGINT, &action, &previous_int);
    sigaction(SIGTERM, &action, &previous_term);
    uint32_t result = OV_WEB_OK;
    while (host->running) {
        uint32_t pass = ov_web_host_poll(host, host->poll_interval_ms, error);
        if (pass == OV_WEB_OK)
            continue;
        // OV_WEB_STOPPED is the normal end and is returned as OV_WEB_OK; other statuses are passed
        // on to the caller.
        if (pass != OV_WEB_STOPPED)
            result = pass;
        break;
    }
    // The previous handlers come back before the final cleanup, so from here on a signal acts as
    // it did before the run.
    sigaction(SIGINT, &previous_int, nullptr);
    sigaction(SIGTERM, &previous_term, nullptr);
    if (host->running)
        ov_web_host_stop(host);
    return result;
}

bool ov_web_host_is_running(const ov_web_host *host) {
    return host != nullptr && host->running;
}

uint16_t ov_web_host_port(const ov_web_host *host) {
    return host != nullptr ? host->bound_port : 0;
}

// Points into the host itself, so it must not be used after ov_web_host_destroy, which also wipes
// it.
const char *ov_web_host_token(const ov_web_host *host) {
    return host != nullptr ? host->token : "";
}

// Empty until the first successful listen, and shares the lifetime of the host like the token.
const char *ov_web_host_url(const ov_web_host *host) {
    return host != nullptr ? host->url : "";
}

// Counts open connections of both kinds, plain HTTP and WebSocket, so the result can exceed the
// number of pages connected.
uint32_t ov_web_host_client_count(const ov_web_host *host) {
    if (host == nullptr)
        return 0;
    uint32_t count = 0;
    for (const ov_web_client &client : host->clients)
        count += client.socket >= 0 ? 1 : 0;
    return count;
}
