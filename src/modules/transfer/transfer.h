// Values between runtimes. A runtime's values never enter another runtime: whatever crosses
// (the receiver, arguments, globals and result of an asynchronous task, every CHANNEL message)
// is captured into a transfer record, a tree of plain heap memory any thread may hold, and
// materialized into new values of the receiving runtime.
//
// Plain data is deep-copied. Shared objects (a TASK, a MUTEX, ATOMICINTEGER or CHANNEL, and a
// DATABASE's re-openable settings) are captured only where the caller allows them, through a
// hook the task module supplies, which asks the value's own module (its capture_transfer
// hook); such a record carries its object with the operations that release and materialize
// it, so this layer knows none of those modules. A channel carries plain data only.
//
// Tags 0 to 9 equal the value kinds they copy:
//
// | Tag | Holds                                                                              |
// |-----|------------------------------------------------------------------------------------|
// | 0   | NULL                                                                               |
// | 1-3 | LOGICAL, INTEGER, NUMBER (the bits as they are)                                    |
// | 4   | DECIMAL: its text form                                                             |
// | 5-7 | STRING, DATE, DATETIME: the bytes and their length, NUL bytes included             |
// | 8   | ARRAY: child records in element order                                              |
// | 9   | MAP: (key, value) record pairs in entry order                                      |
// | 10  | OBJECT: class name, creating module id, (name, type name, value) property triples |
// | 11  | A module's shared object: DATABASE settings, MUTEX, ATOMICINTEGER, CHANNEL ...     |
// | 12  | TASK                                                                               |
// | 14  | ERROR: code, message, source name and location; no call stack                      |
#pragma once

#include <cstdint>

#include "runtime/runtime.h"
#include "runtime/value.h"
#include "vm/module_api.h"

enum zarno_task_transfer_tag : uint32_t {
    ZARNO_TRANSFER_NULL = 0,
    ZARNO_TRANSFER_LOGICAL = 1,
    ZARNO_TRANSFER_INTEGER = 2,
    ZARNO_TRANSFER_NUMBER = 3,
    ZARNO_TRANSFER_DECIMAL = 4,
    ZARNO_TRANSFER_STRING = 5,
    ZARNO_TRANSFER_DATE = 6,
    ZARNO_TRANSFER_DATETIME = 7,
    ZARNO_TRANSFER_ARRAY = 8,
    ZARNO_TRANSFER_MAP = 9,
    ZARNO_TRANSFER_OBJECT = 10,
    ZARNO_TRANSFER_SHARED = 11,
    ZARNO_TRANSFER_TASK = 12,
    ZARNO_TRANSFER_ERROR = 14,
};

// Deepest nesting that still crosses: the top value has depth 0.
inline constexpr uint64_t ZARNO_TRANSFER_MAX_DEPTH = 128;

struct zarno_task_transfer;

// How a shared object of tags 11 and 12 leaves a record: the operations a module's
// capture_transfer hook names (vm/module_api.h).
using zarno_task_transfer_shared_ops = ov_vm_value_transfer;

struct zarno_task_transfer_pair {
    zarno_task_transfer *key;
    zarno_task_transfer *value;
};

struct zarno_task_transfer_property {
    char *name;
    char *type_name;
    zarno_task_transfer *value;
};

struct zarno_task_transfer {
    uint32_t tag;  // zarno_task_transfer_tag
    union {
        uint8_t logical;
        int64_t integer;
        double number;
        struct {
            char *bytes;  // NUL-terminated copy; `length` counts the bytes without it
            uint64_t length;
        } text;  // tags 4 to 7
        struct {
            zarno_task_transfer **items;
            uint64_t count;
        } array;
        struct {
            zarno_task_transfer_pair *pairs;
            uint64_t count;
        } map;
        struct {
            char *class_name;
            uint64_t module_id_high;
            uint64_t module_id_low;
            zarno_task_transfer_property *properties;
            uint64_t count;
        } object;
        struct {
            const zarno_task_transfer_shared_ops *ops;
            void *object;  // one reference (or the owned snapshot) held by the record
        } shared;  // tags 11 and 12
        struct {
            char code[16];
            char *message;
            char *source_name;
            uint64_t offset;
            int32_t line;
            int32_t column;
        } error;
    } as;
};

// Captures one NATIVE_RESOURCE where shared objects may cross: a record of tag 11 or 12, or
// NULL with a message. Supplied by the task module.
typedef zarno_task_transfer *(*zarno_task_transfer_native_capture)(const ov_value *value,
                                                                   char **message);

// Captures `value`. `native` NULL refuses every native resource as a CHANNEL does. A new
// record, or NULL with *message set (message slots: modules/task_pool/message_slot.h).
[[nodiscard]] zarno_task_transfer *zarno_task_transfer_capture(
    const ov_value *value, zarno_task_transfer_native_capture native, char **message);
// The capture of a CHANNEL send: plain data only.
[[nodiscard]] zarno_task_transfer *zarno_task_transfer_capture_data(const ov_value *value,
                                                                    char **message);

// A record holding a shared object (tags 11 and 12) for a native capture hook: takes over the
// object's reference. NULL when memory runs out (the reference is then released).
[[nodiscard]] zarno_task_transfer *zarno_task_transfer_shared(
    uint32_t tag, const zarno_task_transfer_shared_ops *ops, void *object);

// Builds the value in the runtime of `context`, which must be the calling thread's current
// context. The new value (one reference), or a NULL value with *message set. The record is
// only read.
[[nodiscard]] ov_value zarno_task_transfer_materialize_value(ov_execution_context *context,
                                                             const zarno_task_transfer *record,
                                                             char **message);

// Frees a record tree and drops the shared references it holds; NULL ignored.
void zarno_task_transfer_release(zarno_task_transfer *record);
