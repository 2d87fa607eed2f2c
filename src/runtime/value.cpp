// Value constructors, cells, node destruction and the accessors.
//
// Constructors never report failure: values are built in the middle of expressions that have
// no error path. Memory they are refused is noted on the calling thread (runtime/runtime.h):
// a refused node is asked for once more, now from the margin the room keeps, and the value is
// made; when even that is refused, or a text's bytes do not fit, the value comes out as its
// kind without a node (a text without bytes, a container that refuses to grow), which every
// accessor and container operation tolerates. Either way the operation that made it fails
// where its values are handed on, with its own code.
#include "runtime/value.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/metadata.h"
#include "runtime/native_resource.h"
#include "runtime/object_internal.h"
#include "runtime/platform/platform.h"
#include "runtime/runtime_internal.h"
#include "runtime/tracking_inline.h"

#if defined(__SANITIZE_ADDRESS__)
#define ZARNO_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZARNO_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(ZARNO_ADDRESS_SANITIZER)
#include <sanitizer/asan_interface.h>
#endif

namespace {

constexpr const char *kKindNames[] = {
    "NULL",     "LOGICAL", "INTEGER", "NUMBER",    "DECIMAL", "STRING",          "DATE",
    "DATETIME", "ARRAY",   "MAP",     "CODEBLOCK", "OBJECT",  "NATIVE_RESOURCE", "ERROR",
};

// A new tracked value node of `bytes` (at least a value node's, at most UINT32_MAX) on a
// resolved runtime, or NULL when the allocator refuses. Inline so that the constructors of the
// common fixed-size nodes clear them with a few stores rather than a call to memset.
[[gnu::always_inline]] inline ov_value_node *try_new_value_node(ov_runtime *target, size_t bytes,
                                                                ov_value_kind kind) {
    // Cleared here rather than by the allocator: a caller's allocator is not trusted to zero,
    // and zeroing twice costs more than the allocation itself for small nodes.
    void *memory = ov_runtime_allocate_node(target, bytes);
    if (memory == nullptr) {
        return nullptr;
    }
    std::memset(memory, 0, bytes);
    auto *node = static_cast<ov_value_node *>(memory);
    node->header.reference_count = 1;
    node->header.node_bytes = static_cast<uint32_t>(bytes);
    node->header.node_type = OV_NODE_TYPE_VALUE;
    node->header.kind = static_cast<uint8_t>(kind);
    if (ov_value_kind_is_leaf(kind)) {
        ov_runtime_track_leaf(target, &node->header);
    } else {
        ov_runtime_track_node(target, &node->header);
    }
    return node;
}

// A node the allocator refused: the refusal is noted and the node asked for once more, now
// without the charge and with the reserve (runtime/runtime.h). NULL when that is refused too.
[[gnu::cold, gnu::noinline]] ov_value_node *refused_value_node(ov_runtime *target, size_t bytes,
                                                               ov_value_kind kind) {
    ov_runtime_note_memory_refused();
    return bytes <= UINT32_MAX ? try_new_value_node(target, bytes, kind) : nullptr;
}

// ov_runtime_new_value_node on a resolved runtime.
[[gnu::always_inline]] inline ov_value_node *new_value_node(ov_runtime *target, size_t bytes,
                                                            ov_value_kind kind) {
    if (bytes < sizeof(ov_value_node)) {
        bytes = sizeof(ov_value_node);
    }
    ov_value_node *node = bytes <= UINT32_MAX ? try_new_value_node(target, bytes, kind) : nullptr;
    if (node == nullptr) [[unlikely]] {
        node = refused_value_node(target, bytes, kind);
    }
    return node;
}

// The value of a new node of `kind`; without a node (refused), the kind alone.
ov_value heap_value(ov_value_kind kind, ov_value_node *node) {
    ov_value value;
    value.kind = kind;
    value.as.node = node != nullptr ? &node->header : nullptr;
    return value;
}

template <typename Node>
Node *node_of(const ov_value *value, ov_value_kind kind) {
    if (value == nullptr || value->kind != kind || value->as.node == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<Node *>(value->as.node);
}

// A code block whose captures were refused: released, the refusal noted, the kind alone.
[[gnu::cold]] ov_value refused_codeblock(ov_value *made) {
    ov_value_release(made);
    ov_runtime_note_memory_refused();
    return heap_value(OV_VALUE_CODEBLOCK, nullptr);
}

ov_value codeblock_common(uint32_t variant, const ov_ast_node *ast, int32_t function_index,
                          uint64_t module_id_high, uint64_t module_id_low,
                          ov_callable_metadata *metadata,
                          const ov_codeblock_capture_source *captures, uint64_t capture_count) {
    if (capture_count != 0 && captures == nullptr) {
        return ov_value_null();
    }
    for (uint64_t i = 0; i < capture_count; ++i) {
        if (captures[i].cell == nullptr) {
            return ov_value_null();
        }
    }
    ov_runtime *runtime = ov_runtime_resolve(nullptr);
    ov_value_node *made =
        ov_runtime_new_value_node(runtime, sizeof(ov_codeblock_node), OV_VALUE_CODEBLOCK);
    ov_value result = heap_value(OV_VALUE_CODEBLOCK, made);
    if (made == nullptr) {
        return result;
    }
    auto *node = reinterpret_cast<ov_codeblock_node *>(made);
    node->variant = variant;
    node->ast = ast;
    node->function_index = function_index;
    node->module_id_high = module_id_high;
    node->module_id_low = module_id_low;
    if (metadata != nullptr) {
        node->metadata = ov_callable_metadata_retain(metadata);
    }
    if (capture_count == 0) {
        return result;
    }
    if (capture_count <= SIZE_MAX / sizeof(ov_codeblock_capture)) {
        node->captures = static_cast<ov_codeblock_capture *>(ov_runtime_callocate(
            runtime, static_cast<size_t>(capture_count), sizeof(ov_codeblock_capture)));
    }
    if (node->captures == nullptr) {
        return refused_codeblock(&result);
    }
    std::memset(node->captures, 0, static_cast<size_t>(capture_count) * sizeof(*node->captures));
    // The count grows with each filled pair, so a release on the failure path below frees
    // exactly what was built.
    for (uint64_t i = 0; i < capture_count; ++i) {
        char *name =
            ov_runtime_strdup(runtime, captures[i].name != nullptr ? captures[i].name : "");
        if (name == nullptr) {
            return refused_codeblock(&result);
        }
        node->captures[i].name = name;
        ov_runtime_cell_retain(captures[i].cell);
        node->captures[i].cell = captures[i].cell;
        node->capture_count = i + 1;
    }
    return result;
}

// Bytes of an object node with `room` property records.
constexpr size_t object_node_bytes(uint32_t room) {
    return sizeof(ov_object_node) + size_t{room} * sizeof(ov_object_property);
}

// A kept node is dead memory: under AddressSanitizer it is poisoned while kept (its link
// included), so that a use after its object died is still reported.
void kept_node_poison(ov_heap_node *node, uint32_t room, bool poisoned) {
#if defined(ZARNO_ADDRESS_SANITIZER)
    if (poisoned) {
        ASAN_POISON_MEMORY_REGION(node, object_node_bytes(room));
    } else {
        ASAN_UNPOISON_MEMORY_REGION(node, object_node_bytes(room));
    }
#else
    (void)node;
    (void)room;
    (void)poisoned;
#endif
}

// Keeps a dead object node's memory (`room` records after the node) for the next object of
// the same room, when its room is one that is kept and the pool is not full. The pool is
// bounded so that a program that once held many objects does not keep their memory for
// objects alone.
bool keep_object_node(ov_runtime *runtime, ov_object_node *node, uint32_t room) {
    if (room >= OV_RUNTIME_OBJECT_ROOMS ||
        runtime->free_object_count >= OV_RUNTIME_OBJECT_POOL_MAX ||
        node->base.header.node_bytes != sizeof(ov_object_node) || runtime->destroying) {
        return false;
    }
    node->base.header.next = runtime->free_objects[room];
    runtime->free_objects[room] = &node->base.header;
    runtime->free_object_count++;
    kept_node_poison(&node->base.header, room, true);
    return true;
}

void free_text_node(ov_runtime *runtime, ov_string_node *node) {
    if (!ov_text_data_inside(node)) {
        ov_runtime_free(runtime, node->data);
    }
    node->data = nullptr;
}

// Whether the data of a text of `length` bytes is representable and fits in the memory room.
inline bool text_fits(uint64_t length) {
    return length < OV_MEMORY_CHARGE_FLOOR - 1 ||
           (length < SIZE_MAX - 1 && ov_memory_room_holds(length + 1));
}

// A new STRING node whose data, room included, follows the node in its own allocation: one
// allocation and one free for the short texts a program makes and drops by the million (words,
// fields, keys), where a node and its data apart cost two of each. The node's size stays that
// of the node alone, as the data apart is not counted either. NULL when the allocator refuses
// (nothing noted). `length` + 1 is at most OV_TEXT_INSIDE_ROOM_LIMIT.
[[gnu::always_inline]] inline ov_string_node *try_new_text_inside(ov_runtime *target,
                                                                  uint64_t length) {
    const uint64_t room = ov_text_chunk_room(length + 1);
    // Node and room fit a slot (OV_TEXT_INSIDE_ROOM_LIMIT), so a pooling runtime goes to its
    // pool at once.
    const size_t bytes = sizeof(ov_string_node) + room;
    void *memory = target->pools_nodes ? ov_node_pool_allocate(&target->node_pool, bytes)
                                       : ov_runtime_allocate_node(target, bytes);
    if (memory == nullptr) {
        return nullptr;
    }
    std::memset(memory, 0, sizeof(ov_string_node));
    auto *node = static_cast<ov_string_node *>(memory);
    ov_heap_node &header = node->base.header;
    header.reference_count = 1;
    header.node_bytes = sizeof(ov_string_node);
    header.node_type = OV_NODE_TYPE_VALUE;
    header.kind = OV_VALUE_STRING;
    ov_runtime_track_leaf(target, &header);
    header.flags |= OV_NODE_TEXT_ROOM;
    node->data = reinterpret_cast<char *>(node + 1);
    return node;
}

// try_new_text_inside with the refusal noted and the node asked for once more (the reserve).
[[gnu::cold, gnu::noinline]] ov_string_node *refused_text_inside(ov_runtime *target,
                                                                 uint64_t length) {
    ov_runtime_note_memory_refused();
    return try_new_text_inside(target, length);
}

// Copies `length` bytes, from sizeof(Word) to twice that, as two overlapping moves of a Word.
template <typename Word>
[[gnu::always_inline]] inline void copy_ends(char *to, const char *from, uint64_t length) {
    Word head;
    Word tail;
    std::memcpy(&head, from, sizeof(Word));
    std::memcpy(&tail, from + length - sizeof(Word), sizeof(Word));
    std::memcpy(to, &head, sizeof(Word));
    std::memcpy(to + length - sizeof(Word), &tail, sizeof(Word));
}

// Copies the `length` bytes of a short text into its room without a call for the lengths of
// words.
[[gnu::always_inline]] inline void copy_short(char *to, const char *from, uint64_t length) {
    if (length > 16) {
        std::memcpy(to, from, static_cast<size_t>(length));
    } else if (length >= 8) {
        copy_ends<uint64_t>(to, from, length);
    } else if (length >= 4) {
        copy_ends<uint32_t>(to, from, length);
    } else if (length != 0) {
        to[0] = from[0];
        to[length / 2] = from[length / 2];
        to[length - 1] = from[length - 1];
    }
}

// A short STRING whose node the allocator refused: the refusal noted, the node asked for once
// more (the reserve); the kind alone when that is refused too.
[[gnu::cold, gnu::noinline]] ov_value refused_short_text(ov_runtime *runtime, const char *bytes,
                                                         uint64_t length) {
    ov_string_node *text = refused_text_inside(runtime, length);
    if (text == nullptr) {
        return heap_value(OV_VALUE_STRING, nullptr);
    }
    std::memcpy(text->data, bytes, static_cast<size_t>(length));
    text->data[length] = '\0';
    text->length = length;
    return heap_value(OV_VALUE_STRING, &text->base);
}

// The constructor behind the text kinds: `kind` is STRING, DATE or DATETIME (any other kind
// gives a STRING). NULL bytes give the empty text.
ov_value string_value_with_kind(const char *bytes, uint64_t length, ov_value_kind kind) {
    if (kind != OV_VALUE_DATE && kind != OV_VALUE_DATETIME) {
        kind = OV_VALUE_STRING;
    }
    if (bytes == nullptr) {
        length = 0;
    }
    // A text that does not fit is refused before its node is made (one compare for the texts
    // below the charge floor).
    if (!text_fits(length)) [[unlikely]] {
        ov_runtime_note_memory_refused();
        return heap_value(kind, nullptr);
    }
    ov_runtime *runtime = ov_runtime_resolve_current();
    if (kind == OV_VALUE_STRING && length < OV_TEXT_INSIDE_ROOM_LIMIT) [[likely]] {
        ov_string_node *text = try_new_text_inside(runtime, length);
        if (text == nullptr) [[unlikely]] {
            text = refused_text_inside(runtime, length);
            if (text == nullptr) {
                return heap_value(kind, nullptr);
            }
        }
        if (length != 0) {
            std::memcpy(text->data, bytes, static_cast<size_t>(length));
        }
        text->data[length] = '\0';
        text->length = length;
        return heap_value(kind, &text->base);
    }
    ov_value_node *made = new_value_node(runtime, sizeof(ov_string_node), kind);
    ov_value result = heap_value(kind, made);
    if (made == nullptr) [[unlikely]] {
        return result;
    }
    auto *node = reinterpret_cast<ov_string_node *>(made);
    if (ov_text_allocate_data(runtime, node, length) == nullptr) [[unlikely]] {
        ov_runtime_note_memory_refused();
        if (ov_text_allocate_data(runtime, node, length) == nullptr) {
            ov_value_release(&result);
            return heap_value(kind, nullptr);
        }
    }
    if (length != 0) {
        std::memcpy(node->data, bytes, static_cast<size_t>(length));
    }
    node->data[length] = '\0';
    node->length = length;
    return result;
}

}  // namespace

bool ov_value_string_make_in(ov_runtime *runtime, uint64_t length, ov_value *out,
                             char **bytes_out) {
    if (out == nullptr || !text_fits(length)) {
        return false;
    }
    ov_runtime *target = ov_runtime_resolve(runtime);
    if (length < OV_TEXT_INSIDE_ROOM_LIMIT) {
        ov_string_node *text = try_new_text_inside(target, length);
        if (text == nullptr) {
            return false;
        }
        text->data[length] = '\0';
        text->length = length;
        *out = heap_value(OV_VALUE_STRING, &text->base);
        *bytes_out = text->data;
        return true;
    }
    ov_value_node *made = try_new_value_node(target, sizeof(ov_string_node), OV_VALUE_STRING);
    if (made == nullptr) {
        return false;
    }
    ov_value result = heap_value(OV_VALUE_STRING, made);
    auto *node = reinterpret_cast<ov_string_node *>(made);
    if (ov_text_allocate_data(target, node, length) == nullptr) {
        ov_value_release(&result);
        return false;
    }
    node->data[length] = '\0';
    node->length = length;
    *out = result;
    *bytes_out = node->data;
    return true;
}


const char *ov_value_kind_name(uint32_t kind) {
    return kind <= OV_VALUE_KIND_LAST ? kKindNames[kind] : "<INVALID>";
}

ov_value_node *ov_runtime_new_value_node(ov_runtime *runtime, size_t bytes, ov_value_kind kind) {
    return new_value_node(ov_runtime_resolve(runtime), bytes, kind);
}

ov_value_node *ov_runtime_try_new_value_node(ov_runtime *runtime, size_t bytes,
                                             ov_value_kind kind) {
    if (bytes < sizeof(ov_value_node)) {
        bytes = sizeof(ov_value_node);
    }
    return bytes <= UINT32_MAX ? try_new_value_node(ov_runtime_resolve(runtime), bytes, kind)
                               : nullptr;
}

// ---------------------------------------------------------------------------
// Constructors.

ov_value ov_value_null(void) {
    ov_value value;
    value.kind = OV_VALUE_NULL;
    value.as.word = 0;
    return value;
}

ov_value ov_value_logical(uint32_t truth) {
    ov_value value;
    value.kind = OV_VALUE_LOGICAL;
    value.as.logical = truth;
    return value;
}

ov_value ov_value_integer(int64_t integer) {
    ov_value value;
    value.kind = OV_VALUE_INTEGER;
    value.as.integer = integer;
    return value;
}

ov_value ov_value_number(double number) {
    ov_value value;
    value.kind = OV_VALUE_NUMBER;
    value.as.number = number;
    return value;
}

ov_value ov_value_string_n(const char *bytes, uint64_t length) {
    // The words, fields and keys a program makes by the million: one slot, the runtime resolved
    // once, nothing asked that a short text cannot need (it fits the room; it is a STRING).
    if (bytes != nullptr && length < OV_TEXT_INSIDE_ROOM_LIMIT) [[likely]] {
        ov_runtime *runtime = ov_runtime_resolve_current();
        ov_string_node *text = try_new_text_inside(runtime, length);
        if (text == nullptr) [[unlikely]] {
            return refused_short_text(runtime, bytes, length);
        }
        copy_short(text->data, bytes, length);
        text->data[length] = '\0';
        text->length = length;
        return heap_value(OV_VALUE_STRING, &text->base);
    }
    return string_value_with_kind(bytes, length, OV_VALUE_STRING);
}

ov_value ov_value_string(const char *text) {
    return string_value_with_kind(text, text != nullptr ? std::strlen(text) : 0, OV_VALUE_STRING);
}

ov_value ov_value_date(const char *text) {
    return string_value_with_kind(text, text != nullptr ? std::strlen(text) : 0, OV_VALUE_DATE);
}

ov_value ov_value_datetime(const char *text) {
    return string_value_with_kind(text, text != nullptr ? std::strlen(text) : 0, OV_VALUE_DATETIME);
}

ov_value ov_value_array(void) {
    return heap_value(OV_VALUE_ARRAY, new_value_node(ov_runtime_resolve(nullptr),
                                                     sizeof(ov_array_node), OV_VALUE_ARRAY));
}

ov_value ov_value_map(void) {
    return heap_value(OV_VALUE_MAP, new_value_node(ov_runtime_resolve(nullptr),
                                                   sizeof(ov_map_node), OV_VALUE_MAP));
}

namespace {

bool empty_container_in(ov_runtime *runtime, size_t bytes, ov_value_kind kind, ov_value *out) {
    ov_value_node *node = try_new_value_node(ov_runtime_resolve(runtime), bytes, kind);
    if (node == nullptr) {
        return false;
    }
    *out = heap_value(kind, node);
    return true;
}

}  // namespace

bool ov_value_array_in(ov_runtime *runtime, ov_value *out) {
    return empty_container_in(runtime, sizeof(ov_array_node), OV_VALUE_ARRAY, out);
}

bool ov_value_map_in(ov_runtime *runtime, ov_value *out) {
    return empty_container_in(runtime, sizeof(ov_map_node), OV_VALUE_MAP, out);
}

namespace {

// The origin an object of `metadata` made by (module_id_high, module_id_low) has, and whether
// it must hold it itself (ov_object_node_origin): the metadata's when they agree, which the
// objects the virtual machine makes find at once.
[[gnu::always_inline]] inline const ov_object_origin *object_origin_for(
    ov_runtime *runtime, const ov_class_metadata *metadata, uint64_t module_id_high,
    uint64_t module_id_low, bool *own) {
    if (metadata != nullptr) {
        const ov_object_origin *shared = metadata->origin;
        if (shared != nullptr ? shared->module_id_high == module_id_high &&
                                    shared->module_id_low == module_id_low &&
                                    shared->class_name == nullptr
                              : module_id_high == 0 && module_id_low == 0) {
            *own = false;
            return shared;
        }
    }
    *own = true;
    return ov_runtime_object_origin(runtime, module_id_high, module_id_low);
}

// An object node the allocator refused: noted, and asked for once more (see refused_value_node).
[[gnu::cold, gnu::noinline]] ov_object_node *refused_object_node(ov_runtime *runtime,
                                                                 size_t bytes) {
    ov_runtime_note_memory_refused();
    return static_cast<ov_object_node *>(ov_runtime_allocate_node(runtime, bytes));
}

// The node of ov_value_object_with_room, no property defined yet (NULL when refused): the kept memory of a dead
// object of the same room, else a new allocation. Every field is written once (no clearing
// first); tracking sets the owner, id, flags, list links and collector count.
[[gnu::always_inline]] inline ov_object_node *new_object_node(ov_runtime *runtime,
                                                              ov_class_metadata *metadata,
                                                              uint64_t module_id_high,
                                                              uint64_t module_id_low,
                                                              uint32_t property_room) {
    constexpr size_t node_bytes = sizeof(ov_object_node);
    static_assert(node_bytes % alignof(ov_object_property) == 0,
                  "the property room must start aligned right after the node");
    static_assert((SIZE_MAX - node_bytes - sizeof(void *)) / sizeof(ov_object_property) >=
                      UINT32_MAX,
                  "every room is representable");
    bool own = false;
    const ov_object_origin *origin =
        object_origin_for(runtime, metadata, module_id_high, module_id_low, &own);
    // An origin of its own comes first after the node, then the room.
    const size_t own_bytes = own ? sizeof(const ov_object_origin *) : 0;
    ov_object_node *node = nullptr;
    if (!own && property_room < OV_RUNTIME_OBJECT_ROOMS &&
        runtime->free_objects[property_room] != nullptr) {
        ov_heap_node *kept = runtime->free_objects[property_room];
        kept_node_poison(kept, property_room, false);
        runtime->free_objects[property_room] = kept->next;
        runtime->free_object_count--;
        node = reinterpret_cast<ov_object_node *>(kept);
    } else {
        const size_t bytes = object_node_bytes(property_room) + own_bytes;
        node = static_cast<ov_object_node *>(ov_runtime_allocate_node(runtime, bytes));
        if (node == nullptr) [[unlikely]] {
            node = refused_object_node(runtime, bytes);
            if (node == nullptr) {
                return nullptr;
            }
        }
    }
    node->base.header.reference_count = 1;
    node->base.header.node_bytes = static_cast<uint32_t>(node_bytes + own_bytes);
    node->base.header.node_type = OV_NODE_TYPE_VALUE;
    node->base.header.kind = OV_VALUE_OBJECT;
    node->base.header.kind_word = property_room;
    if (metadata != nullptr) {
        metadata->reference_count++;  // ov_class_metadata_retain
    }
    node->metadata = metadata;
    node->properties = property_room != 0
                           ? reinterpret_cast<ov_object_property *>(
                                 reinterpret_cast<unsigned char *>(node + 1) + own_bytes)
                           : nullptr;
    node->property_count = 0;
    node->layout_count = 0;
    ov_runtime_track_walked_value(runtime, &node->base.header);
    // After tracking, which gives the node its first flags.
    if (property_room != 0) {
        node->base.header.flags |= OV_NODE_RECORDS_IN_ROOM;
    }
    if (own) [[unlikely]] {
        node->base.header.flags |= OV_NODE_OWN_ORIGIN;
        *reinterpret_cast<const ov_object_origin **>(node + 1) = origin;
    }
    return node;
}

ov_value object_value(ov_object_node *node) {
    return heap_value(OV_VALUE_OBJECT, reinterpret_cast<ov_value_node *>(node));
}

}  // namespace

ov_value ov_value_object_vm(ov_class_metadata *metadata, uint64_t module_id_high,
                            uint64_t module_id_low) {
    // The class name is lent by the metadata the object retains: no copy per object.
    return object_value(
        new_object_node(ov_runtime_resolve(nullptr), metadata, module_id_high, module_id_low, 0));
}

ov_value ov_value_object(ov_class_metadata *metadata) {
    return ov_value_object_vm(metadata, 0, 0);
}

ov_value ov_value_object_with_room(ov_runtime *runtime, ov_class_metadata *metadata,
                                   uint64_t module_id_high, uint64_t module_id_low,
                                   uint32_t property_room) {
    return object_value(
        new_object_node(runtime, metadata, module_id_high, module_id_low, property_room));
}

ov_value ov_value_object_with_layout(ov_runtime *runtime, ov_class_metadata *metadata,
                                     uint64_t module_id_high, uint64_t module_id_low,
                                     uint32_t count) {
    ov_object_node *node = new_object_node(runtime, metadata, module_id_high, module_id_low, count);
    if (node == nullptr) [[unlikely]] {
        return object_value(nullptr);
    }
    for (uint32_t i = 0; i < count; ++i) {
        node->properties[i].value.kind = OV_VALUE_NULL;
        node->properties[i].value.as.word = 0;
    }
    node->property_count = count;
    node->layout_count = count;
    return object_value(node);
}

ov_value ov_value_codeblock(const ov_ast_node *ast, ov_callable_metadata *metadata,
                            const ov_codeblock_capture_source *captures, uint64_t capture_count) {
    return codeblock_common(OV_CODEBLOCK_AST, ast, -1, 0, 0, metadata, captures, capture_count);
}

ov_value ov_value_codeblock_ir(int32_t function_index, ov_callable_metadata *metadata,
                               const ov_codeblock_capture_source *captures,
                               uint64_t capture_count) {
    return codeblock_common(OV_CODEBLOCK_IR, nullptr, function_index, 0, 0, metadata, captures,
                            capture_count);
}

ov_value ov_value_codeblock_vm(uint64_t module_id_high, uint64_t module_id_low,
                               int32_t function_index, ov_callable_metadata *metadata,
                               const ov_codeblock_capture_source *captures,
                               uint64_t capture_count) {
    return codeblock_common(OV_CODEBLOCK_VM, nullptr, function_index, module_id_high, module_id_low,
                            metadata, captures, capture_count);
}

ov_value ov_value_object_allocate_internal(uint64_t node_bytes, uint32_t kind) {
    const auto value_kind = static_cast<ov_value_kind>(kind);
    if (node_bytes > UINT32_MAX) {
        ov_runtime_note_memory_refused();
        return heap_value(value_kind, nullptr);
    }
    return heap_value(value_kind, ov_runtime_new_value_node(
                                      nullptr, static_cast<size_t>(node_bytes), value_kind));
}

// ---------------------------------------------------------------------------
// Cells.

namespace {

// A cell the room refused. Cells are the machinery of calls and closures, whose depth is
// bounded, not values a program piles up: one is taken from the margin without failing the
// operation (as a refusal noted would), and the reserve given back for it if need be. When
// even that is refused no program code can run any more.
[[gnu::cold, gnu::noinline]] ov_runtime_cell *refused_cell(ov_runtime *runtime, ov_value *value) {
    const bool noted = ov_runtime_thread_refused;
    ov_runtime_thread_refused = true;
    void *memory = ov_runtime_allocate_node(runtime, sizeof(ov_runtime_cell));
    ov_runtime_thread_refused = noted;
    if (memory == nullptr) {
        ov_value_release(value);
        ov_runtime_fatal("out of memory allocating runtime cell");
    }
    return static_cast<ov_runtime_cell *>(memory);
}

// ov_value_release for an element of a dying container: a text or DECIMAL that it alone held
// (the words of a dropped list of matches) goes straight to its destruction, which is what the
// release would come to, without the way through the general one.
[[gnu::always_inline]] inline void release_item(ov_value *slot) {
    const ov_value value = *slot;
    if (ov_value_kind_is_heap(value.kind) && value.as.node != nullptr) {
        ov_heap_node *item = value.as.node;
        if (item->reference_count == 1 &&
            (item->flags & (OV_NODE_LEAF | OV_NODE_WEAK | OV_NODE_COLLECTING)) == OV_NODE_LEAF) {
            slot->kind = OV_VALUE_NULL;
            slot->as.word = 0;
            item->reference_count = 0;
            ov_value_leaf_destroy(item);
            return;
        }
    }
    ov_value_release(slot);
}

}  // namespace

ov_runtime_cell *ov_runtime_cell_new(uint32_t declared_type, ov_value value) {
    ov_runtime *runtime = ov_value_kind_is_heap(value.kind) && value.as.node != nullptr
                              ? value.as.node->runtime
                              : ov_runtime_resolve(nullptr);
    auto *cell =
        static_cast<ov_runtime_cell *>(ov_runtime_allocate_node(runtime, sizeof(ov_runtime_cell)));
    if (cell == nullptr) [[unlikely]] {
        cell = refused_cell(runtime, &value);
    }
    std::memset(static_cast<void *>(cell), 0, sizeof(*cell));
    cell->header.reference_count = 1;
    cell->header.node_bytes = sizeof(ov_runtime_cell);
    cell->header.node_type = OV_NODE_TYPE_CELL;
    cell->value = value;
    cell->declared_type = declared_type;
    ov_runtime_track_node(runtime, &cell->header);
    return cell;
}

void ov_runtime_cell_retain(ov_runtime_cell *cell) {
    if (cell != nullptr && (cell->header.flags & OV_NODE_COLLECTING) == 0) {
        cell->header.reference_count++;
    }
}

void ov_runtime_cell_drop(ov_runtime_cell *cell) {
    if (cell == nullptr || (cell->header.flags & OV_NODE_COLLECTING) != 0) {
        return;
    }
    if (cell->header.reference_count > 1) {
        cell->header.reference_count--;
        if ((cell->header.flags & OV_NODE_NOT_CANDIDATE) == 0) {
            ov_runtime_buffer_candidate(&cell->header);
        }
        return;
    }
    cell->header.reference_count = 0;
    ov_value_node_destroy_unreferenced(&cell->header);
}

void ov_runtime_cell_release(ov_runtime_cell *cell) {
    ov_runtime_cell_drop(cell);
}

// ---------------------------------------------------------------------------
// Destruction (object_destroy).

void ov_value_node_destroy(ov_value_node *node, bool already_untracked) {
    ov_runtime *runtime = node->header.runtime;
    if (!already_untracked) {
        if ((node->header.flags & OV_NODE_WEAK) != 0) {
            ov_runtime_invalidate_weak_references(&node->header);
        }
        if ((node->header.flags & OV_NODE_LEAF) != 0) {
            ov_runtime_untrack_leaf(&node->header);
        } else {
            ov_runtime_untrack_value(&node->header);
        }
    }
    switch (node->header.kind) {
        case OV_VALUE_STRING:
        case OV_VALUE_DATE:
        case OV_VALUE_DATETIME:
            free_text_node(runtime, reinterpret_cast<ov_string_node *>(node));
            break;
        case OV_VALUE_DECIMAL:
            std::free(reinterpret_cast<ov_decimal_node *>(node)->digits);
            break;
        case OV_VALUE_ARRAY: {
            auto *array = reinterpret_cast<ov_array_node *>(node);
            for (uint64_t i = 0; i < array->count; ++i) {
                release_item(&array->items[i]);
            }
            // Items of a node slot's size came from the slots (runtime/array.cpp): they go
            // back without asking the address map whose they are.
            if (array->items != nullptr) {
                ov_runtime_free_node(runtime, array->items,
                                     static_cast<size_t>(array->capacity) * sizeof(ov_value));
            }
            break;
        }
        case OV_VALUE_MAP: {
            auto *map = reinterpret_cast<ov_map_node *>(node);
            for (uint64_t i = 0; i < map->count; ++i) {
                ov_value_release(&map->entries[i].key);
                ov_value_release(&map->entries[i].value);
            }
            ov_runtime_free(runtime, map->entries);
            ov_map_index_free(runtime, map);
            break;
        }
        case OV_VALUE_CODEBLOCK: {
            auto *block = reinterpret_cast<ov_codeblock_node *>(node);
            for (uint64_t i = 0; i < block->capture_count; ++i) {
                ov_runtime_free(runtime, block->captures[i].name);
                ov_runtime_cell_drop(block->captures[i].cell);
            }
            ov_runtime_free(runtime, block->captures);
            if (block->metadata != nullptr) {
                ov_callable_metadata_release(block->metadata);
            }
            break;
        }
        case OV_VALUE_OBJECT: {
            auto *object = reinterpret_cast<ov_object_node *>(node);
            const uint32_t room = ov_object_node_room(object);
            if (object->property_count > object->layout_count) {
                ov_object_node_free_contents(runtime, object);
            } else {
                ov_object_node_release_values(runtime, object);
            }
            if (keep_object_node(runtime, object, room)) {
                return;
            }
            // node_bytes has the origin of its own, not the room.
            ov_runtime_free_node(runtime, node,
                                 node->header.node_bytes + size_t{room} * sizeof(ov_object_property));
            return;
        }
        case OV_VALUE_NATIVE_RESOURCE: {
            auto *resource = reinterpret_cast<ov_native_resource_node *>(node);
            ov_native_resource_finish(resource);
            ov_runtime_free(runtime, resource->type_name);
            ov_runtime_note_native_resource(runtime, -1);
            break;
        }
        case OV_VALUE_ERROR: {
            auto *error = reinterpret_cast<ov_error_node *>(node);
            ov_runtime_free(runtime, error->message);
            ov_runtime_free(runtime, const_cast<char *>(error->location.source_name));
            for (uint64_t i = 0; i < error->frame_count; ++i) {
                ov_runtime_free(runtime, error->frames[i].routine);
                ov_runtime_free(runtime, const_cast<char *>(error->frames[i].location.source_name));
            }
            ov_runtime_free(runtime, error->frames);
            break;
        }
        default:
            break;
    }
    ov_runtime_free_node(runtime, node, node->header.node_bytes);
}

void ov_value_leaf_destroy(ov_heap_node *node) {
    if (node->kind == OV_VALUE_DECIMAL) {
        ov_value_node_destroy(reinterpret_cast<ov_value_node *>(node), false);
        return;
    }
    ov_runtime *runtime = node->runtime;
    ov_runtime_untrack_leaf(node);
    free_text_node(runtime, reinterpret_cast<ov_string_node *>(node));
    ov_runtime_free_node(runtime, node, node->node_bytes);
}

void ov_runtime_free_object_pool(ov_runtime *runtime) {
    for (uint32_t room = 0; room < OV_RUNTIME_OBJECT_ROOMS; ++room) {
        ov_heap_node *&head = runtime->free_objects[room];
        while (head != nullptr) {
            kept_node_poison(head, room, false);
            ov_heap_node *next = head->next;
            ov_runtime_free(runtime, head);
            head = next;
        }
    }
    runtime->free_object_count = 0;
}

// ---------------------------------------------------------------------------
// Accessors.

ov_runtime *ov_value_runtime(const ov_value *value) {
    if (value == nullptr || !ov_value_kind_is_heap(value->kind) || value->as.node == nullptr) {
        return nullptr;
    }
    return value->as.node->runtime;
}

uint64_t ov_value_object_id(const ov_value *value) {
    if (value == nullptr || !ov_value_kind_is_heap(value->kind) || value->as.node == nullptr) {
        return 0;
    }
    return value->as.node->object_id;
}

const char *ov_value_string_data(const ov_value *value) {
    if (value == nullptr || value->as.node == nullptr ||
        (value->kind != OV_VALUE_STRING && value->kind != OV_VALUE_DATE &&
         value->kind != OV_VALUE_DATETIME)) {
        return nullptr;
    }
    return reinterpret_cast<const ov_string_node *>(value->as.node)->data;
}

uint64_t ov_value_string_length(const ov_value *value) {
    if (value == nullptr || value->as.node == nullptr ||
        (value->kind != OV_VALUE_STRING && value->kind != OV_VALUE_DATE &&
         value->kind != OV_VALUE_DATETIME)) {
        return 0;
    }
    return reinterpret_cast<const ov_string_node *>(value->as.node)->length;
}

ov_codeblock_node *ov_value_as_codeblock(const ov_value *value) {
    return node_of<ov_codeblock_node>(value, OV_VALUE_CODEBLOCK);
}

ov_object_node *ov_value_as_object(const ov_value *value) {
    return node_of<ov_object_node>(value, OV_VALUE_OBJECT);
}

ov_native_resource_node *ov_value_as_native_resource(const ov_value *value) {
    return node_of<ov_native_resource_node>(value, OV_VALUE_NATIVE_RESOURCE);
}

ov_error_node *ov_value_as_error(const ov_value *value) {
    return node_of<ov_error_node>(value, OV_VALUE_ERROR);
}
