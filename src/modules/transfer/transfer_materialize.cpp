// Materialization: a transfer record becomes new values of the calling thread's current
// runtime. The record is only read; the caller frees it.

#include "modules/task_pool/message_slot.h"
#include "modules/transfer/transfer.h"
#include "runtime/decimal.h"
#include "runtime/refusal_scope.h"

namespace {

// Ends a failed step: the half-built value is released, and a null value goes back in its place.
// The text is stored only when the slot is still empty, so the message from the deepest failure
// survives while the outer levels unwind. That is why callers that have just seen a filled slot
// pass an empty text.
ov_value fail(ov_value *partial, char **message, const char *text) {
    ov_value_release(partial);
    if (!zarno_slot::filled(message)) {
        zarno_slot::set(message, text);
    }
    return ov_value_null();
}

// Declared ahead of its body because the container functions and this dispatcher call each other,
// one level of recursion per level of nesting in the record.
ov_value materialize(ov_execution_context *context, const zarno_task_transfer *record,
                     char **message);

// Builds the array element by element in record order. The slot must be empty on entry, since old
// text in it would make the first element look failed.
ov_value materialize_array(ov_execution_context *context, const zarno_task_transfer *record,
                           char **message) {
    ov_value array = ov_value_array();
    for (uint64_t i = 0; i < record->as.array.count; ++i) {
        ov_value child = materialize(context, record->as.array.items[i], message);
        // The slot, not the returned value, tells whether the child failed, because null is also a
        // valid element. For a record holding 1 and NULL, the second call returns null with an
        // empty slot and the null is appended.
        if (zarno_slot::filled(message)) {
            return fail(&array, message, "");
        }
        if (!ov_array_append(&array, child)) {
            return fail(&array, message, "cannot materialize transferred ARRAY value");
        }
    }
    return array;
}

// Works as materialize_array does, with two recursive calls per pair. The slot is checked after
// each one, so a value is never built for a key that failed.
ov_value materialize_map(ov_execution_context *context, const zarno_task_transfer *record,
                         char **message) {
    ov_value map = ov_value_map();
    for (uint64_t i = 0; i < record->as.map.count; ++i) {
        ov_value key = materialize(context, record->as.map.pairs[i].key, message);
        if (zarno_slot::filled(message)) {
            return fail(&map, message, "");
        }
        ov_value value = materialize(context, record->as.map.pairs[i].value, message);
        if (zarno_slot::filled(message)) {
            // The key was built in this round and has not yet been handed to the map, so releasing
            // the map in fail would not reach it.
            ov_value_release(&key);
            return fail(&map, message, "");
        }
        if (!ov_map_set(&map, key, value)) {
            return fail(&map, message, "cannot materialize transferred MAP value");
        }
    }
    return map;
}

// Creates the object from its two module id halves alone, gives it its origin, then defines the
// recorded properties one after another. A failure at any stage gives up the whole object, so a
// caller never receives one with only some of its properties.
ov_value materialize_object(ov_execution_context *context, const zarno_task_transfer *record,
                            char **message) {
    ov_value object =
        ov_value_object_vm(nullptr, record->as.object.module_id_high, record->as.object.module_id_low);
    ov_object_node *node = ov_value_as_object(&object);
    if (node == nullptr) {
        return fail(&object, message, "cannot create transferred OBJECT value");
    }
    // The object has no metadata: its origin, its own, names its class.
    if (!ov_object_node_set_origin(
            node, ov_object_origin_intern(record->as.object.module_id_high,
                                          record->as.object.module_id_low,
                                          record->as.object.class_name))) {
        return fail(&object, message, "cannot create transferred OBJECT value");
    }
    for (uint64_t i = 0; i < record->as.object.count; ++i) {
        const zarno_task_transfer_property &property = record->as.object.properties[i];
        // A property may itself hold an array, map or object, so its value goes back through the
        // dispatcher and reports failure through the same slot.
        ov_value value = materialize(context, property.value, message);
        if (zarno_slot::filled(message)) {
            return fail(&object, message, "");
        }
        if (!ov_object_define_property(&object, property.name, property.type_name, value)) {
            return fail(&object, message, "cannot materialize transferred OBJECT property");
        }
    }
    return object;
}

// Picks the constructor by the record's tag. Scalars are built here, containers recurse, and
// shared resources go through their own operations table. Failure is reported only through the
// slot, as a null result alone can be a proper value.
ov_value materialize(ov_execution_context *context, const zarno_task_transfer *record,
                     char **message) {
    // An absent record counts as a null value, not as an error, so a null child pointer in an
    // array becomes a null element.
    if (record == nullptr) {
        return ov_value_null();
    }
    switch (record->tag) {
        case ZARNO_TRANSFER_NULL:
            return ov_value_null();
        case ZARNO_TRANSFER_LOGICAL:
            return ov_value_logical(record->as.logical);
        case ZARNO_TRANSFER_INTEGER:
            return ov_value_integer(record->as.integer);
        case ZARNO_TRANSFER_NUMBER:
            return ov_value_number(record->as.number);
        case ZARNO_TRANSFER_DECIMAL: {
            bool ok = false;
            // Missing digits are read as "0", so a null pointer never reaches the parser. Text
            // that does not parse clears ok and fails the whole transfer instead of yielding some
            // other number.
            ov_value value = ov_value_decimal(
                record->as.text.bytes != nullptr ? record->as.text.bytes : "0", &ok);
            if (!ok) {
                return fail(&value, message, "cannot materialize transferred DECIMAL value");
            }
            return value;
        }
        case ZARNO_TRANSFER_STRING: {
            // The recorded length is passed along with the bytes, whereas the date kinds below
            // hand over only the pointer.
            ov_value value = ov_value_string_n(record->as.text.bytes, record->as.text.length);
            return value;
        }
        case ZARNO_TRANSFER_DATE:
        case ZARNO_TRANSFER_DATETIME: {
            ov_value value = record->tag == ZARNO_TRANSFER_DATE
                                 ? ov_value_date(record->as.text.bytes)
                                 : ov_value_datetime(record->as.text.bytes);
            return value;
        }
        case ZARNO_TRANSFER_ARRAY:
            return materialize_array(context, record, message);
        case ZARNO_TRANSFER_MAP:
            return materialize_map(context, record, message);
        case ZARNO_TRANSFER_OBJECT:
            return materialize_object(context, record, message);
        case ZARNO_TRANSFER_SHARED:
        case ZARNO_TRANSFER_TASK:
            // Both kinds use the same part of the record, and the tag only selects the wording of
            // the error. The two pointers are checked first because the call below goes through
            // ops and passes object on.
            if (record->as.shared.ops == nullptr || record->as.shared.object == nullptr) {
                ov_value none = ov_value_null();
                return fail(&none, message,
                            record->tag == ZARNO_TRANSFER_TASK
                                ? "cannot materialize an empty TASK dependency"
                                : "cannot materialize an empty synchronization resource");
            }
            return record->as.shared.ops->materialize(context, record->as.shared.object, message);
        // A transferred error is a successful result here: it becomes an error value and the slot
        // stays empty. Each missing part gets a default, so a record with no code, message or
        // source name gives code OVR3033 and "async task failed", located in "<async>".
        case ZARNO_TRANSFER_ERROR: {
            const ov_source_location at{record->as.error.source_name != nullptr
                                            ? record->as.error.source_name
                                            : "<async>",
                                        record->as.error.offset, record->as.error.line,
                                        record->as.error.column};
            return ov_value_error(record->as.error.code[0] != '\0' ? record->as.error.code
                                                                   : "OVR3033",
                                  &at,
                                  record->as.error.message != nullptr ? record->as.error.message
                                                                      : "async task failed");
        }
        // An unknown tag is a failure rather than a null, so it cannot be mistaken for a null that
        // was really transferred.
        default: {
            ov_value none = ov_value_null();
            return fail(&none, message, "unknown transferred async value kind");
        }
    }
}

}  // namespace

ov_value zarno_task_transfer_materialize_value(ov_execution_context *context,
                                               const zarno_task_transfer *record, char **message) {
    char *own = nullptr;
    // With no slot from the caller, a local one is used, because the functions above read the slot
    // to detect failure and need a real one.
    char **slot = message != nullptr ? message : &own;
    // Text left from an earlier call is freed and cleared, or the first child would be taken as
    // failed. The caller's slot must therefore hold null or memory that free accepts, never an
    // uninitialized pointer.
    std::free(*slot);
    *slot = nullptr;
    ov_value value = ov_value_null();
    {
        // The scope has to open before the first constructor runs and be asked before it closes,
        // hence the inner block.
        const ov_runtime_refusal_scope refusal;
        value = materialize(context, record, slot);
        // A constructor refused its memory: the copy is not whole, and fails as a copy that did
        // not fit, whatever else went wrong on the way.
        if (refusal.refused()) {
            // Set without looking at the slot first, unlike in fail, so this text takes
            // precedence. It also covers constructors whose result is not checked above, such as
            // the one for strings.
            zarno_slot::set(slot, "the transferred value does not fit in the memory left");
        }
    }
    // After a refusal the value may look complete although a part of it is missing, so it is
    // dropped here as well.
    if (zarno_slot::filled(slot)) {
        ov_value_release(&value);
    }
    // Null when the caller gave a slot, and then this does nothing. Otherwise the message is
    // discarded and the caller gets only the value.
    std::free(own);
    return value;
}
