// Worker and background service threads: each creates its own virtual machine and persistent
// session on the host's shared linked program, publishes the bundle's databases, prepares its
// callbacks, runs its start-up handler, then serves the queue (workers) or ticks (service), and
// finally runs its shutdown handler and destroys what it created, all on its own thread.
#include <cstdlib>
#include <cstring>

#include "backend/backend_internal.h"
#include "database/core/database.h"
#include "host/bundle.h"
#include "runner/bundle_databases.h"
#include "runtime/platform/text_copy.h"
#include "vm/vm.h"
#include "vm/vm_session.h"

namespace {

// Takes a worker record from empty to a running virtual machine and back again. Both thread
// functions follow one path: backend_worker_initialize builds the machine, session, databases and
// callbacks, a loop does the work, and backend_worker_cleanup undoes whatever was built, also
// after a start that failed halfway. The threads meet in the shared host, where state_mutex guards
// the queue, the counters and the stop flags, and session_mutex lets one thread at a time create
// its session and publish databases. A failure during the start is left as text in the worker's
// error_message; a later one goes to the host's log.
bool set_message(backend_worker *worker, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// The result is false in every case, so a failing step can end with `return set_message(...)`. The
// last message wins; when memory runs out the worker is left with a null message, so a reader must
// allow for that.
bool set_message(backend_worker *worker, const char *format, ...) {
    va_list args;
    va_start(args, format);
    char *text = nullptr;
    // A failed vasprintf leaves its output pointer undefined, so it is reset before it is stored
    // and later freed.
    if (vasprintf(&text, format, args) < 0)
        text = nullptr;
    va_end(args);
    // The old text is freed only after the new one is formatted, so the old message may itself be
    // one of the arguments.
    std::free(worker->error_message);
    worker->error_message = text;
    return false;
}

const char *session_message(const ov_vm_session_error *error) {
    return error->message != nullptr && error->message[0] != '\0'
               ? error->message
               : ov_vm_session_status_name(error->status);
}

// The text of a failed call: the error value's text, else the session's message, else
// `fallback`. A new heap text (free()).
char *failure_text(const ov_vm_execution_result *result, const ov_vm_session_error *error,
                   const char *fallback) {
    if (result->value.kind == OV_VALUE_ERROR) {
        char *text = ov_value_to_string(&result->value);
        // The value's text has its own release function, while callers of failure_text use free(),
        // so they are given a plain heap copy.
        char *copy = ov_try_strdup(text, "");
        ov_value_string_free(text);
        return copy;
    }
    if (error->message != nullptr && error->message[0] != '\0')
        return ov_try_strdup(error->message, "");
    return ov_try_strdup(fallback, "");
}

// Tests the kind before the union member, so a handler that returns a value of another kind does
// not pass as zero, whatever its content.
bool is_integer_zero(const ov_value *value) {
    return value->kind == OV_VALUE_INTEGER && value->as.integer == 0;
}

// Splits at the first "::": "orders::tick" gives "orders" and "tick", "a::b::c" gives "a" and
// "b::c", and a bare "tick" takes the primary module. On success the caller owns both strings and
// frees them; on false both outputs are null. An empty primary module is refused even when the
// name carries its own.
bool backend_split_callable(const char *name, const char *primary, char **module_out,
                            char **routine_out) {
    *module_out = *routine_out = nullptr;
    if (name == nullptr || name[0] == '\0' || primary == nullptr || primary[0] == '\0')
        return false;
    const char *separator = std::strstr(name, "::");
    if (separator == nullptr) {
        *module_out = ov_try_strdup(primary, "");
        *routine_out = ov_try_strdup(name, "");
    } else {
        // Refuses an empty half, as in "::tick" or "orders::".
        if (separator == name || separator[2] == '\0')
            return false;
        *module_out = ov_try_strndup(name, (size_t)(separator - name));
        *routine_out = ov_try_strdup(separator + 2, "");
    }
    // One copy may have succeeded when the other failed; freeing both keeps the rule that a false
    // result leaves nothing to free.
    if (*module_out == nullptr || *routine_out == nullptr) {
        std::free(*module_out);
        std::free(*routine_out);
        *module_out = *routine_out = nullptr;
        return false;
    }
    return true;
}

// Returns a callback that the caller must release, or null with the reason in the worker's
// message. The parameter count is compared here, at the start, so a handler of the wrong shape
// stops the worker from becoming ready instead of failing on its first call.
ov_vm_callback *backend_create_callback(ov_vm_session *session, const char *module,
                                        const char *routine, uint64_t required,
                                        backend_worker *worker) {
    ov_vm_session_error error;
    ov_vm_session_error_init(&error);
    ov_vm_callback *callback = ov_vm_callback_create(session, module, routine, &error);
    if (callback == nullptr) {
        set_message(worker, "%s::%s: %s", module, routine,
                    error.message != nullptr && error.message[0] != '\0'
                        ? error.message
                        : "callback is unavailable");
        ov_vm_session_error_free(&error);
        return nullptr;
    }
    ov_vm_session_error_free(&error);
    ov_vm_callback_info info;
    std::memset(&info, 0, sizeof info);
    // Must follow the memset, which would clear it again.
    info.size = sizeof info;
    bool described = ov_vm_callback_get_info(callback, &info);
    if (!described || info.parameter_count != required) {
        // For one required parameter and a routine with two, the text ends "must accept 1
        // parameter; it accepts 2". A callback that cannot be described is reported as accepting
        // 0.
        set_message(worker, "%s::%s must accept %zu parameter%s; it accepts %zu", module, routine,
                    (size_t)required, required == 1 ? "" : "s",
                    (size_t)(described ? info.parameter_count : 0));
        ov_vm_callback_release(callback);
        return nullptr;
    }
    return callback;
}

// The callback of a handler name (0 parameters); `what` names the setting in the message.
bool handler_callback(backend_worker *worker, const char *name, const char *what,
                      ov_vm_callback **out) {
    *out = nullptr;
    // An unset handler is a success with a null callback; the start-up and shutdown steps test for
    // that null and skip the call.
    if (name == nullptr || name[0] == '\0')
        return true;
    char *module = nullptr;
    char *routine = nullptr;
    if (!backend_split_callable(name, worker->host->primary_module, &module, &routine))
        return set_message(worker, "invalid %s callable name", what);
    *out = backend_create_callback(worker->session, module, routine, 0, worker);
    std::free(module);
    std::free(routine);
    return *out != nullptr;
}

// A handler that fails stops the start in both modes; its return value counts only in strict mode.
// So a handler returning INTEGER 5 is accepted from a worker when startup_requires_zero is off,
// but never from the service, which is strict whatever the configuration says.
bool backend_worker_invoke_startup(backend_worker *worker) {
    bool strict = worker->is_service || worker->host->config.startup_requires_zero;
    if (worker->startup_callback == nullptr)
        return true;
    ov_vm_session_error error;
    ov_vm_session_error_init(&error);
    ov_vm_execution_result result =
        ov_vm_callback_invoke(worker->startup_callback, nullptr, 0, &error);
    bool ok = true;
    if (result.ok) {
        if (strict && !is_integer_zero(&result.value))
            ok = set_message(worker,
                             "startup_handler must return INTEGER 0 before the service can start");
    } else {
        char *text = failure_text(&result, &error,
                                  strict ? "application initialization did not complete"
                                         : "Zarno runtime error");
        // The precision caps the quoted text at 1023 bytes, and the empty string stands in when
        // failure_text had no memory for its copy.
        ok = set_message(worker, "startup_handler failed: %.1023s", text != nullptr ? text : "");
        std::free(text);
    }
    // Freed only now because failure_text reads both the result and the session error.
    ov_vm_execution_result_free(&result);
    ov_vm_session_error_free(&error);
    return ok;
}

// Stops at the first failure and leaves the parts already built in the worker record; the thread
// functions call backend_worker_cleanup in either case, so nothing is released here. The order is
// fixed by need: the session needs the machine, the callbacks need the session, and the databases
// are published before any handler can run.
bool backend_worker_initialize(backend_worker *worker) {
    zarno_backend_host *host = worker->host;
    const backend_config &config = host->config;
    std::free(worker->error_message);
    worker->error_message = nullptr;
    worker->service_started = 0;

    ov_vm_config vm_config;
    ov_vm_config_init(&vm_config);
    vm_config.output = host->log != nullptr ? host->log : stdout;
    vm_config.error = host->log != nullptr ? host->log : stderr;
    ov_status created = OV_STATUS_OK;
    worker->vm = ov_vm_create(&vm_config, &created);
    if (worker->vm == nullptr)
        return set_message(worker, "cannot create worker VM: %s",
                           ov_runtime_status_name(created));

    ov_vm_session_config session_config;
    ov_vm_session_config_init(&session_config);
    // With the owner thread enforced, creating, calling and destroying must stay on one thread,
    // which is why initialization and cleanup both run inside the thread functions.
    session_config.enforce_owner_thread = 1;
    session_config.check_argument_runtime = 1;
    ov_vm_session_error session_error;
    ov_vm_session_error_init(&session_error);
    // The workers open the bundle's databases one at a time as well: two SQLite connections
    // that switch a new file to WAL together can meet in a lock one of them is refused at
    // once, without its busy time-out, and that worker would fail to start.
    (void)ov_platform_mutex_lock(host->session_mutex);
    // The lock taken above stays held until the databases are published, so a new early return in
    // between must unlock it first, as the failure branch below does.
    worker->session = ov_vm_session_create(worker->vm, host->linker, host->primary_module,
                                           &session_config, &session_error);
    if (worker->session == nullptr) {
        (void)ov_platform_mutex_unlock(host->session_mutex);
        set_message(worker, "cannot create worker VM session: %s",
                    session_message(&session_error));
        ov_vm_session_error_free(&session_error);
        return false;
    }
    ov_vm_session_error_free(&session_error);

    zarno_database_error database_error;
    zarno_database_error_init(&database_error);
    // A host without a bundle has nothing to publish, which counts as success.
    const bool published =
        host->bundle == nullptr ||
        zarno_database_initialize_bundle_session(host->bundle, worker->session, nullptr, nullptr,
                                                 &database_error);
    (void)ov_platform_mutex_unlock(host->session_mutex);
    // The mutex is already released here. If the database layer set no code or no status, the
    // message falls back to ZDB4008 and the name of status 10.
    if (!published) {
        set_message(worker,
                    "cannot initialize worker databases [%s]: %s; check ZARNO_DB_ENV or "
                    "db_env.conf beside the application",
                    database_error.code[0] != '\0' ? database_error.code : "ZDB4008",
                    zarno_database_status_name(database_error.status != 0 ? database_error.status
                                                                          : 10));
        zarno_database_error_free(&database_error);
        return false;
    }
    zarno_database_error_free(&database_error);

    if (!worker->is_service && config.route_count > 0) {
        // calloc matters: cleanup walks all route_count slots even if the loop below stops early.
        // With 5 routes and a failure at index 2, slots 2 to 4 are null rather than garbage.
        worker->route_callbacks = static_cast<ov_vm_callback **>(
            std::calloc(config.route_count, sizeof(ov_vm_callback *)));
        if (worker->route_callbacks == nullptr)
            return set_message(worker, "out of memory allocating route callbacks");
        for (size_t i = 0; i < config.route_count; ++i) {
            const backend_route &route = config.routes[i];
            const char *module = route.module != nullptr && route.module[0] != '\0'
                                     ? route.module
                                     : host->primary_module;
            // Slot i belongs to config.routes[i], so both arrays must keep the same order.
            worker->route_callbacks[i] = backend_create_callback(
                worker->session, module, route.handler, route.parameter_count, worker);
            if (worker->route_callbacks[i] == nullptr)
                return false;
        }
    }

    const char *startup = worker->is_service ? config.service_startup_handler
                                             : config.startup_handler;
    const char *shutdown = worker->is_service ? config.service_shutdown_handler
                                              : config.shutdown_handler;
    if (!handler_callback(worker, startup, "startup_handler", &worker->startup_callback))
        return false;
    // A worker runs its start-up handler before its shutdown callback exists. If start-up fails,
    // the callback is still null and cleanup does not run the shutdown handler.
    if (!worker->is_service && !backend_worker_invoke_startup(worker))
        return false;
    if (!handler_callback(worker, shutdown, "shutdown_handler", &worker->shutdown_callback))
        return false;
    if (!worker->is_service)
        return true;
    if (!handler_callback(worker, config.service_tick_handler, "service_tick_handler",
                          &worker->tick_callback))
        return false;
    // The service takes the opposite order: all its callbacks exist and the flag is set before its
    // start-up handler runs. Its shutdown handler is therefore called even when start-up fails,
    // but not when an earlier step did.
    worker->service_started = 1;
    return backend_worker_invoke_startup(worker);
}

// Tears down in reverse order of need: shutdown handler, callbacks, session, machine. It must cope
// with a worker that is only partly built, so each stage depends on what the record holds.
void backend_worker_cleanup(backend_worker *worker) {
    zarno_backend_host *host = worker->host;
    // Log lines count workers from 1, so index 0 appears as worker 1.
    size_t number = (size_t)worker->index + 1;
    if (worker->shutdown_callback != nullptr && worker->session != nullptr &&
        (!worker->is_service || worker->service_started)) {
        ov_vm_session_error error;
        ov_vm_session_error_init(&error);
        ov_vm_execution_result result =
            ov_vm_callback_invoke(worker->shutdown_callback, nullptr, 0, &error);
        if (worker->is_service) {
            // The service's shutdown handler must return INTEGER 0, while a worker's fails only
            // when the call itself does. Only the service's failure is also recorded in the host.
            if (!result.ok || !is_integer_zero(&result.value)) {
                (void)ov_platform_mutex_lock(host->state_mutex);
                host->service_failed = 1;
                (void)ov_platform_mutex_unlock(host->state_mutex);
                backend_log(host, "background service shutdown handler failed [ZBE1513]\n");
            }
        } else if (!result.ok) {
            char *text = failure_text(&result, &error, "runtime error");
            backend_log(host, "backend worker %zu shutdown handler failed: %s\n", number,
                        text != nullptr ? text : "runtime error");
            std::free(text);
        }
        ov_vm_execution_result_free(&result);
        ov_vm_session_error_free(&error);
    }
    worker->service_started = 0;
    ov_vm_callback_release(worker->tick_callback);
    ov_vm_callback_release(worker->shutdown_callback);
    ov_vm_callback_release(worker->startup_callback);
    worker->tick_callback = worker->shutdown_callback = worker->startup_callback = nullptr;
    if (worker->route_callbacks != nullptr) {
        for (size_t i = 0; i < host->config.route_count; ++i)
            ov_vm_callback_release(worker->route_callbacks[i]);
        std::free(worker->route_callbacks);
        worker->route_callbacks = nullptr;
    }
    if (worker->session != nullptr) {
        ov_vm_session_error error;
        ov_vm_session_error_init(&error);
        // If the session refuses to be destroyed, its pointer is kept, and the test below then
        // leaves the machine alone, since the session still depends on it.
        if (ov_vm_session_destroy(worker->session, &error) == OV_VM_SESSION_OK)
            worker->session = nullptr;
        else
            backend_log(host, "backend worker %zu cannot destroy VM session: %s\n", number,
                        session_message(&error));
        ov_vm_session_error_free(&error);
    }
    if (worker->vm != nullptr && worker->session == nullptr) {
        ov_status destroyed = ov_vm_destroy(worker->vm);
        if (destroyed == OV_STATUS_OK)
            worker->vm = nullptr;
        else
            backend_log(host, "backend worker %zu cannot destroy VM: %s\n", number,
                        ov_runtime_status_name(destroyed));
    }
}

// Takes the next connection, or false when the worker must leave.
bool take_work(zarno_backend_host *host, backend_connection *out) {
    (void)ov_platform_mutex_lock(host->state_mutex);
    // The count is tested again after each wake, because another worker may have taken the
    // connection first. The exit flag is looked at only when the queue is empty, so connections
    // already queued are still handed out before the workers leave.
    while (host->queued_count == 0) {
        if (host->exiting) {
            (void)ov_platform_mutex_unlock(host->state_mutex);
            return false;
        }
        ov_platform_condition_wait(host->work_ready, host->state_mutex);
    }
    backend_connection *slot = &host->slots[host->head];
    *out = *slot;
    // The connection now belongs to the caller's copy; clearing the slot keeps the queue from
    // holding a second reference to the same socket and TLS state.
    slot->stream = ov_net_stream{-1, nullptr};
    // The slots form a ring: with a capacity of 4, head goes from 3 back to 0.
    host->head = (host->head + 1) % host->config.queue_capacity;
    --host->queued_count;
    // Raised under the same lock that lowered queued_count, so there is no moment when both are
    // zero while a connection is in hand. The idle test in backend_worker_main relies on this.
    ++host->in_flight;
    (void)ov_platform_mutex_unlock(host->state_mutex);
    return true;
}

}  // namespace

// Adds to exactly one of workers_ready and workers_failed, then wakes those waiting on init_done,
// so the two counts together tell how many workers have finished starting. A failed worker skips
// the loop but still goes through cleanup on this thread.
void *backend_worker_main(void *argument) {
    backend_worker *worker = static_cast<backend_worker *>(argument);
    zarno_backend_host *host = worker->host;
    worker->initialized = backend_worker_initialize(worker) ? 1 : 0;
    (void)ov_platform_mutex_lock(host->state_mutex);
    if (worker->initialized)
        ++host->workers_ready;
    else
        ++host->workers_failed;
    ov_platform_condition_broadcast(host->init_done);
    (void)ov_platform_mutex_unlock(host->state_mutex);
    if (worker->initialized) {
        backend_connection connection;
        while (take_work(host, &connection)) {
            backend_process_connection(worker, &connection);
            (void)ov_platform_mutex_lock(host->state_mutex);
            --host->in_flight;
            // Only the worker that finishes the last connection, with none queued, signals idle.
            // If two are busy, the first to finish leaves in_flight at 1 and stays silent.
            if (host->queued_count == 0 && host->in_flight == 0)
                ov_platform_condition_broadcast(host->idle);
            (void)ov_platform_mutex_unlock(host->state_mutex);
        }
    }
    backend_worker_cleanup(worker);
    return nullptr;
}

// Calls the tick handler until the host stops or a tick fails. The flags are read under
// state_mutex, but the tick runs without it, so a slow handler does not hold up the workers'
// queue.
void *backend_service_main(void *argument) {
    backend_worker *service = static_cast<backend_worker *>(argument);
    zarno_backend_host *host = service->host;
    bool initialized = backend_worker_initialize(service);
    (void)ov_platform_mutex_lock(host->state_mutex);
    service->initialized = initialized ? 1 : 0;
    // Set after a failed start as well: it says that the attempt is over, and service_failed says
    // how it went. Setting both under one lock keeps a waiter from seeing the first without the
    // second.
    host->service_ready = 1;
    if (!initialized)
        host->service_failed = 1;
    ov_platform_condition_broadcast(host->init_done);
    (void)ov_platform_mutex_unlock(host->state_mutex);
    while (initialized) {
        (void)ov_platform_mutex_lock(host->state_mutex);
        bool leave = host->stopping || host->exiting;
        (void)ov_platform_mutex_unlock(host->state_mutex);
        if (leave)
            break;
        ov_vm_session_error error;
        ov_vm_session_error_init(&error);
        ov_vm_execution_result result =
            ov_vm_callback_invoke(service->tick_callback, nullptr, 0, &error);
        // A tick succeeds only with INTEGER 0. There is no retry: one failed tick marks the
        // service as failed and ends the loop.
        bool ticked = result.ok && is_integer_zero(&result.value);
        ov_vm_execution_result_free(&result);
        ov_vm_session_error_free(&error);
        if (!ticked) {
            (void)ov_platform_mutex_lock(host->state_mutex);
            host->service_failed = 1;
            (void)ov_platform_mutex_unlock(host->state_mutex);
            backend_log(host, "background service tick failed [ZBE1513]\n");
            break;
        }
        (void)ov_platform_mutex_lock(host->state_mutex);
        // The flags are tested again under the lock used for the wait, so a stop requested during
        // the tick is not slept through. The pause starts after the tick: with service_tick_ms at
        // 1000 and a tick of 300 ms, ticks begin about 1300 ms apart, unless service_wake ends the
        // wait sooner.
        if (!host->stopping && !host->exiting)
            (void)ov_platform_condition_wait_ms(host->service_wake, host->state_mutex,
                                                host->config.service_tick_ms);
        (void)ov_platform_mutex_unlock(host->state_mutex);
    }
    backend_worker_cleanup(service);
    return nullptr;
}
