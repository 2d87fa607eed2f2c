// Built-in dispatch: a call.builtin offered to the library modules in the routing order, the
// module's failure turned into an ERROR value, and what no module claims answered by the
// virtual machine itself.
//
// Every module reports failure in its own form (a record with a status, a code buffer and a
// heap message, a static code-and-message pair, buffers of fixed size, a status return). Each
// form is converted in one place here, so the program sees one convention: positional values
// in, one value out, or an ERROR with the module's code (else the row's default), its message
// (else the row's default), the call's location and the call stack. Records are initialised
// before and freed after each call; heap messages are freed; a partial result is released.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "runtime/platform.h"
#include "vm/builtin_dispatch.h"
#include "vm/builtins.h"
#include "vm/module_services.h"

namespace {

const char *non_empty(const char *text) {
    return text != nullptr && text[0] != '\0' ? text : nullptr;
}

// The failure conversion shared by every row: code and message of the module when it gave
// them, else the defaults. The partial result is released.
void module_failed(ov_vm_outcome *outcome, ov_vm_engine_session *session,
                   const ov_source_location *location, ov_value *result, const char *code,
                   const char *default_code, const char *message, const char *default_message) {
    ov_value_release(result);
    const char *use_code = non_empty(code) != nullptr ? code : default_code;
    const char *use_message = non_empty(message) != nullptr ? message : default_message;
    throw_runtime_message(outcome, session, use_code, location,
                          use_message != nullptr ? use_message : "");
}

void module_succeeded(ov_vm_outcome *outcome, ov_value result) {
    outcome_return(outcome, result);
}

// A row whose module reports a record with a status: the record's code and message, else the
// default code and the status's name.
template <typename Record, typename Init, typename Free, typename Call>
void call_record_module(ov_vm_outcome *outcome, ov_vm_engine_session *session,
                        const ov_source_location *location, Init init, Free free_record,
                        const char *(*status_name)(uint32_t), const char *default_code, Call call) {
    Record record;
    init(&record);
    ov_value result = vm_null();
    if (call(&result, &record)) {
        module_succeeded(outcome, result);
    } else {
        const char *name = status_name != nullptr ? status_name(record.status) : nullptr;
        module_failed(outcome, session, location, &result, record.code, default_code,
                      record.message, name);
    }
    free_record(&record);
}

void call_pair_module(ov_vm_outcome *outcome, ov_vm_engine_session *session,
                      const ov_source_location *location, ov_vm_pair_invoke invoke,
                      ov_execution_context *context, const char *name, const ov_value *arguments,
                      uint64_t count, const char *default_code, const char *default_message) {
    zarno_builtin_error pair{nullptr, nullptr};
    ov_value result = vm_null();
    if (invoke(context, name, arguments, count, &result, &pair)) {
        module_succeeded(outcome, result);
    } else {
        module_failed(outcome, session, location, &result, pair.code, default_code, pair.message,
                      default_message);
    }
}

template <typename Invoke>
void call_status_module(ov_vm_outcome *outcome, ov_vm_engine_session *session,
                        const ov_source_location *location, Invoke invoke,
                        const char *(*status_name)(uint32_t), const char *name,
                        const ov_value *arguments, uint64_t count) {
    zarno_math_error record;
    zarno_math_error_init(&record);
    ov_value result = vm_null();
    const uint32_t status = invoke(name, arguments, count, &result, &record);
    if (status == 0) {
        module_succeeded(outcome, result);
    } else {
        module_failed(outcome, session, location, &result, record.code, "OVR3010", record.message,
                      status_name != nullptr ? status_name(status) : nullptr);
    }
    zarno_math_error_free(&record);
}

const char *session_origin(const ov_vm_engine_session *session) {
    const ov_bytecode_module *module =
        session->active != nullptr ? session->active->module : session->module;
    return ov_bytecode_module_origin(module);
}

}  // namespace

ov_execution_context *session_execution_context(const ov_vm_engine_session *session) {
    if (session != nullptr && session->context != nullptr) {
        return session->context;
    }
    return ov_execution_context_current();
}

void throw_runtime_message(ov_vm_outcome *outcome, ov_vm_engine_session *session, const char *code,
                           const ov_source_location *location, const char *message) {
    outcome->threw = 1;
    outcome->value = make_runtime_error(session, code, location, "%s", message);
}

void builtin_type_error(ov_vm_outcome *outcome, ov_vm_engine_session *session,
                        const ov_source_location *location, const char *name,
                        const char *expectation, const ov_value *argument) {
    outcome->threw = 1;
    outcome->value = make_runtime_error(
        session, "OVR3010", location, "%s() expects %s, received %s", name, expectation,
        argument != nullptr ? ov_value_kind_name(argument->kind) : "no value");
}

bool get_integer_argument(const ov_value *value, int64_t *out) {
    if (value == nullptr) {
        return false;
    }
    if (value->kind == OV_VALUE_INTEGER) {
        *out = value->as.integer;
        return true;
    }
    if (value->kind == OV_VALUE_NUMBER) {
        const double number = value->as.number;
        // 2^63 itself is outside the range; -2^63 is inside.
        if (std::isfinite(number) && std::trunc(number) == number && number >= -0x1p63 &&
            number < 0x1p63) {
            *out = static_cast<int64_t>(number);
            return true;
        }
    }
    return false;
}

ov_value runtime_size_value(uint64_t size) {
    if (size <= static_cast<uint64_t>(INT64_MAX)) {
        return ov_value_integer(static_cast<int64_t>(size));
    }
    return ov_value_number(static_cast<double>(size));
}

bool runtime_stats_set(ov_value *map, const char *name, uint64_t size) {
    return ov_map_set(map, ov_value_string(name), runtime_size_value(size));
}

void call_builtin(ov_vm_outcome *outcome, ov_vm_engine_session *session, const char *name,
                  const ov_value *arguments, uint64_t count, const ov_source_location *location) {
    call_builtin_by_id(outcome, session, ov_builtin_id_for_name(name), name, arguments, count,
                       location);
}

void call_builtin_by_id(ov_vm_outcome *outcome, ov_vm_engine_session *session, uint32_t id,
                        const char *name, const ov_value *arguments, uint64_t count,
                        const ov_source_location *location) {
    outcome->threw = 0;
    outcome->value = vm_null();
    if (name == nullptr) {
        name = "";
    }
    const ov_vm_module_services *services = nullptr;
    const uint8_t *routes = vm_builtin_routes(&services);
    const ov_vm_module_services &s = *services;
    const uint32_t route =
        id != 0 && id <= OV_BUILTIN_COUNT ? routes[id] : vm_builtin_route_for_name(services, name);
    switch (route) {
        case OV_VM_ROUTE_SYNC: {
            char code[16] = {0};
            char *message = nullptr;
            ov_value result = vm_null();
            if (s.sync_builtin_invoke(session_execution_context(session), name, arguments, count,
                                      &result, code, sizeof(code), &message)) {
                module_succeeded(outcome, result);
            } else {
                code[sizeof(code) - 1] = '\0';
                module_failed(outcome, session, location, &result, code, "ZSC7000", message,
                              "synchronization operation failed");
            }
            std::free(message);
            return;
        }
        case OV_VM_ROUTE_TASK: {
            char *message = nullptr;
            ov_value result = vm_null();
            if (s.task_builtin_invoke(name, arguments, count, &result, &message)) {
                module_succeeded(outcome, result);
            } else {
                module_failed(outcome, session, location, &result, nullptr, "OVR3030", message,
                              "named-thread inspection failed");
            }
            std::free(message);
            return;
        }
        case OV_VM_ROUTE_VORNDB:
            call_record_module<zarno_vorndb_error>(
                outcome, session, location, zarno_vorndb_error_init, zarno_vorndb_error_free,
                s.vorndb_status_name, "ZFD5000", [&](ov_value *result, zarno_vorndb_error *r) {
                    return s.vorndb_builtin_invoke_at(session_execution_context(session), name,
                                                      arguments, count, session_origin(session),
                                                      result, r);
                });
            return;
        case OV_VM_ROUTE_FILE:
            call_record_module<zarno_file_error>(
                outcome, session, location, zarno_file_error_init, zarno_file_error_free,
                s.file_status_name, "ZFI6000", [&](ov_value *result, zarno_file_error *r) {
                    return s.file_builtin_invoke(session_execution_context(session), name,
                                                 arguments, count, result, r);
                });
            return;
        case OV_VM_ROUTE_REGEX:
            call_record_module<zarno_regex_error>(
                outcome, session, location, zarno_regex_error_init, zarno_regex_error_free,
                s.regex_status_name, "ZRG1000", [&](ov_value *result, zarno_regex_error *r) {
                    return s.regex_builtin_invoke(session_execution_context(session), name,
                                                  arguments, count, result, r);
                });
            return;
        case OV_VM_ROUTE_SCRIPT_IO: {
            zarno_script_io_error buffers;
            std::memset(&buffers, 0, sizeof(buffers));
            ov_value result = vm_null();
            if (s.script_io_builtin_invoke(session_execution_context(session), name, arguments,
                                           count, &result, &buffers)) {
                module_succeeded(outcome, result);
            } else {
                buffers.code[sizeof(buffers.code) - 1] = '\0';
                buffers.message[sizeof(buffers.message) - 1] = '\0';
                module_failed(outcome, session, location, &result, buffers.code, "ZSI1000",
                              buffers.message, "Native resource creation failed");
            }
            return;
        }
        case OV_VM_ROUTE_FIRST_RUN:
            call_pair_module(outcome, session, location, s.first_run_builtin_invoke,
                             session_execution_context(session), name, arguments, count, "ZFR1000",
                             "Application setup operation failed");
            return;
        case OV_VM_ROUTE_BINARY: {
            zarno_binary_error record{nullptr, nullptr, 0};
            ov_value result = vm_null();
            if (s.binary_builtin_invoke(session_execution_context(session), name, arguments, count,
                                        &result, &record)) {
                module_succeeded(outcome, result);
            } else {
                module_failed(outcome, session, location, &result, record.code, "ZBY1000",
                              record.message, "Binary operation failed");
            }
            return;
        }
        case OV_VM_ROUTE_CRYPTO_V2:
            call_pair_module(outcome, session, location, s.crypto_v2_builtin_invoke,
                             session_execution_context(session), name, arguments, count, "ZCV2000",
                             "Content cryptographic operation failed");
            return;
        case OV_VM_ROUTE_WS_SERVER:
            call_pair_module(outcome, session, location, s.ws_server_builtin_invoke,
                             session_execution_context(session), name, arguments, count, "ZWS6000",
                             "WebSocket service operation failed");
            return;
        case OV_VM_ROUTE_CRYPTO:
            call_pair_module(outcome, session, location, s.crypto_builtin_invoke,
                             session_execution_context(session), name, arguments, count,
                             "ZCRYPTO1000", "Cryptographic operation failed");
            return;
        case OV_VM_ROUTE_TOTP:
            call_pair_module(outcome, session, location, s.totp_builtin_invoke,
                             session_execution_context(session), name, arguments, count,
                             "ZTOTP1000", "TOTP generation failed");
            return;
        case OV_VM_ROUTE_URL:
            call_record_module<zarno_url_error>(
                outcome, session, location, zarno_url_error_init, zarno_url_error_free,
                s.url_status_name, "ZUR1000", [&](ov_value *result, zarno_url_error *r) {
                    return s.url_builtin_invoke(session_execution_context(session), name, arguments,
                                                count, result, r);
                });
            return;
        case OV_VM_ROUTE_STATISTICS:
            call_status_module(outcome, session, location, s.statistics_invoke,
                               s.statistics_status_name, name, arguments, count);
            return;
        case OV_VM_ROUTE_MATH:
            call_status_module(outcome, session, location, s.math_invoke_scalar, s.math_status_name,
                               name, arguments, count);
            return;
        default:
            call_own_builtin(outcome, session, id, name, arguments, count, location);
            return;
    }
}
