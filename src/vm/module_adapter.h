// Entries and hooks of the module interface made from a module's own functions.
//
// Modules report failure in several forms, each fixed by the module's own interface: a record
// with a status, a code buffer and a heap message; a pair of static texts; a status return;
// buffers of fixed size; a code buffer and a heap message slot. Each template below turns one
// form into the interface's convention (true with the result, or false with the failure
// record filled), so a module's descriptor and its entries are tables of its functions and
// nothing else, and every conversion is written and tested once.
//
// Each template takes the module's function as a template argument: the entry or hook is a
// plain function with no state, as the interface wants.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "runtime/value.h"
#include "vm/builtins.h"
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
//
// Each template below is the entry (vm/module_api.h) of one built-in function of a module, in
// the module's own form: F(context, name, arguments, count, out, failure form), `name` being
// the call's spelling for messages. A module's builtins.def rows name its functions, and the
// module turns each row into {id, <template><function>}. The module's record is set up on the
// stack without allocating, and read, converted and freed only when the call failed or left a
// message behind: a call that succeeds costs the function's own work.

// Frees a record with a heap message when it holds one.
template <typename Record, void (*Free)(Record *)>
inline void free_if_used(Record &record) {
    if (record.message != nullptr) [[unlikely]] {
        Free(&record);
    }
}

// F(context, name, arguments, count, out, Record *): a record with a status.
template <typename Record, Record *(*Init)(Record *), void (*Free)(Record *),
          const char *(*StatusName)(uint32_t),
          bool (*F)(ov_execution_context *, const char *, const ov_value *, uint64_t, ov_value *,
                    Record *)>
bool record_builtin(const ov_vm_module_call *call, const ov_value *arguments, uint64_t count,
                    ov_value *out, ov_vm_module_failure *failure) {
    Record record;
    Init(&record);
    if (F(call->context, call->name, arguments, count, out, &record)) [[likely]] {
        free_if_used<Record, Free>(record);
        return true;
    }
    fail_from_record(failure, record, StatusName);
    Free(&record);
    return false;
}

// The same with the calling module's origin (ov_vm_module_call_origin) before the result.
template <typename Record, Record *(*Init)(Record *), void (*Free)(Record *),
          const char *(*StatusName)(uint32_t),
          bool (*F)(ov_execution_context *, const char *, const ov_value *, uint64_t,
                    const char *, ov_value *, Record *)>
bool record_builtin_at(const ov_vm_module_call *call, const ov_value *arguments, uint64_t count,
                       ov_value *out, ov_vm_module_failure *failure) {
    Record record;
    Init(&record);
    if (F(call->context, call->name, arguments, count, ov_vm_module_call_origin(call), out,
          &record)) [[likely]] {
        free_if_used<Record, Free>(record);
        return true;
    }
    fail_from_record(failure, record, StatusName);
    Free(&record);
    return false;
}

// F(name, arguments, count, out, Record *) returning a status, 0 for success.
template <typename Record, Record *(*Init)(Record *), void (*Free)(Record *),
          const char *(*StatusName)(uint32_t),
          uint32_t (*F)(const char *, const ov_value *, uint64_t, ov_value *, Record *)>
bool status_builtin(const ov_vm_module_call *call, const ov_value *arguments, uint64_t count,
                    ov_value *out, ov_vm_module_failure *failure) {
    Record record;
    Init(&record);
    const uint32_t status = F(call->name, arguments, count, out, &record);
    if (status == 0) [[likely]] {
        free_if_used<Record, Free>(record);
        return true;
    }
    record.status = status;
    fail_from_record(failure, record, StatusName);
    Free(&record);
    return false;
}

// F(context, name, arguments, count, out, Pair *): static code and message texts, NULL for the
// defaults. The pair is cleared before the call.
template <typename Pair, bool (*F)(ov_execution_context *, const char *, const ov_value *,
                                   uint64_t, ov_value *, Pair *)>
bool pair_builtin(const ov_vm_module_call *call, const ov_value *arguments, uint64_t count,
                  ov_value *out, ov_vm_module_failure *failure) {
    Pair pair;
    std::memset(&pair, 0, sizeof(pair));
    if (F(call->context, call->name, arguments, count, out, &pair)) [[likely]] {
        return true;
    }
    ov_vm_module_failure_set(failure, pair.code, pair.message);
    return false;
}

// F(context, name, arguments, count, out, Buffers *): code and message buffers of fixed size,
// zeroed before the call.
template <typename Buffers, bool (*F)(ov_execution_context *, const char *, const ov_value *,
                                      uint64_t, ov_value *, Buffers *)>
bool buffer_builtin(const ov_vm_module_call *call, const ov_value *arguments, uint64_t count,
                    ov_value *out, ov_vm_module_failure *failure) {
    Buffers buffers;
    std::memset(&buffers, 0, sizeof(buffers));
    if (F(call->context, call->name, arguments, count, out, &buffers)) [[likely]] {
        return true;
    }
    buffers.message[sizeof(buffers.message) - 1] = '\0';
    set_from_buffers(failure, buffers.code, buffers.message);
    return false;
}

// F(context, name, arguments, count, out, code, capacity, message slot): a code buffer of 16
// bytes and a heap message the caller frees.
template <bool (*F)(ov_execution_context *, const char *, const ov_value *, uint64_t, ov_value *,
                    char *, size_t, char **)>
bool coded_builtin(const ov_vm_module_call *call, const ov_value *arguments, uint64_t count,
                   ov_value *out, ov_vm_module_failure *failure) {
    char code[16];
    code[0] = '\0';
    char *message = nullptr;
    const bool ok = F(call->context, call->name, arguments, count, out, code, sizeof(code),
                      &message);
    if (!ok) [[unlikely]] {
        set_from_buffers(failure, code, message);
    }
    if (message != nullptr) [[unlikely]] {
        std::free(message);
    }
    return ok;
}

// F(name, arguments, count, out, message slot): a heap message only, no context.
template <bool (*F)(const char *, const ov_value *, uint64_t, ov_value *, char **)>
bool message_builtin(const ov_vm_module_call *call, const ov_value *arguments, uint64_t count,
                     ov_value *out, ov_vm_module_failure *failure) {
    char *message = nullptr;
    const bool ok = F(call->name, arguments, count, out, &message);
    if (!ok) [[unlikely]] {
        ov_vm_module_failure_set(failure, nullptr, message);
    }
    if (message != nullptr) [[unlikely]] {
        std::free(message);
    }
    return ok;
}

// ---- a module's rows, for its public functions that take a built-in's name ----

// A row of a module's builtins.def with the function in the module's own form.
template <typename Function>
struct builtin_row {
    uint32_t id;
    Function function;
};

// The row of `rows` whose built-in is named `name` (ASCII case-insensitively, as the built-in
// table matches it); NULL when `name` is NULL or none of the module's. Not for the interpreter,
// which calls by id; a name-taking public function finds its row this way.
template <typename Function, size_t N>
const builtin_row<Function> *row_for_name(const builtin_row<Function> (&rows)[N],
                                          const char *name) {
    const uint32_t id = ov_builtin_id_for_name(name);
    for (const builtin_row<Function> &row : rows) {
        if (id != 0 && row.id == id) {
            return &row;
        }
    }
    return nullptr;
}

// The row named `name` when `count` lies within its built-in's bounds, as the interpreter would
// have checked them; NULL otherwise. For the public functions whose modules answer a wrong name
// and a wrong count alike.
template <typename Function, size_t N>
const builtin_row<Function> *row_for_call(const builtin_row<Function> (&rows)[N], const char *name,
                                          uint64_t count) {
    const builtin_row<Function> *row = row_for_name(rows, name);
    if (row == nullptr) {
        return nullptr;
    }
    const ov_builtin_definition *definition = ov_builtin_definition_for_id(row->id);
    return count >= definition->min_args && count <= definition->max_args ? row : nullptr;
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
