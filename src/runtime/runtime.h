// Runtimes, their allocator and statistics, execution contexts, the cycle collector's
// entry points, and the two kinds of handle outside code holds values with.
//
// A runtime owns heap values: it allocates them through its allocator, keeps them on its
// tracked list, counts them and collects their cycles. Code runs inside an execution context
// of a runtime, which a thread enters and leaves; the contexts a thread has entered form a
// thread-local stack whose top is the current context. Every core operation given no runtime
// works in the runtime of that top context, else in the process-wide default runtime.
//
// Threads: one thread at a time is active in a runtime (from its first enter until its last
// leave); the cycle collector runs only on the runtime's owner thread (its creator). Values are
// not locked.
#pragma once

#include <cstddef>
#include <cstdint>

struct ov_runtime;
struct ov_execution_context;
struct ov_heap_node;
struct ov_value;

// ---------------------------------------------------------------------------
// Statuses returned by core calls, native functions and module hooks.

enum ov_status : uint32_t {
    OV_STATUS_OK = 0,
    OV_STATUS_INVALID_ARGUMENT = 1,
    OV_STATUS_OUT_OF_MEMORY = 2,
    OV_STATUS_ABI_MISMATCH = 3,
    OV_STATUS_WRONG_THREAD = 4,
    OV_STATUS_BUSY = 5,
    OV_STATUS_NOT_FOUND = 6,
    OV_STATUS_ALREADY_EXISTS = 7,
    OV_STATUS_NATIVE_ERROR = 8,
    OV_STATUS_INTERNAL_ERROR = 9,
};

// "OK" ... "INTERNAL_ERROR"; "UNKNOWN_STATUS" above 9. A static text.
const char *ov_runtime_status_name(ov_status status);

// Major 1 in the high 16 bits, minor 2 in the low 16 bits.
inline constexpr uint32_t OV_RUNTIME_ABI_VERSION = 0x00010002u;
uint32_t ov_runtime_abi_version(void);
// True for 0x00010000 to 0x00010002 inclusive.
bool ov_runtime_abi_is_compatible(uint32_t abi_word);

// ---------------------------------------------------------------------------
// Allocator and configuration.

// The allocator a runtime takes every node, text and table from. `size` is the full size of
// this block (set by ov_runtime_config_init); a caller's block is read only when its size is at
// least that. The functions receive `user_data` first.
struct ov_allocator {
    uint32_t size;
    uint32_t reserved;  // copied into the runtime, never read
    void *user_data;
    void *(*allocate)(void *user_data, size_t size);
    void *(*callocate)(void *user_data, size_t count, size_t size);
    void *(*reallocate)(void *user_data, void *pointer, size_t size);
    void (*free)(void *user_data, void *pointer);
};

enum ov_runtime_flags : uint32_t {
    OV_RUNTIME_STRICT_OWNER = 1,  // only the creating thread may enter
    OV_RUNTIME_AUTO_COLLECT = 2,  // request a collection when the threshold is reached
    OV_RUNTIME_TRACE = 4,         // node tracking lines on standard error
};

// Caller-owned; fill with ov_runtime_config_init, then change what differs.
struct ov_runtime_config {
    uint32_t size;                  // full size of this record; a smaller one is refused
    uint32_t abi_version;           // OV_RUNTIME_ABI_VERSION after init
    uint32_t flags;                 // ov_runtime_flags; 3 after init
    uint64_t collection_threshold;  // tracked allocations between collections (more on a
                                    // large heap: as many as its nodes); 0 never
    ov_allocator allocator;         // the system allocator after init
};

// Fills the defaults (full size, ABI word, flags 3, threshold 4096, the system allocator with
// no user data) and returns `config`; NULL ignored.
ov_runtime_config *ov_runtime_config_init(ov_runtime_config *config);

// ---------------------------------------------------------------------------
// Runtimes.

// A new runtime owned by the caller, whose owner thread is the calling thread; NULL on
// failure. `config` NULL takes the defaults. `status_out` (optional) is set on every path:
// INVALID_ARGUMENT (short record, mixed allocator functions), ABI_MISMATCH, OUT_OF_MEMORY.
[[nodiscard]] ov_runtime *ov_runtime_create(const ov_runtime_config *config, ov_status *status_out);

// Destroys a runtime on its owner thread when nothing in it is entered or alive. It runs one
// collection first. INVALID_ARGUMENT for NULL and the default runtime; WRONG_THREAD off the
// owner thread; BUSY (the runtime stays usable) while a context, an unmatched enter, a
// handle, a weak reference, a metadata object, a live value or cell or a registered native
// module remains.
[[nodiscard]] ov_status ov_runtime_destroy(ov_runtime *runtime);

// The process default runtime, created on first need (automatic collection, no owner-thread
// rule) and never destroyed; its collector runs only on the thread that first needed it.
// Aborts the process when it cannot be created.
ov_runtime *ov_runtime_default(void);

// `runtime` itself; else the runtime of the calling thread's current context; else the
// default runtime. Never NULL.
ov_runtime *ov_runtime_resolve(ov_runtime *runtime);

// The runtime of the calling thread's current context, or NULL.
ov_runtime *ov_runtime_current(void);

// Process-unique id of a runtime (from 1); 0 for NULL.
uint64_t ov_runtime_id(const ov_runtime *runtime);

// Memory from the allocator of ov_runtime_resolve(runtime). Sizes and counts of 0 become 1;
// callocate answers NULL without calling the allocator when count * size overflows. NULL when
// the allocator refuses; these never end the process. Free ignores NULL.
void *ov_runtime_allocate(ov_runtime *runtime, size_t size);
void *ov_runtime_callocate(ov_runtime *runtime, size_t count, size_t size);
void *ov_runtime_reallocate(ov_runtime *runtime, void *pointer, size_t size);
void ov_runtime_free(ov_runtime *runtime, void *pointer);
// A copy of a NUL-terminated text in the resolved runtime's memory (free with
// ov_runtime_free); NULL for NULL text or a refused allocation.
char *ov_runtime_strdup(ov_runtime *runtime, const char *text);
// Resizes a block of ov_runtime_resolve(runtime) that holds `held` bytes (NULL: a new block)
// to `wanted` bytes within the memory room (ov_memory_fits charges what it adds): the moved
// block, or NULL with the block untouched when the room or the allocator refuses. Every table
// and text of a value that grows goes through it.
[[nodiscard]] void *ov_runtime_resize(ov_runtime *runtime, void *block, uint64_t held,
                                      uint64_t wanted);

// ---------------------------------------------------------------------------
// Memory refused for a program's values.
//
// Constructors that cannot report a failure (ov_value_string, ov_value_array, ov_value_map,
// the ERROR and OBJECT constructors ...) answer memory they are refused by noting the refusal
// on the calling thread and handing out what the accessors and container operations already
// tolerate: the value's kind with no node (a text without bytes, a container that refuses to
// grow). While a refusal is noted, memory for nodes is no longer charged to the room and the
// reserve (ov_memory_reserve_spend) may be spent, so that the operation that met it can finish
// and build its error. Whoever hands the operation's values on (the interpreter after a
// built-in or an instruction that made values, a host that built arguments) takes the refusal
// and fails the operation with its own code instead. Fallible constructors (the _in forms) and
// every call that reports a failure itself leave nothing noted.
// (Local-exec: the runtime is linked into executables only, and the test is one instruction.)
extern __thread bool ov_runtime_thread_refused __attribute__((tls_model("local-exec")));
// Whether a refusal is noted on the calling thread.
inline bool ov_runtime_memory_refused(void) {
    return ov_runtime_thread_refused;
}
// Notes a refusal on the calling thread.
void ov_runtime_note_memory_refused(void);
// Whether a refusal was noted, clearing it; the reserve is taken again when it was spent.
[[nodiscard]] bool ov_runtime_take_memory_refused(void);

// ---------------------------------------------------------------------------
// Execution contexts.

// A new context of the resolved runtime (ids 1, 2, ... per runtime); NULL with
// OUT_OF_MEMORY when the allocator refuses.
[[nodiscard]] ov_execution_context *ov_execution_context_create(ov_runtime *runtime,
                                                                ov_status *status_out);

// Enters `context` on the calling thread. Re-entering the context on top of this thread's
// stack nests (each enter is matched by a leave). INVALID_ARGUMENT for NULL or no runtime;
// BUSY while the runtime is being destroyed, while another thread is active in it, or when
// the context is entered on this thread below the top; WRONG_THREAD under the strict owner
// rule off the owner thread, or when another thread entered the context.
[[nodiscard]] ov_status ov_execution_context_enter(ov_execution_context *context);

// Undoes one enter. INVALID_ARGUMENT for NULL, no runtime or a context not entered;
// WRONG_THREAD when it is not the top of this thread's stack or another thread entered it.
// When the runtime's last enter is undone and a collection was requested, the collection runs
// here (on the owner thread).
[[nodiscard]] ov_status ov_execution_context_leave(ov_execution_context *context);

// Leaves the context while it is entered and on top of this thread's stack, then frees it. A
// context still entered afterwards (on another thread, or not on top) is not freed.
void ov_execution_context_destroy(ov_execution_context *context);

ov_execution_context *ov_execution_context_current(void);  // top of this thread's stack
ov_runtime *ov_execution_context_runtime(const ov_execution_context *context);
uint64_t ov_execution_context_id(const ov_execution_context *context);
uint64_t ov_execution_context_thread_id(const ov_execution_context *context);  // last enterer
// True when the calling thread is the owner thread of the context's runtime.
bool ov_execution_context_is_owner_thread(const ov_execution_context *context);

// ---------------------------------------------------------------------------
// Host actions: SHOWFORM, HIDEFORM and CLOSEFORM reach the web GUI host through these.

enum ov_host_action_kind : uint32_t {
    OV_HOST_ACTION_SHOW_FORM = 1,
    OV_HOST_ACTION_HIDE_FORM = 2,
    OV_HOST_ACTION_CLOSE_FORM = 3,
};

// May write a NUL-terminated message of at most `capacity` bytes into `message`.
typedef ov_status (*ov_host_action_handler)(ov_execution_context *context, ov_host_action_kind kind,
                                            const char *target_form, void *user_data, char *message,
                                            size_t capacity);

// Installs (or with a NULL handler removes, clearing the user data) the context's handler.
// INVALID_ARGUMENT for NULL or no runtime; WRONG_THREAD when another thread entered it.
[[nodiscard]] ov_status ov_execution_context_set_host_action_handler(ov_execution_context *context,
                                                                     ov_host_action_handler handler,
                                                                     void *user_data);

// Empties `message` first (when capacity > 0). INVALID_ARGUMENT for NULL, no runtime, a NULL
// or empty target or a kind outside 1..3; BUSY when the context is not entered or not on top
// of this thread's stack; WRONG_THREAD when another thread entered it; NOT_FOUND without a
// handler; otherwise the handler's status.
[[nodiscard]] ov_status ov_execution_context_dispatch_host_action(ov_execution_context *context,
                                                                  uint32_t kind,
                                                                  const char *target_form,
                                                                  char *message, size_t capacity);

// ---------------------------------------------------------------------------
// Statistics.

// Caller-owned; set `size` to sizeof(ov_runtime_stats) (a smaller size is refused).
struct ov_runtime_stats {
    uint32_t size;
    uint64_t runtime_id;
    uint64_t owner_thread;
    uint64_t live_values;
    uint64_t live_cells;
    uint64_t tracked_bytes;
    uint64_t peak_tracked_bytes;
    uint64_t strong_handles;
    uint64_t weak_references;
    uint64_t execution_contexts;
    uint64_t metadata_objects;
    uint64_t native_resources;
    uint64_t native_modules;
    uint64_t collections;
    uint64_t nodes_collected;
    uint64_t finalizers_run;
    uint64_t allocations_since_collection;
};

// INVALID_ARGUMENT for NULL runtime or record or a short size word; otherwise clears the
// record (keeping the caller's size word), fills it and answers OK.
[[nodiscard]] ov_status ov_runtime_get_stats(const ov_runtime *runtime, ov_runtime_stats *stats);

// ---------------------------------------------------------------------------
// Node tracking (used by the value constructors and by code that builds nodes itself).

// Adopts a node whose reference count, node bytes, node type and (for values) kind the caller
// filled: gives it the resolved runtime, the next process-wide object id and a place at the
// head of the tracked list, counts it and its bytes, and may request a collection. NULL
// ignored.
void ov_runtime_track_node(ov_runtime *runtime, ov_heap_node *node);
// Unlinks a tracked node and lowers the counts; NULL, untracked or runtime-less nodes ignored.
void ov_runtime_untrack_node(ov_heap_node *node);
bool ov_runtime_node_is_collecting(const ov_heap_node *node);
void ov_runtime_note_finalizer(ov_runtime *runtime);
// Adds a positive delta; subtracts a negative one only when the count is at least its size.
void ov_runtime_note_native_resource(ov_runtime *runtime, int64_t delta);

// ---------------------------------------------------------------------------
// Cycle collection.

// Collects the unreachable cycles of `runtime`; `freed_out` (optional, 0 first) receives the
// number of nodes freed. INVALID_ARGUMENT for NULL; WRONG_THREAD off the owner thread; BUSY
// while another thread is active in the runtime or a collection runs; OUT_OF_MEMORY when the
// collector's own tables cannot be had (nothing is freed and a later collection is requested).
[[nodiscard]] ov_status ov_runtime_collect_cycles(ov_runtime *runtime, uint64_t *freed_out);
[[nodiscard]] ov_status ov_runtime_request_collection(ov_runtime *runtime);
[[nodiscard]] ov_status ov_runtime_set_collection_threshold(ov_runtime *runtime,
                                                            uint64_t threshold);
// Runs a requested collection when none runs and no other thread is active; status dropped.
void ov_runtime_maybe_collect(ov_runtime *runtime);

// Collector steps, exposed for the tools that walk the heap.
typedef void (*ov_tracked_edge_visitor)(ov_heap_node *child, void *user_data);
// Calls `visitor` once per edge of `node` (a cell's value; array elements; map keys and
// values; code-block capture cells; object property values).
void ov_runtime_visit_tracked_edges(ov_heap_node *node, ov_tracked_edge_visitor visitor,
                                    void *user_data);
// Releases every edge of a node marked collecting and clears the slots.
void ov_runtime_detach_tracked_edges(ov_heap_node *node);
// Destroys a value node or a cell; `already_untracked` when the collector unlinked it.
void ov_runtime_destroy_tracked_node(ov_heap_node *node, bool already_untracked);
// Cuts every weak reference of a value node.
void ov_runtime_invalidate_weak_references(ov_heap_node *node);

// ---------------------------------------------------------------------------
// Strong handles: one counted reference held for outside code. A runtime refuses to be
// destroyed while any exists.

struct ov_strong_handle;

// A handle holding a new reference to *value (inline values may be held). INVALID_ARGUMENT
// for NULL or a value of another runtime than the resolved one; OUT_OF_MEMORY.
[[nodiscard]] ov_strong_handle *ov_strong_handle_create(ov_runtime *runtime, const ov_value *value,
                                                        ov_status *status_out);
// A new reference to the held value (NULL value for a NULL handle).
ov_value ov_strong_handle_get(const ov_strong_handle *handle);
// Releases the held value and frees the handle; NULL ignored.
void ov_strong_handle_release(ov_strong_handle *handle);

// ---------------------------------------------------------------------------
// Weak references: hold no reference to the target; cut when it dies. Counted themselves.

struct ov_weak_reference;

// A weak reference (count 1) to a heap value of the resolved runtime. INVALID_ARGUMENT for
// NULL, inline kinds, a missing node or another runtime's value; OUT_OF_MEMORY.
[[nodiscard]] ov_weak_reference *ov_weak_reference_create(ov_runtime *runtime,
                                                          const ov_value *value,
                                                          ov_status *status_out);
void ov_weak_reference_retain(ov_weak_reference *weak);
// Count - 1; at 0 unlinks it from its target (if any) and frees it.
void ov_weak_reference_release(ov_weak_reference *weak);
bool ov_weak_reference_is_alive(const ov_weak_reference *weak);
// A new reference to the target when alive, else the NULL value.
ov_value ov_weak_reference_lock(const ov_weak_reference *weak);
