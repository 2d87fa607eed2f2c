// Capture: a value of the calling thread's runtime becomes a transfer record.
//
// The visited list holds the object ids of the containers on the path from the top value to the
// one being copied (pushed before a container's children, popped after), so a container that
// holds itself is refused while one reached twice by different paths is simply copied twice.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "modules/task_pool/message_slot.h"
#include "modules/transfer/transfer.h"
#include "runtime/decimal.h"
#include "runtime/native_resource.h"
#include "runtime/platform/platform.h"
#include "runtime/platform/text_copy.h"

namespace {

// A stack of ids searched from end to end. It stays short: capture_value checks the depth before
// it enters a container, so with depths 0 to 128 at most 129 ids are held at once. The struct owns
// the array and frees it when it goes, so the state around it is handed on by reference; a plain
// copy would free the same array twice.
struct visited_path {
    uint64_t *ids = nullptr;
    uint64_t count = 0;
    uint64_t capacity = 0;

    ~visited_path() { std::free(ids); }

    bool contains(uint64_t id) const {
        for (uint64_t i = 0; i < count; ++i) {
            if (ids[i] == id) {
                return true;
            }
        }
        return false;
    }

    bool push(uint64_t id) {
        if (count == capacity) {
            const uint64_t grown = capacity == 0 ? 16 : capacity * 2;
            // The result goes to a separate pointer because a failed realloc leaves the old block
            // allocated: `ids` still owns it and the destructor frees it. The capacity goes 16,
            // 32, 64, 128, 256.
            auto *more = static_cast<uint64_t *>(std::realloc(ids, grown * sizeof(uint64_t)));
            if (more == nullptr) {
                return false;
            }
            ids = more;
            capacity = grown;
        }
        ids[count++] = id;
        return true;
    }
};

zarno_task_transfer *new_record(uint32_t tag) {
    // The zeroed memory matters: counts start at 0 and pointers at null, so a record given up
    // halfway can go to zarno_task_transfer_release without marking which parts were filled.
    auto *record = static_cast<zarno_task_transfer *>(std::calloc(1, sizeof(zarno_task_transfer)));
    if (record != nullptr) {
        record->tag = tag;
    }
    return record;
}

// What a copy takes is counted and, a step at a time, held to the memory room: a structure
// shared along many paths is copied once per path, and may take more than the machine has. The
// room is looked up once the copy has taken a step (small copies never look), and the copy may
// take what it was then, less the margin the room keeps.
constexpr uint64_t kChargeStep = uint64_t{4} << 20;

// What one capture carries down its recursion. Each call of zarno_task_transfer_capture makes its
// own, so the byte count starts from zero for every top value.
struct capture_state {
    visited_path path;
    zarno_task_transfer_native_capture native;
    char **message;
    uint64_t taken = 0;
    uint64_t next_look = kChargeStep;
    uint64_t allowed = UINT64_MAX;  // known at the first look

    // False, with the reason set, when the copy does not fit.
    bool charge(uint64_t bytes) {
        // The total only grows. Nothing is taken off on failure, because one refused charge ends
        // the whole capture.
        taken += bytes;
        if (taken < next_look) {
            return true;
        }
        // The next look is a full step from the present total, not from the last threshold: a
        // total of 5 MiB at the first look puts the second at 9 MiB.
        next_look = taken + kChargeStep;
        if (allowed == UINT64_MAX) {
            const uint64_t room = ov_memory_room();
            // The room is what is left now, so the bytes counted so far are added back to make a
            // limit for the running total. With 5 MiB taken and a room of the reserve plus 100
            // MiB, the limit is 105 MiB. When the room does not exceed the reserve plus what is
            // taken, the limit is 0 and the test below fails; testing first also keeps the
            // unsigned subtraction from wrapping.
            allowed = room > OV_MEMORY_RESERVE + taken ? room - OV_MEMORY_RESERVE + taken : 0;
        }
        // The limit stays as the first look set it, while the second test asks again at every
        // look, so memory used up elsewhere during a long copy can still stop it.
        if (taken <= allowed && ov_memory_fits(kChargeStep)) {
            return true;
        }
        zarno_slot::set(message,
                        "the value copied into the async task does not fit in the memory left");
        return false;
    }
};

// Declared ahead because the recursion is mutual: the container captures below call it for their
// children, and it reaches them through capture_container.
zarno_task_transfer *capture_value(capture_state &state, const ov_value *value, uint64_t depth);

zarno_task_transfer *capture_array(capture_state &state, const ov_value *value, uint64_t depth) {
    const uint64_t count = ov_array_count(value);
    // Pays for the pointer slots only, before they are allocated; each child pays for its own
    // record in capture_value.
    if (!state.charge(count * sizeof(zarno_task_transfer *))) {
        return nullptr;
    }
    zarno_task_transfer *record = new_record(ZARNO_TRANSFER_ARRAY);
    if (record == nullptr) {
        return nullptr;
    }
    if (count != 0) {
        record->as.array.items =
            static_cast<zarno_task_transfer **>(std::calloc(count, sizeof(zarno_task_transfer *)));
        if (record->as.array.items == nullptr) {
            zarno_task_transfer_release(record);
            return nullptr;
        }
    }
    for (uint64_t i = 0; i < count; ++i) {
        zarno_task_transfer *child = capture_value(state, ov_array_at(value, i), depth + 1);
        if (child == nullptr) {
            zarno_task_transfer_release(record);
            return nullptr;
        }
        record->as.array.items[i] = child;
        // The count rises only once the child is stored, so a release after a failed child walks
        // just the finished ones: if the child at index 2 fails, the count is 2.
        record->as.array.count = i + 1;
    }
    return record;
}

zarno_task_transfer *capture_map(capture_state &state, const ov_value *value, uint64_t depth) {
    const uint64_t count = ov_map_count(value);
    if (!state.charge(count * sizeof(zarno_task_transfer_pair))) {
        return nullptr;
    }
    zarno_task_transfer *record = new_record(ZARNO_TRANSFER_MAP);
    if (record == nullptr) {
        return nullptr;
    }
    if (count != 0) {
        record->as.map.pairs = static_cast<zarno_task_transfer_pair *>(
            std::calloc(count, sizeof(zarno_task_transfer_pair)));
        if (record->as.map.pairs == nullptr) {
            zarno_task_transfer_release(record);
            return nullptr;
        }
    }
    for (uint64_t i = 0; i < count; ++i) {
        const ov_map_entry *entry = ov_map_entry_item(value, i);
        zarno_task_transfer_pair &pair = record->as.map.pairs[i];
        // Counted before it is filled, unlike an array element, because a pair can fail halfway:
        // when the value fails, the key already stored must be reached by the release. The half
        // still missing is null, which the release ignores.
        record->as.map.count = i + 1;
        pair.key = capture_value(state, &entry->key, depth + 1);
        if (pair.key == nullptr) {
            zarno_task_transfer_release(record);
            return nullptr;
        }
        pair.value = capture_value(state, &entry->value, depth + 1);
        if (pair.value == nullptr) {
            zarno_task_transfer_release(record);
            return nullptr;
        }
    }
    return record;
}

zarno_task_transfer *capture_object(capture_state &state, const ov_value *value, uint64_t depth) {
    const ov_object_node *object = ov_value_as_object(value);
    zarno_task_transfer *record = new_record(ZARNO_TRANSFER_OBJECT);
    if (record == nullptr) {
        return nullptr;
    }
    record->as.object.class_name = ov_try_strdup(ov_object_node_class_name(object));
    record->as.object.module_id_high = ov_object_module_id_high(object);
    record->as.object.module_id_low = ov_object_module_id_low(object);
    const uint64_t count = object->property_count;
    // Checked only after the plain fields are set; the property count is still 0 here, so the
    // release has no properties to visit.
    if (record->as.object.class_name == nullptr) {
        zarno_task_transfer_release(record);
        return nullptr;
    }
    if (count != 0) {
        record->as.object.properties = static_cast<zarno_task_transfer_property *>(
            std::calloc(count, sizeof(zarno_task_transfer_property)));
        if (record->as.object.properties == nullptr) {
            zarno_task_transfer_release(record);
            return nullptr;
        }
    }
    for (uint64_t i = 0; i < count; ++i) {
        const ov_object_property &source = object->properties[i];
        zarno_task_transfer_property &property = record->as.object.properties[i];
        // As with map pairs, the property counts before its three parts exist, so whichever of
        // them were made are freed when a later one fails.
        record->as.object.count = i + 1;
        const char *name = ov_object_property_name(object, &source);
        const char *type_name = ov_object_property_type_name(object, &source);
        property.name = ov_try_strdup(name, "");
        property.type_name = ov_try_strdup(type_name, "ANY");
        if (property.name == nullptr || property.type_name == nullptr) {
            zarno_task_transfer_release(record);
            return nullptr;
        }
        property.value = capture_value(state, &source.value, depth + 1);
        if (property.value == nullptr) {
            zarno_task_transfer_release(record);
            return nullptr;
        }
    }
    return record;
}

// An error is a leaf: it holds no child records, so it needs neither the path nor a depth.
zarno_task_transfer *capture_error(const ov_value *value) {
    const ov_error_node *error = ov_value_as_error(value);
    zarno_task_transfer *record = new_record(ZARNO_TRANSFER_ERROR);
    if (record == nullptr) {
        return nullptr;
    }
    // The field has 16 bytes, so at most 15 characters and the NUL fit; a code of 20 characters
    // keeps its first 15.
    std::snprintf(record->as.error.code, sizeof(record->as.error.code), "%.15s", error->code);
    // A missing or empty message gets the general text, whereas the source name below is replaced
    // only when it is null.
    record->as.error.message =
        ov_try_strdup(error->message != nullptr && error->message[0] != '\0' ? error->message
                                                                         : "async task failed");
    record->as.error.source_name = ov_try_strdup(
        error->location.source_name != nullptr ? error->location.source_name : "<async>");
    record->as.error.offset = error->location.offset;
    record->as.error.line = error->location.line;
    record->as.error.column = error->location.column;
    if (record->as.error.message == nullptr || record->as.error.source_name == nullptr) {
        zarno_task_transfer_release(record);
        return nullptr;
    }
    return record;
}

zarno_task_transfer *capture_text(const ov_value *value) {
    // The kind serves as the tag directly, which holds only while tags 4 to 7 equal the value
    // kinds; renumbering either side breaks this line.
    zarno_task_transfer *record = new_record(value->kind);
    if (record == nullptr) {
        return nullptr;
    }
    if (value->kind == OV_VALUE_DECIMAL) {
        char *text = ov_decimal_to_string(value);  // ov_xmalloc: never NULL
        record->as.text.bytes = ov_try_strdup(text);
        std::free(text);
    } else {
        record->as.text.bytes =
            ov_try_strndup(ov_value_string_data(value), ov_value_string_length(value));
    }
    if (record->as.text.bytes == nullptr) {
        zarno_task_transfer_release(record);
        return nullptr;
    }
    // This length is final for a decimal only, whose text is made here. The other kinds may hold
    // NUL bytes and take the value's own length below: for the three bytes a, NUL, b, strlen gives
    // 1 and the stored length must be 3.
    record->as.text.length = std::strlen(record->as.text.bytes);
    if (value->kind != OV_VALUE_DECIMAL) {
        record->as.text.length = ov_value_string_length(value);
    }
    return record;
}

zarno_task_transfer *capture_native(capture_state &state, const ov_value *value) {
    const char *type = ov_native_resource_type_name(value);
    // No hook means plain data only. The refusal applies at any depth, so one resource inside a
    // nested array fails the whole capture.
    if (state.native == nullptr) {
        zarno_slot::setf(state.message, "native resource '%s' cannot be sent through a CHANNEL",
                         type != nullptr ? type : "<unknown>");
        return nullptr;
    }
    // The hook writes its reason to the same slot. If it returns null without one,
    // zarno_task_transfer_capture reports memory running out.
    return state.native(value, state.message);
}

zarno_task_transfer *capture_container(capture_state &state, const ov_value *value,
                                       uint64_t depth) {
    const uint64_t id = ov_value_object_id(value);
    // Looked up before the push, or each container would find itself. An array A holding A is
    // pushed at depth 0 and refused at depth 1.
    if (state.path.contains(id)) {
        zarno_slot::set(state.message,
                        "cyclic ARRAY, MAP, or OBJECT values cannot cross an async task boundary");
        return nullptr;
    }
    if (!state.path.push(id)) {
        zarno_slot::set(state.message, "out of memory tracking async value graph");
        return nullptr;
    }
    zarno_task_transfer *record = nullptr;
    switch (value->kind) {
        case OV_VALUE_ARRAY:
            record = capture_array(state, value, depth);
            break;
        case OV_VALUE_MAP:
            record = capture_map(state, value, depth);
            break;
        // Only arrays, maps and objects are sent here by capture_value, so the default is the
        // object; another container kind would need its own case.
        default:
            record = capture_object(state, value, depth);
            break;
    }
    // Popped on failure too. Every nested call has removed its own id by now, so the last one is
    // this container's, and the block is kept for the next push.
    state.path.count--;
    return record;
}

zarno_task_transfer *capture_value(capture_state &state, const ov_value *value, uint64_t depth) {
    if (value == nullptr) {
        return new_record(ZARNO_TRANSFER_NULL);
    }
    // Charged before anything is allocated, and before the depth is tested.
    if (!state.charge(sizeof(zarno_task_transfer) + ov_value_string_length(value))) {
        return nullptr;
    }
    // Also bounds the recursion. A value at depth 128 is copied and one at 129 refused, so 129
    // nested arrays pass if the innermost is empty. A cycle through more than 128 containers is
    // stopped here, before its first id comes round again.
    if (depth > ZARNO_TRANSFER_MAX_DEPTH) {
        zarno_slot::set(state.message, "async value exceeds the maximum transfer depth");
        return nullptr;
    }
    zarno_task_transfer *record = nullptr;
    switch (value->kind) {
        case OV_VALUE_NULL:
            return new_record(ZARNO_TRANSFER_NULL);
        case OV_VALUE_LOGICAL:
            if ((record = new_record(ZARNO_TRANSFER_LOGICAL)) != nullptr) {
                record->as.logical = static_cast<uint8_t>(value->as.logical & 0xFF);
            }
            return record;
        case OV_VALUE_INTEGER:
            if ((record = new_record(ZARNO_TRANSFER_INTEGER)) != nullptr) {
                record->as.integer = value->as.integer;
            }
            return record;
        case OV_VALUE_NUMBER:
            if ((record = new_record(ZARNO_TRANSFER_NUMBER)) != nullptr) {
                record->as.number = value->as.number;
            }
            return record;
        case OV_VALUE_DECIMAL:
        case OV_VALUE_STRING:
        case OV_VALUE_DATE:
        case OV_VALUE_DATETIME:
            return capture_text(value);
        case OV_VALUE_ARRAY:
        case OV_VALUE_MAP:
        case OV_VALUE_OBJECT:
            return capture_container(state, value, depth);
        case OV_VALUE_CODEBLOCK:
            zarno_slot::set(state.message, "CODEBLOCK values cannot cross an async task boundary");
            return nullptr;
        case OV_VALUE_NATIVE_RESOURCE:
            return capture_native(state, value);
        case OV_VALUE_ERROR:
            return capture_error(value);
        // A kind without a case is refused by name, so a new value kind cannot cross until it is
        // given one.
        default:
            zarno_slot::setf(state.message, "value of type %s cannot cross an async task boundary",
                             ov_value_kind_name(value->kind));
            return nullptr;
    }
}

}  // namespace

zarno_task_transfer *zarno_task_transfer_capture(const ov_value *value,
                                                 zarno_task_transfer_native_capture native,
                                                 char **message) {
    // Memory that runs out leaves no message of its own; the caller still learns why.
    char *own = nullptr;
    char **slot = message != nullptr ? message : &own;
    // The slot's old text is freed first, so a caller must pass a slot that holds null or a heap
    // string, not an uninitialized pointer.
    std::free(*slot);
    *slot = nullptr;
    capture_state state{{}, native, slot};
    zarno_task_transfer *record = capture_value(state, value, 0);
    // Failed allocations return null silently all the way up, while the refusals above set their
    // text. An empty slot is therefore read as memory running out, and a reason already given is
    // kept.
    if (record == nullptr && !zarno_slot::filled(slot)) {
        zarno_slot::set(slot, "out of memory copying value into async task");
    }
    // Frees the text when the caller passed no slot; otherwise `own` is still null and this does
    // nothing.
    std::free(own);
    return record;
}

zarno_task_transfer *zarno_task_transfer_capture_data(const ov_value *value, char **message) {
    return zarno_task_transfer_capture(value, nullptr, message);
}

zarno_task_transfer *zarno_task_transfer_shared(uint32_t tag,
                                                const zarno_task_transfer_shared_ops *ops,
                                                void *object) {
    zarno_task_transfer *record = new_record(tag);
    if (record == nullptr) {
        // The reference is taken over even on failure, so the caller must not release the object
        // itself, whatever this returns.
        ops->release(object);
        return nullptr;
    }
    // Only the pointer is kept, so the operations table must outlive every record that names it.
    record->as.shared.ops = ops;
    record->as.shared.object = object;
    return record;
}
