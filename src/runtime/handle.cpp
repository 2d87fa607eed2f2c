// Strong handles and weak references: how outside code holds values.
//
// A strong handle is one counted reference; the collector sees it as an outside reference, so
// whatever it holds (cycles included) survives. A weak reference holds no reference: it sits
// on its target's list and is cut (target NULL) when the target dies by reference count or in
// a collection. Weak references are counted themselves and outlive their target. A runtime
// refuses to be destroyed while either kind exists.
//
// The head of a target's list is not in the node (a word every value node would pay for, and
// few ever have a weak reference) but in the runtime's weak table: open addressing with linear
// probing from the node's address, at most half full, entries moved back on removal so that no
// probe meets a hole before its entry. A node is flagged OV_NODE_WEAK exactly while it has an
// entry, so a node without weak references is known by its flags alone.
#include <cstring>

#include "runtime/runtime_internal.h"
#include "runtime/value.h"

struct ov_weak_table_entry {
    ov_heap_node *node;          // NULL: empty
    ov_weak_reference *head;     // the newest weak reference to `node`
};

namespace {

void set_status(ov_status *out, ov_status status) {
    if (out != nullptr) {
        *out = status;
    }
}

constexpr uint64_t kFirstWeakTableCapacity = 16;  // a power of two

uint64_t weak_home(const ov_heap_node *node, uint64_t capacity) {
    // Nodes are 8-byte aligned and of at least 56 bytes: the low bits carry nothing.
    const uint64_t hash = (reinterpret_cast<uintptr_t>(node) >> 3) * 0x9E3779B97F4A7C15ull;
    return (hash ^ (hash >> 32)) & (capacity - 1);
}

// The entry of a node flagged OV_NODE_WEAK (it has one).
ov_weak_table_entry *weak_entry(ov_runtime *runtime, const ov_heap_node *node) {
    const uint64_t mask = runtime->weak_table_capacity - 1;
    uint64_t i = weak_home(node, runtime->weak_table_capacity);
    while (runtime->weak_table[i].node != node) {
        i = (i + 1) & mask;
    }
    return &runtime->weak_table[i];
}

void weak_place(ov_weak_table_entry *table, uint64_t capacity, ov_heap_node *node,
                ov_weak_reference *head) {
    uint64_t i = weak_home(node, capacity);
    while (table[i].node != nullptr) {
        i = (i + 1) & (capacity - 1);
    }
    table[i] = ov_weak_table_entry{node, head};
}

// Gives `node` (not yet flagged) the entry {node, head}, growing the table first when it would
// be more than half full. False, nothing changed, when the allocator refuses.
[[nodiscard]] bool weak_table_add(ov_runtime *runtime, ov_heap_node *node, ov_weak_reference *head) {
    if ((runtime->weak_table_used + 1) * 2 > runtime->weak_table_capacity) {
        const uint64_t capacity = runtime->weak_table_capacity == 0
                                      ? kFirstWeakTableCapacity
                                      : runtime->weak_table_capacity * 2;
        if (capacity > SIZE_MAX / sizeof(ov_weak_table_entry)) {
            return false;
        }
        auto *table = static_cast<ov_weak_table_entry *>(ov_runtime_callocate(
            runtime, static_cast<size_t>(capacity), sizeof(ov_weak_table_entry)));
        if (table == nullptr) {
            return false;
        }
        std::memset(static_cast<void *>(table), 0,
                    static_cast<size_t>(capacity) * sizeof(ov_weak_table_entry));
        for (uint64_t i = 0; i < runtime->weak_table_capacity; ++i) {
            if (runtime->weak_table[i].node != nullptr) {
                weak_place(table, capacity, runtime->weak_table[i].node,
                           runtime->weak_table[i].head);
            }
        }
        ov_runtime_free(runtime, runtime->weak_table);
        runtime->weak_table = table;
        runtime->weak_table_capacity = capacity;
    }
    weak_place(runtime->weak_table, runtime->weak_table_capacity, node, head);
    runtime->weak_table_used++;
    node->flags |= OV_NODE_WEAK;
    return true;
}

// Removes the entry of a flagged node and its flag; the entries after it in its probe run move
// back so that each stays reachable from its home.
void weak_table_remove(ov_runtime *runtime, ov_heap_node *node) {
    ov_weak_table_entry *table = runtime->weak_table;
    const uint64_t mask = runtime->weak_table_capacity - 1;
    uint64_t hole = static_cast<uint64_t>(weak_entry(runtime, node) - table);
    uint64_t i = hole;
    for (;;) {
        i = (i + 1) & mask;
        if (table[i].node == nullptr) {
            break;
        }
        const uint64_t home = weak_home(table[i].node, runtime->weak_table_capacity);
        // The entry may fill the hole unless its home lies cyclically in (hole, i].
        const bool stays = hole <= i ? (hole < home && home <= i) : (hole < home || home <= i);
        if (!stays) {
            table[hole] = table[i];
            hole = i;
        }
    }
    table[hole] = ov_weak_table_entry{nullptr, nullptr};
    runtime->weak_table_used--;
    node->flags &= ~OV_NODE_WEAK;
}

void unlink_weak(ov_weak_reference *weak) {
    ov_value_node *target = weak->target;
    if (target == nullptr) {
        return;
    }
    if (weak->previous != nullptr) {
        weak->previous->next = weak->next;
    } else {
        ov_runtime *runtime = target->header.runtime;
        ov_weak_table_entry *entry = weak_entry(runtime, &target->header);
        if (weak->next != nullptr) {
            entry->head = weak->next;
        } else {
            weak_table_remove(runtime, &target->header);
        }
    }
    if (weak->next != nullptr) {
        weak->next->previous = weak->previous;
    }
    weak->previous = nullptr;
    weak->next = nullptr;
    weak->target = nullptr;
}

}  // namespace

ov_strong_handle *ov_strong_handle_create(ov_runtime *runtime, const ov_value *value,
                                          ov_status *status_out) {
    if (value == nullptr) {
        set_status(status_out, OV_STATUS_INVALID_ARGUMENT);
        return nullptr;
    }
    ov_runtime *target = ov_runtime_resolve(runtime);
    if (ov_runtime_value_is_foreign(target, *value)) {
        set_status(status_out, OV_STATUS_INVALID_ARGUMENT);
        return nullptr;
    }
    auto *handle =
        static_cast<ov_strong_handle *>(ov_runtime_callocate(target, 1, sizeof(ov_strong_handle)));
    if (handle == nullptr) {
        set_status(status_out, OV_STATUS_OUT_OF_MEMORY);
        return nullptr;
    }
    handle->runtime = target;
    handle->value = ov_value_copy(*value);
    target->strong_handles++;
    set_status(status_out, OV_STATUS_OK);
    return handle;
}

ov_value ov_strong_handle_get(const ov_strong_handle *handle) {
    return handle != nullptr ? ov_value_copy(handle->value) : ov_value_null();
}

void ov_strong_handle_release(ov_strong_handle *handle) {
    if (handle == nullptr) {
        return;
    }
    ov_runtime *runtime = handle->runtime;
    ov_value_release(&handle->value);
    if (runtime->strong_handles > 0) {
        runtime->strong_handles--;
    }
    ov_runtime_free(runtime, handle);
}

ov_weak_reference *ov_weak_reference_create(ov_runtime *runtime, const ov_value *value,
                                            ov_status *status_out) {
    if (value == nullptr || !ov_value_kind_is_heap(value->kind) || value->as.node == nullptr) {
        set_status(status_out, OV_STATUS_INVALID_ARGUMENT);
        return nullptr;
    }
    ov_runtime *target_runtime = ov_runtime_resolve(runtime);
    if (value->as.node->runtime != target_runtime) {
        set_status(status_out, OV_STATUS_INVALID_ARGUMENT);
        return nullptr;
    }
    auto *weak = static_cast<ov_weak_reference *>(
        ov_runtime_callocate(target_runtime, 1, sizeof(ov_weak_reference)));
    if (weak == nullptr) {
        set_status(status_out, OV_STATUS_OUT_OF_MEMORY);
        return nullptr;
    }
    auto *target = reinterpret_cast<ov_value_node *>(value->as.node);
    weak->runtime = target_runtime;
    weak->reference_count = 1;
    weak->target = target;
    weak->previous = nullptr;
    if ((target->header.flags & OV_NODE_WEAK) != 0) {
        ov_weak_table_entry *entry = weak_entry(target_runtime, &target->header);
        weak->next = entry->head;
        entry->head->previous = weak;
        entry->head = weak;
    } else {
        weak->next = nullptr;
        if (!weak_table_add(target_runtime, &target->header, weak)) {
            ov_runtime_free(target_runtime, weak);
            set_status(status_out, OV_STATUS_OUT_OF_MEMORY);
            return nullptr;
        }
    }
    target_runtime->weak_references++;
    set_status(status_out, OV_STATUS_OK);
    return weak;
}

void ov_weak_reference_retain(ov_weak_reference *weak) {
    if (weak != nullptr) {
        weak->reference_count++;
    }
}

void ov_weak_reference_release(ov_weak_reference *weak) {
    if (weak == nullptr) {
        return;
    }
    if (weak->reference_count > 1) {
        weak->reference_count--;
        return;
    }
    unlink_weak(weak);
    ov_runtime *runtime = weak->runtime;
    if (runtime->weak_references > 0) {
        runtime->weak_references--;
    }
    ov_runtime_free(runtime, weak);
}

bool ov_weak_reference_is_alive(const ov_weak_reference *weak) {
    return weak != nullptr && weak->target != nullptr &&
           (weak->target->header.flags & OV_NODE_COLLECTING) == 0;
}

ov_value ov_weak_reference_lock(const ov_weak_reference *weak) {
    if (!ov_weak_reference_is_alive(weak)) {
        return ov_value_null();
    }
    ov_value value;
    value.kind = static_cast<ov_value_kind>(weak->target->header.kind);
    value.as.node = &weak->target->header;
    return ov_value_copy(value);
}

void ov_runtime_invalidate_weak_references(ov_heap_node *node) {
    if (node == nullptr || node->node_type != OV_NODE_TYPE_VALUE) {
        return;
    }
    while ((node->flags & OV_NODE_WEAK) != 0) {
        unlink_weak(weak_entry(node->runtime, node)->head);
    }
}

void ov_runtime_free_weak_table(ov_runtime *runtime) {
    ov_runtime_free(runtime, runtime->weak_table);
    runtime->weak_table = nullptr;
    runtime->weak_table_capacity = 0;
    runtime->weak_table_used = 0;
}
