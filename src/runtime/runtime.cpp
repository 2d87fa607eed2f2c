// Runtimes, the allocator entry points, the default runtime and execution contexts.
//
// Thread rules: one thread at a time is active in a runtime, from its first enter until its
// last leave; the runtime mutex guards the enter count, the active thread, the context count
// and the context ids. The stack of entered contexts is thread-local, which keeps
// ov_execution_context_current and ov_runtime_resolve lock-free.
#include "runtime/runtime.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/node_pool.h"
#include "runtime/platform/platform.h"
#include "runtime/runtime_internal.h"

// Creates and destroys runtimes, sends their memory requests through a per-runtime allocator
// table, and keeps a per-thread stack of entered contexts. A null runtime argument resolves to the
// runtime of the top context, or else to a process-wide default made on first use. Allocation
// requests outside the node slots add their bytes to a per-thread counter that now and then looks
// at the memory room, and a refused request is tried again only while the thread's refusal flag is
// set. Contexts must be left in reverse order of entry, and a runtime can be destroyed only after
// its contexts are gone.
__thread ov_execution_context *ov_runtime_thread_context = nullptr;

namespace {

// Ids start at 1, so the 0 that ov_runtime_id returns for a null runtime never equals the first
// ids handed out.
std::atomic<uint64_t> g_next_runtime_id{1};
std::atomic<ov_runtime *> g_default_runtime{nullptr};
// A spin lock held only while the default runtime is looked up again and, if still missing,
// created.
std::atomic_flag g_default_runtime_lock = ATOMIC_FLAG_INIT;

// ov_runtime_status_name uses the status as an index, so the order here must follow the numeric
// values of the status constants.
constexpr const char *kStatusNames[] = {
    "OK",   "INVALID_ARGUMENT", "OUT_OF_MEMORY",  "ABI_MISMATCH", "WRONG_THREAD",
    "BUSY", "NOT_FOUND",        "ALREADY_EXISTS", "NATIVE_ERROR", "INTERNAL_ERROR",
};

void *default_allocate(void *, size_t size) {
    // malloc(0) may return null, which callers would take for exhausted memory.
    return std::malloc(size == 0 ? 1 : size);
}

// Zero counts and sizes become one, so that a null block always means failure; false when
// count * size does not fit a size_t.
bool array_size_fits(size_t *count, size_t *size) {
    if (*count == 0) {
        *count = 1;
    }
    if (*size == 0) {
        *size = 1;
    }
    // Dividing avoids a product that wraps: with a 64-bit size_t, a count of 2^33 and a size of
    // 2^31 would multiply to 0, but SIZE_MAX / 2^31 is 2^33 - 1, so the pair is refused.
    return *count <= SIZE_MAX / *size;
}

void *default_callocate(void *, size_t count, size_t size) {
    return array_size_fits(&count, &size) ? std::calloc(count, size) : nullptr;
}

// Node slots are system-allocator memory too (runtime/node_pool.h): whoever frees a node
// through its runtime may hold either kind.
void *default_reallocate(void *, void *pointer, size_t size) {
    // realloc with size 0 may free the block and return null, and the caller could not tell that
    // from a failure that left the old block alive.
    if (size == 0) {
        size = 1;
    }
    if (pointer == nullptr || !ov_node_pool_owns(pointer)) {
        return std::realloc(pointer, size);
    }
    return ov_node_pool_reallocate(pointer, size);
}

// A pool slot was not returned by malloc, so handing it to std::free would be undefined behaviour.
// The pool recognises its slots by address, which is why no runtime is needed here.
void default_free(void *, void *pointer) {
    if (pointer != nullptr && ov_node_pool_owns(pointer)) {
        ov_node_pool_free(pointer);
        return;
    }
    std::free(pointer);
}

void install_default_allocator(ov_allocator *allocator) {
    allocator->size = sizeof(ov_allocator);
    allocator->reserved = 0;
    allocator->user_data = nullptr;
    allocator->allocate = default_allocate;
    allocator->callocate = default_callocate;
    allocator->reallocate = default_reallocate;
    allocator->free = default_free;
}

void set_status(ov_status *out, ov_status status) {
    if (out != nullptr) {
        *out = status;
    }
}

// Picks the allocator a new runtime will use from a caller's block. False for a mixture of
// given and missing functions, which would leave the runtime half on the system heap.
bool choose_allocator(const ov_allocator &given, ov_allocator *chosen) {
    // The four functions count as a set: none means the built-in allocator, four means a complete
    // custom one, and one to three is an error.
    const int present = (given.allocate != nullptr) + (given.callocate != nullptr) +
                        (given.reallocate != nullptr) + (given.free != nullptr);
    // A block that states too small a size is accepted only when it names no function, so an
    // allocator block of zeros selects the built-in allocator.
    if (given.size < sizeof(ov_allocator)) {
        if (present != 0) {
            return false;
        }
        install_default_allocator(chosen);
        return true;
    }
    if (present == 0) {
        install_default_allocator(chosen);
        return true;
    }
    if (present != 4) {
        return false;
    }
    *chosen = given;
    // A caller may state a larger size than this structure has; the copy holds only the fields
    // known here, so its size is set to match.
    chosen->size = sizeof(ov_allocator);
    return true;
}

// The major version sits in the upper 16 bits and the minor in the lower 16: 0x00010002 passes,
// while 0x00010003 and 0x00020000 are refused.
bool abi_major_minor_ok(uint32_t word) {
    return (word >> 16) == 1 && (word & 0xFFFFu) <= 2;
}

}  // namespace

ov_execution_context *ov_runtime_thread_top_context(void) {
    return ov_runtime_thread_context;
}

[[noreturn]] void ov_runtime_fatal(const char *message) {
    std::fprintf(stderr, "fatal: %s\n", message);
    std::fflush(stderr);
    // exit still runs the registered exit handlers and flushes the streams, unlike the abort in
    // ov_runtime_default.
    std::exit(2);
}

const char *ov_runtime_status_name(ov_status status) {
    // As an unsigned index the status needs only an upper bound; with ten names, 9 gives
    // INTERNAL_ERROR and 10 gives UNKNOWN_STATUS.
    const uint32_t index = status;
    return index < sizeof(kStatusNames) / sizeof(kStatusNames[0]) ? kStatusNames[index]
                                                                  : "UNKNOWN_STATUS";
}

uint32_t ov_runtime_abi_version(void) {
    return OV_RUNTIME_ABI_VERSION;
}

bool ov_runtime_abi_is_compatible(uint32_t abi_word) {
    // The whole word can be compared because the major version is in the upper bits.
    // ov_runtime_create does not call this; it applies abi_major_minor_ok.
    return abi_word >= 0x00010000u && abi_word <= OV_RUNTIME_ABI_VERSION;
}

ov_runtime_config *ov_runtime_config_init(ov_runtime_config *config) {
    if (config == nullptr) {
        return nullptr;
    }
    std::memset(config, 0, sizeof(*config));
    config->size = sizeof(ov_runtime_config);
    config->abi_version = OV_RUNTIME_ABI_VERSION;
    // With the strict owner flag only the thread that created the runtime may enter its contexts;
    // ov_runtime_default drops the flag for the shared runtime.
    config->flags = OV_RUNTIME_STRICT_OWNER | OV_RUNTIME_AUTO_COLLECT;
    config->collection_threshold = 4096;
    install_default_allocator(&config->allocator);
    return config;
}

// All checks of the configuration come before the first allocation, so those failures have nothing
// to undo. The configuration is only read, and what the runtime needs is copied, so the caller may
// discard it afterwards.
ov_runtime *ov_runtime_create(const ov_runtime_config *config, ov_status *status_out) {
    ov_runtime_config defaults;
    if (config == nullptr) {
        config = ov_runtime_config_init(&defaults);
    }
    // The size is tested before the other fields, since a smaller structure may end before them.
    if (config->size < sizeof(ov_runtime_config)) {
        set_status(status_out, OV_STATUS_INVALID_ARGUMENT);
        return nullptr;
    }
    if (!abi_major_minor_ok(config->abi_version)) {
        set_status(status_out, OV_STATUS_ABI_MISMATCH);
        return nullptr;
    }
    ov_allocator allocator;
    if (!choose_allocator(config->allocator, &allocator)) {
        set_status(status_out, OV_STATUS_INVALID_ARGUMENT);
        return nullptr;
    }
    // The runtime's own block comes from the allocator it will use, so a custom callocate is
    // called before any runtime exists and must depend only on its user_data.
    auto *runtime =
        static_cast<ov_runtime *>(allocator.callocate(allocator.user_data, 1, sizeof(ov_runtime)));
    if (runtime == nullptr) {
        set_status(status_out, OV_STATUS_OUT_OF_MEMORY);
        return nullptr;
    }
    // The allocator may hand back memory that is not zeroed: callocate is the caller's.
    std::memset(static_cast<void *>(runtime), 0, sizeof(*runtime));
    runtime->id = g_next_runtime_id.fetch_add(1, std::memory_order_relaxed);
    runtime->allocator = allocator;
    // True for the built-in allocator, also when the caller passes on the table that
    // ov_runtime_config_init filled in. ov_runtime_free relies on this flag when it calls
    // default_free directly.
    runtime->pools_nodes = allocator.allocate == default_allocate;
    runtime->flags = config->flags;
    runtime->collection_threshold = config->collection_threshold;
    ov_runtime_pace_collections(runtime);
    // The creating thread becomes the owner, the one thread from which ov_runtime_destroy accepts
    // the runtime.
    runtime->owner_thread = ov_platform_current_thread_id();
    runtime->mutex = ov_platform_mutex_create();
    if (runtime->mutex == nullptr) {
        allocator.free(allocator.user_data, runtime);
        set_status(status_out, OV_STATUS_OUT_OF_MEMORY);
        return nullptr;
    }
    set_status(status_out, OV_STATUS_OK);
    return runtime;
}

ov_runtime *ov_runtime_default(void) {
    // Once the default runtime exists this load is the whole cost; acquire pairs with the release
    // store below, so the fields written before publication are visible.
    ov_runtime *runtime = g_default_runtime.load(std::memory_order_acquire);
    if (runtime != nullptr) {
        return runtime;
    }
    while (g_default_runtime_lock.test_and_set(std::memory_order_acquire)) {
    }
    // Another thread may have created the runtime between the first load and the taking of the
    // lock, so it is looked up again before one is made.
    runtime = g_default_runtime.load(std::memory_order_acquire);
    if (runtime == nullptr) {
        ov_runtime_config config;
        ov_runtime_config_init(&config);
        // Without the strict owner flag any thread may enter the default runtime, though still
        // only one at a time.
        config.flags = OV_RUNTIME_AUTO_COLLECT;
        runtime = ov_runtime_create(&config, nullptr);
        if (runtime == nullptr) {
            std::fprintf(stderr, "fatal: unable to initialize the default Zarno runtime\n");
            std::fflush(stderr);
            // Ending the process here means that ov_runtime_default and ov_runtime_resolve do not
            // return null, and their callers use the result untested.
            std::abort();
        }
        // Set before the pointer is published, so a thread that can see the runtime also sees that
        // ov_runtime_destroy must refuse it.
        runtime->is_default = true;
        g_default_runtime.store(runtime, std::memory_order_release);
    }
    g_default_runtime_lock.clear(std::memory_order_release);
    return runtime;
}

ov_runtime *ov_runtime_resolve(ov_runtime *runtime) {
    if (runtime != nullptr) {
        return runtime;
    }
    if (ov_runtime_thread_context != nullptr) {
        return ov_runtime_thread_context->runtime;
    }
    return ov_runtime_default();
}

ov_runtime *ov_runtime_current(void) {
    return ov_runtime_thread_context != nullptr ? ov_runtime_thread_context->runtime : nullptr;
}

uint64_t ov_runtime_id(const ov_runtime *runtime) {
    return runtime != nullptr ? runtime->id : 0;
}

ov_status ov_runtime_destroy(ov_runtime *runtime) {
    if (runtime == nullptr || runtime->is_default) {
        return OV_STATUS_INVALID_ARGUMENT;
    }
    if (runtime->owner_thread != ov_platform_current_thread_id()) {
        return OV_STATUS_WRONG_THREAD;
    }
    // These counts stand for things that still refer to the runtime. The refusal comes before any
    // collection or release, so the runtime stays usable and the caller can let go of them and
    // call again.
    if (runtime->enter_count != 0 || runtime->execution_contexts != 0 ||
        runtime->strong_handles != 0 || runtime->weak_references != 0 ||
        runtime->metadata_objects != 0) {
        return OV_STATUS_BUSY;
    }
    // A full pass: the last collection must find every cycle, whatever the candidates say.
    (void)ov_runtime_collect_cycles_full(runtime, nullptr);
    // Checked after the collection, because values in unreachable cycles are counted as live until
    // it has run.
    if (runtime->live_values != 0 || runtime->live_cells != 0 || runtime->native_modules != 0) {
        return OV_STATUS_BUSY;
    }
    // The point of no return: ov_execution_context_enter answers BUSY from here on, and the tables
    // and pools are released while the allocator can still be reached through the runtime.
    runtime->destroying = true;
    ov_runtime_free_candidates(runtime);
    ov_runtime_free_collector_table(runtime);
    ov_runtime_free_weak_table(runtime);
    ov_runtime_free_object_pool(runtime);
    ov_node_pool_destroy(runtime->node_pool);
    runtime->node_pool = nullptr;
    ov_platform_mutex_destroy(runtime->mutex);
    runtime->mutex = nullptr;
    // The allocator table lies inside the block about to be freed, so the call works from a copy.
    const ov_allocator allocator = runtime->allocator;
    allocator.free(allocator.user_data, runtime);
    return OV_STATUS_OK;
}

namespace {

// A request the allocator refused: while the calling thread finishes an operation that was
// refused memory, the reserve is given back and the request made once more (see runtime.h).
// (Node slots do the same where their blocks are mapped, runtime/node_pool.cpp.)
[[gnu::cold, gnu::noinline]] void *retry_refused(ov_runtime *target, void *pointer, size_t count,
                                                 size_t size, int how) {
    // The order of the two tests matters: the reserve is spent only for a thread with a noted
    // refusal. For any other thread the null result stands, and noting it is left to the code that
    // asked.
    if (!ov_runtime_thread_refused || !ov_memory_reserve_spend()) {
        return nullptr;
    }
    const ov_allocator &a = target->allocator;
    // The number names the refused entry point: 0 allocate, 1 callocate, anything else reallocate.
    // Arguments the chosen function does not take are ignored.
    switch (how) {
        case 0:
            return a.allocate(a.user_data, size);
        case 1:
            return a.callocate(a.user_data, count, size);
        default:
            // The second try passes the old pointer again, so a custom reallocate must leave the
            // old block untouched when it fails, as realloc does.
            return a.reallocate(a.user_data, pointer, size);
    }
}

// Requests below the charge floor are charged together, a step at a time: many texts and tables
// of a few kilobytes each would otherwise take the margin the room keeps unseen, as node slots
// would without the charge of their blocks. Per thread, as a runtime is used by one at a time.
constexpr uint64_t kChargeStep = uint64_t{4} << 20;
__thread uint64_t t_uncharged = 0;

// The step's look at the room, paced as blocks of node slots are (ov_memory_room_pace): false
// (the request refused) when the room is exhausted, unless the thread finishes an operation
// already refused memory; a room that runs short fails the operation that met it.
[[gnu::cold, gnu::noinline]] bool charge_step() {
    // Cleared whatever the answer is, so after a refusal the next look at the room comes only when
    // another step has been added up.
    t_uncharged = 0;
    // An operation already refused needs memory to report its error, so it is let through without
    // asking.
    if (ov_runtime_thread_refused) {
        return true;
    }
    switch (ov_memory_room_pace(kChargeStep)) {
        case OV_MEMORY_PACE_OK:
            return true;
        case OV_MEMORY_PACE_SHORT:
            // The request at hand still succeeds; the operation learns of the shortage from the
            // flag, which also lets the thread's further requests pass until it is taken.
            ov_runtime_thread_refused = true;
            return true;
        default:
            return false;
    }
}

inline bool charged(size_t bytes) {
    // Counted from zero, 1023 requests of 4 KiB come to 4190208 bytes and cost only an addition
    // and a comparison; the next one reaches 4 MiB and calls charge_step. Bytes are never taken
    // off again when a block is freed or a request fails.
    t_uncharged += bytes;
    return t_uncharged < kChargeStep || charge_step();
}

}  // namespace

void *ov_runtime_allocate(ov_runtime *runtime, size_t size) {
    ov_runtime *target = ov_runtime_resolve(runtime);
    size = size == 0 ? 1 : size;
    // A refusal by the room ends the request here; retry_refused serves only requests that the
    // allocator itself turned down.
    if (!charged(size)) {
        return nullptr;
    }
    void *memory = target->allocator.allocate(target->allocator.user_data, size);
    return memory != nullptr ? memory : retry_refused(target, nullptr, 1, size, 0);
}

namespace {

// ov_runtime_allocate_node past the node slots: out of line, so that the slots' way stays a jump.
[[gnu::noinline]] void *allocate_unpooled(ov_runtime *runtime, size_t bytes) {
    bytes = bytes == 0 ? 1 : bytes;
    if (!charged(bytes)) {
        return nullptr;
    }
    void *memory = runtime->allocator.allocate(runtime->allocator.user_data, bytes);
    return memory != nullptr ? memory : retry_refused(runtime, nullptr, 1, bytes, 0);
}

}  // namespace

// Unlike ov_runtime_allocate, this uses the runtime as given and does not resolve null, so the
// caller must pass a real one. Requests served from the slots also bypass the thread's byte
// counter.
void *ov_runtime_allocate_node(ov_runtime *runtime, size_t bytes) {
    if (runtime->pools_nodes && bytes <= OV_NODE_POOL_MAX_BYTES) {
        return ov_node_pool_allocate(&runtime->node_pool, bytes);
    }
    return allocate_unpooled(runtime, bytes);
}

void *ov_runtime_callocate(ov_runtime *runtime, size_t count, size_t size) {
    ov_runtime *target = ov_runtime_resolve(runtime);
    // array_size_fits must run first: it turns zeros into ones and proves that the product handed
    // to charged cannot wrap.
    if (!array_size_fits(&count, &size) || !charged(count * size)) {
        return nullptr;
    }
    void *memory = target->allocator.callocate(target->allocator.user_data, count, size);
    return memory != nullptr ? memory : retry_refused(target, nullptr, count, size, 1);
}

// The whole new size is charged, not the growth: going from 1 MiB to 2 MiB adds 2 MiB to the
// counter. After a null result the caller still owns the old block, which a refused charge never
// touches.
void *ov_runtime_reallocate(ov_runtime *runtime, void *pointer, size_t size) {
    ov_runtime *target = ov_runtime_resolve(runtime);
    size = size == 0 ? 1 : size;
    if (!charged(size)) {
        return nullptr;
    }
    void *memory = target->allocator.reallocate(target->allocator.user_data, pointer, size);
    return memory != nullptr ? memory : retry_refused(target, pointer, 1, size, 2);
}

void ov_runtime_free(ov_runtime *runtime, void *pointer) {
    if (pointer == nullptr) {
        return;
    }
    // A null runtime means whichever is current now, not the one that allocated the block. With
    // custom allocators the caller must therefore name the runtime, or the block reaches the wrong
    // free function.
    ov_runtime *target = ov_runtime_resolve(runtime);
    if (target->pools_nodes) {
        // The default allocator (the only one that pools nodes), without the indirect call.
        default_free(nullptr, pointer);
        return;
    }
    target->allocator.free(target->allocator.user_data, pointer);
}

char *ov_runtime_strdup(ov_runtime *runtime, const char *text) {
    if (text == nullptr) {
        return nullptr;
    }
    const size_t length = std::strlen(text);
    // The extra byte is for the terminator, which the copy below takes along with the text.
    auto *copy = static_cast<char *>(ov_runtime_allocate(runtime, length + 1));
    if (copy != nullptr) {
        std::memcpy(copy, text, length + 1);
    }
    return copy;
}

void *ov_runtime_resize(ov_runtime *runtime, void *block, uint64_t held, uint64_t wanted) {
    // Only the growth is checked against memory: from 4096 held to 8192 wanted, ov_memory_fits is
    // asked about 4096 bytes, and a shrink skips the question. On null the old block remains valid
    // at its old size.
    if (wanted > SIZE_MAX || (wanted > held && !ov_memory_fits(wanted - held))) {
        return nullptr;
    }
    return ov_runtime_reallocate(runtime, block, static_cast<size_t>(wanted));
}

// Makes room for at least count + 1 items by doubling: an empty table with count 0 gets 8 places,
// a full one of 8 gets 16, and a capacity of 8 with count 20 goes through 16 to 32. A table that
// already has room is reallocated at its present size, so callers gain from asking only when it is
// full.
bool ov_runtime_grow_table(ov_runtime *runtime, void **table, uint64_t *capacity, uint64_t count,
                           size_t item_size) {
    // The loop below needs a capacity greater than count, and no 64-bit number is greater than
    // this one.
    if (count == UINT64_MAX) {
        return false;
    }
    uint64_t wanted = *capacity == 0 ? 8 : *capacity;
    while (wanted <= count) {
        // Another doubling would wrap, so the capacity becomes exactly one more than count.
        if (wanted > UINT64_MAX / 2) {
            wanted = count + 1;
            break;
        }
        wanted *= 2;
    }
    // Guards the byte size passed below; the old capacity is not above the new one, so its product
    // fits as well. item_size must not be zero, since it is the divisor.
    if (wanted > SIZE_MAX / item_size) {
        return false;
    }
    void *grown = ov_runtime_resize(runtime, *table, *capacity * item_size, wanted * item_size);
    // The table and its capacity are changed only after success, so a failed growth leaves the
    // caller with a matching pair and its items intact.
    if (grown == nullptr) {
        return false;
    }
    *table = grown;
    *capacity = wanted;
    return true;
}

// ---------------------------------------------------------------------------
// Memory refused for values.

__thread bool ov_runtime_thread_refused = false;

// Noting a refusal also changes later requests of this thread: charge_step lets them pass and
// retry_refused may spend the reserve, until ov_runtime_take_memory_refused clears the flag.
void ov_runtime_note_memory_refused(void) {
    ov_runtime_thread_refused = true;
}

bool ov_runtime_take_memory_refused(void) {
    // retry_refused spends the reserve only under a noted refusal, so without one there is nothing
    // to renew. A second call for the same refusal returns false.
    if (!ov_runtime_thread_refused) {
        return false;
    }
    ov_runtime_thread_refused = false;
    ov_memory_reserve_renew();
    return true;
}

// ---------------------------------------------------------------------------
// Execution contexts.

ov_execution_context *ov_execution_context_create(ov_runtime *runtime, ov_status *status_out) {
    ov_runtime *target = ov_runtime_resolve(runtime);
    auto *context = static_cast<ov_execution_context *>(
        ov_runtime_callocate(target, 1, sizeof(ov_execution_context)));
    if (context == nullptr) {
        set_status(status_out, OV_STATUS_OUT_OF_MEMORY);
        return nullptr;
    }
    std::memset(static_cast<void *>(context), 0, sizeof(*context));
    context->runtime = target;
    ov_platform_mutex_lock(target->mutex);
    // The mutex keeps ids distinct when several threads create contexts. The count wraps from its
    // maximum to 1, leaving 0 as the answer for a null context.
    target->last_context_id =
        target->last_context_id == UINT64_MAX ? 1 : target->last_context_id + 1;
    context->id = target->last_context_id;
    // This count makes ov_runtime_destroy answer BUSY until the context is destroyed, even if it
    // is never entered.
    target->execution_contexts++;
    ov_platform_mutex_unlock(target->mutex);
    set_status(status_out, OV_STATUS_OK);
    return context;
}

ov_status ov_execution_context_enter(ov_execution_context *context) {
    if (context == nullptr || context->runtime == nullptr) {
        return OV_STATUS_INVALID_ARGUMENT;
    }
    ov_runtime *runtime = context->runtime;
    const uint64_t self = ov_platform_current_thread_id();
    // The tests and the changes happen under one lock, so two threads cannot both find the runtime
    // idle. A refused enter changes nothing and must not be paired with a leave.
    ov_platform_mutex_lock(runtime->mutex);
    ov_status status = OV_STATUS_OK;
    if (runtime->destroying) {
        status = OV_STATUS_BUSY;
    } else if ((runtime->flags & OV_RUNTIME_STRICT_OWNER) != 0 && self != runtime->owner_thread) {
        status = OV_STATUS_WRONG_THREAD;
    } else if (runtime->active_thread != 0 && runtime->active_thread != self) {
        // Another thread is inside, perhaps through a different context; the runtime becomes free
        // once all its enters are matched by leaves.
        status = OV_STATUS_BUSY;
    } else if (context->enter_depth != 0 && context->thread != self) {
        status = OV_STATUS_WRONG_THREAD;
    } else if (context->enter_depth != 0 && ov_runtime_thread_context != context) {
        // Re-entry is allowed only for the top context: entering one below would make the
        // stack's order differ from the order of the leaves.
        status = OV_STATUS_BUSY;
    } else {
        runtime->active_thread = self;
        runtime->enter_count++;
        context->thread = self;
        // Only the first enter pushes the context; nested ones just deepen it. After entering A, B
        // and B again, the stack is B above A, B has depth 2 and enter_count is 3, and entering A
        // now would give BUSY.
        if (context->enter_depth == 0) {
            context->previous = ov_runtime_thread_context;
            ov_runtime_thread_context = context;
        }
        context->enter_depth++;
    }
    ov_platform_mutex_unlock(runtime->mutex);
    return status;
}

ov_status ov_execution_context_leave(ov_execution_context *context) {
    if (context == nullptr || context->runtime == nullptr || context->enter_depth == 0) {
        return OV_STATUS_INVALID_ARGUMENT;
    }
    // Leaves must mirror the enters: a context with another still above it is refused with
    // WRONG_THREAD, even on the right thread.
    if (ov_runtime_thread_context != context ||
        context->thread != ov_platform_current_thread_id()) {
        return OV_STATUS_WRONG_THREAD;
    }
    ov_runtime *runtime = context->runtime;
    // The outermost leave pops the context. The stack belongs to this thread, so it needs no lock.
    if (context->enter_depth == 1) {
        ov_runtime_thread_context = context->previous;
        context->previous = nullptr;
    }
    ov_platform_mutex_lock(runtime->mutex);
    context->enter_depth--;
    runtime->enter_count--;
    const bool last = runtime->enter_count == 0;
    if (last) {
        // Zero stands for no active thread and lets a different thread enter next.
        runtime->active_thread = 0;
    }
    ov_platform_mutex_unlock(runtime->mutex);
    // A pending collection request is served once no context is entered, after the mutex is
    // released. Its outcome does not alter the status of the leave.
    if (last && runtime->collection_requested) {
        (void)ov_runtime_collect_cycles(runtime, nullptr);
    }
    return OV_STATUS_OK;
}

void ov_execution_context_destroy(ov_execution_context *context) {
    if (context == nullptr) {
        return;
    }
    // Outstanding enters are undone for the caller, so a top context at depth 3 is left three
    // times; the last of these leaves may run a collection.
    while (context->enter_depth != 0 && ov_runtime_thread_context == context &&
           context->thread == ov_platform_current_thread_id()) {
        if (ov_execution_context_leave(context) != OV_STATUS_OK) {
            break;
        }
    }
    // The context is still entered on another thread or lies below another context. Freeing it
    // would leave a dangling pointer in that stack, so it stays alive and counted, without any
    // report, and has to be destroyed again after its leaves.
    if (context->enter_depth != 0) {
        return;
    }
    ov_runtime *runtime = context->runtime;
    ov_platform_mutex_lock(runtime->mutex);
    runtime->execution_contexts--;
    ov_platform_mutex_unlock(runtime->mutex);
    ov_runtime_free(runtime, context);
}

ov_execution_context *ov_execution_context_current(void) {
    return ov_runtime_thread_context;
}

ov_runtime *ov_execution_context_runtime(const ov_execution_context *context) {
    return context != nullptr ? context->runtime : nullptr;
}

uint64_t ov_execution_context_id(const ov_execution_context *context) {
    return context != nullptr ? context->id : 0;
}

uint64_t ov_execution_context_thread_id(const ov_execution_context *context) {
    // Leaving does not clear the field: after the last leave this still names the thread that
    // entered last, and it is 0 only before the first enter.
    return context != nullptr ? context->thread : 0;
}

// Compares with the thread that created the runtime, which under a runtime without the strict
// owner flag can differ from the thread that entered the context.
bool ov_execution_context_is_owner_thread(const ov_execution_context *context) {
    return context != nullptr && context->runtime != nullptr &&
           context->runtime->owner_thread == ov_platform_current_thread_id();
}

ov_status ov_execution_context_set_host_action_handler(ov_execution_context *context,
                                                       ov_host_action_handler handler,
                                                       void *user_data) {
    if (context == nullptr || context->runtime == nullptr) {
        return OV_STATUS_INVALID_ARGUMENT;
    }
    // An idle context may be given a handler from any thread, an entered one only from the thread
    // inside it. No lock is taken, so callers must not set handlers on the same idle context at
    // once.
    if (context->enter_depth != 0 && context->thread != ov_platform_current_thread_id()) {
        return OV_STATUS_WRONG_THREAD;
    }
    context->host_action_handler = handler;
    // Only the pointer is kept, so the data must stay valid as long as the handler is set;
    // removing the handler drops the pointer too.
    context->host_action_user_data = handler != nullptr ? user_data : nullptr;
    return OV_STATUS_OK;
}

ov_status ov_execution_context_dispatch_host_action(ov_execution_context *context, uint32_t kind,
                                                    const char *target_form, char *message,
                                                    size_t capacity) {
    // Emptied before the checks, so every refusal below leaves an empty text and not an old one.
    if (message != nullptr && capacity > 0) {
        message[0] = '\0';
    }
    // The kind arrives as a plain number and is checked against the first and last accepted values
    // before it is cast to the enumeration.
    if (context == nullptr || target_form == nullptr || target_form[0] == '\0' ||
        context->runtime == nullptr || kind < OV_HOST_ACTION_SHOW_FORM ||
        kind > OV_HOST_ACTION_CLOSE_FORM) {
        return OV_STATUS_INVALID_ARGUMENT;
    }
    // The context must be the innermost one entered on this thread; an idle context and one with
    // another above it both give BUSY.
    if (context->enter_depth == 0 || ov_runtime_thread_context != context) {
        return OV_STATUS_BUSY;
    }
    if (context->thread != ov_platform_current_thread_id()) {
        return OV_STATUS_WRONG_THREAD;
    }
    if (context->host_action_handler == nullptr) {
        return OV_STATUS_NOT_FOUND;
    }
    // The handler runs on the calling thread without the runtime mutex, so it may enter and leave
    // contexts itself. Its status is returned unchanged.
    return context->host_action_handler(context, static_cast<ov_host_action_kind>(kind),
                                        target_form, context->host_action_user_data, message,
                                        capacity);
}
