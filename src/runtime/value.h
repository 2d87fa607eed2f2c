// Values and heap nodes: the record every datum of the language travels in, the layouts of
// the heap nodes behind the ten reference-counted kinds, and the operations on them.
//
// Ownership (binding everywhere):
// - A constructor returns a value holding one reference; ov_value_copy adds one and returns
//   the same value; ov_value_release drops the slot's reference and sets the slot to NULL.
// - Array, map and object setters take over the reference they are given, also when they
//   fail. Accessors lend: the pointer stays valid while the container holds the value and
//   does not change.
// - A heap value never enters a container, handle or cell of another runtime.
// - Texts inside nodes live in the node's runtime allocator and die with the node;
//   ov_value_to_string alone returns system-heap memory (free with ov_value_string_free).
//
// Out of memory: constructors never report failure. When the runtime allocator refuses they
// print a line beginning "fatal: " and end the process with status 2.
//
// Node layouts are read directly by the virtual machine, the task transfer and the modules;
// they change only together with those readers. Fields a reader must not write are marked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "runtime/diag.h"
#include "runtime/metadata.h"
#include "runtime/runtime.h"

struct ov_ast_node;
struct ov_class_metadata;
struct ov_callable_metadata;
struct ov_native_module;
struct ov_weak_reference;

// ---------------------------------------------------------------------------
// Kinds. 0 to 3 are inline; 4 to 13 carry a pointer to a heap node of one runtime.

enum ov_value_kind : uint32_t {
    OV_VALUE_NULL = 0,
    OV_VALUE_LOGICAL = 1,
    OV_VALUE_INTEGER = 2,
    OV_VALUE_NUMBER = 3,
    OV_VALUE_DECIMAL = 4,
    OV_VALUE_STRING = 5,
    OV_VALUE_DATE = 6,
    OV_VALUE_DATETIME = 7,
    OV_VALUE_ARRAY = 8,
    OV_VALUE_MAP = 9,
    OV_VALUE_CODEBLOCK = 10,
    OV_VALUE_OBJECT = 11,
    OV_VALUE_NATIVE_RESOURCE = 12,
    OV_VALUE_ERROR = 13,
};

inline constexpr uint32_t OV_VALUE_KIND_LAST = OV_VALUE_ERROR;

// "NULL" ... "ERROR"; "<INVALID>" above 13.
const char *ov_value_kind_name(uint32_t kind);

// A kind and one 8-byte payload word, passed by value (16 bytes).
struct ov_value {
    ov_value_kind kind;
    union {
        uint64_t logical;  // the truth word as given; compared by its low byte
        int64_t integer;
        double number;
        ov_heap_node *node;  // heap kinds; may be NULL (every operation tolerates that)
        uint64_t word;       // the raw payload
    } as;
};

inline bool ov_value_kind_is_heap(uint32_t kind) {
    return kind - OV_VALUE_DECIMAL <= OV_VALUE_ERROR - OV_VALUE_DECIMAL;
}

// NULL, LOGICAL, the numbers, STRING, DATE and DATETIME: the kinds that stand for one value of
// their own, written as one text (a query parameter, a label) and holding no other value.
inline bool ov_value_kind_is_scalar(uint32_t kind) {
    static_assert(OV_VALUE_NULL == 0 && OV_VALUE_DATETIME == 7 && OV_VALUE_ARRAY == 8);
    return kind <= OV_VALUE_DATETIME;
}

// ---------------------------------------------------------------------------
// The header every heap value and every cell begins with.

enum ov_heap_node_flags : uint32_t {
    OV_NODE_MARKED = 1,      // reachable in the current collection
    OV_NODE_COLLECTING = 2,  // garbage being destroyed by the collector; refcount unused
    OV_NODE_UNTRACKED = 4,   // already unlinked from the tracked list
    // Private to node tracking and the collector (runtime/tracking.cpp, collector.cpp):
    OV_NODE_BUFFERED = 8,   // on the runtime's candidate buffer; collector_count is its place
    OV_NODE_LEAF = 16,      // a text or DECIMAL: on no tracked list, never walked
    OV_NODE_NO_EDGES = 32,  // holds no reference (leaves, NATIVE_RESOURCE, ERROR)
    OV_NODE_SCANNED = 64,   // in the subgraph the current collection examines
    // A STRING whose data was allocated with room to grow in place (runtime/text_growth.cpp):
    // ov_text_room(length + 1) bytes, not length + 1.
    OV_NODE_TEXT_ROOM = 128,
    // A node that can hold references, tracked since the last collection began: a candidate of
    // the next one by its id already, so its releases need not buffer it (cleared when a
    // collection takes it in).
    OV_NODE_FRESH = 256,
    // An ARRAY or MAP that a share reads in place (runtime/container_share.h): it copies before
    // it changes.
    OV_NODE_SHARED = 512,
    // A value node with weak references: their list's head is on its runtime's weak table
    // (runtime/handle.cpp), not in the node.
    OV_NODE_WEAK = 1024,
    // Private to objects (runtime/object.cpp): the property records are in the node's own
    // room; the room has been given up (its size kept at its start); the object's origin is
    // its own (the word right after the node), not its metadata's.
    OV_NODE_RECORDS_IN_ROOM = 2048,
    OV_NODE_ROOM_GIVEN_UP = 4096,
    OV_NODE_OWN_ORIGIN = 8192,
    // A STRING with room whose data has moved to grow by an append: a text that grows once
    // grows again, so its room is rounded more coarsely (ov_text_wide_room) and each move gives
    // it a third to a half more, not an eighth.
    OV_NODE_TEXT_WIDE = 16384,
};

// A release that leaves a node alive buffers it as a possible root of a garbage cycle unless
// one of these is set (already buffered, cannot hold references, no longer tracked, or new).
inline constexpr uint32_t OV_NODE_NOT_CANDIDATE =
    OV_NODE_UNTRACKED | OV_NODE_BUFFERED | OV_NODE_NO_EDGES | OV_NODE_FRESH;

enum ov_heap_node_type : uint32_t {
    OV_NODE_TYPE_VALUE = 1,
    OV_NODE_TYPE_CELL = 2,
};

// Packed to 56 bytes: a million-node structure pays for every word here, so the narrow fields
// share the last two words. A node's size is that of its fixed layout (never its texts or
// items), so 32 bits hold it; the flags fit 16 bits; the value kind, which only value nodes
// use, rides in the same word instead of a padded word of the value node. The collector count
// takes 32 bits: a count of internal references that wrapped could only make a node look held
// from outside (it then survives), and the candidate buffer never holds more places
// (runtime/tracking.cpp). That leaves a word the node's kind uses for a field of its own.
struct ov_heap_node {
    ov_runtime *runtime;     // owner; set by ov_runtime_track_node
    ov_heap_node *previous;  // toward the list head (newer nodes)
    ov_heap_node *next;      // toward older nodes
    uint64_t reference_count;
    uint64_t object_id;  // process-unique, from 1
    // Internal references during a collection; the node's place on the candidate buffer while
    // it is flagged buffered; 0 otherwise.
    uint32_t collector_count;
    uint32_t node_bytes;  // size of the node's own allocation
    uint16_t flags;       // ov_heap_node_flags
    uint8_t node_type;    // ov_heap_node_type
    uint8_t kind;         // ov_value_kind of a value node; 0 in a cell
    uint32_t kind_word;   // the kind's own: an OBJECT's property capacity; 0 otherwise
};

static_assert(sizeof(ov_heap_node) == 56, "the node header is packed into seven words");
static_assert(OV_VALUE_KIND_LAST <= UINT8_MAX, "a value kind fits the header's kind byte");

// A value node is its header; its kind is the header's `kind`. Its weak references, when it has
// any (flag OV_NODE_WEAK), are listed on its runtime's weak table.
struct ov_value_node {
    ov_heap_node header;
};

// STRING, DATE, DATETIME. `data` is a runtime-allocated copy followed by a NUL; the bytes may
// contain NUL. DATE and DATETIME texts are not validated.
//
// `hash` caches the key hash of the MAP index (runtime/map_index.cpp) so that a text used as a
// key again and again is hashed once: OV_TEXT_HASH_KNOWN | the 32-bit hash once a lookup has
// computed it, 0 before. Whoever changes the bytes of a node (a text grown in place) sets it to
// 0; a node built by hand starts from zeroed memory. The field costs no memory with the system
// allocator: the node was 80 bytes in a 96-byte chunk, and is 88 in the same chunk.
struct ov_string_node {
    ov_value_node base;
    char *data;
    uint64_t length;  // bytes, without the NUL
    uint64_t hash;    // private to the map index; 0 when not known
};

inline constexpr uint64_t OV_TEXT_HASH_KNOWN = uint64_t{1} << 32;

// DECIMAL: (-1)^sign x digits x 10^-scale. `digits` (NUL-terminated ASCII digits, most
// significant first) is system-heap memory freed with the node.
struct ov_decimal_node {
    ov_value_node base;
    uint8_t sign;  // 0 non-negative, 1 negative
    char *digits;
    uint64_t digit_count;
    uint64_t scale;
};

// ARRAY. No storage until the first insertion.
struct ov_array_node {
    ov_value_node base;
    ov_value *items;
    uint64_t count;
    uint64_t capacity;
};

struct ov_map_entry {
    ov_value key;
    ov_value value;
};

struct ov_map_index;

// MAP: entries in insertion order, each key at most once. Read the entries through
// ov_map_entry_item; only the map operations write them, because `index` (a hash index the map
// keeps once it grows) must stay in step with them, and a FOR EACH loop reading the entries in
// place must get its copy first (runtime/container_share.h).
struct ov_map_node {
    ov_value_node base;
    ov_map_entry *entries;
    uint64_t count;
    uint64_t capacity;
    ov_map_index *index;  // private to the map operations; NULL while the map is small
};

// A runtime cell: closure captures and persistent globals of the virtual machine. No kind
// word and no weak references.
struct ov_runtime_cell {
    ov_heap_node header;
    ov_value value;          // one reference held
    uint32_t declared_type;  // ov_type_kind given by the virtual machine
};

// A capture as code blocks hold it: the name is a runtime copy, the cell holds one reference.
struct ov_codeblock_capture {
    char *name;
    ov_runtime_cell *cell;
};

enum ov_codeblock_variant : uint32_t {
    OV_CODEBLOCK_AST = 0,
    OV_CODEBLOCK_IR = 1,
    OV_CODEBLOCK_VM = 2,
};

// CODEBLOCK. A VM code block names its module by the two 64-bit halves of the module id
// (never a pointer: the value can outlive the run or session that made it); (0, 0) is none.
struct ov_codeblock_node {
    ov_value_node base;
    uint32_t variant;                // ov_codeblock_variant
    const ov_ast_node *ast;          // variant 0 only; borrowed
    int32_t function_index;          // -1 for variant 0
    uint64_t module_id_high;         // variant 2
    uint64_t module_id_low;          // variant 2
    ov_callable_metadata *metadata;  // retained; may be NULL
    ov_codeblock_capture *captures;
    uint64_t capture_count;
};

// A slot of an object: its value alone. The virtual machine replaces `value` in place through
// the record ov_object_find_property returns. Name and type name are not in the record (read
// them with ov_object_property_name / ov_object_property_type_name): for the properties of the
// class layout (ov_object_node::layout_count) they are the class metadata's, shared by every
// object of the class; a property defined by name after those owns runtime copies, kept in a
// name record beside its slot.
struct ov_object_property {
    ov_value value;  // one reference held
};

// Name and declared type name (NULL when undeclared) of a property defined by name, as spelled
// when it was defined.
struct ov_object_name_record {
    const char *name;
    const char *type_name;
};

// Where an OBJECT comes from: the id of the module that created it and, for an object without
// class metadata, its class name (NULL: "Object"). Few per process (a module has one, a
// re-created object of another runtime one per class name), so each is interned once and kept
// for the life of the process (ov_object_origin_intern), and objects point to it instead of
// carrying its three words each.
struct ov_object_origin {
    uint64_t module_id_high;
    uint64_t module_id_low;
    const char *class_name;
};

// The interned origin of (high, low, class_name) (class_name copied; NULL for none); NULL for
// (0, 0, NULL), which objects hold as no origin. Any thread may ask.
const ov_object_origin *ov_object_origin_intern(uint64_t module_id_high, uint64_t module_id_low,
                                                const char *class_name);

// OBJECT. A million objects of two properties pay for every word here (the node is 80 bytes
// and two records 32), so what objects of a class share is not repeated in each.
//
// The origin (the module that created the object, and the class name of an object without
// metadata; ov_object_node_origin) is its metadata's when the two agree, as they do for every
// object the virtual machine makes (it makes a class's metadata for its module). Otherwise,
// and for every object without metadata, the object has an origin of its own in the word right
// after the node (flag OV_NODE_OWN_ORIGIN), and no room.
//
// Names are shared, not copied per object: the class name is the metadata's own (the object
// retains the metadata, so the text lives as long as the object), and the first `layout_count`
// properties are exactly the metadata's instance layout entries 0 .. layout_count - 1, in
// order, whose texts the metadata holds. Only properties defined by name after those (objects
// without metadata, properties added at run time) own copies, freed with the object.
struct ov_object_node {
    // base.header.kind_word: the property capacity (records `properties` has room for).
    ov_value_node base;
    ov_class_metadata *metadata;  // retained; may be NULL
    // Records [0, property_count) of the capacity. An object built with room for its class's
    // properties (ov_value_object_with_room) has that many records of room in its own
    // allocation, right after the node, and `properties` points there (flag
    // OV_NODE_RECORDS_IN_ROOM) until growth moves the records to an array of their own (the
    // room stays, unused, its size kept in its first word: flag OV_NODE_ROOM_GIVEN_UP). Once a
    // property is defined by name the records are in an array of their own, followed in the
    // same allocation by capacity name records (entry i names record i; entries below
    // layout_count are unused).
    ov_object_property *properties;
    uint32_t property_count;
    uint32_t layout_count;  // leading properties whose texts the metadata lends
};

static_assert(sizeof(ov_object_node) == 80, "an object node is ten words");

// The records an object's `properties` has room for.
inline uint32_t ov_object_capacity(const ov_object_node *object) {
    return object->base.header.kind_word;
}

// The origin of an object (lent; interned): its own, else its metadata's; NULL for none.
inline const ov_object_origin *ov_object_node_origin(const ov_object_node *object) {
    if ((object->base.header.flags & OV_NODE_OWN_ORIGIN) != 0) [[unlikely]] {
        return *reinterpret_cast<const ov_object_origin *const *>(object + 1);
    }
    return object->metadata != nullptr ? object->metadata->origin : nullptr;
}

// The id of the module that created an object, (0, 0) none.
inline uint64_t ov_object_module_id_high(const ov_object_node *object) {
    const ov_object_origin *origin = ov_object_node_origin(object);
    return origin != nullptr ? origin->module_id_high : 0;
}
inline uint64_t ov_object_module_id_low(const ov_object_node *object) {
    const ov_object_origin *origin = ov_object_node_origin(object);
    return origin != nullptr ? origin->module_id_low : 0;
}
// Gives an object with an origin of its own (every object without metadata) `origin`
// (interned, or NULL); false, nothing changed, for any other object.
bool ov_object_node_set_origin(ov_object_node *object, const ov_object_origin *origin);
// An object's class name: its metadata's, else its origin's, else "Object" (lent).
const char *ov_object_node_class_name(const ov_object_node *object);

typedef void (*ov_native_resource_finalizer)(void *payload, void *context);

// NATIVE_RESOURCE (behaviour in runtime/native_resource.h).
struct ov_native_resource_node {
    ov_value_node base;
    char *type_name;  // runtime copy; readable after close
    void *payload;    // NULL once closed
    ov_native_resource_finalizer finalizer;
    void *finalizer_context;
    uint32_t affinity;        // ov_native_resource_affinity
    uint64_t creator_thread;  // ov_platform_current_thread_id at creation
    ov_native_module *owner;  // the native module whose call created it, or NULL
    uint8_t closed;
};

// One call-stack frame of an error: routine and source name are runtime copies (NULL prints
// as "<routine>" / "<source>").
struct ov_error_frame {
    char *routine;
    ov_source_location location;
};

inline constexpr size_t OV_ERROR_CODE_MAX = 15;

// ERROR. The location's source name is a runtime copy owned by the node.
struct ov_error_node {
    ov_value_node base;
    char code[OV_ERROR_CODE_MAX + 1];
    char *message;  // runtime copy
    ov_source_location location;
    ov_error_frame *frames;
    uint64_t frame_count;
};

// ---------------------------------------------------------------------------
// Constructors. They allocate in ov_runtime_resolve(NULL) and return one reference. Memory
// they are refused gives the value's kind without a node (or, for a refused node, the node
// from the margin) and is noted on the thread for the operation to fail (runtime/runtime.h);
// the _in forms report it instead.

ov_value ov_value_null(void);
ov_value ov_value_logical(uint32_t truth);  // the word is kept unchanged
ov_value ov_value_integer(int64_t value);
ov_value ov_value_number(double value);
// A copy of `length` bytes (NUL bytes kept); NULL bytes give the empty string.
ov_value ov_value_string_n(const char *bytes, uint64_t length);
ov_value ov_value_string(const char *text);  // NULL gives the empty string
// A STRING of `length` bytes in `runtime` (NULL: the thread's) whose bytes the caller writes at
// *bytes_out before the value is seen (the terminator is written), for a text made in place.
// False, nothing made, when the text does not fit in the memory room (ov_memory_fits) or the
// runtime's allocator refuses.
[[nodiscard]] bool ov_value_string_make_in(ov_runtime *runtime, uint64_t length, ov_value *out,
                                           char **bytes_out);
// ov_value_string_n in `runtime` (NULL: the thread's), for callers that report running out of
// memory themselves: false, nothing made, as ov_value_string_make_in.
[[nodiscard]] inline bool ov_value_string_in(ov_runtime *runtime, const char *bytes,
                                             uint64_t length, ov_value *out) {
    char *data = nullptr;
    if (!ov_value_string_make_in(runtime, bytes != nullptr ? length : 0, out, &data)) {
        return false;
    }
    if (bytes != nullptr && length != 0) {
        __builtin_memcpy(data, bytes, static_cast<size_t>(length));
    }
    return true;
}
// The STRING of `a` followed by `b` (NULL bytes count as empty) into *out, built in one copy
// and with room to grow in place (ov_value_string_append). False, *out NULL, when the length
// is not representable, the data does not fit in the memory room (ov_memory_fits) or the
// allocator refuses it: a concatenation is the one way a program doubles a text, so its
// failure is the program's to catch.
[[nodiscard]] bool ov_value_string_concat(const char *a, uint64_t la, const char *b, uint64_t lb,
                                          ov_value *out);
ov_value ov_value_date(const char *text);
ov_value ov_value_datetime(const char *text);
ov_value ov_value_array(void);  // no element storage yet
ov_value ov_value_map(void);
// ov_value_array and ov_value_map in `runtime` (NULL: the thread's), for callers that report
// running out of memory themselves: false, nothing made, when the allocator refuses the node.
[[nodiscard]] bool ov_value_array_in(ov_runtime *runtime, ov_value *out);
[[nodiscard]] bool ov_value_map_in(ov_runtime *runtime, ov_value *out);
// An OBJECT with no properties; the metadata (may be NULL) gains a reference; the class name is
// the metadata's name, "Object" without. (module_id_high, module_id_low) names the module that
// creates it, (0, 0) none.
ov_value ov_value_object_vm(ov_class_metadata *metadata, uint64_t module_id_high,
                            uint64_t module_id_low);
ov_value ov_value_object(ov_class_metadata *metadata);
// ov_value_object_vm for a caller that knows how many properties the object will hold: room
// for `property_room` records comes in the node's own allocation (one allocation, one free).
// `runtime` is the runtime to allocate in, already resolved (not NULL). The counters move as
// for ov_value_object_vm: the node counts sizeof(ov_object_node) bytes, the room is not counted,
// as a separate property array is not.
ov_value ov_value_object_with_room(ov_runtime *runtime, ov_class_metadata *metadata,
                                   uint64_t module_id_high, uint64_t module_id_low,
                                   uint32_t property_room);
// ov_value_object_with_room with room for `count` records followed by
// ov_object_define_layout_nulls(count), in one step: `metadata` (not NULL) has an instance
// layout of at least `count` entries.
ov_value ov_value_object_with_layout(ov_runtime *runtime, ov_class_metadata *metadata,
                                     uint64_t module_id_high, uint64_t module_id_low,
                                     uint32_t count);

// A capture as handed to the code-block constructors: the name is copied (NULL becomes ""),
// the cell gains one reference.
struct ov_codeblock_capture_source {
    const char *name;
    ov_runtime_cell *cell;
};

// The code-block constructors answer the NULL value, allocating nothing, when `captures` is
// NULL with a non-zero count or a capture has no cell. The metadata (may be NULL) gains one
// reference.
ov_value ov_value_codeblock(const ov_ast_node *ast, ov_callable_metadata *metadata,
                            const ov_codeblock_capture_source *captures, uint64_t capture_count);
ov_value ov_value_codeblock_ir(int32_t function_index, ov_callable_metadata *metadata,
                               const ov_codeblock_capture_source *captures, uint64_t capture_count);
ov_value ov_value_codeblock_vm(uint64_t module_id_high, uint64_t module_id_low,
                               int32_t function_index, ov_callable_metadata *metadata,
                               const ov_codeblock_capture_source *captures, uint64_t capture_count);

// An ERROR: code cut to 15 characters ("OVR3000" when NULL or empty), message copied
// ("runtime error" when NULL), location copied with its source name ("<source>" when NULL).
// `location` is required: NULL is taken as an unknown position.
ov_value ov_value_error(const char *code, const ov_source_location *location, const char *message);

// A cell holding `value` (its reference is taken over), in the runtime of a heap value, else
// the resolved runtime; reference count 1. A cell the room refuses is taken from its margin
// (runtime/value.cpp); only when even that is refused does the process end ("fatal: out of
// memory allocating runtime cell", status 2).
ov_runtime_cell *ov_runtime_cell_new(uint32_t declared_type, ov_value value);
void ov_runtime_cell_retain(ov_runtime_cell *cell);   // NULL ignored
void ov_runtime_cell_release(ov_runtime_cell *cell);  // NULL and collecting cells ignored

// A zeroed value node of `node_bytes` bytes and `kind`, tracked in the resolved runtime with
// one reference (the DECIMAL constructors build on it). Refused memory gives the kind without
// a node, the refusal noted, as every constructor above answers it.
ov_value ov_value_object_allocate_internal(uint64_t node_bytes, uint32_t kind);

// ---------------------------------------------------------------------------
// Reference operations. Inline fast path: inline kinds and NULL nodes cost a compare.

// Destroys a node whose last reference went (the slow path of the release below).
void ov_value_node_destroy_unreferenced(ov_heap_node *node);
// Puts a node whose count was lowered to a non-zero value on its runtime's candidate buffer
// (the slow path of the release below; callers test OV_NODE_NOT_CANDIDATE first).
void ov_runtime_buffer_candidate(ov_heap_node *node);

inline ov_value ov_value_copy(ov_value value) {
    if (ov_value_kind_is_heap(value.kind) && value.as.node != nullptr &&
        (value.as.node->flags & OV_NODE_COLLECTING) == 0) {
        value.as.node->reference_count++;
    }
    return value;
}

// Drops the slot's reference (destroying the node at the last one) and sets the slot to NULL;
// a NULL slot is ignored.
inline void ov_value_release(ov_value *slot) {
    if (slot == nullptr) {
        return;
    }
    ov_value value = *slot;
    slot->kind = OV_VALUE_NULL;
    slot->as.word = 0;
    if (ov_value_kind_is_heap(value.kind) && value.as.node != nullptr) {
        ov_heap_node *node = value.as.node;
        if ((node->flags & OV_NODE_COLLECTING) != 0) {
            return;
        }
        if (node->reference_count > 1) {
            node->reference_count--;
            // A node that outlives a release may have become the last way into a cycle.
            if ((node->flags & OV_NODE_NOT_CANDIDATE) == 0) {
                ov_runtime_buffer_candidate(node);
            }
        } else {
            node->reference_count = 0;
            ov_value_node_destroy_unreferenced(node);
        }
    }
}

// ---------------------------------------------------------------------------
// Texts that grow in place. A STRING is immutable to every program; a concatenation may
// still extend its left operand's node when nothing but the caller can ever see that node
// again, as CPython does for a text it holds the only reference to.

// True when `text` is a STRING held by exactly `holders` references, all of them the
// caller's, and by no weak reference, not being collected. Growing such a text in place is
// invisible to everyone else.
bool ov_value_string_is_held_by(const ov_value *text, uint64_t holders);
// Appends `length` bytes to a text ov_value_string_is_held_by accepts, in place (amortised: the
// data grows by a third at least whenever it must move). The node then counts as the new text
// replacing the old one: a new object id, one more allocation toward the collector's pace, and
// the peak the two would have reached, so the runtime's counters move exactly as for
// ov_value_string_concat followed by the release of the old text. `bytes` must not lie inside
// the text. False, the text unchanged, where ov_value_string_concat would fail.
[[nodiscard]] bool ov_value_string_append(ov_value *text, const char *bytes, uint64_t length);
// Takes back what appends in place added to `text` after its first `length` bytes, when what
// they were part of failed before anyone could see them (a chain `s = s + a + b` whose b fails):
// the text reads as it did. `length` is at most the text's length; the room stays.
void ov_value_string_cut_back(ov_value *text, uint64_t length);
// The data size a text with room holds for `bytes` (a length plus its terminator): at least 16;
// up to 248, the usable size of the system allocator's chunk for `bytes` (16n + 8: the room
// costs no memory there); above, `bytes` rounded up to four significant bits, so at most an
// eighth is spare. Growing within the rounded size keeps it: the room of a text follows from
// its length alone.
uint64_t ov_text_room(uint64_t bytes);
// The data size a text with wide room (OV_NODE_TEXT_WIDE) holds for `bytes`: as ov_text_room
// up to 248, above `bytes` rounded up to two significant bits (at most a half is spare). At
// least ov_text_room of the same bytes, so a length that shrinks never promises more room.
uint64_t ov_text_wide_room(uint64_t bytes);

// ---------------------------------------------------------------------------
// Accessors: NULL, 0 or false for a NULL pointer, a wrong kind or a missing node.

ov_runtime *ov_value_runtime(const ov_value *value);
uint64_t ov_value_object_id(const ov_value *value);
const char *ov_value_string_data(const ov_value *value);  // STRING, DATE, DATETIME
uint64_t ov_value_string_length(const ov_value *value);
ov_codeblock_node *ov_value_as_codeblock(const ov_value *value);
ov_object_node *ov_value_as_object(const ov_value *value);
ov_native_resource_node *ov_value_as_native_resource(const ov_value *value);
ov_error_node *ov_value_as_error(const ov_value *value);

// ---------------------------------------------------------------------------
// Queries.

// Deep equality. INTEGER, NUMBER and DECIMAL compare by numeric value across kinds, except that
// NUMBER never equals DECIMAL; texts by bytes within one kind; ARRAYs in order; MAPs
// regardless of order; ERRORs by code and message; CODEBLOCK, OBJECT, NATIVE_RESOURCE by
// identity. A container compared with its own node is equal without a look inside (so shared
// structure compares in time of its nodes). Deeper than 64 levels of nesting, values compare by
// kind and payload only.
bool ov_value_equal(const ov_value *a, const ov_value *b);
// Code points of a text kind (bytes outside 0x80..0xBF), count of an ARRAY or MAP; ok false
// (0) for every other kind and for NULL.
uint64_t ov_value_length(const ov_value *value, bool *ok);
// The text form, a new system-heap text (never NULL); free with ov_value_string_free.
char *ov_value_to_string(const ov_value *value);
void ov_value_string_free(char *text);

// ---------------------------------------------------------------------------
// Arrays. The array is passed as a pointer to a value; NULL, another kind or a missing node
// count as "not an array". Setters take over `value` and release it on every failure (not an
// array, a value of another runtime, a bad index, storage that cannot grow, which leaves the
// array unchanged). Capacity starts at 1 and doubles.

[[nodiscard]] bool ov_array_append(ov_value *array, ov_value value);
// Makes room for `capacity` elements in all, so that appends up to that count do not grow the
// storage (a builder that knows or can estimate how many it will append). False, the array
// unchanged, when it is not an array or the storage cannot grow (as for an append).
[[nodiscard]] bool ov_array_reserve(ov_value *array, uint64_t capacity);
// Replaces element `index` (below the count), releasing the old element.
[[nodiscard]] bool ov_array_set(ov_value *array, uint64_t index, ov_value value);
// Inserts at `index` (0 to count), moving later elements up.
[[nodiscard]] bool ov_array_insert(ov_value *array, uint64_t index, ov_value value);
// Removes element `index`, moving later ones down; hands it to `out` (set to NULL first) or
// releases it. False, releasing nothing, for a bad index or not an array.
[[nodiscard]] bool ov_array_remove(ov_value *array, uint64_t index, ov_value *out);
// Removes `count` elements from `index` on in one move of the rest, releasing them. False,
// changing nothing, when the range does not lie within the array or it is not an array.
[[nodiscard]] bool ov_array_remove_range(ov_value *array, uint64_t index, uint64_t count);
uint64_t ov_array_count(const ov_value *array);
// Lent; NULL out of range. The pointer may be written through, so a FOR EACH loop reading the
// array in place takes its own copy first (runtime/container_share.h): read with ov_array_item.
ov_value *ov_array_at(const ov_value *array, uint64_t index);
const ov_value *ov_array_item(const ov_value *array, uint64_t index);  // lent, read only

// ---------------------------------------------------------------------------
// Maps: insertion-ordered, keys matched by ov_value_equal (STRING keys byte for byte; INTEGER 1
// and NUMBER 1.0 are one key; a DECIMAL key never matches a NUMBER key). Lookups never
// allocate. When several stored keys equal the one asked for, the first in insertion order
// wins.

// Replaces the value of an equal key in place (releasing the given key and the old value),
// else appends. Takes over key and value; releases both and answers false for not a map, a key
// or value of another runtime, or storage that cannot grow (the map is then unchanged).
[[nodiscard]] bool ov_map_set(ov_value *map, ov_value key, ov_value value);
// ov_map_set(map, ov_value_copy(*key), value) with one lookup and no copy of a key the map
// holds already: `key` is lent, and copied only when it is appended. Takes over `value`
// (released on every failure, which changes nothing).
[[nodiscard]] bool ov_map_put(ov_value *map, const ov_value *key, ov_value value);
// The value of the equal key, lent; NULL when absent. The pointer may be written through, so a
// FOR EACH loop reading the map in place takes its own copy first (runtime/container_share.h):
// read with ov_map_item.
ov_value *ov_map_get(const ov_value *map, const ov_value *key);
const ov_value *ov_map_item(const ov_value *map, const ov_value *key);  // lent, read only
bool ov_map_has(const ov_value *map, const ov_value *key);
// Removes the entry of the equal key keeping the order of the rest; releases the stored key;
// hands the value to `out` (set to NULL first) or releases it.
[[nodiscard]] bool ov_map_remove(ov_value *map, const ov_value *key, ov_value *out);
uint64_t ov_map_count(const ov_value *map);
// The entry at `index` in insertion order, lent; NULL out of range. Written through like
// ov_map_get's value; read with ov_map_entry_item.
ov_map_entry *ov_map_entry_at(const ov_value *map, uint64_t index);
const ov_map_entry *ov_map_entry_item(const ov_value *map, uint64_t index);  // lent, read only
// The pair that modules use to fill and read MAPs under text keys. The setter makes a STRING
// key from the NUL-terminated text (NULL gives the empty key) and stores with ov_map_set, taking
// over `value` in every case. The getters match a STRING key byte for byte without making a
// key value: NULL when the map is no MAP or the key is absent. ov_map_get_text lends a value
// that may be written through (as ov_map_get), ov_map_item_text one that is only read.
[[nodiscard]] bool ov_map_set_text(ov_value *map, const char *key, ov_value value);
ov_value *ov_map_get_text(const ov_value *map, const char *key);  // lent
const ov_value *ov_map_item_text(const ov_value *map, const char *key);  // lent, read only

// ---------------------------------------------------------------------------
// Object properties, found by ASCII case-insensitive name (linear: objects are small).

ov_object_property *ov_object_find_property(ov_value *object, const char *name);
const ov_object_property *ov_object_find_property_const(const ov_value *object, const char *name);
// The name and the declared type name (NULL when undeclared) of a record of `object`'s
// properties, lent by the object or its metadata.
const char *ov_object_property_name(const ov_object_node *object,
                                    const ov_object_property *property);
const char *ov_object_property_type_name(const ov_object_node *object,
                                         const ov_object_property *property);
// Adds a property at the end, copying name and type name (may be NULL). Takes over `value`;
// releases it and answers false for not an object, a NULL name, an existing name (in any letter
// case: a property is never redefined), a value of another runtime or refused memory.
[[nodiscard]] bool ov_object_define_property(ov_value *object, const char *name,
                                             const char *type_name, ov_value value);
// Appends the next entry of the class's instance layout (ov_class_metadata_instance_property of
// the object's metadata at position property_count) with `value`, lending its name and type name
// from the metadata: no copy, and the property's position is the entry's index. Takes over
// `value`; releases it and answers false for not an object, no such layout entry, an object that
// already holds a property defined by name (the layout must be a prefix), a value of another
// runtime or refused memory.
[[nodiscard]] bool ov_object_define_layout_property(ov_value *object, ov_value value);
// ov_object_define_layout_property with NULL for the next `count` layout entries, in one step.
// False, the object unchanged, where any one of them would be refused.
[[nodiscard]] bool ov_object_define_layout_nulls(ov_value *object, uint64_t count);
// Makes room for `count` properties in all, so that defining them allocates nothing more. False
// when the room cannot be had (the object is unchanged and later definitions grow as usual).
[[nodiscard]] bool ov_object_reserve_properties(ov_value *object, uint64_t count);

// ---------------------------------------------------------------------------
// Error values.

// Appends one frame (routine "<routine>" when NULL; location copied with its source name,
// "<source>" when NULL). When the runtime allocator refuses nothing is appended.
void ov_runtime_error_add_frame(ov_error_node *error, const char *routine,
                                const ov_source_location *location);
// Prints the error as a diagnostic (with a source excerpt when `source` is given), then
// "Call stack:" and one "  at routine (source:line:column)" line per frame.
void ov_runtime_error_print(const ov_error_node *error, const char *source, FILE *stream);

// ---------------------------------------------------------------------------
// Growable NUL-terminated text. All-zero is empty. Grows by doubling through ov_xrealloc, so
// running out of memory ends the process; the data is system-heap memory.

struct ov_text_buffer {
    char *data;  // NUL-terminated whenever non-NULL
    uint64_t length;
    uint64_t capacity;
};

// Appends `length` bytes and keeps the terminator; returns the data. NULL bytes with a
// non-zero length are fatal.
char *text_buffer_append_n(ov_text_buffer *buffer, const char *bytes, uint64_t length);
char *ov_text_buffer_append(ov_text_buffer *buffer, const char *text);  // NULL appends nothing
char *ov_text_buffer_append_char(ov_text_buffer *buffer, char c);
// Appends the bytes as a double-quoted literal with \t \n \r \" \\ and \u00XX escapes.
char *append_quoted_string(ov_text_buffer *buffer, const char *bytes, uint64_t length);
// Frees the data and empties the buffer.
void ov_text_buffer_free(ov_text_buffer *buffer);

// Appends the text form of `value` (what ov_value_to_string returns). Fatal when the buffer
// cannot grow.
void ov_value_append_text(ov_text_buffer *buffer, const ov_value *value);
// The same for callers that report a text too large themselves: false when the buffer could not
// grow (the memory room refused it, or the allocator), after writing a part of the text at most
// about as large as what fitted; the buffer is the caller's to free either way.
[[nodiscard]] bool ov_value_try_append_text(ov_text_buffer *buffer, const ov_value *value);
