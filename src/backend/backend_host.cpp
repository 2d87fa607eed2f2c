// The backend host: creation (configuration, application link), start (listener, workers,
// service), the accept pass with its bounded ring queue, graceful stop and destroy.
//
// The ring: `slots` holds queue_capacity connections; head is the oldest, tail where the next
// goes, queued_count how many lie between. An empty slot holds socket -1. Accepting a
// connection allocates nothing.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "backend/backend_internal.h"
#include "net/net_listen.h"
#include "host/bundle.h"
#include "runner/application.h"
#include "runtime/platform/text_copy.h"
#include "vm/linker.h"

namespace {

// Treats an empty message like a missing one, so an error line does not end in a bare colon.
const char *or_text(const char *message, const char *fallback) {
    return message != nullptr && message[0] != '\0' ? message : fallback;
}

// Formats with a single %s get null for b; printf-style formatting ignores surplus arguments. The
// constant false is for callers that want to return it directly.
bool module_fail(zarno_backend_error *error, const char *format, const char *a, const char *b) {
    backend_error_set(error, ZARNO_BACKEND_MODULE_ERROR, 0, "ZBE1504", format, a, b);
    return false;
}

// The failure of opening the application in the backend's own words.
void open_failure(const ov_application_error &failed, bool bundle, const char *path,
                  zarno_backend_error *error) {
    switch (failed.step) {
        case OV_APPLICATION_STEP_OPEN:
            if (bundle)
                module_fail(error, "cannot open application bundle '%s': %s", path,
                            or_text(failed.message, "bundle error"));
            else
                module_fail(error, "cannot load bytecode module '%s': %s", path,
                            or_text(failed.message, "bytecode load error"));
            break;
        case OV_APPLICATION_STEP_VERIFY:
            module_fail(error, "application bundle verification failed: %s",
                        or_text(failed.message, "bundle verification error"), nullptr);
            break;
        case OV_APPLICATION_STEP_CREATE_LINKER:
            module_fail(error, "cannot create Zarno module linker: %s",
                        or_text(failed.message, "linker error"), nullptr);
            break;
        case OV_APPLICATION_STEP_LOAD_MODULE:
            module_fail(error, "cannot load bundle module '%s': %s",
                        or_text(failed.subject, "<module>"),
                        or_text(failed.message, "bytecode load error"));
            break;
        case OV_APPLICATION_STEP_ADD_MODULE:
            module_fail(error,
                        bundle ? "cannot add bundle module '%s': %s"
                               : "cannot add bytecode module '%s': %s",
                        or_text(failed.subject, ""), or_text(failed.message, "link error"));
            break;
        case OV_APPLICATION_STEP_NO_MODULES:
            module_fail(error, "%s", "application bundle contains no bytecode modules", nullptr);
            break;
        case OV_APPLICATION_STEP_LINK:
            module_fail(error, "cannot link backend application: %s",
                        or_text(failed.message, "link error"), nullptr);
            break;
        // Any step without its own case is reported as out of memory, so a new step needs a case
        // here to get a fitting message.
        default:
            backend_error_set(error, ZARNO_BACKEND_OUT_OF_MEMORY, 0, "ZBE1502",
                              "out of memory creating backend host");
            break;
    }
}

// Opens and links the application once; every session of the host shares the result. A path
// that names a bundle by its suffix is opened and verified as one; any other path is read as
// one bytecode module. Each worker makes its own session and sets up its databases.
ov_vm_linker *backend_linker_create(const char *path, char **primary, ov_bundle **bundle_out,
                                    zarno_backend_error *error) {
    *primary = nullptr;
    *bundle_out = nullptr;
    // The suffix test picks both the way the file is opened and the wording of a failure, so the
    // two cannot disagree.
    const bool bundle = ov_bundle_path_is_bundle(path);
    ov_bundle_verify_policy policy;
    ov_bundle_verify_policy_init(&policy);
    ov_application_options options{};
    options.source = bundle ? OV_APPLICATION_BUNDLE_FILE : OV_APPLICATION_MODULE_FILE;
    options.path = path;
    options.verify = 1;
    options.verify_policy = &policy;
    options.require_modules = 1;
    options.origin = OV_APPLICATION_ORIGIN_PATH;
    options.session = OV_APPLICATION_NO_SESSION;
    ov_application application;
    ov_application_error failed;
    ov_application_error_init(&failed);
    const bool opened = ov_application_open(&options, &application, &failed);
    if (!opened)
        open_failure(failed, bundle, path, error);
    // Freed only now because open_failure reads its strings; by this point they have been
    // formatted into the backend's own message.
    ov_application_error_free(&failed);
    if (!opened)
        return nullptr;
    // The application is still owned locally here, so this failure must close it. After the
    // hand-over below, that duty lies with the caller.
    if (application.entry_module[0] == '\0') {
        backend_error_set(error, ZARNO_BACKEND_MODULE_ERROR, 0, "ZBE1504",
                          "application has no primary module name");
        ov_application_close(&application);
        return nullptr;
    }
    // The host owns what the application holds from here on.
    ov_vm_linker *linker = application.linker;
    *primary = application.entry_module;
    *bundle_out = application.bundle;
    // Emptying the local structure drops its copies of the three pointers that were just handed to
    // the caller.
    application = ov_application{};
    return linker;
}

// 1500 ms becomes 1 s and 500,000 µs; the split keeps tv_usec below one million, as setsockopt
// requires. A value of 0 ms means no time-out at all for these socket options.
bool set_timeout(ov_socket socket, int option, uint32_t ms) {
    struct timeval value;
    value.tv_sec = (time_t)(ms / 1000);
    value.tv_usec = (suseconds_t)((ms % 1000) * 1000);
    return setsockopt(socket, SOL_SOCKET, option, &value, sizeof value) == 0;
}

// Returns the listening socket or -1 with the error filled in. *bound_port is written only on
// success and comes from the listener, not from the port argument.
ov_socket backend_open_listener(const char *address, uint16_t port, uint64_t backlog,
                                uint16_t *bound_port, zarno_backend_error *error) {
    // The "*" is for messages alone; the listen call itself gets the empty string.
    const char *shown = address != nullptr && address[0] != '\0' ? address : "*";
    ov_net_listen_options options{};
    options.address = address != nullptr ? address : "";
    options.port = port;
    options.backlog = (int)backlog;
    options.reuse_address = true;
    ov_net_listener listener{};
    int code = 0;
    const ov_net_listen_status status = ov_net_listen(&options, &listener, &code);
    char text[128];
    if (status == OV_NET_LISTEN_RESOLVE_FAILED) {
        backend_error_set(error, ZARNO_BACKEND_SOCKET_ERROR, code, "ZBE1505",
                          "cannot resolve listen address '%s': %s", shown,
                          code != 0 ? ov_socket_address_error_text(code, text, sizeof text)
                                    : "no address");
        return -1;
    }
    if (status == OV_NET_LISTEN_INSPECT_FAILED) {
        backend_error_set(error, ZARNO_BACKEND_SOCKET_ERROR, code, "ZBE1505",
                          "cannot inspect listener: %s",
                          ov_socket_error_text(code, text, sizeof text));
        return -1;
    }
    if (status != OV_NET_LISTENING) {
        backend_error_set(error, ZARNO_BACKEND_SOCKET_ERROR, code, "ZBE1505",
                          "cannot bind %s:%u: %s", shown, (unsigned)port,
                          ov_socket_error_text(code, text, sizeof text));
        return -1;
    }
    *bound_port = listener.port;
    return listener.socket;
}

// How long accepting rests after the process ran out of descriptors or socket memory: long
// enough not to spin on a listener that stays readable, short enough that the service answers
// again soon after connections close.
constexpr uint64_t kAcceptPauseNs = 100u * 1000000u;

// Closes without any reply. The count goes up here, so callers must not count the rejection again.
void reject(zarno_backend_host *host, backend_connection *connection) {
    backend_count(host->counters.rejected);
    backend_connection_close(connection);
}

// One accepted socket: time-outs, record, then the queue or a refusal.
void take_connection(zarno_backend_host *host, ov_socket socket_fd,
                     const sockaddr_storage *peer, socklen_t peer_length) {
    backend_connection connection;
    // Zero matters for several fields: handshake_done stays off, so an early close sends no
    // close_notify, and a zero write_deadline means that no response has started.
    std::memset(&connection, 0, sizeof connection);
    connection.stream.socket = socket_fd;
    if (!ov_socket_set_keepalive(socket_fd, 1) ||
        !set_timeout(socket_fd, SO_RCVTIMEO, host->config.read_timeout_ms) ||
        !set_timeout(socket_fd, SO_SNDTIMEO, host->config.write_timeout_ms)) {
        // Such a socket counts as rejected but not as accepted, because the accepted counter is
        // raised only further down.
        reject(host, &connection);
        return;
    }
    char port_text[16];
    // The numeric flags keep this from making a name lookup, which would hold up accepting for all
    // other clients.
    if (getnameinfo(reinterpret_cast<const sockaddr *>(peer), peer_length,
                    connection.remote_address, sizeof connection.remote_address, port_text,
                    sizeof port_text, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        std::strcpy(connection.remote_address, "unknown");
        // An empty port text skips the parsing below, so the port stays 0 next to the address
        // "unknown".
        port_text[0] = '\0';
    }
    uint64_t port = 0;
    char *end = nullptr;
    if (port_text[0] != '\0') {
        port = std::strtoull(port_text, &end, 10);
        // Checked before the narrowing cast, which would otherwise turn 65536 into 0 and 65537
        // into port 1.
        if (*end != '\0' || port >= 65536)
            port = 0;
    }
    connection.remote_port = (uint16_t)port;
    // Raised before the queue is checked, so a connection refused for a full queue shows up in
    // both accepted and rejected.
    backend_count(host->counters.accepted);

    (void)ov_platform_mutex_lock(host->state_mutex);
    // The check and the insertion below share one hold of state_mutex, so the last free slot
    // cannot be given away twice and nothing enters the queue once stopping is seen.
    if (host->stopping || host->exiting || host->queued_count >= host->config.queue_capacity) {
        (void)ov_platform_mutex_unlock(host->state_mutex);
        // The mutex is released before the reply, so a slow client does not block the workers. A
        // plain client gets a 503; a TLS client has not done its handshake and could not read one,
        // so it is just closed.
        if (host->tls_context == nullptr) {
            uint64_t sent = 0;
            connection.write_deadline = ov_platform_monotonic_time_ns() +
                                        (uint64_t)host->config.write_timeout_ms * 1000000u;
            (void)backend_send_json_error(&host->config, &connection, 503, "service_busy",
                                          "queue-full", false, &sent);
            // Counted whatever the send returned, since the head may have gone out even if the
            // body failed.
            backend_count(host->counters.bytes_sent, sent);
            backend_count(host->counters.rejected);
            backend_connection_close_lingering(&connection, 0);
        } else {
            reject(host, &connection);
        }
        return;
    }
    // The slot takes over the socket with this copy, so the local record must not be closed
    // afterwards.
    host->slots[host->tail] = connection;
    // Wraps at the end of the ring: with a capacity of 4, tail goes from 3 back to 0. A capacity
    // of 0 cannot reach this division, because the fullness test above refuses it.
    host->tail = (host->tail + 1) % host->config.queue_capacity;
    ++host->queued_count;
    ov_platform_condition_signal(host->work_ready);
    (void)ov_platform_mutex_unlock(host->state_mutex);
    // Counted after the unlock, so a worker may already be serving the connection when the number
    // goes up.
    backend_count(host->counters.queued);
}

// The caller holds state_mutex. The walk starts at the oldest entry and wraps: with capacity 4,
// head 3 and two queued, it closes slots 3 and 0.
void close_queued(zarno_backend_host *host) {
    uint64_t capacity = host->config.queue_capacity;
    for (uint64_t i = 0; i < host->queued_count; ++i) {
        backend_connection *slot = &host->slots[(host->head + i) % capacity];
        if (ov_socket_valid(slot->stream.socket)) {
            // No close_notify, because connections are queued before any handshake.
            ov_net_stream_close(&slot->stream, false);
            backend_count(host->counters.rejected);
        }
    }
    host->head = host->tail = host->queued_count = 0;
}

// On failure it returns with whatever it has made so far, and the caller passes the host to
// zarno_backend_host_destroy, which releases the parts. Each pointer is therefore stored in the
// host as soon as it exists.
bool allocate_resources(zarno_backend_host *host) {
    host->state_mutex = ov_platform_mutex_create();
    host->log_mutex = ov_platform_mutex_create();
    host->session_mutex = ov_platform_mutex_create();
    host->work_ready = ov_platform_condition_create();
    host->idle = ov_platform_condition_create();
    host->init_done = ov_platform_condition_create();
    host->service_wake = ov_platform_condition_create();
    if (host->state_mutex == nullptr || host->log_mutex == nullptr ||
        host->session_mutex == nullptr || host->work_ready == nullptr || host->idle == nullptr ||
        host->init_done == nullptr || host->service_wake == nullptr)
        return false;
    // The service record exists only with a tick handler configured; start and stop take a null
    // service to mean that there is no such thread.
    const char *tick = host->config.service_tick_handler;
    if (tick != nullptr && tick[0] != '\0') {
        host->service = static_cast<backend_worker *>(std::calloc(1, sizeof(backend_worker)));
        if (host->service == nullptr)
            return false;
        host->service->host = host;
        host->service->is_service = 1;
    }
    host->slots = static_cast<backend_connection *>(
        std::calloc(host->config.queue_capacity, sizeof(backend_connection)));
    host->worker_records =
        static_cast<backend_worker *>(std::calloc(host->config.workers, sizeof(backend_worker)));
    if (host->slots == nullptr || host->worker_records == nullptr)
        return false;
    // calloc leaves 0 here, which is a valid descriptor. Without this loop, destroy would close
    // descriptor 0 once for each slot never used.
    for (uint64_t i = 0; i < host->config.queue_capacity; ++i)
        host->slots[i].stream.socket = -1;
    for (uint64_t i = 0; i < host->config.workers; ++i) {
        host->worker_records[i].host = host;
        host->worker_records[i].index = i;
    }
    return true;
}

// Frees what the record points to but not the record: workers lie in one array, and destroy frees
// that and the service record separately.
void free_worker(backend_worker *worker) {
    std::free(worker->error_message);
    std::free(worker->buffer);
}

}  // namespace

// Returns null with the error set on any failure. No port is opened and no thread is started until
// zarno_backend_host_start.
zarno_backend_host *zarno_backend_host_create(const char *application_path,
                                              const char *config_path, FILE *log,
                                              zarno_backend_error *error) {
    backend_error_reset(error);
    if (application_path == nullptr || application_path[0] == '\0' || config_path == nullptr ||
        config_path[0] == '\0') {
        backend_error_set(error, ZARNO_BACKEND_INVALID_ARGUMENT, 0, "ZBE1500",
                          "application path and server configuration are required");
        return nullptr;
    }
    zarno_backend_host *host = new (std::nothrow) zarno_backend_host();
    if (host == nullptr) {
        backend_error_set(error, ZARNO_BACKEND_OUT_OF_MEMORY, 0, "ZBE1502",
                          "out of memory creating backend host");
        return nullptr;
    }
    // Set before the first step that can fail, since 0 would look like an open listener to the
    // validity tests in stop and poll.
    host->listener = -1;
    host->log = log != nullptr ? log : stderr;
    host->application_path = ov_try_strdup(application_path, "");
    host->config_path = ov_try_strdup(config_path, "");
    if (host->application_path == nullptr || host->config_path == nullptr ||
        !backend_config_init(&host->config)) {
        backend_error_set(error, ZARNO_BACKEND_OUT_OF_MEMORY, 0, "ZBE1502",
                          "out of memory initializing backend configuration");
        // Destroy copes with a half-built host: stop returns at once while state_mutex is null,
        // and the arrays are checked before they are walked.
        zarno_backend_host_destroy(host);
        return nullptr;
    }
    if (!backend_config_read(config_path, &host->config, &host->tls_context, error)) {
        zarno_backend_host_destroy(host);
        return nullptr;
    }
    host->linker =
        backend_linker_create(application_path, &host->primary_module, &host->bundle, error);
    if (host->linker == nullptr) {
        zarno_backend_host_destroy(host);
        return nullptr;
    }
    // Must follow the configuration read, because queue capacity, worker count and tick handler
    // decide what gets allocated.
    if (!allocate_resources(host)) {
        backend_error_set(error, ZARNO_BACKEND_OUT_OF_MEMORY, 0, "ZBE1502",
                          "out of memory allocating backend worker resources");
        zarno_backend_host_destroy(host);
        return nullptr;
    }
    return host;
}

// Opens the listener, starts the workers and waits for them, then starts the service and waits for
// that. It returns OK only once all have initialized; connections are taken by the caller's calls
// to poll.
uint32_t zarno_backend_host_start(zarno_backend_host *host, zarno_backend_error *error) {
    backend_error_reset(error);
    if (host == nullptr || host->state_mutex == nullptr || host->linker == nullptr) {
        backend_error_set(error, ZARNO_BACKEND_INVALID_ARGUMENT, 0, "ZBE1500",
                          "a valid backend host is required");
        return ZARNO_BACKEND_INVALID_ARGUMENT;
    }
    (void)ov_platform_mutex_lock(host->state_mutex);
    // The thread checks matter as well as running: a new start must not reuse records whose
    // threads have not been joined.
    bool busy = host->running || host->workers_started > 0 ||
                (host->service != nullptr && host->service->thread != nullptr);
    if (!busy) {
        // A finished stop leaves stopping and exiting at 1, so a host that is started again would
        // otherwise end at once.
        host->stopping = host->exiting = host->service_ready = host->service_failed = 0;
    }
    (void)ov_platform_mutex_unlock(host->state_mutex);
    if (busy) {
        backend_error_set(error, ZARNO_BACKEND_BUSY, 0, "ZBE1506",
                          "backend host is already started");
        return ZARNO_BACKEND_BUSY;
    }
    char message[256];
    if (!ov_socket_runtime_initialize(message, sizeof message)) {
        backend_error_set(error, ZARNO_BACKEND_SOCKET_ERROR, 0, "ZBE1505",
                          "cannot initialize socket runtime: %s", message);
        return ZARNO_BACKEND_SOCKET_ERROR;
    }
    // Opened before any thread exists, so a bind failure can return directly with nothing to undo.
    host->listener = backend_open_listener(host->config.bind_address, host->config.port,
                                           host->config.backlog, &host->bound_port, error);
    if (host->listener < 0)
        return error != nullptr ? error->status : ZARNO_BACKEND_SOCKET_ERROR;
    (void)ov_platform_mutex_lock(host->state_mutex);
    // Set before the first thread is created. If that creation fails, no worker has been counted
    // yet, and without this flag zarno_backend_host_stop would take its early return and leave the
    // listener open.
    host->running = 1;
    (void)ov_platform_mutex_unlock(host->state_mutex);

    uint32_t status = ZARNO_BACKEND_OK;
    for (uint64_t i = 0; i < host->config.workers; ++i) {
        backend_worker *worker = &host->worker_records[i];
        worker->thread = ov_platform_thread_create_with_stack(backend_worker_main, worker,
                                                              OV_VM_THREAD_STACK_BYTES);
        if (worker->thread == nullptr) {
            backend_error_set(error, ZARNO_BACKEND_INTERNAL_ERROR, 0, "ZBE1507",
                              "cannot start backend worker %zu", (size_t)(i + 1));
            status = ZARNO_BACKEND_INTERNAL_ERROR;
            break;
        }
        (void)ov_platform_mutex_lock(host->state_mutex);
        // Counts only threads that really started, since the wait below compares the ready and
        // failed workers with this number.
        ++host->workers_started;
        (void)ov_platform_mutex_unlock(host->state_mutex);
    }
    if (status == ZARNO_BACKEND_OK) {
        (void)ov_platform_mutex_lock(host->state_mutex);
        // A worker reports either ready or failed. With four started, three ready and one failed
        // end the wait, and failed is then 1. The condition is tested again after each wake-up
        // because init_done may wake this thread early.
        while (host->workers_ready + host->workers_failed < host->workers_started)
            ov_platform_condition_wait(host->init_done, host->state_mutex);
        uint64_t failed = host->workers_failed;
        (void)ov_platform_mutex_unlock(host->state_mutex);
        if (failed > 0) {
            // Worker order decides which message is shown, not which worker failed first. All have
            // reported by now.
            const char *first = nullptr;
            for (uint64_t i = 0; i < host->config.workers && first == nullptr; ++i)
                first = host->worker_records[i].error_message;
            backend_error_set(error, ZARNO_BACKEND_VM_ERROR, 0, "ZBE1508",
                              "%zu backend worker%s failed to initialize: %s", (size_t)failed,
                              failed == 1 ? "" : "s", first != nullptr ? first : "VM session error");
            status = ZARNO_BACKEND_VM_ERROR;
        }
    }
    // The service starts only after all workers have initialized, so a failed worker means that no
    // tick handler has run.
    if (status == ZARNO_BACKEND_OK && host->service != nullptr) {
        host->service->thread = ov_platform_thread_create_with_stack(
            backend_service_main, host->service, OV_VM_THREAD_STACK_BYTES);
        if (host->service->thread == nullptr) {
            backend_error_set(error, ZARNO_BACKEND_INTERNAL_ERROR, 0, "ZBE1513",
                              "cannot start background service owner");
            status = ZARNO_BACKEND_INTERNAL_ERROR;
        } else {
            (void)ov_platform_mutex_lock(host->state_mutex);
            // Shares init_done with the workers, so the wake-up alone proves nothing and
            // service_ready has to be read.
            while (!host->service_ready)
                ov_platform_condition_wait(host->init_done, host->state_mutex);
            // Not service_failed: a first tick may already have failed before this thread
            // woke, and that failure belongs to the running host, which poll reports.
            bool failed = host->service->initialized == 0;
            (void)ov_platform_mutex_unlock(host->state_mutex);
            if (failed) {
                backend_error_set(error, ZARNO_BACKEND_VM_ERROR, 0, "ZBE1513",
                                  "background service failed to initialize; check handler names "
                                  "and service configuration");
                status = ZARNO_BACKEND_VM_ERROR;
            }
        }
    }
    // One path undoes all failures after the listener opened. Stop gets null for its error because
    // it resets the record it is given, which would erase the reason for the failure.
    if (status != ZARNO_BACKEND_OK) {
        (void)zarno_backend_host_stop(host, nullptr);
        return status;
    }
    size_t workers = (size_t)host->config.workers;
    backend_log(host, "Zarno backend listening on %s://%s:%u with %zu worker%s and queue capacity "
                      "%zu\n",
                host->tls_context != nullptr ? "https" : "http", host->config.bind_address,
                (unsigned)host->bound_port, workers, workers == 1 ? "" : "s",
                (size_t)host->config.queue_capacity);
    return ZARNO_BACKEND_OK;
}

// Does one accept pass and is meant to be called in a loop. OK covers an elapsed wait, an
// interrupted one and a pause as well as accepted connections; any other status means that the
// caller should end its loop.
uint32_t zarno_backend_host_poll(zarno_backend_host *host, uint32_t wait_ms,
                                 zarno_backend_error *error) {
    backend_error_reset(error);
    if (host == nullptr || !ov_socket_valid(host->listener)) {
        backend_error_set(error, ZARNO_BACKEND_INVALID_ARGUMENT, 0, "ZBE1500",
                          "started backend host is required");
        return ZARNO_BACKEND_INVALID_ARGUMENT;
    }
    (void)ov_platform_mutex_lock(host->state_mutex);
    bool stopping = host->stopping;
    bool failed = host->service_failed;
    (void)ov_platform_mutex_unlock(host->state_mutex);
    // Tested before service_failed, so during a stop a failed service is not reported here; stop
    // itself returns that failure. No error text is set.
    if (stopping)
        return ZARNO_BACKEND_STOPPED;
    if (failed) {
        backend_error_set(error, ZARNO_BACKEND_VM_ERROR, 0, "ZBE1513",
                          "background service failed; stopping the host");
        return ZARNO_BACKEND_VM_ERROR;
    }
    // A zero wait becomes 100 ms, so a caller that passes 0 in its loop does not spin.
    const uint64_t wait = wait_ms == 0 ? 100 : wait_ms;
    const uint64_t now = ov_platform_monotonic_time_ns();
    if (host->accept_resume_ns > now) {
        // The listener stays readable while its backlog waits for a descriptor, so waiting on
        // it would spin. The pause is short: a stop or signal is seen right after it.
        const uint64_t left_ms = (host->accept_resume_ns - now + 999999u) / 1000000u;
        // Sleeps no longer than the caller's own wait, so a pause does not delay its next check
        // beyond what it asked for.
        ov_platform_sleep_ms(left_ms < wait ? left_ms : wait);
        return ZARNO_BACKEND_OK;
    }
    int wait_error = 0;
    int ready = ov_socket_wait(host->listener, true, false, wait, &wait_error);
    // An interrupted wait counts as a normal return, so that the caller can look at whatever its
    // signal handler recorded.
    if (ready == 0 || (ready < 0 && wait_error == EINTR))
        return ZARNO_BACKEND_OK;
    if (ready < 0) {
        char text[128];
        backend_error_set(error, ZARNO_BACKEND_SOCKET_ERROR, wait_error, "ZBE1505",
                          "listener wait failed: %s",
                          ov_socket_error_text(wait_error, text, sizeof text));
        return ZARNO_BACKEND_SOCKET_ERROR;
    }
    // Takes all waiting clients in one pass; the normal way out is EAGAIN, so the listener has to
    // be non-blocking.
    for (;;) {
        struct sockaddr_storage peer;
        socklen_t peer_length = sizeof peer;
        int saved = 0;
        ov_socket accepted = ov_net_accept(host->listener, &peer, &peer_length, &saved);
        if (accepted < 0) {
            if (saved == EAGAIN || saved == EWOULDBLOCK)
                return ZARNO_BACKEND_OK;
            // A client that reset its connection before it was accepted concerns that client
            // alone; it must not end the service for everyone else.
            if (saved == ECONNABORTED || saved == EPROTO)
                continue;
            // Short of descriptors or memory, the service pauses instead of ending: the
            // waiting clients stay in the backlog and are taken once idle connections close.
            if (ov_net_accept_shortage(saved)) {
                // Only the first refusal of a run is logged, while all are counted. Three in a row
                // give one "paused" line and later "after 3 refused accepts".
                if (host->accept_refusals++ == 0) {
                    char text[128];
                    backend_log(host, "Zarno backend paused accepting: %s\n",
                                ov_socket_error_text(saved, text, sizeof text));
                }
                host->accept_resume_ns = ov_platform_monotonic_time_ns() + kAcceptPauseNs;
                return ZARNO_BACKEND_OK;
            }
            char text[128];
            backend_error_set(error, ZARNO_BACKEND_SOCKET_ERROR, saved, "ZBE1505",
                              "accept failed: %s", ov_socket_error_text(saved, text, sizeof text));
            return ZARNO_BACKEND_SOCKET_ERROR;
        }
        // The first successful accept ends the run, so the next shortage is logged anew.
        if (host->accept_refusals != 0) {
            backend_log(host, "Zarno backend resumed accepting after %llu refused accept%s\n",
                        (unsigned long long)host->accept_refusals,
                        host->accept_refusals == 1 ? "" : "s");
            host->accept_refusals = 0;
        }
        host->accept_resume_ns = 0;
        take_connection(host, accepted, &peer, peer_length);
    }
}

// Works in a fixed order: refuse new clients, drain within the grace period, let the workers exit,
// join the threads, reset the state. A host that is null, half built or already stopped gives OK,
// so calling it again is harmless.
uint32_t zarno_backend_host_stop(zarno_backend_host *host, zarno_backend_error *error) {
    backend_error_reset(error);
    if (host == nullptr || host->state_mutex == nullptr)
        return ZARNO_BACKEND_OK;
    (void)ov_platform_mutex_lock(host->state_mutex);
    // Checked apart from running so that a service thread still to be joined keeps stop from
    // returning early.
    bool service_thread = host->service != nullptr && host->service->thread != nullptr;
    if (!host->running && host->workers_started == 0 && !service_thread) {
        (void)ov_platform_mutex_unlock(host->state_mutex);
        return ZARNO_BACKEND_OK;
    }
    host->stopping = 1;
    // Only the service is woken here. The workers keep going, since they still have the queue to
    // empty.
    ov_platform_condition_broadcast(host->service_wake);
    (void)ov_platform_mutex_unlock(host->state_mutex);

    // Closed before draining, so no new client is taken on while the queue empties.
    if (ov_socket_valid(host->listener)) {
        ov_socket_shutdown(host->listener);
        ov_socket_close(host->listener);
        host->listener = -1;
    }
    uint64_t grace = host->config.graceful_shutdown_ms;
    uint64_t deadline = ov_platform_monotonic_time_ns() + grace * 1000000u;
    (void)ov_platform_mutex_lock(host->state_mutex);
    for (;;) {
        // Both must be zero: an empty queue may still have requests being served.
        if (host->queued_count == 0 && host->in_flight == 0)
            break;
        uint64_t now = ov_platform_monotonic_time_ns();
        // A grace period of 0 drops the queue at once. Requests in flight are not cut off here;
        // the joins below wait for them however long they take.
        if (grace == 0 || now >= deadline) {
            close_queued(host);
            break;
        }
        (void)ov_platform_condition_wait_ms(host->idle, host->state_mutex,
                                            (deadline - now + 999999u) / 1000000u);
    }
    // Set only after draining, because it tells the workers to leave. The broadcast is needed
    // since all idle workers must wake, and a signal would promise to wake just one.
    host->exiting = 1;
    ov_platform_condition_broadcast(host->work_ready);
    (void)ov_platform_mutex_unlock(host->state_mutex);

    for (uint64_t i = 0; i < host->config.workers; ++i) {
        backend_worker *worker = &host->worker_records[i];
        // A start that failed half way leaves later records without a thread.
        if (worker->thread != nullptr) {
            (void)ov_platform_thread_join(worker->thread, nullptr);
            ov_platform_thread_destroy(worker->thread);
            worker->thread = nullptr;
        }
    }
    if (service_thread) {
        (void)ov_platform_thread_join(host->service->thread, nullptr);
        ov_platform_thread_destroy(host->service->thread);
        host->service->thread = nullptr;
    }
    (void)ov_platform_mutex_lock(host->state_mutex);
    host->running = 0;
    // Zeroed so that a later start waits for its own workers and is not refused as busy.
    host->workers_started = host->workers_ready = host->workers_failed = 0;
    // Read after the join, so a failure during the service's last steps is included.
    bool failed = host->service_failed;
    (void)ov_platform_mutex_unlock(host->state_mutex);
    backend_log(host, "Zarno backend stopped\n");
    if (failed) {
        backend_error_set(error, ZARNO_BACKEND_VM_ERROR, 0, "ZBE1513",
                          "background service lifecycle did not complete successfully");
        return ZARNO_BACKEND_VM_ERROR;
    }
    return ZARNO_BACKEND_OK;
}

// Stops first, so all threads are joined before the queue, locks and linker they use are released.
// Also serves as the cleanup for a creation that failed part way.
void zarno_backend_host_destroy(zarno_backend_host *host) {
    if (host == nullptr)
        return;
    (void)zarno_backend_host_stop(host, nullptr);
    if (host->worker_records != nullptr) {
        for (uint64_t i = 0; i < host->config.workers; ++i)
            free_worker(&host->worker_records[i]);
    }
    // Sockets still held by the ring are closed here; the array must therefore outlive this loop.
    if (host->slots != nullptr) {
        for (uint64_t i = 0; i < host->config.queue_capacity; ++i)
            ov_socket_close(host->slots[i].stream.socket);
    }
    if (host->service != nullptr)
        free_worker(host->service);
    std::free(host->service);
    std::free(host->worker_records);
    std::free(host->slots);
    ov_platform_condition_destroy(host->work_ready);
    ov_platform_condition_destroy(host->idle);
    ov_platform_condition_destroy(host->init_done);
    ov_platform_condition_destroy(host->service_wake);
    ov_platform_mutex_destroy(host->state_mutex);
    ov_platform_mutex_destroy(host->log_mutex);
    ov_platform_mutex_destroy(host->session_mutex);
    ov_vm_linker_destroy(host->linker);
    ov_bundle_close(host->bundle);
    backend_tls_free(host->tls_context);
    // The worker and queue loops above take their bounds from the configuration, so it is released
    // after them.
    backend_config_free(&host->config);
    std::free(host->primary_module);
    std::free(host->application_path);
    std::free(host->config_path);
    delete host;
}

// Turns false as soon as a stop is requested, even while workers are still draining the queue.
bool zarno_backend_host_is_running(const zarno_backend_host *host) {
    if (host == nullptr || host->state_mutex == nullptr)
        return false;
    (void)ov_platform_mutex_lock(host->state_mutex);
    bool running = host->running && !host->stopping;
    (void)ov_platform_mutex_unlock(host->state_mutex);
    return running;
}

// Gives the port the listener reported, not the configured one. Stopping does not clear it.
uint16_t zarno_backend_host_port(const zarno_backend_host *host) {
    return host != nullptr ? host->bound_port : 0;
}

// Null is turned into an empty string. The text belongs to the host's configuration, so it must
// not be used after destroy.
const char *zarno_backend_host_bind_address(const zarno_backend_host *host) {
    return host != nullptr && host->config.bind_address != nullptr ? host->config.bind_address
                                                                    : "";
}

bool zarno_backend_host_uses_tls(const zarno_backend_host *host) {
    return host != nullptr && host->tls_context != nullptr;
}
