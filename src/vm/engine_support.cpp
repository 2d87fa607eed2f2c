// Small services of the engine: the console output guard, the frame arena, the native stack
// check, persistent cell tables, runtime errors with their call stack, and typed cell stores.
#include <pthread.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "runtime/platform/platform.h"
#include "vm/interp.h"
#include "vm/operators.h"
#include "vm/types.h"

// ---------------------------------------------------------------------------
// Console output guard: PRINT and the dispatch trace of every thread write whole lines under
// it. A spin on an atomic flag with 1 ms sleeps: writers hold it only for one line.

namespace {
std::atomic<bool> output_guard{false};
}

void ov_vm_output_guard_acquire(void) {
    while (output_guard.exchange(true, std::memory_order_acquire)) {
        ov_platform_sleep_ms(1);
    }
}

void ov_vm_output_guard_release(void) {
    output_guard.store(false, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// Frame arena: chunks stay allocated until the session goes, which makes the steady state of a
// recursive program allocation-free.

namespace {

constexpr size_t kChunkBytes = 64 * 1024;
// A session's first chunk is small: most sessions (every asynchronous task has one) make a few
// frames and end, and a 64 KiB block per session was a large allocation and free each time.
constexpr size_t kFirstChunkBytes = 4 * 1024;

ov_vm_arena_chunk *new_chunk(size_t bytes, size_t least) {
    const size_t capacity = bytes > least ? bytes : least;
    auto *chunk =
        static_cast<ov_vm_arena_chunk *>(ov_xmalloc(sizeof(ov_vm_arena_chunk) + capacity));
    chunk->next = nullptr;
    chunk->capacity = capacity;
    chunk->used = 0;
    return chunk;
}

}  // namespace

void *ov_arena_allocate_slow(ov_vm_arena *arena, size_t bytes) {
    bytes = bytes == 0 ? 16 : bytes;
    if (arena->current == nullptr) {
        if (arena->head == nullptr) {
            arena->head = new_chunk(bytes, kFirstChunkBytes);
        }
        arena->current = arena->head;
    }
    ov_vm_arena_chunk *chunk = arena->current;
    while (chunk->capacity - chunk->used < bytes) {
        // Later chunks are empty (stack order): reuse one that fits, else put a new one after
        // the current chunk.
        if (chunk->next != nullptr && chunk->next->capacity >= bytes) {
            chunk = chunk->next;
            chunk->used = 0;
        } else {
            ov_vm_arena_chunk *fresh = new_chunk(bytes, kChunkBytes);
            fresh->next = chunk->next;
            chunk->next = fresh;
            chunk = fresh;
        }
    }
    arena->current = chunk;
    void *memory = chunk->data + chunk->used;
    chunk->used += bytes;
    return memory;
}

void ov_arena_free(ov_vm_arena *arena) {
    ov_vm_arena_chunk *chunk = arena->head;
    while (chunk != nullptr) {
        ov_vm_arena_chunk *next = chunk->next;
        std::free(chunk);
        chunk = next;
    }
    arena->head = nullptr;
    arena->current = nullptr;
}

// ---------------------------------------------------------------------------
// Native stack. Each VM call nests one native activation of the call mechanism and the
// dispatch loop, so a deep recursion must stop while the thread still has stack: the call
// fails with the depth error instead of the process crashing.

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr uintptr_t kStackReserve = 512 * 1024;  // instrumented frames are several times larger
#else
constexpr uintptr_t kStackReserve = 128 * 1024;
#endif

}  // namespace

thread_local uintptr_t ov_vm_stack_floor = 0;

uintptr_t ov_native_stack_floor_slow(void) {
    // Without a known stack the check never fires (floor 1 is below every frame address).
    uintptr_t floor = 1;
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        void *base = nullptr;
        size_t size = 0;
        if (pthread_attr_getstack(&attributes, &base, &size) == 0 && base != nullptr) {
            floor = reinterpret_cast<uintptr_t>(base) + kStackReserve;
        }
        pthread_attr_destroy(&attributes);
    }
    ov_vm_stack_floor = floor;
    return floor;
}

// ---------------------------------------------------------------------------
// Persistent cells.

ov_vm_persistent_cell *persistent_get_or_add(ov_vm_cell_table *table, const char *owner,
                                             const char *name, uint32_t declared_type) {
    for (uint64_t i = 0; i < table->count; ++i) {
        ov_vm_persistent_cell &entry = table->entries[i];
        const bool same_owner = owner == nullptr
                                    ? entry.owner == nullptr
                                    : entry.owner != nullptr && ov_ascii_iequal(entry.owner, owner);
        if (same_owner && ov_ascii_iequal(entry.name, name)) {
            return &entry;
        }
    }
    if (table->count == table->capacity) {
        const uint64_t capacity = table->capacity == 0 ? 8 : table->capacity * 2;
        table->entries = static_cast<ov_vm_persistent_cell *>(
            ov_xrealloc(table->entries, capacity * sizeof(ov_vm_persistent_cell)));
        table->capacity = capacity;
    }
    ov_vm_persistent_cell &entry = table->entries[table->count++];
    entry.owner = ov_xstrdup(owner);
    entry.name = ov_xstrdup(name != nullptr ? name : "");
    entry.cell = ov_runtime_cell_new(declared_type, ov_vm_null());
    return &entry;
}

// ---------------------------------------------------------------------------
// Runtime errors.

void ov_add_call_stack(ov_vm_engine_session *session, ov_value *error,
                       const ov_source_location *location) {
    ov_error_node *node = ov_value_as_error(error);
    if (node == nullptr || session == nullptr) {
        return;
    }
    const ov_source_location *at = location;
    for (ov_vm_frame *frame = session->current_frame; frame != nullptr; frame = frame->previous) {
        const char *name = frame->decoded != nullptr ? frame->decoded->display_name : "<routine>";
        ov_runtime_error_add_frame(node, name, at);
        at = ov_frame_call_site(frame);
    }
}

ov_value make_runtime_error(ov_vm_engine_session *session, const char *code,
                            const ov_source_location *location, const char *format, ...) {
    char buffer[512];
    char *message = buffer;
    va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(buffer, sizeof(buffer), format, arguments);
    va_end(arguments);
    if (length < 0) {
        std::snprintf(buffer, sizeof(buffer), "runtime error");
    } else if (static_cast<size_t>(length) >= sizeof(buffer)) {
        message = static_cast<char *>(ov_xmalloc(static_cast<size_t>(length) + 1));
        va_start(arguments, format);
        std::vsnprintf(message, static_cast<size_t>(length) + 1, format, arguments);
        va_end(arguments);
    }
    ov_value error = ov_value_error(code, location, message);
    if (message != buffer) {
        std::free(message);
    }
    ov_add_call_stack(session, &error, location);
    return error;
}

bool cell_assign(ov_vm_engine_session *session, ov_runtime_cell *cell, ov_value value,
                 const ov_source_location *location, const char *variable_name,
                 ov_value *error_out) {
    if (cell == nullptr) {
        ov_value_release(&value);
        *error_out =
            make_runtime_error(session, "OVR3003", location, "variable '%s' has no runtime cell",
                               variable_name != nullptr ? variable_name : "<variable>");
        return false;
    }
    if (!ov_vm_assignable(cell->declared_type, value)) {
        const char *kind = ov_value_kind_name(value.kind);
        ov_value_release(&value);
        *error_out =
            make_runtime_error(session, "OVR3004", location, "cannot assign %s to %s variable '%s'",
                               kind, ov_type_name(cell->declared_type),
                               variable_name != nullptr ? variable_name : "<variable>");
        return false;
    }
    ov_value old = cell->value;
    cell->value = value;
    ov_value_release(&old);
    return true;
}

// ---------------------------------------------------------------------------
// Recycled frame cells (taken and given back by the inline helpers of interp.h).

void ov_session_free_cells(ov_vm_engine_session *session) {
    // Parked cells leave the tracked list (their counters moved when they were parked).
    for (uint32_t p = 0; p < session->parked_cell_count; ++p) {
        ov_heap_node *node = &session->parked_cells[p]->header;
        ov_runtime_unlink_node(node->runtime->tracked_head, node);
        ov_runtime_free(session->cell_runtime, session->parked_cells[p]);
    }
    session->parked_cell_count = 0;
    ov_runtime_cell *cell = session->free_cells;
    while (cell != nullptr) {
        auto *next = reinterpret_cast<ov_runtime_cell *>(cell->header.next);
        ov_runtime_free(session->cell_runtime, cell);
        cell = next;
    }
    session->free_cells = nullptr;
    session->free_cell_count = 0;
}
