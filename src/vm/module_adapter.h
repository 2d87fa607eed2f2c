// Hooks of the module interface made from a module's own entry points.
//
// Modules report failure in several forms, each fixed by the module's own interface: a record
// with a status, a code buffer and a heap message; a pair of static texts; a status return;
// buffers of fixed size; a code buffer and a heap message slot. Each template below turns one
// form into the interface's convention (true with the result, or false with the failure
// record filled), so a module's descriptor is a table of its entry points and nothing else,
// and every conversion is written and tested once.
//
// Each template takes the entry points as template arguments: the hook is a plain function
// with no state, as the interface wants.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "runtime/value.h"
#include "vm/module_api.h"

namespace zarno_adapt {

inline void set_null(ov_value *out) {
    out->kind = OV_VALUE_NULL;
    out->as.word = 0;
}

// The code and message of a record with a status; the status's name stands in for a message
// the module did not give.
template <typename Record>
void fail_from_record(ov_vm_module_failure *failure, const Record &record,
                      const char *(*status_name)(uint32_t)) {
    const bool has_message = record.message != nullptr && record.message[0] != '\0';
    ov_vm_module_failure_set(failure, record.code,
                             has_message
                                 ? record.message
                                 : (status_name != nullptr ? status_name(record.status) : nullptr));
}

// A text buffer of fixed size that the module may have filled to the end without a NUL.
template <size_t N>
void set_from_buffers(ov_vm_module_failure *failure, char (&code)[N], const char *message) {
    code[N - 1] = '\0';
    ov_vm_module_failure_set(failure, code, message);
}

// ---- built-ins ----

// Runs `call` with a fresh record; on failure its code and message, else its status's name.
template <typename Record, Record *(*Init)(Record *), void (*Free)(Record *),
          const char *(*StatusName)(uint32_t), typename Call>
bool with_record(ov_vm_module_failure *failure, Call call) {
    Record record;
    Init(&record);
    const bool ok = call(&record);
    if (!ok) {
        fail_from_record(failure, record, StatusName);
    }
    Free(&record);
    return ok;
}

// invoke(context, name, arguments, count, out, Record *): a record with a status.
template <typename Record, Record *(*Init)(Record *), void (*Free)(Record *),
          const char *(*StatusName)(uint32_t),
          bool (*Invoke)(ov_execution_context *, const char *, const ov_value *, uint64_t,
                         ov_value *, Record *)>
bool record_builtin(const ov_vm_module_call *call, const char *name, const ov_value *arguments,
                    uint64_t count, ov_value *out, ov_vm_module_failure *failure) {
    return with_record<Record, Init, Free, StatusName>(failure, [&](Record *record) {
        return Invoke(call->context, name, arguments, count, out, record);
    });
}

// The same with the calling module's origin before the result.
template <typename Record, Record *(*Init)(Record *), void (*Free)(Record *),
          const char *(*StatusName)(uint32_t),
          bool (*Invoke)(ov_execution_context *, const char *, const ov_value *, uint64_t,
                         const char *, ov_value *, Record *)>
bool record_builtin_at(const ov_vm_module_call *call, const char *name, const ov_value *arguments,
                       uint64_t count, ov_value *out, ov_vm_module_failure *failure) {
    return with_record<Record, Init, Free, StatusName>(failure, [&](Record *record) {
        return Invoke(call->context, name, arguments, count, call->origin, out, record);
    });
}

// invoke(name, arguments, count, out, Record *) returning a status, 0 for success.
template <typename Record, Record *(*Init)(Record *), void (*Free)(Record *),
          const char *(*StatusName)(uint32_t),
          uint32_t (*Invoke)(const char *, const ov_value *, uint64_t, ov_value *, Record *)>
bool status_builtin(const ov_vm_module_call *, const char *name, const ov_value *arguments,
                    uint64_t count, ov_value *out, ov_vm_module_failure *failure) {
    Record record;
    Init(&record);
    const uint32_t status = Invoke(name, arguments, count, out, &record);
    if (status != 0) {
        record.status = status;
        fail_from_record(failure, record, StatusName);
    }
    Free(&record);
    return status == 0;
}

// invoke(context, name, arguments, count, out, Pair *): static code and message texts, NULL
// for the defaults. The pair is cleared before the call.
template <typename Pair, bool (*Invoke)(ov_execution_context *, const char *, const ov_value *,
                                        uint64_t, ov_value *, Pair *)>
bool pair_builtin(const ov_vm_module_call *call, const char *name, const ov_value *arguments,
                  uint64_t count, ov_value *out, ov_vm_module_failure *failure) {
    Pair pair;
    std::memset(&pair, 0, sizeof(pair));
    const bool ok = Invoke(call->context, name, arguments, count, out, &pair);
    if (!ok) {
        ov_vm_module_failure_set(failure, pair.code, pair.message);
    }
    return ok;
}

// invoke(context, name, arguments, count, out, Buffers *): code and message buffers of fixed
// size, zeroed before the call.
template <typename Buffers, bool (*Invoke)(ov_execution_context *, const char *, const ov_value *,
                                           uint64_t, ov_value *, Buffers *)>
bool buffer_builtin(const ov_vm_module_call *call, const char *name, const ov_value *arguments,
                    uint64_t count, ov_value *out, ov_vm_module_failure *failure) {
    Buffers buffers;
    std::memset(&buffers, 0, sizeof(buffers));
    const bool ok = Invoke(call->context, name, arguments, count, out, &buffers);
    if (!ok) {
        buffers.message[sizeof(buffers.message) - 1] = '\0';
        set_from_buffers(failure, buffers.code, buffers.message);
    }
    return ok;
}

// invoke(context, name, arguments, count, out, code, capacity, message slot): a code buffer
// of 16 bytes and a heap message the caller frees.
template <bool (*Invoke)(ov_execution_context *, const char *, const ov_value *, uint64_t,
                         ov_value *, char *, size_t, char **)>
bool coded_builtin(const ov_vm_module_call *call, const char *name, const ov_value *arguments,
                   uint64_t count, ov_value *out, ov_vm_module_failure *failure) {
    char code[16] = {0};
    char *message = nullptr;
    const bool ok =
        Invoke(call->context, name, arguments, count, out, code, sizeof(code), &message);
    if (!ok) {
        set_from_buffers(failure, code, message);
    }
    std::free(message);
    return ok;
}

// invoke(name, arguments, count, out, message slot): a heap message only, no context.
template <bool (*Invoke)(const char *, const ov_value *, uint64_t, ov_value *, char **)>
bool message_builtin(const ov_vm_module_call *, const char *name, const ov_value *arguments,
                     uint64_t count, ov_value *out, ov_vm_module_failure *failure) {
    char *message = nullptr;
    const bool ok = Invoke(name, arguments, count, out, &message);
    if (!ok) {
        ov_vm_module_failure_set(failure, nullptr, message);
    }
    std::free(message);
    return ok;
}

// ---- members ----

// get(value, name, out, Record *): a record with a status; its message, else the default.
template <typename Record, Record *(*Init)(Record *), void (*Free)(Record *),
          bool (*Get)(const ov_value *, const char *, ov_value *, Record *)>
bool record_member(const ov_vm_module_call *, const ov_value *value, const char *name,
                   ov_value *out, ov_vm_module_failure *failure) {
    Record record;
    Init(&record);
    const bool ok = Get(value, name, out, &record);
    if (!ok) {
        ov_vm_module_failure_set(failure, record.code, record.message);
    }
    Free(&record);
    return ok;
}

// get(value, name, out, message slot): a heap message; the module's default code.
template <bool (*Get)(const ov_value *, const char *, ov_value *, char **)>
bool message_member(const ov_vm_module_call *, const ov_value *value, const char *name,
                    ov_value *out, ov_vm_module_failure *failure) {
    char *message = nullptr;
    const bool ok = Get(value, name, out, &message);
    if (!ok) {
        ov_vm_module_failure_set(failure, nullptr, message);
    }
    std::free(message);
    return ok;
}

// ---- methods ----

// invoke(context, receiver, name, arguments, count, out, Record *).
template <typename Record, Record *(*Init)(Record *), void (*Free)(Record *),
          bool (*Invoke)(ov_execution_context *, const ov_value *, const char *, const ov_value *,
                         uint64_t, ov_value *, Record *)>
bool record_method(const ov_vm_module_call *call, const ov_value *receiver, const char *name,
                   const ov_value *arguments, uint64_t count, ov_value *out,
                   ov_vm_module_failure *failure) {
    Record record;
    Init(&record);
    const bool ok = Invoke(call->context, receiver, name, arguments, count, out, &record);
    if (!ok) {
        ov_vm_module_failure_set(failure, record.code, record.message);
    }
    Free(&record);
    return ok;
}

// invoke(context, receiver, name, arguments, count, out, code, capacity, message slot), where
// an ERROR left in *out on failure is the error to throw as it is.
template <bool (*Invoke)(ov_execution_context *, const ov_value *, const char *, const ov_value *,
                         uint64_t, ov_value *, char *, size_t, char **)>
bool coded_method(const ov_vm_module_call *call, const ov_value *receiver, const char *name,
                  const ov_value *arguments, uint64_t count, ov_value *out,
                  ov_vm_module_failure *failure) {
    char code[16] = {0};
    char *message = nullptr;
    const bool ok =
        Invoke(call->context, receiver, name, arguments, count, out, code, sizeof(code), &message);
    if (!ok) {
        if (out->kind == OV_VALUE_ERROR) {
            failure->thrown = *out;
            set_null(out);
        } else {
            set_from_buffers(failure, code, message);
        }
    }
    std::free(message);
    return ok;
}

// ---- MAP values recognised by their contents ----

// get(map, name, out, Buffers *) and invoke(map, name, arguments, count, out, Buffers *)
// answering not-mine (0), done (1) or failed (2) with code and message buffers of fixed size.
template <typename Buffers>
ov_vm_map_answer map_answer(int answer, Buffers &buffers, ov_vm_module_failure *failure) {
    if (answer == OV_VM_MAP_FAILED) {
        buffers.message[sizeof(buffers.message) - 1] = '\0';
        set_from_buffers(failure, buffers.code, buffers.message);
        return OV_VM_MAP_FAILED;
    }
    return answer == OV_VM_MAP_DONE ? OV_VM_MAP_DONE : OV_VM_MAP_NOT_MINE;
}

template <typename Buffers, int (*Get)(const ov_value *, const char *, ov_value *, Buffers *)>
ov_vm_map_answer buffer_map_member(const ov_value *map, const char *name, ov_value *out,
                                   ov_vm_module_failure *failure) {
    Buffers buffers;
    std::memset(&buffers, 0, sizeof(buffers));
    return map_answer(Get(map, name, out, &buffers), buffers, failure);
}

template <typename Buffers, int (*Invoke)(const ov_value *, const char *, const ov_value *,
                                          uint64_t, ov_value *, Buffers *)>
ov_vm_map_answer buffer_map_method(const ov_value *map, const char *name, const ov_value *arguments,
                                   uint64_t count, ov_value *out, ov_vm_module_failure *failure) {
    Buffers buffers;
    std::memset(&buffers, 0, sizeof(buffers));
    return map_answer(Invoke(map, name, arguments, count, out, &buffers), buffers, failure);
}

}  // namespace zarno_adapt
